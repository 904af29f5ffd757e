#ifndef QUV_EXCHANGEPROGRAM_H
#define QUV_EXCHANGEPROGRAM_H

// Runs the real exchange program in the foreground ("-e -home <folder>") inside the private
// system folders of the service fixture, from a program folder of its own where the fake
// automation program (and the exchange worker it becomes) stands beside it, as an
// installation has it.

#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "quvservices.h"
#include "serviceprogram.h"

#include <QJsonDocument>

#include <sys/wait.h>

class ExchangeFixture : public ProgramFixture
{
public:
    bool init(QString *error)
    {
        if (!ProgramFixture::init(error, QStringLiteral("quvexchangeservice"), QStringLiteral(QUV_EXCHANGE_TEST_DIR),
                                  {{QStringLiteral(QUV_EXCHANGE_PROGRAM), QStringLiteral("quvexchangeservice")},
                                   {QStringLiteral(QUV_FAKES_BIN_DIR "/quvautomation4"), QStringLiteral("quvautomation4")},
                                   {QStringLiteral(QUV_FAKES_BIN_DIR "/fakeexchangeworker"), QStringLiteral("fakeexchangeworker")}}))
            return false;
        return QDir().mkpath(told());
    }

    // The fake workers' folder (QUV_FAKE_CHILD_DIR).
    QString told() const { return dir() + QStringLiteral("/told"); }
    void tell(const QString &name, const QByteArray &value = QByteArray()) const
    {
        writeFile(told() + QLatin1Char('/') + name, value);
    }
    // The command lines the workers were started with, oldest first.
    QList<QStringList> workerStarts() const
    {
        QList<QStringList> result;
        for (const QByteArray &line : readFile(told() + QStringLiteral("/quvautomation4-argv")).split('\n')) {
            if (!line.isEmpty())
                result.append(QJsonDocument::fromJson(line).toVariant().toStringList());
        }
        return result;
    }
    // Every worker started, or (joined) those that joined their pool's channel.
    QList<qint64> workerPids(bool joined = false) const
    {
        QList<qint64> result;
        const QString file = told() + (joined ? QStringLiteral("/exchange-joined") : QStringLiteral("/exchange-pids"));
        for (const QByteArray &line : readFile(file).split('\n')) {
            if (!line.isEmpty())
                result.append(line.split(' ').first().toLongLong());
        }
        return result;
    }
    // True once the worker has ended (the test is the subreaper of orphaned workers).
    static bool workerGone(qint64 pid)
    {
        return ::waitpid(pid_t(pid), nullptr, WNOHANG) == pid || ::kill(pid_t(pid), 0) != 0;
    }

    // Common settings and, unless `special` is null, the per-service file.
    void configure(const QuvTest::DbFixture &db, const QByteArray &special, const QByteArray &commonExtra = QByteArray())
    {
        writeSettings(commonSettings(db.url(), commonExtra),
                      special.isNull() ? QByteArray() : "logLevel = Debug\n" + special);
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = ServiceFixture::environment();
        env.insert(QStringLiteral("QUV_FAKE_CHILD_DIR"), told());
        return env;
    }
    // Tables a product install has that this service does not make itself.
    static bool makeTable(const QuvTest::DbFixture &fixture, const QString &name)
    {
        QSqlDatabase db = const_cast<QuvTest::DbFixture &>(fixture).checkConnection();
        QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(fixture.engine()));
        return driver && driver->updateTable(db, QUVServices::table(name));
    }
};

class ExchangeProgram : public ServiceProgram
{
public:
    explicit ExchangeProgram(ExchangeFixture &fixture)
        : ServiceProgram(fixture, "ExchangeService")
        , m_fixture(fixture)
    {
    }
    // Ends it as an administrator does ("-t"), which runs its stop; SIGTERM in the foreground
    // does not. True once it has ended.
    bool stop(const QStringList &home = QStringList())
    {
        const QStringList where = home.isEmpty() ? QStringList{QStringLiteral("-home"), m_fixture.home()} : home;
        m_fixture.runOnce(QStringList{QStringLiteral("-t")} + where, m_fixture.environment());
        return waitForEnd(15000);
    }

private:
    ExchangeFixture &m_fixture;
};

#endif
