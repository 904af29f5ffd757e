// The queue of the SQL queue service inside the test process: which statements wait for the
// coming run (repeats, windows on a clock of the test's own, connections, blank lines), that a
// run reaches the database of its connection, and that passed windows are forgotten.
#include "dbfixture.h"
#include "logcapture.h"
#include "resetproxy.h"
#include "sqlqueueservice.h"
#include "sqlthread.h"

#include <QSqlQuery>
#include <QTemporaryDir>

#include <QtTest>

class tst_Queue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void repeats_data();
    void repeats();
    void windows_data();
    void windows();
    void renewedWindow();
    void runReachesTheDatabase_data() { QuvTest::addEngineRows(); }
    void runReachesTheDatabase();
    void passedWindowsAreForgotten();
    void unopenedConnectionKeepsStatements_data() { QuvTest::addEngineRows(); }
    void unopenedConnectionKeepsStatements();
    void downConnectionWarnsSparingly();
    void resetUnderListLandsOnceInOrder();
    void settings_data();
    void settings();
    void peers_data();
    void peers();

private:
    QScopedPointer<SqlQueueService> service;
    QDateTime now;
};

void tst_Queue::init()
{
    service.reset(new SqlQueueService(0, nullptr, QString()));
    now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    service->setClock([this] { return now; });
}

void tst_Queue::repeats_data()
{
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<QStringList>("waiting");
    const QString a = QStringLiteral("insert into t values(1)");
    const QString b = QStringLiteral("insert into t values(2)");
    QTest::newRow("same twice") << QStringList{a, a} << QStringList{a};
    QTest::newRow("case differs") << QStringList{a, a.toUpper()} << QStringList{a, a.toUpper()};
    QTest::newRow("order kept") << QStringList{b, a, b} << QStringList{b, a};
    QTest::newRow("blank lines left out") << QStringList{QString(), a, QStringLiteral("  \t"), b, QString()}
                                          << QStringList{a, b};
}

void tst_Queue::repeats()
{
    QFETCH(QStringList, statements);
    QFETCH(QStringList, waiting);
    service->addQueries(statements, QStringLiteral("_default_"), 0);
    QCOMPARE(service->waitingQueries().value(QStringLiteral("_default_")), waiting);
    QCOMPARE(service->expiresCount(), 0);
}

void tst_Queue::windows_data()
{
    QTest::addColumn<QString>("secondConnection");
    QTest::addColumn<int>("secondExpires");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("windowsLeft");
    const QString same = QStringLiteral("_default_");
    QTest::newRow("inside the window") << same << 60 << 10 << false << 1;
    QTest::newRow("after the window") << same << 60 << 61 << true << 1;
    QTest::newRow("window ends exactly") << same << 60 << 60 << true << 1;
    QTest::newRow("after the window, no new one") << same << 0 << 61 << true << 0;
    QTest::newRow("another company inside the window") << QStringLiteral("c2") << 60 << 10 << true << 2;
    QTest::newRow("no window of its own inside one") << same << 0 << 10 << false << 1;
}

// The first batch (expires 60 at t = 0) has run; the same statement comes again.
void tst_Queue::windows()
{
    QFETCH(QString, secondConnection);
    QFETCH(int, secondExpires);
    QFETCH(int, after);
    QFETCH(bool, accepted);
    QFETCH(int, windowsLeft);
    const QString statement = QStringLiteral("update t set a = 1");
    service->addQueries({statement}, QStringLiteral("_default_"), 60);
    QCOMPARE(service->waitingQueries().value(QStringLiteral("_default_")), QStringList{statement});
    service->processQueue();
    now = now.addSecs(after);
    service->addQueries({statement}, secondConnection, secondExpires);
    QCOMPARE(service->waitingQueries().value(secondConnection), accepted ? QStringList{statement} : QStringList());
    QCOMPARE(service->expiresCount(), windowsLeft);
}

void tst_Queue::renewedWindow()
{
    // A connection whose database opens, and each run's list awaited: a connection's newer
    // statements wait while its last list is out, and a list that could not open its connection
    // waits again, so without both the statement's place would follow the SQL thread's speed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = QStringLiteral("renewed");
    SqlThread::setDatabaseParameters(QStringLiteral("sqlite://") + dir.filePath(QStringLiteral("q.db")), name);
    const QString statement = QStringLiteral("create table if not exists t(a int)");
    auto run = [&] {
        service->processQueue();
        return QTest::qWaitFor([&] { service->collectHanded(); return service->handedCount() == 0; }, 10000);
    };
    // Accepted again at 61 s: the window runs to 121 s.
    service->addQueries({statement}, name, 60);
    QVERIFY(run());
    now = now.addSecs(61);
    service->addQueries({statement}, name, 60);
    QVERIFY(run());
    now = now.addSecs(59);
    service->addQueries({statement}, name, 60);
    QVERIFY(service->waitingQueries().value(name).isEmpty());
    now = now.addSecs(2);
    service->addQueries({statement}, name, 60);
    QCOMPARE(service->waitingQueries().value(name), QStringList{statement});
    SqlThread::setDatabaseParameters(QString(), name);
}

void tst_Queue::runReachesTheDatabase()
{
    QUV_TEST_DATABASE(db);
    // A name of this row's own: the SQL threads keep their connections for the process's life.
    const QString name = QStringLiteral("queue-") + db.engine();
    SqlThread::setDatabaseParameters(db.url(), name);
    service->addQueries({QStringLiteral("create table t1(a int)"), QStringLiteral("insert into t1 values(1)"),
                         QStringLiteral("insert into t1 values(1)"), QStringLiteral("insert into t1 values(2)")},
                        name, 0);
    service->processQueue();
    QVERIFY(service->waitingQueries().value(name).isEmpty());
    auto rows = [&] {
        QStringList values;
        QSqlQuery query(db.checkConnection());
        if (query.exec(QStringLiteral("select a from t1 order by a"))) {
            while (query.next())
                values << query.value(0).toString();
        }
        return values;
    };
    QTRY_COMPARE_WITH_TIMEOUT(rows(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}), 10000);
    // A run with nothing new hands nothing over and loses nothing.
    service->processQueue();
    service->addQueries({QStringLiteral("insert into t1 values(3)")}, name, 0);
    service->processQueue();
    QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 3, 10000);
    SqlThread::setDatabaseParameters(QString(), name);
}

void tst_Queue::passedWindowsAreForgotten()
{
    QStringList statements;
    for (int i = 0; i < 1000; ++i)
        statements << QStringLiteral("insert into t values(%1)").arg(i);
    service->addQueries(statements, QStringLiteral("_default_"), 5);
    service->addQueries(statements.mid(0, 10), QStringLiteral("c2"), 30);
    QCOMPARE(service->expiresCount(), 1010);
    service->processQueue();
    now = now.addSecs(6);
    // The next request finds the passed windows gone; the longer ones stay.
    service->addQueries({}, QStringLiteral("_default_"), 0);
    QCOMPARE(service->expiresCount(), 10);
    now = now.addSecs(30);
    service->addQueries({}, QStringLiteral("c2"), 0);
    QCOMPARE(service->expiresCount(), 0);
}

// A connection that cannot be opened runs nothing: its statements wait for the next run, each
// failure a warning with the connection and the count, until their window passes (a warning
// too) or the database is there again.
void tst_Queue::unopenedConnectionKeepsStatements()
{
    QUV_TEST_DATABASE(db);
    QuvTest::LogCapture log;
    const QString name = QStringLiteral("down-") + db.engine();
    // Nothing listens on port 1: the connection is refused at once.
    SqlThread::setDatabaseParameters(QStringLiteral("postgresql://quv:pw@127.0.0.1:1/nothing"), name);
    service->addQueries({QStringLiteral("create table t2(a int)"), QStringLiteral("insert into t2 values(1)")}, name, 0);
    service->addQueries({QStringLiteral("insert into t2 values(2)")}, name, 5);
    auto waiting = [&] {
        service->collectHanded();
        return service->waitingQueries().value(name).size();
    };
    const QString failure = QStringLiteral("connection \"%1\" cannot be opened (failure %2 in a row): 3 statement(s)");
    for (int run = 1; run <= 2; ++run) {
        service->processQueue();
        QCOMPARE(service->waitingQueries().value(name).size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 3, 10000);
        QVERIFY2(log.contains(failure.arg(name).arg(run)), qPrintable(log.all()));
    }
    QCOMPARE(service->waitingQueries().value(name).first(), QStringLiteral("create table t2(a int)"));

    now = now.addSecs(6);
    service->processQueue();
    QTRY_COMPARE_WITH_TIMEOUT(waiting(), 2, 10000);
    QVERIFY(log.contains(QStringLiteral("1 statement(s) for connection \"%1\" dropped: their window passed").arg(name)));

    SqlThread::setDatabaseParameters(db.url(), name);
    service->processQueue();
    auto rows = [&] {
        QSqlQuery query(db.checkConnection());
        return query.exec(QStringLiteral("select count(*) from t2 where a = 1")) && query.next() ? query.value(0).toInt() : -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 10000);
    SqlThread::setDatabaseParameters(QString(), name);
}

namespace {

// Counts the log lines of one kind that hold a text, while it lives.
class LineCount
{
public:
    LineCount(QtMsgType type, const QString &text)
    {
        s_type = type;
        s_text = text;
        s_count = 0;
        s_previous = qInstallMessageHandler(collect);
    }
    ~LineCount() { qInstallMessageHandler(s_previous); }
    int count() const { return s_count; }

private:
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type == s_type && text.contains(s_text))
            ++s_count;
        if (s_previous)
            s_previous(type, context, text);
    }
    // Only the test's own thread collects log lines of the queue service.
    static inline QtMsgType s_type = QtWarningMsg;
    static inline QString s_text;
    static inline int s_count = 0;
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace

// A database that stays down fails every run, one a second: a warning at the first failure,
// then only when the count of held statements doubled or a minute passed, and one line when it
// is open again.
void tst_Queue::downConnectionWarnsSparingly()
{
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    const QString name = QStringLiteral("down-sparingly");
    SqlThread::setDatabaseParameters(QStringLiteral("postgresql://quv:pw@127.0.0.1:1/nothing"), name);
    auto failedRun = [&](int held) {
        service->processQueue();
        QTRY_COMPARE_WITH_TIMEOUT((service->collectHanded(), service->waitingQueries().value(name).size()), held, 10000);
    };
    QStringList statements;
    for (int i = 0; i < 6; ++i)
        statements << QStringLiteral("insert into t3 values(%1)").arg(i);
    {
        LineCount warnings(QtWarningMsg, QStringLiteral("connection \"%1\" cannot be opened").arg(name));
        service->addQueries(QStringList{QStringLiteral("create table t3(a int)")} + statements.mid(0, 2), name, 0);
        failedRun(3);
        QCOMPARE(warnings.count(), 1);
        for (int run = 0; run < 5; ++run) {
            now = now.addSecs(1);
            failedRun(3);
        }
        QCOMPARE(warnings.count(), 1);
        now = now.addSecs(1);
        service->addQueries(statements.mid(2), name, 0);
        failedRun(7);
        QCOMPARE(warnings.count(), 2);
        now = now.addSecs(59);
        failedRun(7);
        QCOMPARE(warnings.count(), 2);
        now = now.addSecs(1);
        failedRun(7);
        QCOMPARE(warnings.count(), 3);
    }
    LineCount opened(QtInfoMsg, QStringLiteral("connection \"%1\" is open again after 9 failed run(s)").arg(name));
    SqlThread::setDatabaseParameters(db.url(), name);
    service->processQueue();
    auto rows = [&] {
        QSqlQuery query(db.checkConnection());
        return query.exec(QStringLiteral("select count(*) from t3")) && query.next() ? query.value(0).toInt() : -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 6, 10000);
    QTRY_COMPARE_WITH_TIMEOUT((service->collectHanded(), opened.count()), 1, 10000);
    service->addQueries({QStringLiteral("insert into t3 values(6)")}, name, 0);
    service->processQueue();
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 7, 10000);
    service->collectHanded();
    QCOMPARE(opened.count(), 1);
    SqlThread::setDatabaseParameters(QString(), name);
}

// The server's answers are lost with a reset under a long list, after the server did their work,
// while the sender posts more: every statement lands once, and in the order it was accepted.
void tst_Queue::resetUnderListLandsOnceInOrder()
{
    QuvTest::DbFixture db(QStringLiteral("postgresql"));
    if (!db.skipReason().isEmpty())
        QSKIP(qPrintable(db.skipReason()));
    QVERIFY(db.isReady());
    QSqlQuery q(db.checkConnection());
    QVERIFY(q.exec(QStringLiteral("create table ordered (n serial primary key, a integer)")));
    QUrl url(db.url());
    ResetProxy proxy(url.host(), quint16(url.port(5432)));
    url.setPort(proxy.port());
    const QString name = QStringLiteral("queue-reset");
    SqlThread::setDatabaseParameters(url.toString(), name);
    auto value = [&](const QString &sql) {
        return q.exec(sql) && q.next() ? q.value(0).toInt() : -1;
    };
    // The connection is open before the reset is armed.
    service->addQueries({QStringLiteral("insert into ordered (a) values (-1)")}, name, 0);
    service->processQueue();
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("select count(*) from ordered")), 1, 10000);

    proxy.swallowAfter(3000);
    QStringList statements;
    for (int i = 0; i < 300; ++i)
        statements << QStringLiteral("insert into ordered (a) values (%1)").arg(i);
    service->addQueries(statements, name, 0);
    service->processQueue();
    const QString others = QStringLiteral("from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid() "
                                          "and backend_type = 'client backend'");
    QString previous;
    auto settled = [&] {
        QString state;
        if (q.exec(QStringLiteral("select state || ' ' || state_change ") + others) && q.next())
            state = q.value(0).toString();
        const bool same = state == previous && state.startsWith(QLatin1String("idle"));
        previous = state;
        return proxy.swallowing() && same;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    service->addQueries({QStringLiteral("insert into ordered (a) values (1000)")}, name, 0);
    service->processQueue();
    proxy.resetAll();

    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("select count(*) from ordered")), 302, 20000);
    QCOMPARE(value(QStringLiteral("select count(distinct a) from ordered")), 302);
    QCOMPARE(value(QStringLiteral("select a from ordered order by n desc limit 1")), 1000);
    // A run more would show a statement handed over twice.
    QTRY_VERIFY_WITH_TIMEOUT((service->collectHanded(), service->waitingQueries().value(name).isEmpty()), 10000);
    service->processQueue();
    service->collectHanded();
    QCOMPARE(value(QStringLiteral("select count(*) from ordered")), 302);
    q.finish();
    SqlThread::setDatabaseParameters(QString(), name);
}

void tst_Queue::settings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxDelay");
    QTest::addColumn<int>("stopWait");
    QTest::newRow("missing") << QString() << 10000 << 30000;
    QTest::newRow("not a number") << QStringLiteral("abc") << 10000 << 30000;
    QTest::newRow("zero") << QStringLiteral("0") << 10000 << 0;
    QTest::newRow("negative") << QStringLiteral("-5") << 10000 << 30000;
    QTest::newRow("three") << QStringLiteral(" 3 ") << 3000 << 3000;
    QTest::newRow("past a day") << QStringLiteral("100000") << 10000 << 30000;
}

void tst_Queue::settings()
{
    QFETCH(QString, text);
    QFETCH(int, maxDelay);
    QFETCH(int, stopWait);
    QCOMPARE(SqlQueueService::maxQueueDelayMsecs(text), maxDelay);
    QCOMPARE(SqlQueueService::stopQueueWaitMsecs(text), stopWait);
}

void tst_Queue::peers_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("loopback") << QString() << QStringLiteral("127.0.0.1") << true;
    QTest::newRow("loopback through IPv6") << QString() << QStringLiteral("::ffff:127.0.0.1") << true;
    QTest::newRow("IPv6 loopback") << QString() << QStringLiteral("::1") << true;
    QTest::newRow("other loopback address") << QString() << QStringLiteral("127.0.0.2") << true;
    QTest::newRow("outside, no list") << QString() << QStringLiteral("192.0.2.7") << false;
    QTest::newRow("outside, listed") << QStringLiteral("192.0.2.9, 192.0.2.7") << QStringLiteral("192.0.2.7") << true;
    QTest::newRow("outside through IPv6, listed") << QStringLiteral("192.0.2.7") << QStringLiteral("::ffff:192.0.2.7") << true;
    QTest::newRow("outside, another listed") << QStringLiteral("192.0.2.9 bad-entry") << QStringLiteral("192.0.2.7") << false;
    QTest::newRow("no peer address") << QStringLiteral("192.0.2.7") << QString() << false;
}

void tst_Queue::peers()
{
    QFETCH(QString, list);
    QFETCH(QString, peer);
    QFETCH(bool, allowed);
    QCOMPARE(SqlQueueService::peerAllowed(peer, SqlQueueService::parsePeers(list)), allowed);
}

QTEST_GUILESS_MAIN(tst_Queue)
#include "tst_queue.moc"
