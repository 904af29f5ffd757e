/*
 * Tests a database session object from creation to disconnect: how it connects, which names and
 * signals it produces, what it releases, and what a script given the session can reach. Tests that
 * need a live database get it from a fixture chosen by engine, open the session on the fixture's
 * URL and check the result through the session and through Qt's registry of named connections.
 * Data functions supply the rows, and a test runs once per row. Rows that expect a failed open,
 * and those that check ODBC strings as text, do without the fixture.
 */
#include "csessionbase.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "quvservices.h"
#include "sessiontest.h"
#include "shardsessions.h"
#include "testsupport.h"

#include <QDir>
#include <QScriptEngine>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

// Qt Test finds the private slots through the meta-object and runs them in the order declared. A
// slot ending in _data is not a test itself: it fills the table of rows for the slot of the same
// name without the suffix.
class tst_Session : public QObject
{
    Q_OBJECT
private slots:
    void newSession();
    void databaseTypeNames_data();
    void databaseTypeNames();
    void passwordsNeverLogged_data() { QuvTest::addEngineRows(); }
    void passwordsNeverLogged();
    void sqliteFileInMissingFolder();
    void applicationNameAtServer_data();
    void applicationNameAtServer();
    void failedOpen_data();
    void failedOpen();
    void twoSessionsWithTheSameParameters_data() { QuvTest::addEngineRows(); }
    void twoSessionsWithTheSameParameters();
    void adoptOpenConnection_data();
    void adoptOpenConnection();
    void disconnectReleasesEverything_data() { QuvTest::addEngineRows(); }
    void disconnectReleasesEverything();
    void disconnectAfterOwnConnectionClosed_data() { QuvTest::addEngineRows(); }
    void disconnectAfterOwnConnectionClosed();
    void closeKeepsOwnRegistration_data() { QuvTest::addEngineRows(); }
    void closeKeepsOwnRegistration();
    void newDatabaseCachedById_data() { QuvTest::addEngineRows(); }
    void newDatabaseCachedById();
    void odbcConnectStrings_data();
    void odbcConnectStrings();
    void scriptReach_data();
    void scriptReach();
    void scriptSettings_data();
    void scriptSettings();
};

namespace {
// Collects every message written while it lives.
class LogCapture
{
public:
    // The list outlives the object, so lines from an earlier capture are dropped first. While the
    // handler is installed, messages are stored and not passed on to the previous handler.
    LogCapture() { s_lines.clear(); m_old = qInstallMessageHandler(handler); }
    // Puts back the handler found at construction, so captures must end in the reverse order they
    // began. This also runs when a failed check returns early from the test.
    ~LogCapture() { qInstallMessageHandler(m_old); }
    QString text() const { return s_lines.join(QLatin1Char('\n')); }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg) { s_lines << msg; }
    // Static because a Qt message handler is a plain function with no object to write to. Two
    // captures alive at once would therefore share this list.
    static QStringList s_lines;
    QtMessageHandler m_old;
};
QStringList LogCapture::s_lines;

// Returns the URL with its password replaced. The fully encoded form keeps special characters
// escaped, so the text can be parsed as a URL again, and it still contains the password.
QString pgUrlWithPassword(const QString &url, const QString &password)
{
    QUrl u(url);
    u.setPassword(password);
    return u.toString(QUrl::FullyEncoded);
}
}

// Checks the state before anything is configured: no driver, no shard sessions, no error, and -1
// as the port when none is set.
void tst_Session::newSession()
{
    CSessionBase session;
    QVERIFY(!session.isConnected());
    QVERIFY(!session.driver());
    QVERIFY(!session.shardSessions());
    QVERIFY(!session.inTransaction());
    QVERIFY(session.lastError().isEmpty());
    QCOMPARE(session.databasePort(), -1);
    // The expectation has to be registered before the call that logs. It silences the warning and
    // also requires it, because Qt Test fails a test whose expected message never arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("CSessionBase::hasFeature\\(\\): no driver for"));
    QVERIFY(!session.hasFeature(CSessionBase::FullTextSearch));
    // Nothing gives a session shard sessions; asked to set them up, it makes its own once.
    session.initShardConnections(true);
    ShardSessions *shards = session.shardSessions();
    QVERIFY(shards);
    QCOMPARE(shards->connectionsCount(), 0);
    session.initShardConnections(false);
    // The same pointer after a second call, even with the other flag, shows that a caller may keep
    // the pointer across repeated set-up.
    QCOMPARE(session.shardSessions(), shards);
    session.dbDisconnect();     // not open: nothing to do, nothing to emit
}

// Each row gives a type as typed, the form the session stores and the Qt driver derived from it.
// For example, "MSql" is stored as "msql" and maps to QODBC, while "Oracle" is still stored as
// "oracle" but maps to no Qt driver.
void tst_Session::databaseTypeNames_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("qtType");
    QTest::newRow("mixed case") << QStringLiteral("PostgreSQL") << QStringLiteral("postgresql") << QStringLiteral("QPSQL");
    QTest::newRow("upper case") << QStringLiteral("SQLITE") << QStringLiteral("sqlite") << QStringLiteral("QSQLITE");
    QTest::newRow("odbc kind") << QStringLiteral("MSql") << QStringLiteral("msql") << QStringLiteral("QODBC");
    QTest::newRow("unknown") << QStringLiteral("Oracle") << QStringLiteral("oracle") << QString();
}

void tst_Session::databaseTypeNames()
{
    QFETCH(QString, type);
    QFETCH(QString, stored);
    QFETCH(QString, qtType);
    CSessionBase session;
    session.setDatabaseType(type);
    QCOMPARE(session.databaseType(), stored);
    QCOMPARE(session.databaseQType(), qtType);
}

// Neither the database password nor the proxy password reaches the log, on success or failure.
void tst_Session::passwordsNeverLogged()
{
    // The fixture's engine decides the expected outcome below: SQLite connects and PostgreSQL is
    // refused, so the two runs cover the messages of both paths.
    QUV_TEST_DATABASE(fixture);
    const QString password = QStringLiteral("Pw-9f3eXq");
    const QString proxyPassword = QStringLiteral("Px-77aZq");
    CSessionBase session;
    // SQLite ignores a password; PostgreSQL refuses the wrong one and reports the failure.
    session.setConnectionUrl(fixture.engine() == QLatin1String("sqlite") ? fixture.url()
                                                                          : pgUrlWithPassword(fixture.url(), password));
    session.setDatabasePassword(password);
    session.setProxyPassword(proxyPassword);
    // The stored form must not contain the plain text, yet the getters below must give the plain
    // text back, so the encoding has to be reversible.
    QVERIFY(!session.databasePasswordEncrypted().contains(password.toUtf8()));
    QCOMPARE(session.databasePassword(), password);
    QCOMPARE(session.proxyPassword(), proxyPassword);
    // Declared outside the block so that the text survives the capture, and the checks on it run
    // once the normal message handler is back.
    QString log;
    {
        LogCapture capture;
        const bool ok = session.dbConnect();
        QCOMPARE(ok, fixture.engine() == QLatin1String("sqlite"));
        // Called for what it may write to the log, so its result is not looked at. The proxy
        // password set above must stay out of these messages too.
        session.proxifyConnection(QStringLiteral("c"), session.connectionUrl().toString(), QStringLiteral("x"));
        session.dbDisconnect();
        log = capture.text();
    }
    // With an empty log the two checks below would pass without proving anything.
    QVERIFY(!log.isEmpty());
    QVERIFY2(!log.contains(password), qPrintable(log));
    QVERIFY2(!log.contains(proxyPassword), qPrintable(log));
}

void tst_Session::sqliteFileInMissingFolder()
{
    QTemporaryDir dir;
    // None of the folders a, b and c exists yet. SQLite creates a missing file but not missing
    // folders, so a successful open means the session made them first.
    const QString file = dir.filePath(QStringLiteral("a/b/c/quv.db"));
    CSessionBase session;
    session.setDatabaseType(QStringLiteral("sqlite"));
    session.setDatabaseFilePath(file);
    QSignalSpy connected(&session, &CSessionBase::connected);
    QVERIFY2(session.dbConnect(), qPrintable(session.lastError()));
    QVERIFY(QFileInfo::exists(file));
    QCOMPARE(connected.count(), 1);
    // Only the start of the name is compared. It shows that the type is part of the connection
    // name when the session has been given no name of its own.
    QVERIFY(session.databaseConnectionName().startsWith(QStringLiteral("Globalsqlite:")));
    QVERIFY(session.driver());
    QCOMPARE(session.driver()->name(), QStringLiteral("sqlite"));
    // Connected already: nothing is set up again.
    QVERIFY(session.dbConnect());
    QCOMPARE(connected.count(), 1);
    session.dbDisconnect();
}

// The driver's own options (timeout, the program's name at the server) are added to the
// session's connect options; a session without connect options passes none.
void tst_Session::applicationNameAtServer_data()
{
    // The rows name PostgreSQL only, since the test reads a PostgreSQL system view.
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("named");
    QTest::newRow("with connect options") << QStringLiteral("postgresql") << QStringLiteral("sslmode=disable") << true;
    QTest::newRow("without connect options") << QStringLiteral("postgresql") << QString() << false;
}

void tst_Session::applicationNameAtServer()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, options);
    QFETCH(bool, named);
    CSessionBase session;
    session.setConnectionUrl(fixture.url());
    session.setConnectOptions(options);
    QVERIFY2(session.dbConnect(), qPrintable(session.lastError()));
    // Filtering on the backend's own process id leaves just the row of this connection, however
    // many other clients the server has.
    const QVariantList rows = session.execSelect(QStringLiteral(
        "select application_name from pg_stat_activity where pid = pg_backend_pid()")).toList();
    QCOMPARE(rows.size(), 1);
    const QString expected = named ? CSessionBase::applicationName() : QString();
    // The check applies only to the named row. The name has to contain this process's id, which
    // lets two running copies of the program be told apart at the server.
    QVERIFY(!named || expected.contains(QString::number(QCoreApplication::applicationPid())));
    QCOMPARE(rows.at(0).toMap().value(QStringLiteral("application_name")).toString(), expected);
    session.dbDisconnect();
}

// The last column says whether a row needs a real cluster. The closed-port row does not, because
// it only needs the connection to be refused. The expected text is a fragment looked for in the
// error without regard to case.
void tst_Session::failedOpen_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("needsPg");
    // The placeholder stands for a folder that exists only once the test runs. Opening a folder as
    // a database file fails even though the path is there.
    QTest::newRow("sqlite file is a folder") << QStringLiteral("sqlite://%DIR%") << QStringLiteral("open") << false;
    QTest::newRow("postgresql wrong password") << QStringLiteral("%PG%") << QStringLiteral("password") << true;
    QTest::newRow("postgresql closed port") << QStringLiteral("postgresql://quv:x@127.0.0.1:1/quv")
                                            << QStringLiteral("127.0.0.1") << false;
    // Types reached through ODBC: no ODBC plug-in of Qt on this system.
    QTest::newRow("sql server") << QStringLiteral("msql://sa:x@srv:1433/quv") << QStringLiteral("Driver not loaded")
                                << false;
    QTest::newRow("access") << QStringLiteral("access:///data/quv.mdb") << QStringLiteral("Driver not loaded") << false;
}

void tst_Session::failedOpen()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QFETCH(bool, needsPg);
    QTemporaryDir dir;
    // Rows without the placeholder pass through unchanged. The PostgreSQL row is not edited here:
    // its whole URL is overwritten below.
    url.replace(QStringLiteral("%DIR%"), dir.path());
    if (needsPg) {
        // With no cluster configured the row is skipped, unless the environment demands
        // PostgreSQL, in which case it fails so that the gap is noticed.
        if (QuvTest::pgUrl().isEmpty()) {
            if (QuvTest::pgRequired())
                QFAIL("QUV_TEST_PG_URL is not set but PostgreSQL is required");
            QSKIP("no PostgreSQL cluster");
        }
        url = pgUrlWithPassword(QuvTest::pgUrl(), QStringLiteral("wrong-one"));
    }
    CSessionBase session;
    session.setConnectionUrl(url);
    // Both spies must exist before the connect, because a spy records only signals emitted after
    // it was made.
    QSignalSpy errors(&session, &CSessionBase::queryError);
    QSignalSpy connected(&session, &CSessionBase::connected);
    QVERIFY(!session.dbConnect());
    QVERIFY2(session.lastError().contains(expected, Qt::CaseInsensitive), qPrintable(session.lastError()));
    // One failed open gives exactly one error signal and no connected signal, so a listener is not
    // told twice about the same failure.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(connected.count(), 0);
    QVERIFY(!session.isConnected());
    QVERIFY(!session.database().isValid());
    // The session keeps the name it tried, while the registry no longer holds it. Code that finds
    // a name here must not conclude that a connection exists.
    QVERIFY(!session.databaseConnectionName().isEmpty());
    QVERIFY(!QSqlDatabase::contains(session.databaseConnectionName()));
}

// Each session keeps its own connection: closing one leaves the other working.
void tst_Session::twoSessionsWithTheSameParameters()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase first;
    CSessionBase second;
    QVERIFY2(SessionTest::connect(first, fixture.url()), qPrintable(first.lastError()));
    QVERIFY2(SessionTest::connect(second, fixture.url()), qPrintable(second.lastError()));
    // Qt's registry is keyed by name, and adding a connection under a name in use replaces the
    // earlier one. Equal names would make the second session take away the first one's connection.
    QVERIFY(first.databaseConnectionName() != second.databaseConnectionName());
    second.dbDisconnect();
    QVERIFY(first.isConnected());
    QVERIFY(first.execQuery(QStringLiteral("create table t (n integer)")));
    first.dbDisconnect();
}

// Two engines, each with and without a driver, give four rows.
void tst_Session::adoptOpenConnection_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("withDriver");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s: with driver", engine) << QString::fromLatin1(engine) << true;
        QTest::addRow("%s: without driver", engine) << QString::fromLatin1(engine) << false;
    }
}

void tst_Session::adoptOpenConnection()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, withDriver);
    bool ok = false;
    QSqlDatabase db = Database::open(fixture.url(), &ok);
    QVERIFY2(ok, qPrintable(Database::lastError()));
    // Owned by the test and declared outside the block, so it outlives the session. It is passed
    // as a bare pointer and is deleted here, not by the session.
    QScopedPointer<DatabaseDriver> given(DatabaseDriverFactory::createDriver(fixture.engine()));
    {
        // The inner block ends the session's life before the connection is checked again, so the
        // session's destructor is covered as well.
        CSessionBase session;
        QSignalSpy connected(&session, &CSessionBase::connected);
        if (!withDriver)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("CSessionBase::dbAdopt\\(\\): no driver given"));
        session.dbAdopt(db, withDriver ? given.data() : nullptr);
        QVERIFY(session.isConnected());
        QCOMPARE(session.databaseQType(), db.driverName());
        // An adopted connection sets the Qt driver name but not the session's own type, and it
        // emits no connected signal. Code that depends on either must not assume that dbConnect()
        // ran.
        QVERIFY(session.databaseType().isEmpty());
        QCOMPARE(connected.count(), 0);
        if (withDriver) {
            QVERIFY(session.driver());
            // The session must hold a driver object of its own. Sharing the given one would leave
            // two owners for a single object.
            QVERIFY(session.driver() != given.data());
            QCOMPARE(session.driver()->name(), fixture.engine());
        } else {
            QVERIFY(!session.driver());
        }
        QVERIFY(session.execQuery(QStringLiteral("create table adopted (n integer)")));
        QCOMPARE(session.execSelect(QStringLiteral("select n from adopted")).toList().size(), 0);
    }
    // The session did not own the connection: it is still open for its giver.
    QVERIFY(db.isOpen());
    Database::close(db);
}

// Follows one session through connect, two extra connections, disconnect, a repeated disconnect
// and a new connect.
void tst_Session::disconnectReleasesEverything()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    session.setConnectionName(QStringLiteral("main"));
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    const QString own = session.databaseConnectionName();
    const QSqlDatabase a = session.newDatabase(QStringLiteral("a"));
    const QSqlDatabase b = session.newDatabase(QStringLiteral("b"));
    QVERIFY(a.isOpen() && b.isOpen());
    // The names are noted while the connections are open, so that the registry can be asked about
    // them after the disconnect.
    const QString nameA = a.connectionName();
    const QString nameB = b.connectionName();
    // An extra connection's name is the session's own name with the id appended: the id "a" gives
    // the own name followed by "a".
    QCOMPARE(nameA, own + QStringLiteral("a"));

    QSignalSpy before(&session, &CSessionBase::beforeDisconnect);
    QSignalSpy after(&session, &CSessionBase::disconnected);
    session.dbDisconnect();
    QCOMPARE(before.count(), 1);
    QCOMPARE(after.count(), 1);
    // These copies refer to the same connections the session holds, so they show the closing
    // although they were made before it.
    QVERIFY(!a.isOpen() && !b.isOpen());
    QVERIFY(!QSqlDatabase::contains(own));
    QVERIFY(!QSqlDatabase::contains(nameA));
    QVERIFY(!QSqlDatabase::contains(nameB));
    QVERIFY(!session.driver());
    QVERIFY(session.databaseConnectionName().isEmpty());

    // A second disconnect has nothing left to do.
    session.dbDisconnect();
    QCOMPARE(after.count(), 1);

    // Connecting again builds the name anew and extra connections are made afresh.
    QVERIFY2(session.dbConnect(), qPrintable(session.lastError()));
    // The disconnect cleared the name, yet the new one is equal because it is built from the same
    // settings, including the name "main" set above.
    QCOMPARE(session.databaseConnectionName(), own);
    // The id "a" was used before the disconnect. Getting an open connection shows that the old
    // entry was forgotten and not handed out again.
    QVERIFY(session.newDatabase(QStringLiteral("a")).isOpen());
    session.dbDisconnect();
}

// The own connection closed from elsewhere (a dropped proxy channel closes it through a copy):
// the extra connections made with it still go with the disconnect.
void tst_Session::disconnectAfterOwnConnectionClosed()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    const QSqlDatabase a = session.newDatabase(QStringLiteral("a"));
    // Passing false registers the connection without opening it. The disconnect has to remove such
    // an entry as well, not only the open ones.
    const QSqlDatabase b = session.newDatabase(QStringLiteral("b"), false);
    QVERIFY(a.isOpen());
    const QStringList extraNames{a.connectionName(), b.connectionName()};
    session.database().close();
    QVERIFY(!session.isConnected());

    QSignalSpy after(&session, &CSessionBase::disconnected);
    session.dbDisconnect();
    QVERIFY(!a.isOpen());
    for (const QString &name : extraNames)
        QVERIFY2(!QSqlDatabase::contains(name), qPrintable(name));
    // The own connection was already closed, so the signal is not emitted, unlike after a normal
    // disconnect, which emits it once.
    QCOMPARE(after.count(), 0);
    // Asked again, an id gets a new connection.
    QSqlDatabase again = session.newDatabase(QStringLiteral("a"));
    QVERIFY(again.isOpen());
    session.dbDisconnect();
    // The own connection was still closed at this second disconnect, so extra connections are
    // released whatever state it is in.
    QVERIFY(!again.isOpen());
}

// Shows how dbClose() differs from dbDisconnect(): the own connection is closed but stays
// registered under its name, while extra connections are closed and removed from the registry.
void tst_Session::closeKeepsOwnRegistration()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    const QString own = session.databaseConnectionName();
    const QSqlDatabase extra = session.newDatabase(QStringLiteral("x"));
    const QString extraName = extra.connectionName();
    QVERIFY(extra.isOpen());
    session.dbClose();
    QVERIFY(!session.isConnected());
    QVERIFY(QSqlDatabase::contains(own));
    QVERIFY(!extra.isOpen());
    QVERIFY(!QSqlDatabase::contains(extraName));
    // The own connection opens again under its name.
    QVERIFY2(session.dbConnect(), qPrintable(session.lastError()));
    QCOMPARE(session.databaseConnectionName(), own);
    QVERIFY(session.execQuery(QStringLiteral("create table t (n integer)")));
    session.dbDisconnect();
}

// The id alone selects a cached connection: the second request for "worker" passes fewer arguments
// and still gets the first connection back.
void tst_Session::newDatabaseCachedById()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(session.execQuery(QStringLiteral("create table t (n integer)")));
    QVERIFY(session.execQuery(QStringLiteral("insert into t values (1)")));

    const QSqlDatabase first = session.newDatabase(QStringLiteral("worker"), true, true);
    QVERIFY(first.isOpen());
    // The table and its row were written through the own connection. A count of 1 shows that the
    // extra connection opened the same database.
    QCOMPARE(SessionTest::rowCount(first, QStringLiteral("t")), 1);
    // The debug message is the evidence that the cached entry was found. If a new connection were
    // made instead, the message would be missing and the test would fail.
    QTest::ignoreMessage(QtDebugMsg, "CSessionBase::newDatabase(): already there");
    const QSqlDatabase again = session.newDatabase(QStringLiteral("worker"));
    QCOMPARE(again.connectionName(), first.connectionName());
    const QSqlDatabase other = session.newDatabase(QStringLiteral("other"), false);
    QVERIFY(other.connectionName() != first.connectionName());
    QVERIFY(!other.isOpen());
    session.dbDisconnect();
}

// Connection strings of the types whose ODBC drivers this system does not have, checked as text.
void tst_Session::odbcConnectStrings_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<QByteArray>("driverEnv");
    QTest::addColumn<QByteArray>("templateEnv");
    QTest::addColumn<QString>("expected");
    QTest::newRow("server and port") << "msql" << "srv" << 1433 << false << QByteArray() << QByteArray()
                                     << "DRIVER={SQL Server};SERVER=srv,1433;DATABASE=quv";
    // The host already names an instance after the backslash, so the port is left out: 1433 is
    // given but does not appear in the expected text. With the plain host "srv" the same port
    // becomes "srv,1433".
    QTest::newRow("named instance") << "msqlfstr" << "srv\\inst" << 1433 << false << QByteArray() << QByteArray()
                                    << "DRIVER={SQL Server};SERVER=srv\\inst;DATABASE=quv";
    QTest::newRow("driver from environment")
        << "msql" << "srv" << 1500 << false << QByteArray("ODBC Driver 18 for SQL Server") << QByteArray()
        << "DRIVER={ODBC Driver 18 for SQL Server};SERVER=srv,1500;DATABASE=quv";
    // A template replaces the built-in layout entirely. $SERVER occurs twice and both places must
    // be filled in, which gives Server=srv and Alias=srv.
    QTest::newRow("template") << "msql" << "srv" << 1433 << false << QByteArray("FreeTDS")
                              << QByteArray("Driver=$DRIVER;Server=$SERVER;Port=$PORT;Database=$DATABASE;Alias=$SERVER")
                              << "Driver=FreeTDS;Server=srv;Port=1433;Database=quv;Alias=srv";
    QTest::newRow("access") << "access" << "" << -1 << false << QByteArray() << QByteArray()
                            << "DRIVER={Microsoft Access Driver (*.mdb)};FIL={MS Access};DBQ=/data/quv.mdb";
    // Any type that does not begin with "msql" takes the Access branch of the test, so "test" does
    // too. The exclusive flag adds ReadOnly=1 ahead of the file path.
    QTest::newRow("access exclusive") << "test" << "" << -1 << true << QByteArray() << QByteArray()
                                      << "DRIVER={Microsoft Access Driver (*.mdb)};FIL={MS Access};ReadOnly=1;DBQ=/data/quv.mdb";
}

void tst_Session::odbcConnectStrings()
{
    QFETCH(QString, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, exclusive);
    QFETCH(QByteArray, driverEnv);
    QFETCH(QByteArray, templateEnv);
    QFETCH(QString, expected);
    // Both variables are set for each row, before the string is built. Rows with empty values
    // expect the built-in driver and layout, so an empty variable has to count as not set.
    qputenv("QUV_MSSQL_CONNECT_DRIVER", driverEnv);
    qputenv("QUV_MSSQL_CONNECT_STRING", templateEnv);
    const QString text = type.startsWith(QLatin1String("msql"))
        ? CSessionBase::msqlConnectString(host, port, QStringLiteral("quv"))
        : CSessionBase::accessConnectString(QStringLiteral("/data/quv.mdb"), exclusive);
    // Cleared before the comparison, because a failed QCOMPARE returns at once and would leave the
    // values in place for later tests.
    qunsetenv("QUV_MSSQL_CONNECT_DRIVER");
    qunsetenv("QUV_MSSQL_CONNECT_STRING");
    QCOMPARE(text, expected);
}

// What a script handed the session can call by name.
void tst_Session::scriptReach_data()
{
    // The kind is what the script's typeof reports: "undefined" for a member the script cannot
    // see, "string" for a readable property, "function" for a callable method. A password can thus
    // be set from a script, while its getter is undefined.
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("kind");
    QTest::newRow("execQuery") << "execQuery" << "undefined";
    QTest::newRow("execSelect") << "execSelect" << "undefined";
    QTest::newRow("databasePassword") << "databasePassword" << "undefined";
    QTest::newRow("databasePasswordEncrypted") << "databasePasswordEncrypted" << "undefined";
    QTest::newRow("proxyPassword") << "proxyPassword" << "undefined";
    QTest::newRow("proxyPasswordEncrypted") << "proxyPasswordEncrypted" << "undefined";
    QTest::newRow("connectionUrl") << "connectionUrl" << "undefined";
    QTest::newRow("databaseName property") << "databaseName" << "string";
    QTest::newRow("setDatabasePassword") << "setDatabasePassword" << "function";
    QTest::newRow("getGlobalSettingsValue") << "getGlobalSettingsValue" << "function";
    QTest::newRow("beginTransaction") << "beginTransaction" << "function";
    QTest::newRow("createUser") << "createUser" << "undefined";
    QTest::newRow("createDatabase") << "createDatabase" << "undefined";
    QTest::newRow("updateDatabaseTable") << "updateDatabaseTable" << "undefined";
    QTest::newRow("updateDatabase") << "updateDatabase" << "undefined";
    QTest::newRow("vacuumDatabase") << "vacuumDatabase" << "undefined";
    QTest::newRow("auditLogCertificate") << "auditLogCertificate" << "undefined";
    QTest::newRow("setGlobalSettingsValue") << "setGlobalSettingsValue" << "function";
    QTest::newRow("tableFields") << "tableFields" << "function";
    QTest::newRow("initShardConnections") << "initShardConnections" << "function";
}

void tst_Session::scriptReach()
{
    QFETCH(QString, member);
    QFETCH(QString, kind);
    CSessionBase session;
    // Both passwords use the same marker word, so one search of the dump below covers them both.
    session.setDatabasePassword(QStringLiteral("secret"));
    session.setProxyPassword(QStringLiteral("secret"));
    // Declared after the session, so the engine and its wrapper are destroyed first. By default
    // newQObject() leaves ownership of the object with C++.
    QScriptEngine engine;
    engine.globalObject().setProperty(QStringLiteral("session"), engine.newQObject(&session));
    QCOMPARE(engine.evaluate(QStringLiteral("typeof session.") + member).toString(), kind);
    // Walks the members the script can enumerate and joins their names and values. Functions
    // contribute only their names, and the closing s makes the string the result. This catches a
    // password exposed under a name the rows do not list.
    const QString dump = engine.evaluate(QStringLiteral("var s = ''; for (var k in session) s += k + '=' + "
                                                        "(typeof session[k] == 'function' ? '' : session[k]) + ';'; s"))
                             .toString();
    QVERIFY2(!dump.contains(QStringLiteral("secret")), qPrintable(dump));
}

void tst_Session::scriptSettings_data()
{
    // The last column says whether a script may use the key. Each engine gets four refused keys
    // and one ordinary key that is allowed.
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("open");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::addRow("%s: audit certificate", engine) << e << QStringLiteral("auditlog_cert") << false;
        QTest::addRow("%s: messaging account", engine) << e << QStringLiteral("messaging|acc1") << false;
        QTest::addRow("%s: shard connections", engine) << e << QStringLiteral("SE_ShardDatabaseConnections") << false;
        QTest::addRow("%s: external connections", engine) << e << QStringLiteral("ExternalDatabaseConnections") << false;
        QTest::addRow("%s: a script's own setting", engine) << e << QStringLiteral("report_title") << true;
    }
}

// A script reads and writes ordinary global settings through the session, but not those that
// hold keys or passwords; native callers keep them all.
void tst_Session::scriptSettings()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, key);
    QFETCH(bool, open);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    // The fixture's database need not have the settings table yet, so it is brought up to date
    // before the first value is stored.
    QVERIFY(session.driver()->updateTable(session.database(), QUVServices::table(QStringLiteral("quv_global_settings"))));
    // The native call must succeed for refused keys too. It also stores the value the script then
    // tries to read.
    QVERIFY(session.setGlobalSettingsValue(key, QByteArray("stored secret")));

    QScriptEngine js;
    js.globalObject().setProperty(QStringLiteral("session"), js.newQObject(&session));
    // Key and value are passed as script variables and not pasted into the source, so characters
    // such as the bar in "messaging|acc1" need no quoting.
    js.globalObject().setProperty(QStringLiteral("key"), key);
    js.globalObject().setProperty(QStringLiteral("value"), js.toScriptValue(QByteArray("from script")));
    // String() turns whatever comes back into text, so a refused read can be checked the same way
    // as an allowed one.
    const QString read = js.evaluate(QStringLiteral("String(session.getGlobalSettingsValue(key))")).toString();
    QVERIFY(!js.hasUncaughtException());
    QCOMPARE(read.contains(QStringLiteral("stored secret")), open);
    const QScriptValue written = js.evaluate(QStringLiteral("session.setGlobalSettingsValue(key, value)"));
    QVERIFY2(!js.hasUncaughtException(), qPrintable(written.toString()));
    // A refused write returns false and throws nothing, so a script has to check the result to
    // notice it.
    QCOMPARE(written.toBool(), open);
    // Read back natively to see what is really stored: the script's value for an allowed key, the
    // unchanged first value for a refused one.
    QCOMPARE(session.getGlobalSettingsValue(key), open ? QByteArray("from script") : QByteArray("stored secret"));
    if (!open)
        QVERIFY2(session.lastError().contains(key), qPrintable(session.lastError()));
}

// Supplies a main() with a core application and no GUI, so the tests run without a display. The
// moc output is included below because the Q_OBJECT class is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_Session)
#include "tst_session.moc"
