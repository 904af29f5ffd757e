#ifndef QUV_SPAWNEDCHILD_H
#define QUV_SPAWNEDCHILD_H

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

class QSocketNotifier;

// A child process started with posix_spawn and watched through a pidfd on the event loop.
// QProcess forks the whole program for every start, and at a pool of short children the page
// table copy and the copy-on-write faults after it are most of the service's time; a spawn
// shares the parent's memory until the child's exec, so a start costs about as much for a large
// service as for a small tool. The child gets pipes as its standard input (never written),
// output and error, the given environment and working folder, and SIGPIPE at its default.
class SpawnedChild : public QObject
{
    Q_OBJECT
public:
    explicit SpawnedChild(QObject *parent = nullptr);
    // A child still running is killed and reaped here, without any signal.
    ~SpawnedChild() override;

    // Whether this system gives pidfds (a kernel or a sandbox may refuse them).
    static bool isSupported();

    // `program` is a path to an executable file; the search of PATH is the caller's. On failure
    // nothing runs and `error` says why (an exec failure is known before this returns).
    bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
               const QString &workingDirectory, QString *error);
    bool isRunning() const { return m_pidfd >= 0; }
    // 0 when no child runs.
    qint64 pid() const { return isRunning() ? m_pid : 0; }
    void sendSignal(int signalNumber);
    // Blocks until the child has ended (ended emitted) or msecs ran out (-1: no limit); output
    // that arrives meanwhile is signalled. False when no child ran or the time ran out.
    bool waitForEnd(int msecs);

signals:
    void standardOutput(const QByteArray &data);
    void standardError(const QByteArray &data);
    // After the last output that was there at the child's end.
    void ended(int code, QProcess::ExitStatus status);

private:
    enum Stream { Output, Error, StreamCount };
    static constexpr int MaxReadAtOnce = 1024 * 1024;

    void readStream(int stream);
    void reap();
    void closeAll();

    qint64 m_pid = 0;
    quint64 m_starts = 0;
    int m_pidfd = -1;
    int m_input = -1;
    int m_streams[StreamCount] = {-1, -1};
    QSocketNotifier *m_endNotifier = nullptr;
    QSocketNotifier *m_streamNotifiers[StreamCount] = {nullptr, nullptr};
};

#endif
