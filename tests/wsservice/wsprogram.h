#ifndef QUV_WSPROGRAM_H
#define QUV_WSPROGRAM_H

// Runs the real web-services program in the foreground ("-e -home <folder>") inside the private
// system folders of the service fixture, from a program folder of its own where the fake HTTP
// back end stands in for the automation program beside it, as an installation has it.

#include "dbfixture.h"
#include "freeports.h"
#include "rawclient.h"
#include "servicefixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>

#include <csignal>
#include <unistd.h>

class WSFixture : public ServiceFixture
{
public:
    bool init(QString *error)
    {
        if (!ServiceFixture::init(error))
            return false;
        m_programs.reset(new QTemporaryDir(QStringLiteral(QUV_WS_TEST_DIR "/programs-XXXXXX")));
        const QList<QPair<QString, QString>> programs = {
            {QStringLiteral(QUV_WS_PROGRAM), QStringLiteral("quvwsservice")},
            {QStringLiteral(QUV_FAKES_BIN_DIR "/fakehttpbackend"), QStringLiteral("quvautomation4")}};
        for (const auto &program : programs) {
            const QString target = m_programs->path() + QLatin1Char('/') + program.second;
            if (::link(QFile::encodeName(program.first).constData(), QFile::encodeName(target).constData()) != 0
                && !QFile::copy(program.first, target)) {
                *error = QStringLiteral("cannot place ") + program.first;
                return false;
            }
        }
        QDir().mkpath(home());
        QDir().mkpath(translations());
        return true;
    }
    void cleanup()
    {
        ServiceFixture::cleanup();
        m_programs.reset();
    }

    QString program() const { return m_programs->path() + QStringLiteral("/quvwsservice"); }
    QString programDir() const { return m_programs->path(); }
    QString home() const { return dir() + QStringLiteral("/home"); }
    QString translations() const { return dir() + QStringLiteral("/translations"); }
    QString wsDataDir() const { return dir() + QStringLiteral("/data/quvwsservice"); }
    QString firstLog() const { return dir() + QStringLiteral("/quvwsservice.log"); }
    QString argvFile() const { return dir() + QStringLiteral("/backend-argv"); }
    QStringList logFiles() const
    {
        QStringList paths{firstLog()};
        const QString folder = wsDataDir() + QStringLiteral("/log");
        for (const QString &name : QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
            paths << folder + QLatin1Char('/') + name;
        return paths;
    }
    // The command lines the back ends were started with, oldest first.
    QList<QStringList> backendArguments() const
    {
        QList<QStringList> result;
        for (const QByteArray &line : readFile(argvFile()).split('\n')) {
            if (!line.isEmpty())
                result.append(QJsonDocument::fromJson(line).toVariant().toStringList());
        }
        return result;
    }

    // Common settings and, unless `special` is null, the per-service file.
    void configure(const QuvTest::DbFixture &db, const QByteArray &special)
    {
        writeServiceSettings(commonSettings(db.url()));
        writeFile(home() + QStringLiteral("/quvservices.ini"), commonSettings(db.url()));
        if (!special.isNull())
            writeFile(home() + QStringLiteral("/quvwsservice.ini"),
                      "logLevel = Debug\ntranslationsPath = " + QFile::encodeName(translations()) + "\n" + special);
    }
    // The environment of the service; the back ends add `backendArguments` (JSON array).
    QProcessEnvironment environment(const QByteArray &backendArguments = QByteArray("[\"-protocol\",\"0\"]")) const
    {
        QProcessEnvironment env = ServiceFixture::environment();
        env.insert(QStringLiteral("QUV_FAKE_BACKEND_ARGV"), argvFile());
        env.insert(QStringLiteral("QUV_FAKE_BACKEND_ARGS"), QString::fromUtf8(backendArguments));
        return env;
    }
    static int freePort()
    {
        return QuvTest::freePortRun(20000 + QRandomGenerator::global()->bounded(20000), 1, 20000, 60000);
    }

private:
    QScopedPointer<QTemporaryDir> m_programs;
};

class WSProgram
{
public:
    explicit WSProgram(WSFixture &fixture)
        : m_fixture(fixture)
    {
    }
    ~WSProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Starts it and waits until its start has ended or the program has; true when it runs.
    bool start(const QProcessEnvironment &env, const QStringList &extra = QStringList(), const QString &home = QString())
    {
        m_process.setProcessEnvironment(env);
        m_process.start(m_fixture.program(),
                        QStringList{QStringLiteral("-e"), QStringLiteral("-home"), home.isEmpty() ? m_fixture.home() : home} + extra);
        if (!m_process.waitForStarted(5000))
            return false;
        ServiceFixture::waitFor([this] {
            return log().contains("WSService::start: end") || m_process.waitForFinished(0)
                || m_process.state() == QProcess::NotRunning;
        }, 20000);
        return m_process.state() == QProcess::Running && log().contains("WSService::start: end");
    }
    bool waitForEnd(int timeoutMs = 15000)
    {
        return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    }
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
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("WSService::start: listening on internal port (\\d+)"))
                                              .match(QString::fromLocal8Bit(log()));
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    }
    // One request on a connection of its own; the raw answer once one whole answer came.
    static QByteArray request(int port, const QByteArray &raw, QHttpResponseHeader *header = nullptr, QByteArray *body = nullptr)
    {
        RawClient client;
        if (!client.connectTo(quint16(port)))
            return QByteArray();
        client.send(raw);
        if (!client.waitResponses(1, 15000))
            return client.raw;
        if (header)
            *header = client.headers.first();
        if (body)
            *body = client.bodies.first();
        return client.raw;
    }
    static QByteArray command(const QByteArray &name)
    {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\ncommand: " + name + "\r\nContent-Length: 0\r\n\r\n";
    }

private:
    WSFixture &m_fixture;
    QProcess m_process;
};

#endif
