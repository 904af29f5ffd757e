#ifndef QUV_HELPERPROCESS_H
#define QUV_HELPERPROCESS_H

#include "childspawn.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// A helper program run beside a restore, driven without an event loop: started with a spawn
// (ChildSpawn), handed its input once, its output read as it comes, its end waited for. A restore
// starts a helper every few thousand rows while its own memory is large; a fork for each start
// would make the restore pay copy-on-write faults on every page it writes next. The helper
// inherits this process's environment and writes to its standard error.
class HelperProcess
{
public:
    HelperProcess() = default;
    // A child still running is killed and reaped.
    ~HelperProcess();
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    bool start(const QString &program, const QStringList &arguments);
    // Writes all of `data` to the child's standard input; false (errorString) when the child no
    // longer reads it. Never raises SIGPIPE in this process.
    bool write(const QByteArray &data);
    void closeWriteChannel();
    // Output read so far and not yet taken, after reading what the child has written meanwhile.
    qint64 bytesAvailable();
    // Until output is there, the output ends or msecs run out.
    bool waitForReadyRead(int msecs);
    QByteArray readAllStandardOutput();
    // Until the child has ended (output read on the way) or msecs ran out; false when no child
    // ran or the time ran out.
    bool waitForFinished(int msecs);
    void kill();
    QProcess::ExitStatus exitStatus() const { return m_exitStatus; }
    int exitCode() const { return m_exitCode; }
    QString errorString() const { return m_error; }

private:
    bool isRunning() const { return m_child.pid > 0; }
    // Reads what the output holds now; false once it is closed.
    bool readOutput();
    // Takes the child's end status when it has ended (or waits for it with `block`).
    bool reap(bool block);
    void closeAll();

    ChildSpawn::Child m_child;
    QByteArray m_output;
    QProcess::ExitStatus m_exitStatus = QProcess::NormalExit;
    int m_exitCode = -1;
    QString m_error;
};

#endif
