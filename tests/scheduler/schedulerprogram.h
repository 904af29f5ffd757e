#ifndef QUV_SCHEDULERPROGRAM_H
#define QUV_SCHEDULERPROGRAM_H

// Runs the real scheduler program in the foreground ("-e -home <folder>") inside the private
// system folders of the service fixture, from a program folder of its own that also holds the
// fake children, as an installation has the automation program beside it.

#include "../messenger/channelclient.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "fakechildfolder.h"
#include "quvservices.h"
#include "scheduleprocess.h"
#include "scheduleprocesspool.h"
#include "schedulerservice.h"
#include "servicefixture.h"

#include <QJsonDocument>
#include <QProcess>
#include <QSqlQuery>

#include <csignal>

class SchedulerFixture : public ServiceFixture
{
public:
    bool init(QString *error)
    {
        if (!ServiceFixture::init(error))
            return false;
        // Hard links keep the program folder cheap; the build tree and this folder share a
        // file system.
        m_programs.reset(new QTemporaryDir(QStringLiteral(QUV_SCHEDULER_TEST_DIR "/programs-XXXXXX")));
        const QString folder = m_programs->path();
        for (const QString &source : {QStringLiteral(QUV_SCHEDULER_PROGRAM), FakeChildFolder::program(),
                                      FakeChildFolder::program(QStringLiteral("quvjobhost"))}) {
            const QString target = folder + QLatin1Char('/') + QFileInfo(source).fileName();
            if (::link(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0
                && !QFile::copy(source, target)) {
                *error = QStringLiteral("cannot place ") + source + QStringLiteral(" in ") + folder;
                return false;
            }
        }
        QDir().mkpath(home());
        return true;
    }
    void cleanup()
    {
        ServiceFixture::cleanup();
        m_programs.reset();
    }

    QString program() const { return m_programs->path() + QStringLiteral("/quvschedulerservice"); }
    QString programDir() const { return m_programs->path(); }
    // The settings folder named by -home.
    QString home() const { return dir() + QStringLiteral("/home"); }
    QString dataDir() const { return dir() + QStringLiteral("/data/quvschedulerservice"); }
    QString logDir() const { return dataDir() + QStringLiteral("/log"); }
    QString childLogDir() const { return dataDir() + QStringLiteral("/schedulerlog"); }
    QString firstLog() const { return dir() + QStringLiteral("/quvschedulerservice.log"); }
    QStringList logFiles() const { return QDir(logDir()).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name); }

    // Common and per-service settings in the -home folder, the database of `db`.
    void configure(const QuvTest::DbFixture &db, const QByteArray &special = QByteArray(),
                   const QByteArray &commonExtra = QByteArray())
    {
        writeServiceSettings(commonSettings(db.url(), commonExtra));
        writeFile(home() + QStringLiteral("/quvservices.ini"), commonSettings(db.url(), commonExtra));
        writeFile(home() + QStringLiteral("/quvschedulerservice.ini"), "logLevel = Debug\n" + special);
    }

    // The tables of the scheduler, made from the service's own definitions, before a start
    // reads the entries.
    static bool makeTables(const QuvTest::DbFixture &fixture, QString *error)
    {
        bool opened = false;
        QSqlDatabase db = Database::open(fixture.url(), &opened);
        if (!opened) {
            *error = QStringLiteral("cannot open ") + fixture.url();
            return false;
        }
        QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(fixture.engine()));
        const QList<DatabaseTable> tables = {QUVServices::table(QStringLiteral("quv_cc_scheduler_monitor")),
                                             SchedulerService::entriesTable(), SchedulerService::historyTable()};
        for (const DatabaseTable &table : tables) {
            if (!driver || !driver->updateTable(db, table)) {
                *error = QStringLiteral("cannot make ") + table.tableName();
                return false;
            }
        }
        return true;
    }

    struct Entry
    {
        QString id;
        int type = 1;
        QString schedule = QStringLiteral("0 0 0 1 1 *");
        bool onetime = false;
        QByteArray metadata;
        QDateTime createdAt = QDateTime::currentDateTime();
    };
    // Metadata of a row that this service loads, with further keys.
    static QByteArray metadata(QVariantMap values = {}, bool script = false)
    {
        values.insert(script ? QStringLiteral("scriptJobServiceConectionId") : QStringLiteral("schedulerEntryServiceConectionId"),
                      QStringLiteral("_common_"));
        return QJsonDocument::fromVariant(values).toJson(QJsonDocument::Compact);
    }
    static bool insert(QSqlDatabase db, const Entry &entry)
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("insert into quv_scheduler_entries (id, type, schedule, onetime, metadata, created_at) "
                                 "values (?, ?, ?, ?, ?, ?)"));
        q.addBindValue(entry.id);
        q.addBindValue(entry.type);
        q.addBindValue(entry.schedule);
        q.addBindValue(entry.onetime ? 1 : 0);
        q.addBindValue(QString::fromUtf8(entry.metadata));
        q.addBindValue(entry.createdAt);
        if (!q.exec())
            qWarning() << "SchedulerFixture::insert:" << q.lastError().text();
        return q.numRowsAffected() == 1;
    }

    // Settings, tables and rows of a start.
    bool prepare(QuvTest::DbFixture &db, const QList<Entry> &entries, const QByteArray &special = QByteArray())
    {
        configure(db, special);
        QString error;
        if (!makeTables(db, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        QSqlDatabase check = db.checkConnection();
        for (const Entry &entry : entries) {
            if (!insert(check, entry))
                return false;
        }
        return true;
    }
    // The text the one run of quv_cc_scheduler_history was closed with as failed; a text that
    // says what is wrong when there is not exactly one such closed row.
    static QString onlyRunFailedWith(QSqlDatabase db)
    {
        const QList<QVariantMap> runs = rows(db, QStringLiteral("select stopped, error, error_string from quv_cc_scheduler_history"));
        if (runs.size() != 1)
            return QStringLiteral("%1 runs").arg(runs.size());
        if (runs.first().value(QStringLiteral("stopped")).isNull() || runs.first().value(QStringLiteral("error")).toInt() != 1)
            return QStringLiteral("a run not closed as failed");
        return runs.first().value(QStringLiteral("error_string")).toString();
    }
    // A row of the given type that runs every second.
    static Entry everySecond(const QString &id, int type = 1, const QByteArray &metadataText = metadata())
    {
        Entry entry;
        entry.id = id;
        entry.type = type;
        entry.schedule = QStringLiteral("* * * * * *");
        entry.metadata = metadataText;
        return entry;
    }

private:
    QScopedPointer<QTemporaryDir> m_programs;
};

class SchedulerProgram
{
public:
    explicit SchedulerProgram(SchedulerFixture &fixture)
        : m_fixture(fixture)
    {
    }
    ~SchedulerProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QStringList arguments() const { return {QStringLiteral("-e"), QStringLiteral("-home"), m_fixture.home()}; }

    // Starts it and waits until its start has ended; true when it runs with its start done.
    bool start(QProcessEnvironment env = QProcessEnvironment(), QStringList args = QStringList())
    {
        if (args.isEmpty())
            args = arguments();
        if (env.isEmpty())
            env = m_fixture.environment();
        m_offsets.clear();
        for (const QString &path : logPaths())
            m_offsets.insert(path, QFileInfo(path).size());
        m_process.setProcessEnvironment(env);
        m_process.start(m_fixture.program(), args);
        if (!m_process.waitForStarted(5000))
            return false;
        const bool done = ServiceFixture::waitFor([this] {
            return log().contains("SchedulerService::start: end") || m_process.state() == QProcess::NotRunning
                || m_process.waitForFinished(0);
        }, 20000);
        return done && m_process.state() == QProcess::Running;
    }
    // SIGTERM, as a supervisor ends it; the exit code, -1 for a crash, -2 when it still runs.
    int terminate(int timeoutMs = 30000)
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(timeoutMs))
            return -2;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    qint64 pid() const { return m_process.processId(); }
    // kill -9, as a crash or an impatient administrator ends it.
    void killHard()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    QByteArray standardError() { return m_stderr += m_process.readAllStandardError(); }
    QByteArray standardOutput() { return m_stdout += m_process.readAllStandardOutput(); }

    // Everything this run logged.
    QByteArray log() const
    {
        QByteArray text;
        for (const QString &path : logPaths())
            text += ShellFixture::readFile(path).mid(int(m_offsets.value(path)));
        return text;
    }
    bool waitForLog(const QByteArray &text, int count = 1, int timeoutMs = 15000) const
    {
        return ServiceFixture::waitFor([&] { return log().count(text) >= count; }, timeoutMs);
    }
    int port() const
    {
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("SchedulerService::start: listening on internal port (\\d+)"))
                                              .match(QString::fromLocal8Bit(log()));
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    }

    // One request on a connection of its own; the answer.
    QuvTest::Response request(const QByteArray &raw, int timeoutMs = 10000) const
    {
        QuvTest::RawClient client;
        if (!client.connectTo(port()))
            return QuvTest::Response();
        client.send(raw);
        return client.read(timeoutMs);
    }

private:
    QStringList logPaths() const
    {
        QStringList paths{m_fixture.firstLog()};
        for (const QString &name : m_fixture.logFiles())
            paths << m_fixture.logDir() + QLatin1Char('/') + name;
        return paths;
    }

    SchedulerFixture &m_fixture;
    QMap<QString, qint64> m_offsets;
    QProcess m_process;
    QByteArray m_stderr;
    QByteArray m_stdout;
};

namespace QuvTest {

inline QByteArray commandRequest(const QByteArray &command, const QByteArray &body)
{
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\ncommand: " + command + "\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace QuvTest

#endif
