#ifndef QUV_MESSENGERPROGRAM_H
#define QUV_MESSENGERPROGRAM_H

// Runs the real messenger program in the foreground ("-e"), as an administrator or run.sh does,
// inside the private system folders of the service fixture.

#include "servicefixture.h"

#include <QProcess>


class MessengerProgram
{
public:
    explicit MessengerProgram(ServiceFixture &fixture)
        : m_fixture(fixture)
    {
    }
    ~MessengerProgram() { stop(); }

    // Starts it and waits until its start has ended, one way or the other: true when it runs
    // with its start done.
    bool start(const QProcessEnvironment &env, const QStringList &arguments = {QStringLiteral("-e")})
    {
        // What earlier runs logged is not this run's.
        m_offsets.clear();
        for (const QString &path : logPaths())
            m_offsets.insert(path, QFileInfo(path).size());
        m_process.setProcessEnvironment(env);
        m_process.start(ShellFixture::program(), arguments);
        if (!m_process.waitForStarted(5000))
            return false;
        const bool done = ServiceFixture::waitFor([this] {
            return log().contains("MessengerService::start: end") || m_process.state() == QProcess::NotRunning
                || m_process.waitForFinished(0);
        });
        return done && m_process.state() == QProcess::Running;
    }
    bool start() { return start(m_fixture.environment()); }

    // Ends it as an administrator does ("-t"); its exit code.
    int stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitCode();
        m_fixture.run({QStringLiteral("-t")});
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
            return -2;
        }
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    int waitForExit()
    {
        m_process.waitForFinished(10000);
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    qint64 pid() const { return m_process.processId(); }
    // kill -9, as a crash or an impatient administrator ends it.
    void killHard()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    QByteArray standardError() { return m_stderr += m_process.readAllStandardError(); }

    // Everything this run logged: in the first log file, then in the service's log files.
    QByteArray log() const
    {
        QByteArray text;
        for (const QString &path : logPaths())
            text += ShellFixture::readFile(path).mid(int(m_offsets.value(path)));
        return text;
    }
    // The internal port the run logged.
    int port() const
    {
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("MessengerService::start: listening on internal port (\\d+)"))
                                              .match(QString::fromLocal8Bit(log()));
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    }

private:
    QStringList logPaths() const
    {
        QStringList paths{m_fixture.firstLog()};
        for (const QString &name : m_fixture.logFiles(QStringLiteral("*.log")))
            paths << m_fixture.logDir() + QLatin1Char('/') + name;
        return paths;
    }

    ServiceFixture &m_fixture;
    QMap<QString, qint64> m_offsets;
    QProcess m_process;
    QByteArray m_stderr;
};

#endif
