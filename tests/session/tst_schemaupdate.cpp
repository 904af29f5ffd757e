/*
 * Tests the schema update of CSessionBase against real databases, with most cases run on both
 * SQLite and PostgreSQL. A test usually opens a session on a fixture database, prepares a starting
 * schema through the session or by raw SQL on a second connection, calls updateDatabase or
 * updateDatabaseTable, and then compares the outcome code, the last error, the resulting schema
 * and the stored rows. A statement log created just before a run shows which statements that run
 * issued, and an empty log on a repeated run is the usual proof that the schema has settled. The
 * connection, log and environment guard are locals of the test function, so order inside a test
 * matters: the log and guard have to exist before the update they watch or steer.
 */
#include "csessionbase.h"
#include "databasedriver.h"
#include "dbfixture.h"
#include "frameworktables.h"
#include "schematest.h"
#include "schemaupkeep.h"
#include "sessiontest.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <thread>

using SchemaTest::field;

// Qt Test calls the private slots in the order they are declared and pairs a slot with the one of
// the same name plus _data, which supplies its rows. The outcome code the tests call what reads as
// follows: 0 the table was refused or stayed locked, 1 the existing table was left as it was, 2 it
// was created, 3 it was altered.
class tst_SchemaUpdate : public QObject
{
    Q_OBJECT
private slots:
    void catalogueFromEmpty_data() { QuvTest::addEngineRows(); }
    void catalogueFromEmpty();
    void interruptedRunConverges_data();
    void interruptedRunConverges();
    void listedColumnsAlteredAndFilled_data() { QuvTest::addEngineRows(); }
    void listedColumnsAlteredAndFilled();
    void columnChangeRules_data();
    void columnChangeRules();
    void narrowingKeepsLongValues_data();
    void narrowingKeepsLongValues();
    void legacyColumnMovesOnce_data() { QuvTest::addEngineRows(); }
    void legacyColumnMovesOnce();
    void legacyColumnThatCannotBeDropped_data() { QuvTest::addEngineRows(); }
    void legacyColumnThatCannotBeDropped();
    void bulkDefinitionsMatchSingleReads_data() { QuvTest::addEngineRows(); }
    void bulkDefinitionsMatchSingleReads();
    void tableNamedTwiceIsReadAgain_data() { QuvTest::addEngineRows(); }
    void tableNamedTwiceIsReadAgain();
    void lockedTable_data();
    void lockedTable();
    void indexStepSkip_data();
    void indexStepSkip();
    void primaryKeyChange_data() { QuvTest::addEngineRows(); }
    void primaryKeyChange();
    void definitionWithoutKey_data();
    void definitionWithoutKey();
    void failingTable_data();
    void failingTable();
    void sequencesBeforeTable();
    void progressAndCancel_data() { QuvTest::addEngineRows(); }
    void progressAndCancel();
    void refusedDefinitions_data();
    void refusedDefinitions();
    void fillFromStreamedDefinition_data();
    void fillFromStreamedDefinition();
};

namespace {

// A table numbered from a sequence of its own, besides the catalogue.
DatabaseTable numberedTable()
{
    // The id is both the key and the column fed by the sequence, and the label carries an index,
    // so this one small table exercises the key, sequence and index steps together.
    DatabaseTable t(QStringLiteral("quv_test_numbers"));
    DatabaseField id(QStringLiteral("id"), QVariant::LongLong, 0, true);
    // The sequence name and the from-sequence flag are separate settings. The table needs both
    // here for the sequence to be made and for the column to take its numbers from it.
    id.setSequence(QStringLiteral("quv_test_numbers_seq"));
    id.setFromSequence(true);
    t.addDatabaseField(id);
    t.addDatabaseField(field("label", QVariant::String, 80));
    t.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_test_numbers_label_idx"), QStringLiteral("label")));
    return t;
}

// Three tests share this list: the run from empty, the interrupted run and the bulk read. A table
// added here is therefore covered by all three at once.
QList<DatabaseTable> catalogue()
{
    QList<DatabaseTable> tables = frameworkTables().values();
    tables << numberedTable();
    return tables;
}

// Lower case removes the difference between engines and definitions in how names are spelled. The
// order of the fields is kept, so comparing two key lists also compares the order of the key
// columns.
QStringList names(const QList<DatabaseField> &fields)
{
    QStringList list;
    for (const DatabaseField &f : fields)
        list << f.fieldName().toLower();
    return list;
}

// The list is taken by value, so the caller's copy keeps its order. Lowering comes before sorting
// because capitals sort ahead of small letters: "B", "a" would stay in that order if sorted first,
// but become "a", "b" this way round.
QStringList lowerSorted(QStringList list)
{
    for (QString &s : list)
        s = s.toLower();
    std::sort(list.begin(), list.end());
    return list;
}

// A set has no dependable order, so it has to be turned into a sorted list before it can be
// compared with names read from the database.
QStringList lowerSorted(const QSet<QString> &set)
{
    return lowerSorted(set.values());
}

// Sets an environment variable for one scope.
struct EnvGuard
{
    // The name is copied because the destructor needs it after the constructor's pointer may be
    // gone. The destructor unsets the variable whatever it held before the guard, so later tests
    // start without it.
    QByteArray name;
    EnvGuard(const char *n, const QByteArray &value)
        : name(n)
    {
        // A null array means the variable is to be absent, which differs from an empty but
        // non-null array, which would set it to an empty value. The "unset" row of the index test
        // relies on this by passing QByteArray().
        if (value.isNull())
            qunsetenv(n);
        else
            qputenv(n, value);
    }
    ~EnvGuard() { qunsetenv(name.constData()); }
};

// Opens a connection of its own (in the calling thread) to the fixture's PostgreSQL database.
QSqlDatabase openPg(const QString &url, const QString &name)
{
    // Qt allows a database connection to be used only in the thread that created it. A helper
    // thread therefore has to call this itself instead of borrowing the fixture's connection, and
    // has to pass a connection name not in use elsewhere.
    const QUrl u(url);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(u.host());
    // The argument is the fallback: a URL without a port gives 5432, PostgreSQL's standard port,
    // while a URL with one keeps its own.
    db.setPort(u.port(5432));
    db.setUserName(u.userName());
    db.setPassword(u.password());
    // The path of a URL begins with a slash, so "/quv" has to lose its first character to become
    // the database name "quv".
    db.setDatabaseName(u.path().mid(1));
    db.open();
    return db;
}

QSqlDatabase openSqlite(const QString &url, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    // Full decoding turns percent escapes back into the characters of the real file name, for
    // example %20 into a space. With the encoded form SQLite would look for a different file.
    db.setDatabaseName(QUrl(url).path(QUrl::FullyDecoded));
    db.open();
    return db;
}

} // namespace

// An empty database gets every table with its key, indexes and sequences; the same update run
// again changes nothing, by the schema's own version marks and by the statements it ran.
void tst_SchemaUpdate::catalogueFromEmpty()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    const QList<DatabaseTable> tables = catalogue();
    // This run starts from a database without the tables, so it goes through creation. The run
    // further down meets existing tables and goes through comparison instead.
    QVERIFY2(session.updateDatabase(tables), qPrintable(session.lastError()));
    QCOMPARE(session.lastError(), QString());

    for (const DatabaseTable &wanted : tables) {
        const DatabaseTable actual = session.readDatabaseTable(wanted.tableName());
        QVERIFY2(actual.fieldCount() == wanted.fieldCount(), qPrintable(wanted.tableName()));
        QCOMPARE(names(actual.primaryFields()), names(wanted.primaryFields()));
        QStringList indexNames;
        for (const DatabaseIndex &i : actual.indexes())
            indexNames << i.indexName();
        // Names are lowered and sorted on both sides, so neither letter case nor the order in
        // which the engine lists indexes can fail the comparison. A missing or a surplus index
        // still does.
        QCOMPARE(lowerSorted(indexNames), lowerSorted(wanted.indexesNamesSet()));
    }
    // The check is limited to PostgreSQL because SQLite has no sequence objects to list.
    if (fixture.engine() == QLatin1String("postgresql"))
        QVERIFY(session.driver()->sequenceList(session.database()).contains(QStringLiteral("quv_test_numbers_seq")));

    // The schema is captured in two independent ways before the second run: the fixture's snapshot
    // and a dump read through the session. A change that one of them does not show can still
    // appear in the other or in the statement log.
    const QStringList snapshot = fixture.schemaSnapshot();
    const QStringList dump = SchemaTest::schemaDump(session);
    // The log is created after the first run and the two captures, so the creating statements are
    // not counted against the second run.
    SchemaTest::StatementLog log;
    QVERIFY(session.updateDatabase(tables));
    QCOMPARE(log.statements(), QStringList());
    QCOMPARE(fixture.schemaSnapshot(), snapshot);
    QCOMPARE(SchemaTest::schemaDump(session), dump);
    QCOMPARE(session.lastError(), QString());
}

void tst_SchemaUpdate::interruptedRunConverges_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<double>("cut");   // share of the first run's statements that had run
    for (const char *engine : {"sqlite", "postgresql"}) {
        // A share of 0.0 would mean no statement at all. The test raises it to one, which is why
        // the row is named after the first statement.
        QTest::addRow("%s: after the first statement", engine) << QString::fromLatin1(engine) << 0.0;
        QTest::addRow("%s: half way", engine) << QString::fromLatin1(engine) << 0.5;
        QTest::addRow("%s: one statement short", engine) << QString::fromLatin1(engine) << 1.0;
    }
}

// A run that stopped after any of its statements leaves a database that the next run brings to
// the very schema of an uninterrupted run.
void tst_SchemaUpdate::interruptedRunConverges()
{
    // Two databases are needed: this one is updated without a break and gives both the statements
    // to replay and the schema to reach.
    QUV_TEST_DATABASE(reference);
    QFETCH(double, cut);
    const QList<DatabaseTable> tables = catalogue();

    CSessionBase full;
    QVERIFY2(SessionTest::connect(full, reference.url()), qPrintable(full.lastError()));
    QStringList statements;
    {
        // The log lives in a block of its own, so that it is gone before the schema is read. The
        // statements are copied out because they are needed long after the log.
        SchemaTest::StatementLog log;
        QVERIFY(full.updateDatabase(tables));
        statements = log.statements();
    }
    // With fewer than three statements the cuts would hardly differ. Three statements give the
    // counts 1, 1 and 2, so at least two different break points are tried.
    QVERIFY(statements.size() > 2);
    const QStringList wanted = SchemaTest::schemaDump(full);

    int count = int(statements.size() * cut);
    // The bounds keep at least one statement run and at least one missing, as otherwise the case
    // would be an empty or a finished database. With 40 statements the shares 0.0, 0.5 and 1.0
    // give 0, 20 and 40, which become 1, 20 and 39.
    count = qBound(1, count, statements.size() - 1);
    // The second database has to use the same engine, since the recorded statements are in that
    // engine's dialect.
    QuvTest::DbFixture broken(reference.engine());
    QVERIFY2(broken.isReady(), qPrintable(broken.error()));
    QSqlDatabase raw = broken.checkConnection();
    // The recorded statements are replayed in their original order on a plain connection, past the
    // session. This leaves what an update would leave if it had stopped at that point, for example
    // a table that still lacks its index.
    for (int i = 0; i < count; ++i)
        QVERIFY2(SchemaTest::exec(raw, statements.at(i)), qPrintable(statements.at(i)));

    CSessionBase again;
    QVERIFY2(SessionTest::connect(again, broken.url()), qPrintable(again.lastError()));
    QVERIFY2(again.updateDatabase(tables), qPrintable(again.lastError()));
    // The comparison is with the dump of the unbroken run, not with the definitions, so any
    // difference in what was built counts, even one that the update itself would not notice.
    QCOMPARE(SchemaTest::schemaDump(again), wanted);

    // Reaching the same schema is not enough; a further run must also find nothing left to do. The
    // log starts here so that the repairing statements above do not appear in it.
    SchemaTest::StatementLog log;
    QVERIFY(again.updateDatabase(tables));
    QCOMPARE(log.statements(), QStringList());
}

// A listed column grows where the dialect can alter columns, a column that is not listed keeps
// its length, new columns arrive filled, and the index on the altered column is still there.
void tst_SchemaUpdate::listedColumnsAlteredAndFilled()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));

    // Nothing in a definition says whether a column is listed for alteration. The results below
    // show that quv_forms.name is and caption is not, so these table and column names are part of
    // the test and cannot be changed freely.
    DatabaseTable before(QStringLiteral("quv_forms"));
    before.addDatabaseField(field("id", QVariant::String, 40, true));
    before.addDatabaseField(field("name", QVariant::String, 50));
    before.addDatabaseField(field("caption", QVariant::String, 20));
    before.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_forms_name_idx"), QStringLiteral("name")));
    int what = -1;
    QVERIFY(session.updateDatabaseTable(before, &what));
    QCOMPARE(what, 2);
    QSqlDatabase check = fixture.checkConnection();
    // The row has to exist before the new columns arrive, because the test is about filling them
    // for rows that are already there.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_forms (id, name, caption) values ('f1', 'short', 'cap')")));

    DatabaseTable after(QStringLiteral("quv_forms"));
    after.addDatabaseField(field("id", QVariant::String, 40, true));
    after.addDatabaseField(field("name", QVariant::String, 200));
    after.addDatabaseField(field("caption", QVariant::String, 100));
    DatabaseField kind = field("kind", QVariant::Int);
    // An initial value is given as a plain value, here the number 7.
    kind.setInitValue(7);
    after.addDatabaseField(kind);
    DatabaseField label = field("label", QVariant::String, 10);
    // An initial field is an SQL expression and not a value, so a text constant needs its own
    // quotes inside the string. Without them, none would be read as a column name.
    label.setInitField(QStringLiteral("'none'"));
    after.addDatabaseField(label);
    after.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_forms_name_idx"), QStringLiteral("name")));

    QVERIFY2(session.updateDatabaseTable(after, &what), qPrintable(session.lastError()));
    // Outcome 3 is expected on SQLite too. Although the length of name stays the same there, the
    // two new columns are still added to the table.
    QCOMPARE(what, 3);
    QCOMPARE(session.lastError(), QString());
    const bool server = fixture.engine() == QLatin1String("postgresql");
    // The embedded engine keeps the declared length only as text and never enforces it.
    QCOMPARE(session.readColumnLength(QStringLiteral("quv_forms"), QStringLiteral("name")), server ? 200 : 50);
    // The definition asks for 100 but the column keeps 20 on both engines, with no error. The last
    // run below confirms that this lasting difference does not lead to statements either.
    QCOMPARE(session.readColumnLength(QStringLiteral("quv_forms"), QStringLiteral("caption")), 20);
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select kind from quv_forms where id = 'f1'")).toInt(), 7);
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select label from quv_forms where id = 'f1'")).toString(),
             QStringLiteral("none"));
    // A value of exactly 200 characters proves the new limit in practice: PostgreSQL would refuse
    // it if the column still held 50.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("update quv_forms set name = '%1' where id = 'f1'").arg(QString(200, QLatin1Char('n')))));
    QCOMPARE(session.driver()->tableIndexes(session.database(), QStringLiteral("quv_forms")),
             QStringList{QStringLiteral("quv_forms_name_idx")});

    // The same definition is applied again, although caption still differs from it on both engines
    // and name on SQLite. The update has to accept those differences silently, otherwise it would
    // try the same change at each start.
    SchemaTest::StatementLog log;
    QVERIFY(session.updateDatabaseTable(after, &what));
    QCOMPARE(what, 1);
    QCOMPARE(log.statements(), QStringList());
}

void tst_SchemaUpdate::columnChangeRules_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("declared");   // the column as the table has it
    QTest::addColumn<int>("wantedType");
    QTest::addColumn<int>("wantedLength");
    QTest::addColumn<bool>("altered");
    QTest::addColumn<int>("lengthAfter");    // -1: not checked
    // A length of 0 stands for unbounded text, both as the wanted length and as the length read
    // back. The declared text is SQL that goes straight into the create statement, while type and
    // length describe what the definition asks for.
    struct Row { const char *tag; const char *declared; QVariant::Type type; int length; bool altered; int after; };
    const Row rows[] = {
        {"unbounded text made bounded", "text", QVariant::String, 200, true, 200},
        {"bounded string grown", "varchar(50)", QVariant::String, 200, true, 200},
        {"bounded string made unbounded", "varchar(50)", QVariant::String, 0, true, 0},
        {"two unbounded texts", "text", QVariant::String, 0, false, 0},
        {"longer than wanted is kept", "varchar(300)", QVariant::String, 200, false, 300},
        {"other type", "integer", QVariant::String, 40, true, 40},
        {"same type", "integer", QVariant::Int, 0, false, -1},
    };
    // The rules the rows pin down: a bounded column grows or becomes unbounded, an unbounded one
    // becomes bounded, a different type is converted, and a column already longer than wanted
    // stays. So varchar(300) with 200 wanted gets no statement, while varchar(50) with 200 wanted
    // gets one.
    for (const Row &r : rows)
        QTest::addRow("postgresql: %s", r.tag) << QStringLiteral("postgresql") << QString::fromLatin1(r.declared)
                                               << int(r.type) << r.length << r.altered << r.after;
    // The embedded engine alters no column, so no listed column gets a statement.
    QTest::addRow("sqlite: bounded string grown") << QStringLiteral("sqlite") << QStringLiteral("varchar(50)")
                                                  << int(QVariant::String) << 200 << false << 50;
}

// Which listed columns the update changes; a second run never changes one again.
void tst_SchemaUpdate::columnChangeRules()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, declared);
    QFETCH(int, wantedType);
    QFETCH(int, wantedLength);
    QFETCH(bool, altered);
    QFETCH(int, lengthAfter);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    // The table is made by raw SQL, not by the session, so that the column has precisely the
    // declared type of the row. A definition could not express the mismatch that the test needs.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_forms (id varchar(40) not null primary key, name %1)").arg(declared)));
    // The text 12 fits every declared type in the rows, integer included, and reads back as the
    // same string after a conversion. One check of the value therefore serves all the rows.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_forms values ('1', '12')")));
    DatabaseTable table(QStringLiteral("quv_forms"));
    table.addDatabaseField(field("id", QVariant::String, 40, true));
    table.addDatabaseField(DatabaseField(QStringLiteral("name"), wantedType, wantedLength));

    SchemaTest::StatementLog log;
    QVERIFY(session.updateDatabaseTable(table));
    QCOMPARE(session.lastError(), QString());
    // The expected count is exact: a changed column costs one statement, and the id column, which
    // already matches, costs none.
    QCOMPARE(log.statements().size(), altered ? 1 : 0);
    // The length is read back from the database, not taken from the definition, so it shows what
    // the change really did. The integer row gives -1, as a text length says nothing about it.
    if (lengthAfter >= 0)
        QCOMPARE(session.readDatabaseTable(QStringLiteral("quv_forms")).find(QStringLiteral("name")).maxLen(), lengthAfter);
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select name from quv_forms")).toString(), QStringLiteral("12"));
    // Clearing the log separates the two runs. A rule that compared lengths for mere inequality
    // would fail here for varchar(300), since that column keeps differing from the 200 wanted.
    log.clear();
    QVERIFY(session.updateDatabaseTable(table));
    QCOMPARE(log.statements(), QStringList());
}

void tst_SchemaUpdate::narrowingKeepsLongValues_data()
{
    QTest::addColumn<QString>("engine");
    // Only the server alters columns.
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Unbounded text made bounded while a row holds a longer value: the change is refused and
// reported, and the value stays whole rather than cut to the new length.
void tst_SchemaUpdate::narrowingKeepsLongValues()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    // Thirty characters against a wanted limit of ten: the value cannot fit, whereas the second
    // row's "short" can. One long value must be enough to refuse the change for the whole column.
    const QString longName(30, QLatin1Char('n'));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_forms (id varchar(40) not null primary key, name text)")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_forms values ('1', '%1'), ('2', 'short')").arg(longName)));
    DatabaseTable table(QStringLiteral("quv_forms"));
    table.addDatabaseField(field("id", QVariant::String, 40, true));
    table.addDatabaseField(field("name", QVariant::String, 10));

    // The call still returns true. A column change that the database refuses does not count as
    // failure of the table, so a caller that looks at the result alone would miss it and has to
    // read lastError as well.
    QVERIFY(session.updateDatabaseTable(table));
    QVERIFY(!session.lastError().isEmpty());
    // The value has to be checked, not just the error: in PostgreSQL an explicit cast to
    // varchar(10) cuts a longer text without complaint, so a change written with such a cast would
    // succeed and lose twenty characters.
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select name from quv_forms where id = '1'")).toString(), longName);
    // A length of 0 means that the column is still unbounded, so the refused change left nothing
    // half done.
    QCOMPARE(session.readDatabaseTable(QStringLiteral("quv_forms")).find(QStringLiteral("name")).maxLen(), 0);
}

// The legacy column's values move into the current column once, and the legacy column goes.
void tst_SchemaUpdate::legacyColumnMovesOnce()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    // The old column is called value here, and the definition below does not mention it. That
    // value belongs to counter_value is known to the update itself, for this table name, so the
    // names in this test have to stay as they are.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_counters (id varchar(40) not null primary key, value integer)")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_counters values ('a', 5), ('b', 7)")));

    DatabaseTable counters(QStringLiteral("quv_counters"));
    counters.addDatabaseField(field("id", QVariant::String, 40, true));
    counters.addDatabaseField(field("counter_value", QVariant::Int));
    int what = -1;
    QVERIFY(session.updateDatabaseTable(counters, &what));
    QCOMPARE(what, 3);
    QCOMPARE(session.lastError(), QString());
    // The list is compared as a whole, which proves two things at once: counter_value has been
    // added and value has been dropped.
    QCOMPARE(lowerSorted(session.tableFields(QStringLiteral("quv_counters"))),
             (QStringList{QStringLiteral("counter_value"), QStringLiteral("id")}));
    // Two rows with different values, 5 and 7, show that the move goes row by row. A single
    // constant written to the whole column would fail one of the checks.
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select counter_value from quv_counters where id = 'a'")).toInt(), 5);
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select counter_value from quv_counters where id = 'b'")).toInt(), 7);

    // The value is changed to 9 so that a second move would be visible. If the update filled the
    // column again, the 9 would be lost.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("update quv_counters set counter_value = 9 where id = 'a'")));
    SchemaTest::StatementLog log;
    QVERIFY(session.updateDatabaseTable(counters, &what));
    QCOMPARE(what, 1);
    QCOMPARE(log.statements(), QStringList());
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select counter_value from quv_counters where id = 'a'")).toInt(), 9);
}

// A legacy column that a view still uses cannot be dropped: the failure is reported, and the
// values of the current column are not overwritten from the legacy column on the next start.
void tst_SchemaUpdate::legacyColumnThatCannotBeDropped()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_counters (id varchar(40) not null primary key, value integer)")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_counters values ('a', 5)")));
    // The view selects the legacy column, and that dependency makes both engines refuse to drop
    // it. It is the one difference from the test above.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create view quv_counters_view as select id, value from quv_counters")));

    DatabaseTable counters(QStringLiteral("quv_counters"));
    counters.addDatabaseField(field("id", QVariant::String, 40, true));
    counters.addDatabaseField(field("counter_value", QVariant::Int));
    // As with a refused column change, the update returns true and leaves the trouble in
    // lastError.
    QVERIFY(session.updateDatabaseTable(counters));
    QVERIFY(!session.lastError().isEmpty());
    QVERIFY(session.tableFields(QStringLiteral("quv_counters")).contains(QStringLiteral("value"), Qt::CaseInsensitive));
    // The old column must keep its data when the drop fails, so nothing may empty it in advance of
    // the drop.
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select value from quv_counters where id = 'a'")).toInt(), 5);

    // From here the two columns disagree: value still holds 5 and counter_value holds 42. If the
    // next run treated the remaining legacy column as a move not yet made, the 42 would turn back
    // into 5.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("update quv_counters set counter_value = 42 where id = 'a'")));
    // The error of the first run is cleared so that the check below can be met only by a new one.
    // It shows that the drop is tried and reported again on each of the two runs.
    session.clearLastError();
    QVERIFY(session.updateDatabaseTable(counters));
    QVERIFY(!session.lastError().isEmpty());
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select counter_value from quv_counters where id = 'a'")).toInt(), 42);
}

// The definitions an update of several tables reads at once are those read one table at a
// time, index names included, for the whole catalogue; names without a table are left out. The
// database's index list that comes with them is the one read on its own.
void tst_SchemaUpdate::bulkDefinitionsMatchSingleReads()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    const QList<DatabaseTable> tables = catalogue();
    QVERIFY2(session.updateDatabase(tables), qPrintable(session.lastError()));
    DatabaseDriver *driver = session.driver();
    QSqlDatabase db = session.database();

    // The two surplus names differ in kind: the first is well formed but has no table, the second
    // is not a plain identifier at all. Neither may disturb the reading of the others.
    QStringList requested{QStringLiteral("quv_no_such_table"), QStringLiteral("not a name")};
    for (const DatabaseTable &t : tables)
        requested << t.tableName().toUpper();
    QVariant indexList;
    // The index list is an optional extra result, handed back through the pointer. The call
    // without it further down has to give the same tables.
    const QList<DatabaseTable> bulk = driver->readTableDefinitions(db, requested, &indexList);
    QCOMPARE(bulk.size(), tables.size());
    QCOMPARE(indexList, driver->indexList(db));
    // Two empty lists would also be equal, so the comparison above means something only if the
    // list has entries.
    QVERIFY(!indexList.toMap().isEmpty());
    QCOMPARE(driver->readTableDefinitions(db, requested), bulk);
    // Together with the equal sizes, the set proves that no table comes back twice: a repeated
    // name would leave it smaller than the list.
    QSet<QString> seen;
    for (const DatabaseTable &read : bulk) {
        const DatabaseTable single = driver->readTableDefinition(db, read.tableName());
        // A single read that finds nothing gives a table with an empty name, so this check keeps
        // two failed reads from passing as equal.
        QVERIFY2(!single.tableName().isEmpty(), qPrintable(read.tableName()));
        QCOMPARE(read.tableName(), single.tableName());
        QCOMPARE(read.fields(), single.fields());
        QCOMPARE(read.indexes(), single.indexes());
        // The update takes a table's existing indexes from its definition.
        QStringList indexNames;
        for (const DatabaseIndex &i : read.indexes())
            indexNames << i.indexName();
        // This comparison is made without sorting or lowering, so the bulk read has to keep the
        // very order and spelling that the driver gives for a single table.
        QCOMPARE(indexNames, driver->tableIndexes(db, read.tableName()));
        seen.insert(read.tableName().toLower());
    }
    QCOMPARE(seen.size(), tables.size());
    QVERIFY(driver->readTableDefinitions(db, {QStringLiteral("quv_no_such_table")}).isEmpty());
}

// A table that comes twice in one update, changed by its first turn, is read again for the second.
void tst_SchemaUpdate::tableNamedTwiceIsReadAgain()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    DatabaseTable plain(QStringLiteral("quv_twice"));
    plain.addDatabaseField(field("id", QVariant::String, 40, true));
    plain.addDatabaseField(field("label", QVariant::String, 80));
    QVERIFY2(session.updateDatabase({plain}), qPrintable(session.lastError()));
    DatabaseTable indexed = plain;
    indexed.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_twice_label_idx"), QStringLiteral("label")));

    // The first turn adds the index and the second, whose definition has none, must remove it. If
    // the second turn worked from the definition read before the first, it would see no index, do
    // nothing and leave quv_twice_label_idx behind.
    QVERIFY2(session.updateDatabase({indexed, plain}), qPrintable(session.lastError()));
    QCOMPARE(session.lastError(), QString());
    QCOMPARE(session.driver()->tableIndexes(session.database(), QStringLiteral("quv_twice")), QStringList());
    // The opposite order starts from a table without the index and has to end with it. In both
    // orders the last definition in the list decides.
    QVERIFY2(session.updateDatabase({plain, indexed}), qPrintable(session.lastError()));
    QCOMPARE(session.driver()->tableIndexes(session.database(), QStringLiteral("quv_twice")),
             QStringList{QStringLiteral("quv_twice_label_idx")});
}

void tst_SchemaUpdate::lockedTable_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("holdWaits");   // pauses the holder keeps the lock; 0: past the whole budget
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("several"); // through the update of several tables, whose holder changes the table
    // Only the server lists the tables other sessions hold; the embedded engine's writers wait
    // in its own busy timeout instead, which a short hold does not exhaust.
    QTest::newRow("sqlite: released after 3 waits") << QStringLiteral("sqlite") << 3 << true << false;
    // With a hold of 3 pauses of 50 ms the lock is gone after about 150 ms, well inside the budget
    // of 11 pauses or 550 ms.
    QTest::newRow("postgresql: released after 3 waits") << QStringLiteral("postgresql") << 3 << true << false;
    QTest::newRow("postgresql: held past 11 waits") << QStringLiteral("postgresql") << 0 << false << false;
    QTest::newRow("postgresql: several tables, changed by the holder")
        << QStringLiteral("postgresql") << 3 << true << true;
    QTest::newRow("postgresql: several tables, held past 11 waits")
        << QStringLiteral("postgresql") << 0 << false << true;
}

// The waiting budget is 11 pauses as in production, each shortened from a second to 50 ms.
void tst_SchemaUpdate::lockedTable()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(int, holdWaits);
    QFETCH(bool, result);
    QFETCH(bool, several);
    const int interval = 50;
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    DatabaseTable table(QStringLiteral("quv_locked"));
    table.addDatabaseField(field("id", QVariant::String, 40, true));
    // The table is created before the holder starts, and the new column is added to the definition
    // only afterwards. The update under test thus has real work to do on the locked table.
    QVERIFY(session.updateDatabaseTable(table));
    table.addDatabaseField(field("extra", QVariant::Int));

    // The two semaphores run in opposite directions: locked tells the test that the holder has its
    // lock, and release tells the holder that it may let go. The first prevents the update from
    // running before the lock exists.
    QSemaphore locked;
    QSemaphore release;
    const QString url = fixture.url();
    std::thread holder([&] {
        {
            // The inner block ends the connection and query objects before removeDatabase is
            // called below. Qt warns when a connection is removed while objects still refer to it.
            const bool server = url.startsWith(QLatin1String("postgresql:"));
            QSqlDatabase db = server ? openPg(url, QStringLiteral("lock-holder")) : openSqlite(url, QStringLiteral("lock-holder"));
            QSqlQuery q(db);
            if (server) {
                // The explicit transaction is needed because PostgreSQL keeps a table lock just
                // until the transaction ends. Without one, the lock would be gone as soon as the
                // statement had finished.
                db.transaction();
                q.exec(QStringLiteral("lock table quv_locked in access exclusive mode"));
                // What the update read of the table before its wait is no longer so afterwards.
                if (several && holdWaits > 0)
                    q.exec(QStringLiteral("alter table quv_locked add column extra integer"));
            } else {
                // SQLite has no lock on a single table. An exclusive transaction keeps other
                // connections from writing to the whole database file.
                q.exec(QStringLiteral("begin exclusive"));
            }
            // The signal is given after the lock, and after the holder's own change where there is
            // one, so everything the update has to cope with is in place by then.
            locked.release();
            if (holdWaits > 0)
                QThread::msleep(ulong(holdWaits * interval));
            else
                release.acquire();
            if (server)
                db.commit();
            else
                q.exec(QStringLiteral("commit"));
            // The query is finished before the connection closes, so that no active statement is
            // left on it.
            q.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("lock-holder"));
    });
    locked.acquire();
    // The result is stored and checked after the join. A failing check returns from the function
    // at once, and destroying a thread that is still joinable ends the whole program.
    const bool lockSeen = isTableLocked(session.database(), QStringLiteral("quv_locked"), session.driver());
    // The short interval is set after the table has been prepared, so it governs just the update
    // below. Its arguments are the pause in milliseconds and the number of pauses.
    session.setLockWait(interval, 11);
    int what = -1;
    QElapsedTimer timer;
    timer.start();
    DatabaseTable other(QStringLiteral("quv_locked_other"));
    other.addDatabaseField(field("id", QVariant::String, 40, true));
    // The update of several tables has no outcome parameter, so what keeps its -1 there. The
    // unlocked table stands first, which means the update has already done some work when it meets
    // the locked one.
    const bool ok = several ? session.updateDatabase({other, table}) : session.updateDatabaseTable(table, &what);
    const qint64 waited = timer.elapsed();
    // This frees a holder that waits for the signal. After a short hold nobody acquires it and the
    // extra release has no effect, so it can be given in both cases.
    release.release();
    holder.join();

    // PostgreSQL reports the lock to the other session, while SQLite shows none although its
    // holder is just as active. On SQLite the update must therefore succeed by waiting inside the
    // engine.
    QCOMPARE(lockSeen, fixture.engine() == QLatin1String("postgresql"));
    QVERIFY2(ok == result, qPrintable(session.lastError()));
    if (several && result) {
        QCOMPARE(session.lastError(), QString());
        // In this case the holder has added the column itself. An update that went on with its
        // definition from before the wait would try to add it a second time and report an error.
        QVERIFY(session.tableFields(QStringLiteral("quv_locked")).contains(QStringLiteral("extra")));
        QVERIFY2(waited >= 2 * interval, qPrintable(QString::number(waited)));
    } else if (result) {
        QCOMPARE(what, 3);
        // The limit is two pauses and not three because the holder's sleep begins before the timer
        // does. Of its 150 ms, at least 100 ms are expected to remain.
        QVERIFY2(waited >= 2 * interval, qPrintable(QString::number(waited)));
    } else {
        QCOMPARE(what, several ? -1 : 0);
        QCOMPARE(session.lastError(), QStringLiteral("Table quv_locked is locked for update!"));
        // The whole budget has to be used up before the update gives in: 11 pauses of 50 ms make
        // 550 ms.
        QVERIFY2(waited >= 11 * interval, qPrintable(QString::number(waited)));
        QVERIFY(!session.tableFields(QStringLiteral("quv_locked")).contains(QStringLiteral("extra")));
    }
    // The lock must be gone once the holder has committed, which shows that the check reports
    // present locks and not earlier ones.
    QVERIFY(!isTableLocked(session.database(), QStringLiteral("quv_locked"), session.driver()));
}

void tst_SchemaUpdate::indexStepSkip_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("skipped");
    // The rows show that the word is compared without regard to case but as a whole: SKIP counts,
    // while "skipped" does not, although it begins with the same letters.
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s: skip", engine) << QString::fromLatin1(engine) << QByteArray("skip") << true;
        QTest::addRow("%s: SKIP", engine) << QString::fromLatin1(engine) << QByteArray("SKIP") << true;
        QTest::addRow("%s: Skip", engine) << QString::fromLatin1(engine) << QByteArray("Skip") << true;
        QTest::addRow("%s: unset", engine) << QString::fromLatin1(engine) << QByteArray() << false;
        QTest::addRow("%s: other value", engine) << QString::fromLatin1(engine) << QByteArray("skipped") << false;
    }
}

// The index step of an existing table follows QUV_UPDATE_BUILD_INDEX; a new table always gets
// its indexes.
void tst_SchemaUpdate::indexStepSkip()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QByteArray, value);
    QFETCH(bool, skipped);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_idx (id varchar(40) not null primary key, a integer, b integer)")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create index quv_idx_a on quv_idx (a)")));
    // The prepared table differs from its definition in both directions: quv_idx_extra is surplus,
    // quv_idx_b is missing, and quv_idx_a matches. The step, when it runs, has to drop one index,
    // create one and keep one.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create index quv_idx_extra on quv_idx (b)")));

    DatabaseTable table(QStringLiteral("quv_idx"));
    table.addDatabaseField(field("id", QVariant::String, 40, true));
    table.addDatabaseField(field("a", QVariant::Int));
    table.addDatabaseField(field("b", QVariant::Int));
    table.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_idx_a"), QStringLiteral("a")));
    table.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_idx_b"), QStringLiteral("b")));
    DatabaseTable fresh(QStringLiteral("quv_idx_new"));
    fresh.addDatabaseField(field("id", QVariant::String, 40, true));
    fresh.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_idx_new_id"), QStringLiteral("id")));

    // The guard is set up before the update and lasts until the function ends, so the variable is
    // in force for both tables of the call below.
    EnvGuard env("QUV_UPDATE_BUILD_INDEX", value);
    QVERIFY(session.updateDatabase({table, fresh}));
    QCOMPARE(session.lastError(), QString());
    // The names are sorted, so the expected lists have to be written in alphabetical order.
    const QStringList indexes = lowerSorted(session.driver()->tableIndexes(session.database(), QStringLiteral("quv_idx")));
    if (skipped)
        QCOMPARE(indexes, (QStringList{QStringLiteral("quv_idx_a"), QStringLiteral("quv_idx_extra")}));
    else
        QCOMPARE(indexes, (QStringList{QStringLiteral("quv_idx_a"), QStringLiteral("quv_idx_b")}));
    QCOMPARE(session.driver()->tableIndexes(session.database(), QStringLiteral("quv_idx_new")),
             QStringList{QStringLiteral("quv_idx_new_id")});
}

// The key moves to another column in one step; the next run leaves it alone.
void tst_SchemaUpdate::primaryKeyChange()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_keyed (id varchar(40) not null primary key, code varchar(40), note varchar(40))")));
    // The codes x and y differ and can serve as a key. The note is the same in both rows, which
    // the second half of the test builds on.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_keyed values ('1', 'x', 'n'), ('2', 'y', 'n')")));

    DatabaseTable table(QStringLiteral("quv_keyed"));
    // The key flag is missing from id and set on code, and that alone asks for the move. The
    // columns themselves stay unchanged.
    table.addDatabaseField(field("id", QVariant::String, 40));
    table.addDatabaseField(field("code", QVariant::String, 40, true));
    table.addDatabaseField(field("note", QVariant::String, 40));
    SchemaTest::StatementLog log;
    QVERIFY(session.updateDatabaseTable(table));
    const bool server = fixture.engine() == QLatin1String("postgresql");
    const DatabaseTable actual = session.readDatabaseTable(QStringLiteral("quv_keyed"));
    if (server) {
        QCOMPARE(session.lastError(), QString());
        QCOMPARE(names(actual.primaryFields()), QStringList{QStringLiteral("code")});
        // Exactly one statement may add a key. It is picked out by its text because the same run
        // may also drop the old key.
        QCOMPARE(log.statements().filter(QStringLiteral("add primary key")).size(), 1);
    } else {
        // The embedded engine cannot change a table's key; it says so and the old key stays.
        QVERIFY(!session.lastError().isEmpty());
        QCOMPARE(names(actual.primaryFields()), QStringList{QStringLiteral("id")});
    }
    // The rows are counted on both engines, so neither a move of the key nor a refused one may
    // cost data.
    QCOMPARE(SessionTest::rowCount(check, QStringLiteral("quv_keyed")), 2);

    if (server) {
        log.clear();
        QVERIFY(session.updateDatabaseTable(table));
        QCOMPARE(log.statements(), QStringList());
        // A key that cannot be made (repeated values) leaves the key that was there.
        QVERIFY(SchemaTest::exec(check, QStringLiteral("update quv_keyed set note = 'same'")));
        DatabaseTable byNote(QStringLiteral("quv_keyed"));
        byNote.addDatabaseField(field("id", QVariant::String, 40));
        byNote.addDatabaseField(field("code", QVariant::String, 40));
        byNote.addDatabaseField(field("note", QVariant::String, 40, true));
        session.clearLastError();
        // The update again returns true although the key was refused; the reason is found in
        // lastError.
        QVERIFY(session.updateDatabaseTable(byNote));
        QVERIFY(!session.lastError().isEmpty());
        QCOMPARE(names(session.readDatabaseTable(QStringLiteral("quv_keyed")).primaryFields()),
                 QStringList{QStringLiteral("code")});
    }
}

void tst_SchemaUpdate::definitionWithoutKey_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("tableHasKey");
    for (const char *engine : {"sqlite", "postgresql"})
        QTest::addRow("%s: table without key", engine) << QString::fromLatin1(engine) << false;
    // The row with a key exists for PostgreSQL alone, since SQLite cannot drop a table's key.
    QTest::addRow("postgresql: table with key") << QStringLiteral("postgresql") << true;
}

// A definition without key fields leaves a table without key alone; a key the table has is
// dropped once.
void tst_SchemaUpdate::definitionWithoutKey()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, tableHasKey);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(SchemaTest::exec(check, tableHasKey ? QStringLiteral("create table quv_plain (id varchar(40) not null primary key)")
                                                : QStringLiteral("create table quv_plain (id varchar(40))")));
    DatabaseTable table(QStringLiteral("quv_plain"));
    table.addDatabaseField(field("id", QVariant::String, 40));
    SchemaTest::StatementLog log;
    QVERIFY(session.updateDatabaseTable(table));
    QCOMPARE(session.lastError(), QString());
    // One statement is expected when there is a key to drop and none otherwise. An absent key must
    // not be treated as a difference from a definition that has no key fields.
    QCOMPARE(log.statements().size(), tableHasKey ? 1 : 0);
    QVERIFY(session.readDatabaseTable(QStringLiteral("quv_plain")).primaryFields().isEmpty());
    log.clear();
    QVERIFY(session.updateDatabaseTable(table));
    QCOMPARE(log.statements(), QStringList());
}

void tst_SchemaUpdate::failingTable_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("ownConnection");
    // The flag selects the overload of updateDatabase: true uses the session's own connection,
    // false passes the fixture's checking connection.
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s: session's connection", engine) << QString::fromLatin1(engine) << true;
        QTest::addRow("%s: other connection", engine) << QString::fromLatin1(engine) << false;
    }
}

// A table that cannot be created (a view holds its name) fails the whole update: on the
// session's connection the update stops there, on another connection the remaining tables are
// still made.
void tst_SchemaUpdate::failingTable()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, ownConnection);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_base (id varchar(40))")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create view quv_clash as select id from quv_base")));
    QList<DatabaseTable> tables;
    // The order is what makes the test work: the table that cannot be created stands in the
    // middle, so the first shows work done before the failure and the last shows whether the
    // update went on.
    for (const char *name : {"quv_first", "quv_clash", "quv_last"}) {
        DatabaseTable t{QString::fromLatin1(name)};
        t.addDatabaseField(field("id", QVariant::String, 40, true));
        tables << t;
    }
    const bool ok = ownConnection ? session.updateDatabase(tables) : session.updateDatabase(check, tables);
    QVERIFY(!ok);
    // The error ends up in the session even when the update ran on the other connection.
    QVERIFY(!session.lastError().isEmpty());
    // Asking for tables leaves views out, so quv_clash cannot appear here as if it had been
    // created.
    const QStringList existing = session.database().tables(QSql::Tables);
    QVERIFY(existing.contains(QStringLiteral("quv_first")));
    QCOMPARE(existing.contains(QStringLiteral("quv_last")), !ownConnection);
}

// A new table's sequences exist before the table that takes its defaults from them; an existing
// table gets the sequence it lacks.
void tst_SchemaUpdate::sequencesBeforeTable()
{
    // This test has no data rows because sequences exist on PostgreSQL alone. It builds the
    // fixture by hand and skips itself when the fixture gives a reason to.
    QuvTest::DbFixture fixture(QStringLiteral("postgresql"));
    if (!fixture.skipReason().isEmpty())
        QSKIP(qPrintable(fixture.skipReason()));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    DatabaseTable table(QStringLiteral("quv_twoseq"));
    for (const char *name : {"first", "second"}) {
        // The comparison makes the column called first the key, as qstrcmp gives 0 for equal
        // strings. The other column takes its numbers from a sequence without being part of the
        // key.
        DatabaseField f(QLatin1String(name), QVariant::LongLong, 0, qstrcmp(name, "first") == 0);
        f.setSequence(QStringLiteral("quv_twoseq_%1_seq").arg(QLatin1String(name)));
        f.setFromSequence(true);
        table.addDatabaseField(f);
    }
    SchemaTest::StatementLog log;
    int what = -1;
    QVERIFY2(session.updateDatabaseTable(table, &what), qPrintable(session.lastError()));
    QCOMPARE(what, 2);
    const QStringList statements = log.statements();
    // Two sequences and one table make three statements. The order checked below matters because
    // PostgreSQL refuses a default that draws on a sequence which does not exist yet.
    QCOMPARE(statements.size(), 3);
    QVERIFY(statements.at(0).startsWith(QLatin1String("create sequence")));
    QVERIFY(statements.at(1).startsWith(QLatin1String("create sequence")));
    QVERIFY(statements.at(2).startsWith(QLatin1String("create table")));
    QSqlDatabase check = fixture.checkConnection();
    // An insert that names no values works only if both columns have working defaults. The new
    // sequence then hands out its first number, 1.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_twoseq default values")));
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select second from quv_twoseq")).toInt(), 1);

    // The default has to go first, since PostgreSQL will not drop a sequence that a column default
    // still depends on.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("alter table quv_twoseq alter column second drop default")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("drop sequence quv_twoseq_second_seq")));
    log.clear();
    QVERIFY(session.updateDatabaseTable(table, &what));
    // The outcome is 1 although a statement ran: it describes the table, and making a missing
    // sequence does not alter the table.
    QCOMPARE(what, 1);
    QCOMPARE(log.statements(), QStringList{QStringLiteral("create sequence if not exists \"quv_twoseq_second_seq\"")});
}

// Each table is announced by name and counted from the offset; a cancel during a table ends the
// update after that table.
void tst_SchemaUpdate::progressAndCancel()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QList<DatabaseTable> tables;
    for (const char *name : {"quv_p1", "quv_p2", "quv_p3"}) {
        DatabaseTable t{QString::fromLatin1(name)};
        t.addDatabaseField(field("id", QVariant::String, 40, true));
        tables << t;
    }
    // The counting starts at 10 and moves on by 2.5 for each table. The first table gives 12.5,
    // reported as 12, and the second gives 15.
    session.setOffset(10, 2.5, true);
    QStringList announced;
    QList<int> counts;
    // The slot runs directly inside the update, since sender and receiver live in the same thread.
    // The cancel therefore arrives while quv_p2 is being worked on, not after the call has
    // returned.
    connect(&session, &CSessionBase::progressStatus, this, [&](const QString &name) {
        announced << name;
        if (name == QLatin1String("quv_p2"))
            session.cancelProcessing();
    });
    // The overload is named explicitly because recordCount exists in more than one form, and the
    // compiler could not choose between them from the name alone.
    connect(&session, QOverload<int>::of(&CSessionBase::recordCount), this, [&](int n) { counts << n; });
    // A cancelled update still returns true, so the result does not tell a caller whether all the
    // tables were reached.
    QVERIFY(session.updateDatabase(tables));
    QCOMPARE(announced, (QStringList{QStringLiteral("quv_p1"), QStringLiteral("quv_p2")}));
    // The count of 15 shows that the table during which the cancel came is finished and counted. A
    // third value of 17 would mean that the update had gone on.
    QCOMPARE(counts, (QList<int>{12, 15}));
    const QStringList existing = session.database().tables(QSql::Tables);
    QVERIFY(existing.contains(QStringLiteral("quv_p2")));
    QVERIFY(!existing.contains(QStringLiteral("quv_p3")));
}

void tst_SchemaUpdate::refusedDefinitions_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("tableName");
    QTest::addColumn<QString>("columnName");
    QTest::addColumn<int>("columnType");
    for (const char *engine : {"sqlite", "postgresql"}) {
        // Each of the four rows breaks one part of the definition and keeps the rest valid, so a
        // refusal can be traced to that part: an empty name, a table name that is no identifier, a
        // column name that is none, or an unsupported type.
        const QString e = QString::fromLatin1(engine);
        QTest::addRow("%s: empty table name", engine) << e << QString() << QStringLiteral("id") << int(QVariant::Int);
        QTest::addRow("%s: table name with SQL", engine) << e << QStringLiteral("t; drop table quv_keep") << QStringLiteral("id") << int(QVariant::Int);
        QTest::addRow("%s: column name with SQL", engine) << e << QStringLiteral("quv_t") << QStringLiteral("id int); drop table quv_keep; --") << int(QVariant::Int);
        QTest::addRow("%s: type the layer does not store", engine) << e << QStringLiteral("quv_t") << QStringLiteral("id") << int(QVariant::Map);
    }
}

// Definitions that cannot become a table fail with outcome 0, and nothing runs.
void tst_SchemaUpdate::refusedDefinitions()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, tableName);
    QFETCH(QString, columnName);
    QFETCH(int, columnType);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    // This table is the target of the drop statements hidden in the names. Its survival at the end
    // shows that neither name reached the database as SQL.
    QVERIFY(SchemaTest::exec(fixture.checkConnection(), QStringLiteral("create table quv_keep (id integer)")));
    DatabaseTable table(tableName);
    table.addDatabaseField(DatabaseField(columnName, columnType));
    SchemaTest::StatementLog log;
    int what = -1;
    // Here the update returns false, unlike the refused column and key changes above, which return
    // true with an error. A definition that cannot be used at all fails the call.
    QVERIFY(!session.updateDatabaseTable(table, &what));
    QCOMPARE(what, 0);
    QCOMPARE(log.statements(), QStringList());
    QVERIFY(session.database().tables(QSql::Tables).contains(QStringLiteral("quv_keep")));
}

void tst_SchemaUpdate::fillFromStreamedDefinition_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("initField");
    QTest::addColumn<QVariant>("filled");   // invalid: the new column stays empty
    // The expression is given as SQL text, and filled is the value expected in the row. A doubled
    // quote stands for a single one in SQL, so 'it''s' is expected to arrive as it's.
    struct Row { const char *tag; QVariant::Type type; const char *init; QVariant filled; };
    const Row rows[] = {
        {"number", QVariant::Int, "42", QVariant(42)},
        {"quoted text", QVariant::String, "'it''s'", QVariant(QStringLiteral("it's"))},
        {"statement after a value", QVariant::Int, "0; drop table victim", QVariant()},
        {"sub-select", QVariant::Int, "(select count(*) from victim)", QVariant()},
        {"text closed early", QVariant::String, "'x'; delete from victim; --'", QVariant()},
    };
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const Row &r : rows)
            QTest::addRow("%s: %s", engine, r.tag) << QString::fromLatin1(engine) << int(r.type)
                                                   << QString::fromLatin1(r.init) << r.filled;
    }
}

// A definition that arrives as bytes (a backup file) fills a new column only with a plain value,
// bound; SQL in its init expression never runs.
void tst_SchemaUpdate::fillFromStreamedDefinition()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(int, type);
    QFETCH(QString, initField);
    QFETCH(QVariant, filled);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase check = fixture.checkConnection();
    // The expressions in the rows try to drop this table, empty it or count its rows. Its single
    // row is the witness for all of them.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table victim (n integer)")));
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into victim values (1)")));
    DatabaseTable before(QStringLiteral("quv_forms"));
    before.addDatabaseField(field("id", QVariant::String, 40, true));
    QVERIFY(session.updateDatabaseTable(before));
    // The row is inserted before the new column exists, so its value can come from nowhere but the
    // fill.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_forms (id) values ('f1')")));

    DatabaseTable written = before;
    // The text column gets room for 40 characters, and the number column takes 0, as it has no
    // length.
    DatabaseField extra(QStringLiteral("extra"), type, type == QVariant::String ? 40 : 0);
    extra.setInitField(initField);
    written.addDatabaseField(extra);
    QByteArray bytes;
    {
        // The block destroys the writing stream before the bytes are read back.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << written;
    }
    QDataStream in(bytes);
    DatabaseTable read;
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    // After reading, the expression is empty for every row, even for the plain 42. What is left
    // for filling must have been kept in another form than SQL text.
    QVERIFY(read.find(QStringLiteral("extra")).initField().isEmpty());

    // The update has to succeed in the rows with unusable expressions as well: the column is added
    // and just left without a value.
    QVERIFY2(session.updateDatabaseTable(read), qPrintable(session.lastError()));
    const QVariant value = SchemaTest::scalar(check, QStringLiteral("select extra from quv_forms where id = 'f1'"));
    // Values are compared as text, so a difference in the type an engine returns for the same
    // number does not matter. In the other rows the column must be null and not merely zero or
    // empty; a sub-select that had run would have given 1.
    if (filled.isValid())
        QCOMPARE(value.toString(), filled.toString());
    else
        QVERIFY2(value.isNull(), qPrintable(value.toString()));
    // The count of 1 proves both that the table still exists and that its row was not deleted.
    QCOMPARE(SchemaTest::scalar(check, QStringLiteral("select count(*) from victim")).toInt(), 1);
}

// This main function creates a core application without a graphical interface, so the tests also
// run on machines without a display.
QTEST_GUILESS_MAIN(tst_SchemaUpdate)
#include "tst_schemaupdate.moc"
