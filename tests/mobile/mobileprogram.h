#ifndef QUV_MOBILEPROGRAM_H
#define QUV_MOBILEPROGRAM_H

// Runs the real mobile service program ("-e -home <folder>") inside the private system folders
// of the service fixture, from a program folder of its own where the fake worker and the fake
// automation program stand beside it, as an installation has them.

#include "dbfixture.h"
#include "freeports.h"
#include "rawclient.h"
#include "servicefixture.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <csignal>
#include <unistd.h>

class MobileFixture : public ServiceFixture
{
public:
    // Without the worker the program folder holds no "quvmobile".
    bool init(QString *error, bool withWorker = true)
    {
        if (!ServiceFixture::init(error))
            return false;
        m_programs.reset(new QTemporaryDir(QStringLiteral(QUV_MOBILE_TEST_DIR "/programs-XXXXXX")));
        QList<QPair<QString, QString>> programs = {
            {QStringLiteral(QUV_MOBILE_PROGRAM), QStringLiteral("quvmobileservice")},
            {QStringLiteral(QUV_FAKES_BIN_DIR "/quvautomation4"), QStringLiteral("quvautomation4")}};
        if (withWorker)
            programs.append({QStringLiteral(QUV_FAKES_BIN_DIR "/quvmobile"), QStringLiteral("quvmobile")});
        for (const auto &program : programs) {
            const QString target = m_programs->path() + QLatin1Char('/') + program.second;
            if (::link(QFile::encodeName(program.first).constData(), QFile::encodeName(target).constData()) != 0
                && !QFile::copy(program.first, target)) {
                *error = QStringLiteral("cannot place ") + program.first;
                return false;
            }
        }
        QDir().mkpath(home());
        QDir().mkpath(fakeDir());
        return true;
    }
    void cleanup()
    {
        ServiceFixture::cleanup();
        m_programs.reset();
    }

    QString program() const { return m_programs->path() + QStringLiteral("/quvmobileservice"); }
    QString programDir() const { return m_programs->path(); }
    QString home() const { return dir() + QStringLiteral("/home"); }
    QString fakeDir() const { return dir() + QStringLiteral("/fake"); }
    QString mobileDataDir() const { return dir() + QStringLiteral("/data/quvmobileservice"); }
    QString firstLog() const { return dir() + QStringLiteral("/quvmobileservice.log"); }
    QStringList logFiles() const
    {
        QStringList paths{firstLog()};
        const QString folder = mobileDataDir() + QStringLiteral("/log");
        for (const QString &name : QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
            paths << folder + QLatin1Char('/') + name;
        return paths;
    }
    // The command lines the workers were started with, oldest first.
    QList<QStringList> workerArguments() const
    {
        QList<QStringList> result;
        for (const QByteArray &line : readFile(fakeDir() + QStringLiteral("/quvmobile-argv")).split('\n')) {
            if (!line.isEmpty())
                result.append(QJsonDocument::fromJson(line).toVariant().toStringList());
        }
        return result;
    }
    // The arguments of the n-th start (from 1) of the fake automation program; empty when none.
    QStringList automationArguments(int n) const
    {
        QStringList args;
        for (const QByteArray &line : readFile(fakeDir() + QStringLiteral("/start.") + QString::number(n)).split('\n')) {
            if (line.startsWith("arg "))
                args << QString::fromLocal8Bit(line.mid(4));
        }
        return args;
    }

    // Common settings (a URL of the test database fixture, or any other common text) and,
    // unless `special` is null, the per-service file with debug logging.
    void configure(const QByteArray &common, const QByteArray &special)
    {
        writeServiceSettings(common);
        writeFile(home() + QStringLiteral("/quvservices.ini"), common);
        if (!special.isNull())
            writeFile(home() + QStringLiteral("/quvmobileservice.ini"), "logLevel = Debug\n" + special);
    }
    void configure(const QuvTest::DbFixture &db, const QByteArray &special)
    {
        configure(commonSettings(db.url()), special);
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = ServiceFixture::environment();
        env.insert(QStringLiteral("QUV_FAKE_CHILD_DIR"), fakeDir());
        return env;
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

private:
    QScopedPointer<QTemporaryDir> m_programs;
};

class MobileProgram
{
public:
    explicit MobileProgram(MobileFixture &fixture)
        : m_fixture(fixture)
    {
    }
    ~MobileProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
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
        ServiceFixture::waitFor([this] {
            return log().contains("MobileService::start: end") || m_process.waitForFinished(0)
                || m_process.state() == QProcess::NotRunning;
        }, 30000);
        const bool running = m_process.state() == QProcess::Running && log().contains("MobileService::start: end");
        if (!running)
            qWarning() << "MobileProgram::start: not running; state" << m_process.state() << "exit" << m_process.exitStatus()
                       << m_process.exitCode() << standardError().right(2000);
        return running;
    }
    bool waitForEnd(int timeoutMs = 15000)
    {
        return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    }
    int exitCode() const { return m_process.exitCode(); }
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
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("MobileService::start: listening on internal port (\\d+)"))
                                              .match(QString::fromLocal8Bit(log()));
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    }
    // One request on a connection of its own.
    static bool request(int port, const QByteArray &raw, QHttpResponseHeader *header, QByteArray *body = nullptr)
    {
        RawClient client;
        if (!client.connectTo(quint16(port)))
            return false;
        client.send(raw);
        if (!client.waitResponses(1, 30000))
            return false;
        *header = client.headers.first();
        if (body)
            *body = client.bodies.first();
        return true;
    }
    static QByteArray command(const QByteArray &name, const QByteArray &body = QByteArray())
    {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\ncommand: " + name + "\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

private:
    MobileFixture &m_fixture;
    QProcess m_process;
    QByteArray m_stderr;
};

#endif
