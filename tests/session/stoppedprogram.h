#ifndef QUV_STOPPEDPROGRAM_H
#define QUV_STOPPEDPROGRAM_H

#include "programstate.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QScopedPointer>

#include <csignal>

// A program of a test that stops itself at a named point (QUV_STOP_AT in its environment): the
// test starts it, waits for it to be stopped there, and then lets it go on or kills it. Killed
// when it still runs at the end.
class StoppedProgram
{
public:
    StoppedProgram() = default;
    StoppedProgram(const StoppedProgram &) = delete;
    StoppedProgram &operator=(const StoppedProgram &) = delete;
    ~StoppedProgram() { reset(); }

    // Starts the program; false when it does not start.
    bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
               const QString &workingDirectory, QProcess::ProcessChannelMode mode = QProcess::SeparateChannels)
    {
        m_process.reset(new QProcess);
        m_process->setProcessEnvironment(env);
        m_process->setWorkingDirectory(workingDirectory);
        m_process->setProcessChannelMode(mode);
        m_process->start(program, arguments);
        return m_process->waitForStarted(10000);
    }
    // Starts it and waits until it has stopped itself; false (the program killed) when it ended
    // or did not get there.
    bool startAndStop(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
                      const QString &workingDirectory, QProcess::ProcessChannelMode mode = QProcess::SeparateChannels)
    {
        if (!start(program, arguments, env, workingDirectory, mode))
            return false;
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
            if (ProgramState::of(m_process->processId()) == 'T')
                return true;
            m_process->waitForFinished(20);
        }
        kill();
        return false;
    }
    // Lets the stopped program go on, past its further stops, to its end; true when it ended
    // well, with its standard output in `out`.
    bool runToEnd(QByteArray *out)
    {
        QDeadlineTimer deadline(120000);
        while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
            const qint64 pid = m_process->processId();
            if (pid > 0 && ProgramState::of(pid) == 'T')
                ::kill(pid_t(pid), SIGCONT);
            m_process->waitForFinished(20);
        }
        *out = m_process->readAllStandardOutput();
        return m_process->state() == QProcess::NotRunning && m_process->exitStatus() == QProcess::NormalExit
            && m_process->exitCode() == 0;
    }
    void kill()
    {
        // A program that has ended has no id any more, and a signal to id 0 would go to the
        // test's whole process group.
        const qint64 pid = m_process->processId();
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        m_process->waitForFinished(10000);
    }
    // Kills a program still running and forgets it.
    void reset()
    {
        if (m_process && m_process->state() != QProcess::NotRunning)
            kill();
        m_process.reset();
    }
    QProcess *process() const { return m_process.data(); }

private:
    QScopedPointer<QProcess> m_process;
};

#endif
