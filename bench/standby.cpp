// What stand-by is for: a script web-service back end started ahead of its connection answers
// its first request soon after the pool hands it the connection. Measured from the hand-over
// ("StartConnection") to the first answer, against a cold start of the same mode without
// -standby from the process start to the first answer, both with the real automation program on
// the pool's channel played here, on SQLite and on PostgreSQL (QUV_TEST_PG_URL).
// usage: bench_standby [ROUNDS]
#include "benchcompare.h"

#include "ccertificateentry.h"
#include "clientbasetables.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "frameworktables.h"
#include "proxychannel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

namespace {

// In milliseconds. The limit holds for each awaited message and again for the worker's exit, so
// one round may take several times as long before it ends.
const int kWait = 30000;

// The pool's end of the channel for one worker at a time.
class Pool
{
public:
    explicit Pool(const QString &path)
    {
        m_server.listen(path);
    }
    QString address() const { return m_server.fullServerName(); }
    // Call this before the next worker starts. Bytes left in the codec would be put in front of
    // the new worker's first frame, and an old "StateChange/Ready" in m_actions would satisfy the
    // next wait at once.
    void reset()
    {
        delete m_worker;
        m_worker = nullptr;
        m_codec = ProxyChannelCodec();
        m_actions.clear();
    }
    // Runs the loop until the worker sent a message whose action (and state) matches.
    bool waitFor(const QString &action, const QString &state = QString())
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kWait) {
            // One connection is served at a time; a further one stays queued in the server until
            // reset() clears m_worker. The waits are only 10 ms long so that the time limit is
            // checked even when nothing arrives.
            if (!m_worker && m_server.waitForNewConnection(10))
                m_worker = m_server.nextPendingConnection();
            if (m_worker) {
                m_worker->waitForReadyRead(10);
                m_codec.append(m_worker->readAll());
                QByteArray frame;
                // A read may end inside a frame or bring several. The codec keeps the incomplete
                // rest for the next read, and the loop takes out each complete frame now.
                while (m_codec.next(&frame)) {
                    QVariantMap header;
                    QByteArray payload;
                    if (ProxyChannelCodec::decode(frame, &header, &payload))
                        m_actions << header.value(QStringLiteral("Action")).toString() + QLatin1Char('/')
                                         + header.value(QStringLiteral("State")).toString();
                }
            }
            // The whole list is searched, so a message that came in during an earlier wait still
            // counts. A header without a state is stored as "HttpResponse/", which the default
            // empty state matches.
            for (const QString &a : qAsConst(m_actions)) {
                if (a == action + QLatin1Char('/') + state)
                    return true;
            }
        }
        return false;
    }
    // Needs a connected worker, so call it only after waitFor() has returned true since the last
    // reset(). The flush hands the bytes to the system at once, as no event loop runs here to do
    // it later.
    void send(const QVariantMap &header)
    {
        m_worker->write(ProxyChannelCodec::encode(header, QByteArray()));
        m_worker->flush();
    }

private:
    QLocalServer m_server;
    // Owned by m_server as its child, which frees the last round's socket; reset() deletes the
    // earlier ones.
    QLocalSocket *m_worker = nullptr;
    ProxyChannelCodec m_codec;
    QStringList m_actions;
};

QByteArray connectionSettings(const QString &url)
{
    const QUrl u(url);
    if (u.scheme() == QLatin1String("sqlite"))
        return "dbType = sqlite\ndbName = " + QFile::encodeName(u.path()) + '\n';
    // A URL without a port gets 5432. The path starts with a slash that is not part of the
    // database name, so "/bench" becomes "bench".
    return "dbType = postgresql\nhost = " + u.host().toUtf8() + "\nport = " + QByteArray::number(u.port(5432))
        + "\ndbName = " + u.path().mid(1).toUtf8() + "\nusername = " + u.userName().toUtf8() + "\npassword = "
        + u.password().toUtf8() + '\n';
}

// The tables the system user's login reads, as the layer defines them.
bool makeTables(const QString &url)
{
    bool opened = false;
    QSqlDatabase db = Database::open(url, &opened);
    if (!opened)
        return false;
    // The URL's scheme picks the driver, so the same table definitions serve both engines.
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(QUrl(url).scheme()));
    driver->setDatabase(db);
    QList<DatabaseTable> tables = clientBaseTables().values();
    tables << CCertificateEntry::tableDefinition() << frameworkTables().value(QStringLiteral("quv_ini_settings"));
    for (const DatabaseTable &table : tables) {
        if (!driver->updateTable(db, table, false))
            return false;
    }
    return true;
}

// Plays one worker's life per round against the shared Pool, which must outlive this object.
class Bench
{
public:
    Bench(const QString &folder, Pool *pool) : m_folder(folder), m_pool(pool) {}

    // Returns the milliseconds to the first answer, or -1 when a message does not come in time or
    // the worker's exit code is not 0. On an early return the QProcess destructor kills a worker
    // that still runs.
    double round(bool standby)
    {
        m_pool->reset();
        QProcess process;
        process.setProgram(QStringLiteral(BENCH_AUTOMATION));
        QStringList arguments{"-ini", m_folder + "/quvautomation.ini", "-log", m_folder + "/run.log",
                              "-servescriptspawner", m_pool->address(), "-scriptsoapskipssl",
                              "-scriptsoapmaxservecount", "1"};
        arguments << (standby ? QStringList{"-standby"} : QStringList{"-connection", "Main"});
        process.setArguments(arguments);
        QElapsedTimer clock;
        // The cold side's clock includes process creation, loading and the database login. The
        // stand-by side's clock starts only once the worker has reported "StandBy", just before
        // the hand-over is sent.
        if (!standby)
            clock.start();
        process.start();
        if (standby) {
            if (!m_pool->waitFor(QStringLiteral("StateChange"), QStringLiteral("StandBy")))
                return -1;
            clock.start();
            m_pool->send({{"Action", "StartConnection"}, {"ConnectionId", "Main"}});
        }
        if (!m_pool->waitFor(QStringLiteral("StateChange"), QStringLiteral("Ready")))
            return -1;
        m_pool->send({{"Action", "HttpRequest"}, {"RequestId", "bench_1"},
                      {"RequestHeader", QByteArray("GET /ws/x HTTP/1.1\r\nHost: 127.0.0.1:7000\r\n\r\n")}});
        if (!m_pool->waitFor(QStringLiteral("HttpResponse")))
            return -1;
        // Taken before the wait for the exit, so that shutting down is not part of the figure.
        // Nothing here tells the worker to quit; it has to end by itself after its one request.
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        process.waitForFinished(kWait);
        return process.exitCode() == 0 ? ms : -1;
    }

private:
    QString m_folder;
    Pool *m_pool;
};

bool runEngine(const char *engine, const QString &url, const QString &folder, int rounds)
{
    if (!makeTables(url)) {
        std::printf("%s: cannot make the tables\n", engine);
        return false;
    }
    // Both engines use the same folder, so the file is truncated and written anew for each. It is
    // closed before the first round because the workers read it from disk.
    QFile ini(folder + "/quvautomation.ini");
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    ini.write("companiesCount = 1\nconnectionName = Main\nconnectionId = main\nlogLevel = Release\n" + connectionSettings(url));
    ini.close();
    Pool pool(folder + "/channel");
    Bench bench(folder, &pool);
    BenchCompare compare("ms");
    const int standby = compare.addSide(std::string(engine) + " stand-by, hand-over to first answer",
                                        [&] { return bench.round(true); });
    const int cold = compare.addSide(std::string(engine) + " cold start, process start to first answer",
                                     [&] { return bench.round(false); });
    if (!compare.run(rounds)) {
        std::printf("%s: a round failed\n", engine);
        return false;
    }
    compare.printSides();
    // The goal relates stand-by to cold start: at 0.25, a cold start of 400 ms leaves 100 ms for
    // the hand-over.
    return compare.printRatio(standby, cold, 0.25);
}

} // namespace

int main(int argc, char **argv)
{
    // The table definitions log every statement; only the figures belong on the terminal.
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::printf("Reference: the same mode started cold (without -standby) in the same run; release build, "
                "%d rounds per side in turns after one warm-up round each\n", rounds);
    QTemporaryDir dir;
    // The temporary path is absolute, so the URL gets three slashes and an empty host, and its
    // path is the whole file name.
    bool ok = runEngine("sqlite", QStringLiteral("sqlite://") + dir.filePath("bench.db"), dir.path(), rounds);
    // Without the variable PostgreSQL is skipped and does not fail the run. With it, the engine is
    // measured even after SQLite failed, as the call stands to the left of "&& ok".
    const QByteArray pg = qgetenv("QUV_TEST_PG_URL");
    if (pg.isEmpty())
        std::printf("postgresql: no cluster (QUV_TEST_PG_URL not set)\n");
    else
        ok = runEngine("postgresql", QString::fromUtf8(pg), dir.path(), rounds) && ok;
    return ok ? 0 : 1;
}
