#ifndef QUV_CHILDSPAWN_H
#define QUV_CHILDSPAWN_H

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Children started with posix_spawn. QProcess forks the whole program for every start: the page
// tables are copied, and each page the parent writes afterwards takes a copy-on-write fault,
// which for a large program costs far more than the start itself. A spawn shares the parent's
// memory until the child's exec.
namespace ChildSpawn {

struct Child
{
    pid_t pid = 0;
    // Watches the child's end and signals it safely; -1 where the system gives no pidfds.
    int pidfd = -1;
    // The parent's ends of the child's standard streams; error is -1 when the child writes to
    // the parent's own standard error.
    int input = -1;
    int output = -1;
    int error = -1;
};

// Starts `program` (a path; no search of PATH) with pipes as its standard input and output,
// and as its standard error with `errorPipe`. `environment` null: this process's own. The
// child gets SIGPIPE at its default. With `needPidfd` a child that cannot be watched through a
// pidfd is killed and the start fails. On failure nothing runs and `error` says why (an exec
// failure is known before this returns).
// With `endWithParent` the child is killed (SIGKILL) when the thread that started it ends, so
// that a parent that dies without its stop leaves no child running.
bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment *environment,
           const QString &workingDirectory, bool errorPipe, bool needPidfd, Child *child, QString *error,
           bool endWithParent = false);

// The end a wait status of waitpid tells: NormalExit with the exit code, or CrashExit with the
// signal's number (-1 when neither is told).
QProcess::ExitStatus exitOf(int status, int *code);

// What is left of `deadline` as a timeout for poll: -1 for none, at most INT_MAX ms.
int pollTimeout(const QDeadlineTimer &deadline);

int pidfdOpen(pid_t pid);
int pidfdSendSignal(int pidfd, int signalNumber);
void closeFd(int &fd);
QString systemError(int error);

} // namespace ChildSpawn

#endif
