/*
 * Checks a session's nested transactions, its query results and its error reports on SQLite and
 * PostgreSQL. Nested begin calls share one database transaction: an inner commit stores nothing
 * yet, and an inner rollback spoils the whole until the outer level is rolled back too. The
 * transaction tests compare the session's return values, state and signals with the rows seen over
 * a second connection, which shows just what was committed. Tables are created before the first
 * begin, so that no rollback removes them.
 */
#include "csessionbase.h"
#include "dbfixture.h"
#include "sessiontest.h"

#include <QSignalSpy>
#include <QSqlQuery>
#include <QtTest>

// Each row makes its own fixture and session and creates the tables it needs, so no row builds on
// another.
class tst_Transactions : public QObject
{
    Q_OBJECT
private slots:
    void sequences_data();
    void sequences();
    // This test varies by engine alone, so the shared helper supplies its rows.
    void failingOutermostCommit_data() { QuvTest::addEngineRows(); }
    void failingOutermostCommit();
    void execSelect_data();
    void execSelect();
    void errorCallback_data();
    void errorCallback();
};

// Each row runs a sequence on the session: B begin, C commit, R rollback, I insert one row.
// A '+' or '-' after B, C or R is the result the step must have; '?' leaves it unchecked where
// the engines differ (a rollback or commit with nothing open fails on SQLite only). Afterwards
// a second connection counts the rows that are really stored.
void tst_Transactions::sequences_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("visible");
    QTest::addColumn<bool>("inTransaction");
    // begin/commit/rollback emissions; "sqlite|postgresql" where the engines differ (a refused
    // commit is reported as a rollback)
    QTest::addColumn<QString>("signalCounts");

    // The members follow the order of the columns after the engine, because the loop below streams
    // them in that order.
    struct Row { const char *tag; const char *steps; int visible; bool inTx; const char *emitted; };
    // In the "broken level" row, begins are emitted by steps 1, 3 and 8, rollbacks by 4 and 7, and
    // a commit by 10, which makes 3/1/2; the refused B- and C- emit nothing. Only the insert of
    // step 9 is stored, so one row is visible. In "nested commit" the inner commit is silent,
    // hence 2/1/0.
    const Row rows[] = {
        {"nested commit", "B+ I B+ I C+ C+", 2, false, "2/1/0"},
        {"inner commit keeps rows unseen", "B+ I B+ I C+", 0, true, "2/0/0"},
        {"nested rollback", "B+ I B+ I R+ R?", 0, false, "2/0/2"},
        {"broken level refuses begin and commit", "B+ I B+ R+ B- C- R? B+ I C+", 1, false, "3/1/2"},
        {"outer commit of a broken transaction", "B+ I B+ I R+ C- B- R? B+ I C+", 1, false, "3/1/2"},
        {"commit without begin", "I C? B+ I R+", 1, false, "1/0/2|1/1/1"},
        {"rollback without begin", "R? B+ I R+ I", 1, false, "1/0/2"},
        {"unbalanced begin", "B+ I", 0, true, "1/0/0"},
    };
    // The engine is part of the tag, so the same sequence has a distinct row name on each engine.
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const Row &r : rows)
            QTest::addRow("%s: %s", engine, r.tag) << QString::fromLatin1(engine) << QString::fromLatin1(r.steps)
                                                   << r.visible << r.inTx << QString::fromLatin1(r.emitted);
    }
}

void tst_Transactions::sequences()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, steps);
    QFETCH(int, visible);
    QFETCH(bool, inTransaction);
    QFETCH(QString, signalCounts);

    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(session.execQuery(QStringLiteral("create table t (n integer)")));
    // The spies start after the set-up, so they count signals from the steps alone.
    QSignalSpy begins(&session, &CSessionBase::transactionBegin);
    QSignalSpy commits(&session, &CSessionBase::transactionCommit);
    QSignalSpy rollbacks(&session, &CSessionBase::transactionRollback);

    int n = 0;
    const QStringList tokens = steps.split(QLatin1Char(' '));
    for (const QString &step : tokens) {
        bool result = true;
        // The first character picks the call; the optional second one is evaluated below.
        switch (step.at(0).toLatin1()) {
        case 'B': result = session.beginTransaction(); break;
        case 'C': result = session.commitTransaction(); break;
        case 'R': result = session.rollbackTransaction(); break;
        case 'I': result = session.execQuery(QStringLiteral("insert into t values (%1)").arg(++n)); break;
        }
        // A step without a mark, such as a plain I, must succeed.
        const QChar expected = step.size() > 1 ? step.at(1) : QLatin1Char('+');
        if (expected != QLatin1Char('?'))
            QVERIFY2(result == (expected == QLatin1Char('+')), qPrintable(QStringLiteral("step %1").arg(step)));
    }
    // Runs while the session is still open, so rows of an unfinished transaction must be missing
    // here: "unbalanced begin" inserts one row and expects 0.
    QCOMPARE(SessionTest::rowCount(fixture.checkConnection(), QStringLiteral("t")), visible);
    QCOMPARE(session.inTransaction(), inTransaction);
    // "1/0/2|1/1/1" splits into two parts, SQLite's first; a text without a bar gives one part and
    // holds for both engines.
    const QStringList perEngine = signalCounts.split(QLatin1Char('|'));
    const QString expectedCounts = perEngine.size() == 2
        ? perEngine.at(fixture.engine() == QLatin1String("sqlite") ? 0 : 1) : signalCounts;
    QCOMPARE(QStringLiteral("%1/%2/%3").arg(begins.count()).arg(commits.count()).arg(rollbacks.count()), expectedCounts);
}

// A deferred foreign key is checked only at commit, so the outermost commit itself fails.
void tst_Transactions::failingOutermostCommit()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    // SQLite enforces foreign keys only when this is switched on for the connection, and ignores
    // the switch inside a transaction, so it has to come before the first begin.
    if (fixture.engine() == QLatin1String("sqlite"))
        QVERIFY(session.execQuery(QStringLiteral("pragma foreign_keys = on")));
    QVERIFY(session.execQuery(QStringLiteral("create table p (id integer primary key)")));
    QVERIFY(session.execQuery(QStringLiteral(
        "create table c (id integer, pid integer references p(id) deferrable initially deferred)")));

    QSignalSpy commits(&session, &CSessionBase::transactionCommit);
    QSignalSpy rollbacks(&session, &CSessionBase::transactionRollback);
    QVERIFY(session.beginTransaction());
    QVERIFY(session.beginTransaction());
    // No row 42 exists in p, yet the insert passes because the check is deferred.
    QVERIFY(session.execQuery(QStringLiteral("insert into c values (1, 42)")));
    // The inner commit just closes a level and does not reach the database's check, so it succeeds
    // although the key is already broken.
    QVERIFY(session.commitTransaction());
    QString error;
    QVERIFY(!session.commitTransaction(&error));
    // The server's own reason, and listeners told that the work was not committed.
    QVERIFY2(error.contains(QLatin1String("foreign key"), Qt::CaseInsensitive), qPrintable(error));
    QCOMPARE(commits.count(), 0);
    QCOMPARE(rollbacks.count(), 1);
    // SQLite keeps a transaction open when its commit fails on a deferred key, while PostgreSQL
    // ends it; the session must come out idle on both.
    QVERIFY(!session.inTransaction());
    QCOMPARE(SessionTest::rowCount(fixture.checkConnection(), QStringLiteral("c")), 0);

    // The session is idle and so is its connection: a new transaction starts and commits.
    QVERIFY(session.beginTransaction());
    // The parent row goes in this time, so the same reference to 42 holds at commit.
    QVERIFY(session.execQuery(QStringLiteral("insert into p values (42)")));
    QVERIFY(session.execQuery(QStringLiteral("insert into c values (2, 42)")));
    QVERIFY(session.commitTransaction());
    QCOMPARE(commits.count(), 1);
    // One row and not two: the insert of the failed transaction must not come back with this
    // commit.
    QCOMPARE(SessionTest::rowCount(fixture.checkConnection(), QStringLiteral("c")), 1);
}

void tst_Transactions::execSelect_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("query");
    // The variant's type is part of the expectation: a list for a query that ran, a bool for one
    // that failed.
    QTest::addColumn<QVariant>("expected");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QVariantMap row;
        row.insert(QStringLiteral("a"), 1);
        row.insert(QStringLiteral("b"), QStringLiteral("x"));
        QTest::addRow("%s: one row", engine) << e << QStringLiteral("select a, b from s where a = 1")
                                             << QVariant(QVariantList{row});
        // An empty list, not false, so that a caller can tell no rows from an error.
        QTest::addRow("%s: no rows", engine) << e << QStringLiteral("select a, b from s where a = 7")
                                             << QVariant(QVariantList());
        // Both selected columns are called a, so the map has a single key; the 1 of the first
        // column gives way to the x of the second.
        QVariantMap dup;
        dup.insert(QStringLiteral("a"), QStringLiteral("x"));
        QTest::addRow("%s: later column of a shared name wins", engine)
            << e << QStringLiteral("select a, b as a from s where a = 1") << QVariant(QVariantList{dup});
        QTest::addRow("%s: bad query", engine) << e << QStringLiteral("select nothing from nowhere") << QVariant(false);
    }
}

void tst_Transactions::execSelect()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, query);
    QFETCH(QVariant, expected);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(session.execQuery(QStringLiteral("create table s (a integer, b varchar(10))")));
    QVERIFY(session.execQuery(QStringLiteral("insert into s values (1, 'x')")));
    // Leaves an error behind on purpose, so that clearLastError has something to clear and the
    // check for an empty error at the end is about execSelect.
    QVERIFY(!session.execQuery(QStringLiteral("insert into missing values (1)")));
    QVERIFY(!session.lastError().isEmpty());
    session.clearLastError();

    const QVariant result = session.execSelect(query);
    // Compared before the conversion below, because toList() on a bool gives an empty list and a
    // failed query would pass for one without rows.
    QCOMPARE(result.userType(), expected.userType());
    if (expected.userType() == QMetaType::Bool) {
        QVERIFY(!session.lastError().isEmpty());
        return;
    }
    const QVariantList rows = result.toList();
    const QVariantList wanted = expected.toList();
    QCOMPARE(rows.size(), wanted.size());
    for (int i = 0; i < rows.size(); ++i) {
        const QVariantMap got = rows.at(i).toMap();
        const QVariantMap want = wanted.at(i).toMap();
        QCOMPARE(got.keys(), want.keys());
        // Values are compared as text, since the drivers may return the same number in different
        // integer types.
        for (const QString &key : want.keys())
            QCOMPARE(got.value(key).toString(), want.value(key).toString());
    }
    QVERIFY(session.lastError().isEmpty());
}

// A failed statement passes the callback first; when it takes the report, listeners hear nothing.
void tst_Transactions::errorCallback_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("takeOver");
    QTest::addColumn<bool>("queryErrorEmitted");
    for (const char *engine : {"sqlite", "postgresql"}) {
        // The two flags are opposites: a callback that returns true keeps the signal from being
        // emitted.
        QTest::addRow("%s: callback takes the report", engine) << QString::fromLatin1(engine) << true << false;
        QTest::addRow("%s: callback passes it on", engine) << QString::fromLatin1(engine) << false << true;
    }
}

void tst_Transactions::errorCallback()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, takeOver);
    QFETCH(bool, queryErrorEmitted);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QString seen;
    // The text is copied before it is changed, so seen holds the session's original message for
    // the comparisons below.
    session.setErrorCallback([&seen, takeOver](QString *error) {
        seen = *error;
        *error = QStringLiteral("handled: ") + *error;
        return takeOver;
    });
    QSignalSpy errors(&session, &CSessionBase::queryError);
    const QString statement = QStringLiteral("delete from missing_table");
    QVERIFY(!session.execQuery(statement));
    QVERIFY(!seen.isEmpty());
    QCOMPARE(errors.count(), queryErrorEmitted ? 1 : 0);
    if (takeOver) {
        // When the callback takes the report, its rewritten text becomes the last error.
        QCOMPARE(session.lastError(), QStringLiteral("handled: ") + seen);
    } else {
        // When it passes the report on, its rewriting is dropped: both the last error and the
        // signal carry the original text.
        QCOMPARE(session.lastError(), seen);
        QCOMPARE(errors.at(0).at(0).toString(), seen);
    }
}

// Runs on a core application, as nothing here needs a display.
QTEST_GUILESS_MAIN(tst_Transactions)
#include "tst_transactions.moc"
