/*
 * Tests what a CSessionBase offers around backups: finding the tables it may read, counting rows
 * per backup file and dropping the paging table once it is empty. The database tests follow one
 * path: a fixture supplies a database, a session connects to its URL, tables are made over the
 * fixture's own check connection, and the session's answer is compared with literal values.
 * Failures are read from the ok flag and lastError(), so the tests check both sides of a call, its
 * result and its error state.
 */
#include "bundleentry.h"
#include "csessionbase.h"
#include "dbfixture.h"
#include "schematest.h"
#include "schemaupkeep.h"
#include "sessiontest.h"

#include <QCoreApplication>
#include <QSqlQuery>
#include <QtTest>

// Slots with a _data partner run once per engine row. tableWithoutRight() has none because it
// needs login roles, which SQLite lacks, and bundleEntry() touches no database.
class tst_BackupSupport : public QObject
{
    Q_OBJECT
private slots:
    void readableTables_data() { QuvTest::addEngineRows(); }
    void readableTables();
    void tableWithoutRight();
    void lostConnection_data() { QuvTest::addEngineRows(); }
    void lostConnection();
    void aggregation_data() { QuvTest::addEngineRows(); }
    void aggregation();
    void tempTable_data() { QuvTest::addEngineRows(); }
    void tempTable();
    void bundleEntry();
};

namespace {

// Stops at the first failure and leaves the tables made so far. Names go into the SQL unquoted, so
// they must be plain identifiers, in lower case if they are to be found again unchanged on
// PostgreSQL.
bool makeTables(QSqlDatabase db, const QStringList &names)
{
    for (const QString &name : names) {
        if (!SchemaTest::exec(db, QStringLiteral("create table %1 (id varchar(40))").arg(name)))
            return false;
    }
    return true;
}

} // namespace

// Missing tables and names that are no plain identifiers are left out; the rest keep their order.
void tst_BackupSupport::readableTables()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(makeTables(fixture.checkConnection(), {QStringLiteral("quv_a"), QStringLiteral("quv_b"), QStringLiteral("quv_c")}));
    bool ok = false;
    // Five names go in and quv_c, quv_a, quv_b come out, in the order asked for rather than
    // sorted. quv_b stands last so that its presence also shows that the drop statement inside the
    // fourth name never ran.
    const QStringList readable = session.filterTablesByPermissions(
        {QStringLiteral("quv_c"), QStringLiteral("quv_missing"), QStringLiteral("quv_a"),
         QStringLiteral("quv_a; drop table quv_b"), QStringLiteral("quv_b")}, &ok);
    QVERIFY(ok);
    QCOMPARE(readable, (QStringList{QStringLiteral("quv_c"), QStringLiteral("quv_a"), QStringLiteral("quv_b")}));
    QCOMPARE(session.lastError(), QString());
    // Nothing asked is a success with an empty result; only ok tells it from the empty result of a
    // failure.
    QVERIFY(session.filterTablesByPermissions({}, &ok).isEmpty());
    QVERIFY(ok);

    // The same inside the session's transaction, which a missing table must not break.
    QVERIFY(session.beginTransaction());
    QCOMPARE(session.filterTablesByPermissions({QStringLiteral("quv_missing"), QStringLiteral("quv_a")}, &ok),
             QStringList{QStringLiteral("quv_a")});
    QVERIFY(ok);
    // PostgreSQL refuses every further statement in a transaction once one has failed, so a valid
    // count, even 0, proves the transaction is still usable.
    QVERIFY(SchemaTest::scalar(session.database(), QStringLiteral("select count(*) from quv_b")).isValid());
    QVERIFY(session.commitTransaction());
}

// A role that may not read one table gets the others, in order.
void tst_BackupSupport::tableWithoutRight()
{
    QuvTest::DbFixture fixture(QStringLiteral("postgresql"));
    if (!fixture.skipReason().isEmpty())
        QSKIP(qPrintable(fixture.skipReason()));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(makeTables(check, {QStringLiteral("quv_a"), QStringLiteral("quv_b"), QStringLiteral("quv_c")}));
    // PostgreSQL roles belong to the whole server, not to one database, so the process id keeps
    // concurrent runs from clashing.
    const QString role = QStringLiteral("quv_h_reader_%1").arg(QCoreApplication::applicationPid());
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create role %1 login password 'reader'").arg(role)));
    // Locals are destroyed in reverse order, so the guard outlives the session logged in under
    // this role, also when a failed check returns early.
    SchemaTest::RoleGuard dropRole{check, role};
    QVERIFY(SchemaTest::exec(check, QStringLiteral("grant select on quv_a, quv_c to %1").arg(role)));

    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, SchemaTest::urlAs(fixture.url(), role, QStringLiteral("reader"))),
             qPrintable(session.lastError()));
    bool ok = false;
    QCOMPARE(session.filterTablesByPermissions({QStringLiteral("quv_c"), QStringLiteral("quv_b"), QStringLiteral("quv_a")}, &ok),
             (QStringList{QStringLiteral("quv_c"), QStringLiteral("quv_a")}));
    QVERIFY(ok);
    QCOMPARE(session.lastError(), QString());
    session.dbDisconnect();
}

// A connection that is gone is a failure, not a list of tables nobody may read.
void tst_BackupSupport::lostConnection()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(makeTables(check, {QStringLiteral("quv_a")}));
    if (fixture.engine() == QLatin1String("postgresql")) {
        // Ends every other backend on this database, the session's included; pg_backend_pid()
        // spares the connection that runs the statement. The session is not told and meets the
        // loss at its next query.
        QVERIFY(SchemaTest::exec(check, QStringLiteral("select pg_terminate_backend(pid) from pg_stat_activity"
                                                       " where datname = current_database() and pid <> pg_backend_pid()")));
    } else {
        // SQLite has no server process to end, so the connection is closed on the client side.
        session.database().close();
    }
    // Starts as true so that the check below proves the call itself set it to false.
    bool ok = true;
    QVERIFY(session.filterTablesByPermissions({QStringLiteral("quv_a")}, &ok).isEmpty());
    QVERIFY(!ok);
    QVERIFY(!session.lastError().isEmpty());
}

// Counts per backup file add up over tables and calls; rows not yet archived count under the
// empty key; a table without the backup file column fails and adds nothing.
void tst_BackupSupport::aggregation()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_documents (id varchar(40), backup_filename varchar(255))")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_doc_attachments (id varchar(40), backup_filename varchar(255))")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_other (id varchar(40), archive varchar(255))")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_documents values ('1', 'f1'), ('2', 'f1'), ('3', 'f2'), ('4', null)")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_doc_attachments values ('1', 'f1'), ('2', null), ('3', 'f3')")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_other values ('1', 'f1')")));

    QMap<QString, int> counts;
    // An entry from before the calls must survive with its value, which shows that the map is
    // added to and not cleared.
    counts.insert(QStringLiteral("earlier"), 4);
    session.incrementalAggregation(QStringLiteral("backup_filename"), QStringLiteral("quv_documents"), counts);
    session.incrementalAggregation(QStringLiteral("backup_filename"), QStringLiteral("quv_doc_attachments"), counts);
    QCOMPARE(session.lastError(), QString());
    // f1 has two rows in quv_documents and one in quv_doc_attachments, giving 3; each table has
    // one null, giving 2 under the empty key.
    QMap<QString, int> expected{{QString(), 2}, {QStringLiteral("earlier"), 4}, {QStringLiteral("f1"), 3},
                                {QStringLiteral("f2"), 1}, {QStringLiteral("f3"), 1}};
    QCOMPARE(counts, expected);

    session.incrementalAggregation(QStringLiteral("archive"), QStringLiteral("quv_other"), counts);
    QVERIFY(!session.lastError().isEmpty());
    // Without this the next check could pass on the error left by the call before.
    session.clearLastError();
    // Pasted into a query, this text would be a valid join in which backup_filename is
    // unambiguous, so an error here shows that the table argument must be a single name.
    session.incrementalAggregation(QStringLiteral("backup_filename"), QStringLiteral("quv_documents d, quv_other"), counts);
    QVERIFY(!session.lastError().isEmpty());
    QCOMPARE(counts, expected);
}

// The paging table goes only once no table has rows left in it.
void tst_BackupSupport::tempTable()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_temp (table_name varchar(255), id varchar(40))")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_temp values ('quv_one', '1'), ('quv_one', '2'), ('quv_two', '1')")));

    // Removes the two quv_one rows; the quv_two row remains and keeps the table alive until the
    // second call takes it.
    tryDropTempTable(&session, session.database(), QStringLiteral("quv_one"), session.driver());
    QVERIFY(session.database().tables(QSql::Tables).contains(QStringLiteral("quv_temp")));
    QCOMPARE(SessionTest::rowCount(check, QStringLiteral("quv_temp")), 1);
    tryDropTempTable(&session, session.database(), QStringLiteral("quv_two"), session.driver());
    QVERIFY(!session.database().tables(QSql::Tables).contains(QStringLiteral("quv_temp")));
    QCOMPARE(session.lastError(), QString());
}

// Changing a copy must leave the original's table name and ids alone, and ids keep the order
// given, b before a.
void tst_BackupSupport::bundleEntry()
{
    const BundleEntry empty;
    QVERIFY(empty.tableName().isEmpty());
    QVERIFY(empty.ids().isEmpty());
    BundleEntry entry(QStringLiteral("quv_documents_objects"), {QStringLiteral("b"), QStringLiteral("a")});
    BundleEntry copy = entry;
    copy.setIds({QStringLiteral("c")});
    copy.setTableName(QStringLiteral("quv_doc_attachments_objects"));
    QCOMPARE(entry.tableName(), QStringLiteral("quv_documents_objects"));
    QCOMPARE(entry.ids(), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    QCOMPARE(copy.ids(), QStringList{QStringLiteral("c")});
}

// Runs on a QCoreApplication, so no display is needed. The moc include has to follow because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_BackupSupport)
#include "tst_backupsupport.moc"
