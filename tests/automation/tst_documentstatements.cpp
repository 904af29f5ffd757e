// The statements that the web-service calls keep prepared: run again with other values, kept
// within their bound, and never left holding the rows they read.
#include "automationfixture.h"
#include "csession.h"
#include "documentstatements.h"
#include "dbfixture.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

namespace {
const char *const NameOf = "SELECT user_name FROM quv_users_ex WHERE user_id = ?";

QStringList names(DocumentStatements &statements, QSqlDatabase db, const QString &sql, const QVariantList &values)
{
    QStringList out;
    if (!statements.run(db, sql, values, [&out](QSqlQuery &q) {
            while (q.next())
                out << q.value(0).toString();
        }))
        return {QStringLiteral("failed: ") + statements.lastError()};
    return out;
}
// The session on the fixture's database with the login tables and the users a (Ann) and b (Bob).
bool connectWithUsers(CSession &session, const QuvTest::DbFixture &fixture)
{
    return session.dbConnect(QUrl(fixture.url())) && AutomationTest::createLoginTables(session.database(), fixture.engine())
           && AutomationTest::exec(session.database(), "INSERT INTO quv_users_ex (user_id, user_name, company_id) VALUES "
                                                       "('a', 'Ann', 'C1'), ('b', 'Bob', 'C1')");
}
} // namespace

class tst_DocumentStatements : public QObject
{
    Q_OBJECT
private slots:
    void runsAgainWithNewValues_data() { QuvTest::addEngineRows(); }
    void runsAgainWithNewValues();
    void keepsItsBound_data() { QuvTest::addEngineRows(); }
    void keepsItsBound();
    void releasesRowsLeftUnread();
};

void tst_DocumentStatements::runsAgainWithNewValues()
{
    QUV_TEST_DATABASE(fixture);
    CSession session;
    QVERIFY(connectWithUsers(session, fixture));
    QSqlDatabase db = session.database();
    DocumentStatements statements;
    QCOMPARE(names(statements, db, NameOf, {"a"}), QStringList{"Ann"});
    QCOMPARE(names(statements, db, NameOf, {"b"}), QStringList{"Bob"});
    QCOMPARE(names(statements, db, NameOf, {"none"}), QStringList());
    QCOMPARE(statements.size(), 1);
    // A row written after the preparation is seen.
    QVERIFY(AutomationTest::exec(db, "UPDATE quv_users_ex SET user_name = 'Anna' WHERE user_id = 'a'"));
    QCOMPARE(names(statements, db, NameOf, {"a"}), QStringList{"Anna"});
    QVERIFY(!statements.run(db, "SELECT nothing FROM no_such_table WHERE x = ?", {1}, nullptr));
    QVERIFY(!statements.lastError().isEmpty());
    db = QSqlDatabase();
    // Another connection starts from nothing instead of running statements of the first.
    session.dbDisconnect();
    QVERIFY(session.dbConnect(QUrl(fixture.url())));
    QCOMPARE(names(statements, session.database(), NameOf, {"b"}), QStringList{"Bob"});
    QCOMPARE(statements.size(), 1);
}

void tst_DocumentStatements::keepsItsBound()
{
    QUV_TEST_DATABASE(fixture);
    CSession session;
    QVERIFY(connectWithUsers(session, fixture));
    QSqlDatabase db = session.database();
    DocumentStatements statements;
    for (int i = 0; i <= DocumentStatements::MaxStatements; ++i)
        QCOMPARE(names(statements, db, QStringLiteral("%1 AND %2 = %2").arg(QLatin1String(NameOf)).arg(i), {"a"}),
                 QStringList{"Ann"});
    QCOMPARE(statements.size(), int(DocumentStatements::MaxStatements));
    // The one dropped first is prepared again.
    QCOMPARE(names(statements, db, QStringLiteral("%1 AND 0 = 0").arg(QLatin1String(NameOf)), {"a"}), QStringList{"Ann"});
    QCOMPARE(statements.size(), int(DocumentStatements::MaxStatements));
}

// A reader that stops after the first row must not keep SQLite's lock against other writers.
void tst_DocumentStatements::releasesRowsLeftUnread()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    CSession session;
    QVERIFY(connectWithUsers(session, fixture));
    QSqlDatabase db = session.database();
    DocumentStatements statements;
    QVERIFY(statements.run(db, "SELECT user_name FROM quv_users_ex WHERE company_id = ? ORDER BY user_id", {"C1"},
                           [](QSqlQuery &q) { q.next(); }));
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other writer"));
        other.setDatabaseName(QUrl(fixture.url()).path());
        other.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=100"));
        QVERIFY(other.open());
        QSqlQuery write(other);
        QVERIFY2(write.exec("INSERT INTO quv_users_ex (user_id, user_name, company_id) VALUES ('c', 'Cy', 'C1')"),
                 qPrintable(write.lastError().text()));
        other.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other writer"));
    QCOMPARE(names(statements, db, NameOf, {"c"}), QStringList{"Cy"});
}

QTEST_GUILESS_MAIN(tst_DocumentStatements)
#include "tst_documentstatements.moc"
