#include "childspawn.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace {

// A descriptor below 3 would be overwritten by the child's own dup2 of another stream (a
// program started with its standard streams closed hands them out first).
bool aboveStandardStreams(int &fd)
{
    if (fd > 2)
        return true;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
    return fd >= 0;
}

// Both ends close on exec: the child gets its end as 0, 1 or 2 from the spawn, and no other
// child inherits either.
bool makePipe(int ends[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    if (aboveStandardStreams(ends[0]) && aboveStandardStreams(ends[1]))
        return true;
    ChildSpawn::closeFd(ends[0]);
    ChildSpawn::closeFd(ends[1]);
    return false;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

std::vector<char *> pointers(std::vector<QByteArray> &texts)
{
    std::vector<char *> result;
    result.reserve(texts.size() + 1);
    for (QByteArray &text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// The spawn's steps in a vfork child, with one more before the exec: the kernel kills the
// child when the thread that started it ends, so a parent killed with -9 leaves no child that
// goes on running beside the one its restart starts. posix_spawn has no such request. Until
// the exec the child shares the parent's memory: it makes system calls only, with every
// signal blocked and every handler of the parent's reset, and reports a failed exec through
// `execError`. The pid, or -1 with errno.
pid_t spawnTiedToParent(const char *path, char *const argv[], char *const envp[], int in, int out, int err,
                        const char *folder, volatile int *execError)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    *execError = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) {
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
            struct sigaction current;
            if (::sigaction(signalNumber, nullptr, &current) != 0)
                continue;
            // Handlers of the parent's must not run here; SIGPIPE gets its default, as in a plain spawn.
            if ((current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) || signalNumber == SIGPIPE) {
                current.sa_handler = SIG_DFL;
                current.sa_flags = 0;
                ::sigaction(signalNumber, &current, nullptr);
            }
        }
        // The parent may have gone before the request was made.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            *execError = ESRCH;
            ::_exit(127);
        }
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || (err >= 0 && ::dup2(err, 2) < 0)
            || (folder && ::chdir(folder) != 0)) {
            *execError = errno;
            ::_exit(127);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::execve(path, argv, envp);
        *execError = errno;
        ::_exit(127);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = forkError;
    return pid;
}

} // namespace

namespace ChildSpawn {

// Through syscall: older C libraries lack the wrappers, and this one's header lacks C linkage.
int pidfdOpen(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signalNumber)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

QProcess::ExitStatus exitOf(int status, int *code)
{
    if (WIFEXITED(status)) {
        *code = WEXITSTATUS(status);
        return QProcess::NormalExit;
    }
    *code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    return QProcess::CrashExit;
}

int pollTimeout(const QDeadlineTimer &deadline)
{
    const qint64 left = deadline.remainingTime();
    return left < 0 ? -1 : int(qMin<qint64>(left, INT_MAX));
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

namespace {

std::vector<QByteArray> argumentTexts(const QString &program, const QStringList &arguments)
{
    std::vector<QByteArray> argv;
    argv.reserve(size_t(arguments.size()) + 1);
    argv.push_back(QFile::encodeName(program));
    for (const QString &argument : arguments)
        argv.push_back(argument.toLocal8Bit());
    return argv;
}

std::vector<QByteArray> environmentTexts(const QProcessEnvironment *environment)
{
    std::vector<QByteArray> envp;
    if (environment) {
        const QStringList variables = environment->toStringList();
        envp.reserve(size_t(variables.size()));
        for (const QString &variable : variables)
            envp.push_back(variable.toLocal8Bit());
    }
    return envp;
}

// err -1: the child keeps the parent's standard error.
void describeSpawn(SpawnSetup &setup, int in, int out, int err, const QByteArray &folder)
{
    posix_spawn_file_actions_adddup2(&setup.actions, in, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out, 1);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, err, 2);
    if (!folder.isEmpty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, folder.constData());
    // A service ignores SIGPIPE for its sockets; an ignored signal stays ignored across exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF);
}

// 0 when the child runs the program, else the errno of the failed start (a child whose exec
// failed is reaped here).
int spawn(pid_t &pid, bool endWithParent, SpawnSetup &setup, std::vector<QByteArray> &argv, std::vector<QByteArray> &envp,
          bool ownEnvironment, int in, int out, int err, const QByteArray &folder)
{
    std::vector<char *> argvPointers = pointers(argv);
    std::vector<char *> envPointers = pointers(envp);
    char *const *env = ownEnvironment ? envPointers.data() : environ;
    if (!endWithParent)
        return posix_spawn(&pid, argv.front().constData(), &setup.actions, &setup.attributes, argvPointers.data(), env);
    volatile int execError = 0;
    pid = spawnTiedToParent(argv.front().constData(), argvPointers.data(), env, in, out, err,
                            folder.isEmpty() ? nullptr : folder.constData(), &execError);
    if (pid < 0)
        return errno;
    if (execError != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return execError;
    }
    return 0;
}

} // namespace

bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment *environment,
           const QString &workingDirectory, bool errorPipe, bool needPidfd, Child *child, QString *error,
           bool endWithParent)
{
    std::vector<QByteArray> argv = argumentTexts(program, arguments);
    std::vector<QByteArray> envp = environmentTexts(environment);
    const QByteArray folder = QFile::encodeName(workingDirectory);

    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (!makePipe(input) || !makePipe(output) || (errorPipe && !makePipe(errors))) {
        *error = QStringLiteral("no pipe for the child: ") + systemError(errno);
        for (int *ends : {input, output, errors}) {
            closeFd(ends[0]);
            closeFd(ends[1]);
        }
        return false;
    }

    SpawnSetup setup;
    describeSpawn(setup, input[0], output[1], errorPipe ? errors[1] : -1, folder);
    pid_t pid = 0;
    const int spawned = spawn(pid, endWithParent, setup, argv, envp, environment != nullptr, input[0], output[1],
                              errorPipe ? errors[1] : -1, folder);
    closeFd(input[0]);
    closeFd(output[1]);
    closeFd(errors[1]);
    if (spawned != 0) {
        *error = systemError(spawned);
        closeFd(input[1]);
        closeFd(output[0]);
        closeFd(errors[0]);
        return false;
    }

    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0 && needPidfd) {
        // A child that cannot be watched could be neither stopped safely nor reaped.
        *error = QStringLiteral("the child cannot be watched: ") + systemError(errno);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        closeFd(input[1]);
        closeFd(output[0]);
        closeFd(errors[0]);
        return false;
    }
    child->pid = pid;
    child->pidfd = pidfd;
    child->input = input[1];
    child->output = output[0];
    child->error = errors[0];
    return true;
}

} // namespace ChildSpawn
