#include "spawnedchild.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

// Through syscall: older C libraries lack the wrappers, and this one's header lacks C linkage.
int pidfdOpen(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signalNumber)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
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
// child of the service inherits either.
bool makePipe(int ends[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    if (aboveStandardStreams(ends[0]) && aboveStandardStreams(ends[1]))
        return true;
    closeFd(ends[0]);
    closeFd(ends[1]);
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

// A notifier must be off before its descriptor is closed; it may be the one whose signal is
// being handled, so it goes later.
void dropNotifier(QSocketNotifier *&notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

std::vector<char *> pointers(std::vector<QByteArray> &texts)
{
    std::vector<char *> result;
    result.reserve(texts.size() + 1);
    for (QByteArray &text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

SpawnedChild::SpawnedChild(QObject *parent) : QObject(parent) {}

SpawnedChild::~SpawnedChild()
{
    if (!isRunning())
        return;
    sendSignal(SIGKILL);
    int status = 0;
    while (::waitpid(pid_t(m_pid), &status, 0) < 0 && errno == EINTR) {
    }
    closeAll();
}

bool SpawnedChild::isSupported()
{
    static const bool supported = [] {
        const int fd = pidfdOpen(::getpid());
        if (fd < 0) {
            qInfo("SpawnedChild: no pidfd (%s); children are started with a fork", std::strerror(errno));
            return false;
        }
        ::close(fd);
        return true;
    }();
    return supported;
}

bool SpawnedChild::start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                         const QString &workingDirectory, QString *error)
{
    Q_ASSERT(!isRunning());
    std::vector<QByteArray> argv;
    argv.reserve(size_t(arguments.size()) + 1);
    argv.push_back(QFile::encodeName(program));
    for (const QString &argument : arguments)
        argv.push_back(argument.toLocal8Bit());
    std::vector<QByteArray> envp;
    const QStringList variables = environment.toStringList();
    envp.reserve(size_t(variables.size()));
    for (const QString &variable : variables)
        envp.push_back(variable.toLocal8Bit());
    const QByteArray folder = QFile::encodeName(workingDirectory);

    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (!makePipe(input) || !makePipe(output) || !makePipe(errors)) {
        *error = QStringLiteral("no pipe for the child: ") + systemError(errno);
        for (int *ends : {input, output, errors}) {
            closeFd(ends[0]);
            closeFd(ends[1]);
        }
        return false;
    }

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&setup.actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errors[1], 2);
    if (!folder.isEmpty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, folder.constData());
    // The service ignores SIGPIPE for its sockets; an ignored signal stays ignored across exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> argvPointers = pointers(argv);
    std::vector<char *> envPointers = pointers(envp);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, argv.front().constData(), &setup.actions, &setup.attributes, argvPointers.data(),
                    envPointers.data());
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
    if (pidfd < 0) {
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

    m_pid = pid;
    ++m_starts;
    m_pidfd = pidfd;
    m_input = input[1];
    m_streams[Output] = output[0];
    m_streams[Error] = errors[0];
    for (int stream = 0; stream < StreamCount; ++stream) {
        ::fcntl(m_streams[stream], F_SETFL, O_NONBLOCK);
        m_streamNotifiers[stream] = new QSocketNotifier(m_streams[stream], QSocketNotifier::Read, this);
        connect(m_streamNotifiers[stream], &QSocketNotifier::activated, this, [this, stream] { readStream(stream); });
    }
    m_endNotifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
    connect(m_endNotifier, &QSocketNotifier::activated, this, &SpawnedChild::reap);
    return true;
}

void SpawnedChild::sendSignal(int signalNumber)
{
    // Through the pidfd: a pid alone could name another process once this child is reaped.
    if (isRunning() && pidfdSendSignal(m_pidfd, signalNumber) != 0 && errno != ESRCH)
        qWarning("SpawnedChild::sendSignal: signal %d to %lld failed: %s", signalNumber, m_pid, std::strerror(errno));
}

void SpawnedChild::readStream(int stream)
{
    int &fd = m_streams[stream];
    if (fd < 0)
        return;
    QByteArray data;
    char buffer[16384];
    // A child that writes as fast as this reads must not hold the event loop; the notifier
    // comes again for the rest.
    while (data.size() < MaxReadAtOnce) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN) {
            // The child (and whatever it left the stream to) closed it: nothing more to read.
            dropNotifier(m_streamNotifiers[stream]);
            closeFd(fd);
        }
        break;
    }
    if (data.isEmpty())
        return;
    if (stream == Output)
        emit standardOutput(data);
    else
        emit standardError(data);
}

void SpawnedChild::reap()
{
    if (!isRunning())
        return;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_t(m_pid), &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
        return;
    // Output written just before the end may not have been signalled yet.
    readStream(Output);
    readStream(Error);
    int code = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    if (done < 0) {
        qWarning("SpawnedChild::reap: the exit status of %lld is lost: %s", m_pid, std::strerror(errno));
    } else if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
        exitStatus = QProcess::NormalExit;
    } else if (WIFSIGNALED(status)) {
        code = WTERMSIG(status);
    }
    closeAll();
    emit ended(code, exitStatus);
}

bool SpawnedChild::waitForEnd(int msecs)
{
    if (!isRunning())
        return false;
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(msecs));
    // A receiver of ended may start the next child at once; that one is not waited for.
    const quint64 waitedFor = m_starts;
    while (isRunning() && m_starts == waitedFor) {
        pollfd watched[] = {{m_pidfd, POLLIN, 0}, {m_streams[Output], POLLIN, 0}, {m_streams[Error], POLLIN, 0}};
        const qint64 left = deadline.remainingTime();
        const int ready = ::poll(watched, 3, left < 0 ? -1 : int(qMin<qint64>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (watched[1].revents)
            readStream(Output);
        if (watched[2].revents)
            readStream(Error);
        if (watched[0].revents)
            reap();
    }
    return true;
}

void SpawnedChild::closeAll()
{
    dropNotifier(m_endNotifier);
    for (int stream = 0; stream < StreamCount; ++stream) {
        dropNotifier(m_streamNotifiers[stream]);
        closeFd(m_streams[stream]);
    }
    closeFd(m_pidfd);
    closeFd(m_input);
}
