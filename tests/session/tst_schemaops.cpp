/*
 * Exercises the session's schema operations on real databases of both engines: reading
 * definitions, creating and dropping tables, renaming columns, maintaining indexes, and making
 * users and databases. Changes go through a CSessionBase, and several are then verified over a
 * separate connection from the fixture, so the session's own view is not the only evidence.
 * peopleTable() is the common definition, created either by updateDatabase with its index or by
 * createTable without it. The user and database tests branch early for SQLite, where the calls
 * have to return false. Names that carry SQL text are passed in several places and have to be
 * refused.
 */
#include "csessionbase.h"
#include "databasedriver.h"
#include "dbfixture.h"
#include "schematest.h"
#include "sessiontest.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

using SchemaTest::field;

// The functions do not build on each other: each connects its own session and makes the tables it
// needs, so they can be run singly.
class tst_SchemaOps : public QObject
{
    Q_OBJECT
private slots:
    void readTables_data() { QuvTest::addEngineRows(); }
    void readTables();
    void createAndDropTable_data() { QuvTest::addEngineRows(); }
    void createAndDropTable();
    void renameColumn_data() { QuvTest::addEngineRows(); }
    void renameColumn();
    void columnLength_data() { QuvTest::addEngineRows(); }
    void columnLength();
    void indexAndVacuum_data() { QuvTest::addEngineRows(); }
    void indexAndVacuum();
    void createUser_data();
    void createUser();
    void createDatabase_data() { QuvTest::addEngineRows(); }
    void createDatabase();
};

namespace {

// Returns a new value on each call. The index is part of the definition, so a table compares equal
// to one read back only if the index was created too.
DatabaseTable peopleTable()
{
    DatabaseTable t(QStringLiteral("quv_people"));
    t.addDatabaseField(field("id", QVariant::String, 40, true));
    t.addDatabaseField(field("name", QVariant::String, 120));
    t.addDatabaseField(field("born", QVariant::DateTime));
    t.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_people_name_idx"), QStringLiteral("name")));
    return t;
}

// Roles and databases belong to the whole PostgreSQL server and not to one database, so parallel
// runs could collide on a fixed name. The process id separates the runs and the counter the calls
// within one, as in quv_h_user_4711_1 for the first call in process 4711.
QString uniqueName(const char *prefix)
{
    static int counter = 0;
    return QStringLiteral("%1_%2_%3").arg(QLatin1String(prefix)).arg(QCoreApplication::applicationPid()).arg(++counter);
}

} // namespace

// Tables are read as the database has them, through the session's driver or one found for a
// connection; a view, a missing table and an unknown driver give nothing.
void tst_SchemaOps::readTables()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(session.updateDatabase({peopleTable()}));
    // A second connection to the same database; it sees the table because the session's update has
    // taken effect.
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create view quv_people_view as select id from quv_people")));

    const QList<DatabaseTable> tables = session.readDatabaseTables();
    // The view exists as well by now, so a count of one shows that views are left out.
    QCOMPARE(tables.size(), 1);
    const DatabaseTable people = tables.first();
    QCOMPARE(people.tableName(), QStringLiteral("quv_people"));
    QCOMPARE(people.fieldCount(), 3);
    QVERIFY(people.find(QStringLiteral("id")).primary());
    QCOMPARE(people.find(QStringLiteral("name")).maxLen(), 120);
    QCOMPARE(people.find(QStringLiteral("born")).fieldType(), int(QVariant::DateTime));
    QCOMPARE(people.indexCount(), 1);
    QCOMPARE(people.indexAt(0).indexName(), QStringLiteral("quv_people_name_idx"));

    // The overloads have to agree whether the driver is the session's own, found from the
    // connection, or named. An empty driver name, as in the third call, counts as no name and not
    // as an unknown driver.
    QCOMPARE(session.readDatabaseTable(QStringLiteral("quv_people")), people);
    QCOMPARE(session.readDatabaseTable(check, QStringLiteral("quv_people")), people);
    QCOMPARE(session.readDatabaseTable(check, QString(), QStringLiteral("quv_people")), people);
    QCOMPARE(session.readDatabaseTable(check, fixture.engine(), QStringLiteral("quv_people")), people);
    // An unknown name does not fall back to the connection's driver. A definition without fields
    // is the sign for "nothing read".
    QCOMPARE(session.readDatabaseTable(check, QStringLiteral("nosuchdriver"), QStringLiteral("quv_people")).fieldCount(), 0);
    QCOMPARE(session.readDatabaseTable(QStringLiteral("quv_nothing")).fieldCount(), 0);
    // The order is compared too and has to be that of the definition.
    QCOMPARE(session.tableFields(QStringLiteral("quv_people")),
             (QStringList{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("born")}));

    // Never connected: reading has to give empty results rather than fail on the absent database.
    CSessionBase unconnected;
    QVERIFY(unconnected.readDatabaseTables().isEmpty());
    QCOMPARE(unconnected.readDatabaseTable(QStringLiteral("quv_people")).fieldCount(), 0);
}

void tst_SchemaOps::createAndDropTable()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    // Without a driver there is nothing to build the statement with, and the call returns false.
    QVERIFY(!session.createTable(peopleTable(), nullptr));
    QVERIFY2(session.createTable(peopleTable(), session.driver()), qPrintable(session.lastError()));
    QVERIFY(session.database().tables(QSql::Tables).contains(QStringLiteral("quv_people")));
    // Indexes belong to the schema update, not to the bare statement.
    QVERIFY(session.driver()->tableIndexes(session.database(), QStringLiteral("quv_people")).isEmpty());
    // The table exists by now, so creating it again has to fail and leave an error, not pass
    // silently.
    QVERIFY(!session.createTable(peopleTable(), session.driver()));
    QVERIFY(!session.lastError().isEmpty());

    // Removes the text of the failed create, so that the error checked after the second drop comes
    // from that drop.
    session.clearLastError();
    QVERIFY(session.dropTable(QStringLiteral("quv_people"), session.driver()));
    QVERIFY(!session.database().tables(QSql::Tables).contains(QStringLiteral("quv_people")));
    // Dropping a table that is already gone counts as a failure as well.
    QVERIFY(!session.dropTable(QStringLiteral("quv_people"), session.driver()));
    QVERIFY(!session.lastError().isEmpty());
    // A name that is not a plain identifier never reaches a statement.
    QVERIFY(!session.dropTable(QStringLiteral("quv_people; drop table x"), session.driver()));
}

// Values move to the new column and the old column goes; a copy that fails keeps the old one.
void tst_SchemaOps::renameColumn()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    // The new column exists from the start, because renameColumn moves values into an existing
    // column and then drops the old one; it does not add the column itself.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_ren (id varchar(40), old_name varchar(40), new_name varchar(40))")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_ren (id, old_name) values ('1', 'kept')")));

    // The target column does not exist, so the copy fails. The old column must still be there
    // afterwards, or its values would be lost.
    QVERIFY(!session.renameColumn(QStringLiteral("old_name"), QStringLiteral("missing"), QStringLiteral("quv_ren"), session.driver()));
    QVERIFY(!session.lastError().isEmpty());
    QVERIFY(session.tableFields(QStringLiteral("quv_ren")).contains(QStringLiteral("old_name")));

    // A missing old column copies nothing (the embedded engine would copy its name as text).
    QVERIFY(!session.renameColumn(QStringLiteral("nothing"), QStringLiteral("new_name"), QStringLiteral("quv_ren"), session.driver()));
    // SQLite reads an unknown name in double quotes as a string, so a careless copy would leave
    // the word "nothing" here. NULL shows that no copy took place.
    QVERIFY(SchemaTest::scalar(check, QStringLiteral("select new_name from quv_ren")).isNull());

    // Clears what the two failed renames left, so the message printed below would belong to this
    // call.
    session.clearLastError();
    QVERIFY2(session.renameColumn(QStringLiteral("old_name"), QStringLiteral("new_name"), QStringLiteral("quv_ren"), session.driver()),
             qPrintable(session.lastError()));
    QCOMPARE(session.tableFields(QStringLiteral("quv_ren")), (QStringList{QStringLiteral("id"), QStringLiteral("new_name")}));
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select new_name from quv_ren")).toString(), QStringLiteral("kept"));
    // The new name carries SQL text after a valid column name and has to be refused as a whole.
    QVERIFY(!session.renameColumn(QStringLiteral("id"), QStringLiteral("new_name=id; --"), QStringLiteral("quv_ren"), session.driver()));
}

void tst_SchemaOps::columnLength()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(session.updateDatabase({peopleTable()}));
    QCOMPARE(session.readColumnLength(QStringLiteral("quv_people"), QStringLiteral("name")), 120);
    // An unknown column gives -1 and, as the next check shows, leaves no error: it is an answer,
    // not a failure.
    QCOMPARE(session.readColumnLength(QStringLiteral("quv_people"), QStringLiteral("nothing")), -1);
    QCOMPARE(session.lastError(), QString());
    // Pasted unescaped into a condition, this name would make it true for other columns and return
    // some length. The -1 shows that it is matched as one plain name.
    QCOMPARE(session.readColumnLength(QStringLiteral("quv_people"), QStringLiteral("name' or '1'='1")), -1);
}

void tst_SchemaOps::indexAndVacuum()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(session.updateDatabase({peopleTable()}));
    // Started after the update, so that the statements creating the table are not counted.
    SchemaTest::StatementLog log;
    session.rebuildIndex(peopleTable().indexAt(0));
    session.vacuumDatabase();
    QCOMPARE(session.lastError(), QString());
    // One statement for the rebuild and one for the vacuum.
    QCOMPARE(log.statements().size(), 2);
    // The outcome is read from lastError, which was empty up to here, so the text must come from
    // this missing index.
    session.rebuildIndex(DatabaseIndex(QStringLiteral("quv_no_such_idx"), QStringLiteral("name")));
    QVERIFY(!session.lastError().isEmpty());
    // The rebuild has to leave the index in place under its old name.
    QVERIFY(session.driver()->tableIndexes(session.database(), QStringLiteral("quv_people")).contains(QStringLiteral("quv_people_name_idx")));
}

void tst_SchemaOps::createUser_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("createDb");   // what the flags give the role
    // SQLite has no roles; its flags and createDb values have no effect because the test returns
    // before using them.
    QTest::newRow("sqlite") << QStringLiteral("sqlite") << 0 << false;
    QTest::newRow("postgresql: no flags (login, create databases, inherit)") << QStringLiteral("postgresql") << 0 << true;
    QTest::newRow("postgresql: login only") << QStringLiteral("postgresql") << 2 << false;
}

// A user made on the server logs in with exactly the password given (quotes and all), and the
// password never reaches the log, not even when the statement fails.
void tst_SchemaOps::createUser()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(int, flags);
    QFETCH(bool, createDb);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    const QString user = uniqueName("quv_h_user");
    // The quote tests the escaping, the accented letter the encoding, and the text after the
    // semicolon would run as a statement of its own if the quote ended the literal early.
    const QString password = QStringLiteral("it's a s\u00e9cret; drop role quv");
    SchemaTest::StatementLog log;
    // The call has to be turned down before anything is sent, hence the empty list of statements.
    if (fixture.engine() == QLatin1String("sqlite")) {
        QVERIFY(!session.createUser(user, password, QString()));
        QCOMPARE(log.statements(), QStringList());
        return;
    }
    // Zero leaves the argument out, so that the default of createUser() is tested and not a
    // literal 0.
    const bool made = flags == 0 ? session.createUser(user, password, QStringLiteral("scram-sha-256"))
                                 : session.createUser(user, password, QStringLiteral("scram-sha-256"), flags);
    QSqlDatabase check = fixture.checkConnection();
    // Set up before the result is checked, because a failed QVERIFY2 returns from the function at
    // once and the role would stay on the server. It is declared after the connection it uses, so
    // it is destroyed first.
    SchemaTest::RoleGuard dropRole{check, user};
    QVERIFY2(made, qPrintable(session.lastError()));
    // The name is taken now, so this fails on the server and puts a failing statement with the
    // password in reach of the log checks at the end.
    QVERIFY(!session.createUser(user, password, QString()));
    QVERIFY(!session.lastError().isEmpty());

    QSqlQuery q(check);
    QVERIFY(q.prepare(QStringLiteral("select rolcanlogin, rolcreatedb, rolinherit, rolsuper from pg_roles where rolname = ?")));
    q.addBindValue(user);
    QVERIFY(q.exec() && q.next());
    QVERIFY(q.value(0).toBool());
    QCOMPARE(q.value(1).toBool(), createDb);
    // Neither set of flags may make the role a superuser.
    QVERIFY(!q.value(3).toBool());

    {
        // The inner scope ends the new user's session before the guard deals with the role.
        CSessionBase asUser;
        QVERIFY2(SessionTest::connect(asUser, SchemaTest::urlAs(fixture.url(), user, password)), qPrintable(asUser.lastError()));
        asUser.dbDisconnect();
    }
    CSessionBase wrong;
    // Logging in with only the start of the password has to fail. This also shows that the server
    // checks passwords at all, without which the successful login above would prove little.
    QVERIFY(!SessionTest::connect(wrong, SchemaTest::urlAs(fixture.url(), user, QStringLiteral("it's a"))));

    // Looks at every logged message, not only statements. The first text is the same with or
    // without SQL escaping; the second is how the start of the password looks once its quote is
    // doubled.
    for (const QString &message : log.messages()) {
        QVERIFY2(!message.contains(QStringLiteral("s\u00e9cret")), qPrintable(message));
        QVERIFY2(!message.contains(QStringLiteral("it''s")), qPrintable(message));
    }
}

void tst_SchemaOps::createDatabase()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    const QString name = uniqueName("quv_h_db");
    // An SQLite database is a file and there is no server to create one on, so false is the
    // expected result.
    if (fixture.engine() == QLatin1String("sqlite")) {
        QVERIFY(!session.createDatabase(name, QString(), QString(), QString()));
        return;
    }
    // The name would end the statement and start another, so it has to be refused with an error.
    QVERIFY(!session.createDatabase(QStringLiteral("x; drop database postgres"), QString(), QString(), QString()));
    QVERIFY(!session.lastError().isEmpty());
    QVERIFY2(session.createDatabase(name, QStringLiteral("quv"), QStringLiteral("UTF8"), QString()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    QSqlQuery q(check);
    // The server's catalogue is asked for the encoding, which confirms both that the database
    // exists and that the argument was applied.
    QVERIFY(q.prepare(QStringLiteral("select pg_encoding_to_char(encoding) from pg_database where datname = ?")));
    q.addBindValue(name);
    QVERIFY(q.exec() && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("UTF8"));
    // The database is separate from the fixture's and has to be dropped here by name. The force
    // option ends connections that are still open to it, which would otherwise block the drop.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("drop database \"%1\" with (force)").arg(name)));
}

QTEST_GUILESS_MAIN(tst_SchemaOps)
#include "tst_schemaops.moc"
