#ifndef QUV_SERVICEPROGRAM_H
#define QUV_SERVICEPROGRAM_H

// Runs a real service program in the foreground ("-e -home <folder>") inside the private system
// folders of the service fixture, from a program folder of its own where the fakes of the
// programs it starts stand beside it, as an installation has them.

#include "freeports.h"
#include "rawclient.h"
#include "servicefixture.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <csignal>
#include <unistd.h>

class ProgramFixture : public ServiceFixture
{
public:
    // The programs as (source path, name in the program folder), the service program first;
    // `testDir` holds the program folder (hard links need the same file system).
    bool init(QString *error, const QString &serviceId, const QString &testDir, const QList<QPair<QString, QString>> &programs)
    {
        if (!ServiceFixture::init(error))
            return false;
        m_serviceId = serviceId;
        m_programs.reset(new QTemporaryDir(testDir + QStringLiteral("/programs-XXXXXX")));
        for (const auto &program : programs) {
            const QString target = m_programs->path() + QLatin1Char('/') + program.second;
            if (::link(QFile::encodeName(program.first).constData(), QFile::encodeName(target).constData()) != 0
                && !QFile::copy(program.first, target)) {
                *error = QStringLiteral("cannot place ") + program.first;
                return false;
            }
        }
        m_program = m_programs->path() + QLatin1Char('/') + programs.value(0).second;
        QDir().mkpath(home());
        return true;
    }
    void cleanup()
    {
        ServiceFixture::cleanup();
        m_programs.reset();
    }

    QString program() const { return m_program; }
    QString programDir() const { return m_programs->path(); }
    QString home() const { return dir() + QStringLiteral("/home"); }
    QString serviceDataDir() const { return dir() + QStringLiteral("/data/") + m_serviceId; }
    QString firstLog() const { return dir() + QLatin1Char('/') + m_serviceId + QStringLiteral(".log"); }
    QStringList logFiles() const
    {
        QStringList paths{firstLog()};
        const QString folder = serviceDataDir() + QStringLiteral("/log");
        for (const QString &name : QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
            paths << folder + QLatin1Char('/') + name;
        return paths;
    }
    // The common settings, in the system folder and the home, and, unless `special` is null,
    // the per-service file in the home.
    void writeSettings(const QByteArray &common, const QByteArray &special)
    {
        writeServiceSettings(common);
        writeFile(home() + QStringLiteral("/quvservices.ini"), common);
        if (!special.isNull())
            writeFile(home() + QLatin1Char('/') + m_serviceId + QStringLiteral(".ini"), special);
    }
    // One run of the program to its end, with the output of both channels.
    Result runOnce(const QStringList &arguments, const QProcessEnvironment &env) const
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program(), arguments);
        Result result;
        result.finished = process.waitForFinished(30000);
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }
    static int freePort()
    {
        return QuvTest::freePortRun(20000 + QRandomGenerator::global()->bounded(20000), 1, 20000, 60000);
    }
    // A free port that is not `other` (a second port of the same test).
    static int freePortBesides(int other)
    {
        int port = 0;
        do {
            port = freePort();
        } while (port == other);
        return port;
    }

private:
    QString m_serviceId;
    QString m_program;
    QScopedPointer<QTemporaryDir> m_programs;
};

// The program in a process group of its own, so that the test can end whatever of it is left:
// a child forked by the program that a kill caught before its exec would otherwise live on,
// holding the program's listening sockets.
class GroupedProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// One run of the program; `className` names the service class whose start logs its end and its
// internal port ("<class>::start: end", "<class>::start: listening on internal port N").
class ServiceProgram
{
public:
    ServiceProgram(ProgramFixture &fixture, const QByteArray &className)
        : m_fixture(fixture)
        , m_className(className)
    {
    }
    ~ServiceProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        endGroup();
    }

    // Starts it and waits until its start has ended or the program has; true when it runs.
    bool start(const QProcessEnvironment &env, const QStringList &extra = QStringList())
    {
        return startWith(env, QStringList{QStringLiteral("-e"), QStringLiteral("-home"), m_fixture.home()} + extra);
    }
    bool startWith(const QProcessEnvironment &env, const QStringList &arguments)
    {
        m_process.setProcessEnvironment(env);
        m_process.start(m_fixture.program(), arguments);
        if (!m_process.waitForStarted(5000))
            return false;
        m_group = pid_t(m_process.processId());
        // This run's own line: an earlier run's log in the same folder holds a start's end too.
        // Log lines name their thread, and the main thread's id is the process id.
        const QByteArray end = "[" + QByteArray::number(qint64(m_group)) + "] " + m_className + "::start: end";
        ServiceFixture::waitFor([&] {
            return log().contains(end) || m_process.waitForFinished(0) || m_process.state() == QProcess::NotRunning;
        }, 30000);
        const bool running = m_process.state() == QProcess::Running && log().contains(end);
        if (!running)
            qWarning() << "ServiceProgram::start: not running; exit" << m_process.exitStatus() << m_process.exitCode()
                       << standardError().right(2000);
        return running;
    }
    bool waitForEnd(int timeoutMs = 15000)
    {
        return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    qint64 processId() const { return m_process.processId(); }
    QByteArray standardError() { return m_stderr += m_process.readAllStandardError(); }
    int terminate()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitCode();
        ::kill(pid_t(m_process.processId()), SIGTERM);
        return m_process.waitForFinished(15000) ? m_process.exitCode() : -2;
    }
    QByteArray log() const
    {
        QByteArray text;
        for (const QString &path : m_fixture.logFiles())
            text += ShellFixture::readFile(path);
        return text;
    }
    int internalPort() const
    {
        const QRegularExpressionMatch m =
            QRegularExpression(QString::fromLatin1(m_className) + QStringLiteral("::start: listening on internal port (\\d+)"))
                .match(QString::fromLocal8Bit(log()));
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    }
    // One request on a connection of its own; the raw answer once one whole answer came, the
    // first answer's header and body when asked for.
    static QByteArray request(int port, const QByteArray &raw, QHttpResponseHeader *header = nullptr, QByteArray *body = nullptr)
    {
        RawClient client;
        if (!client.connectTo(quint16(port)))
            return QByteArray();
        client.send(raw);
        if (!client.waitResponses(1, 30000))
            return QByteArray();
        if (header)
            *header = client.headers.first();
        if (body)
            *body = client.bodies.first();
        return client.raw;
    }
    static QByteArray command(const QByteArray &name, const QByteArray &body = QByteArray())
    {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\ncommand: " + name + "\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

private:
    ProgramFixture &m_fixture;
    QByteArray m_className;
    // Ends every process left in the program's group.
    void endGroup()
    {
        if (m_group > 0)
            ::kill(-m_group, SIGKILL);
        m_group = 0;
    }

    GroupedProcess m_process;
    pid_t m_group = 0;
    QByteArray m_stderr;
};

#endif
