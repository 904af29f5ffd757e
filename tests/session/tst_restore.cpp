/*
 * Writes database backups to a temporary directory and reads them back through the session's
 * restoreDatabase, mostly into a second, empty database. BackedUp connects, seeds and backs up the
 * source, EmptyTarget supplies the destination, and invokeRestore joins the two through Qt's
 * meta-object call. Results are judged by comparing text dumps of tables and definitions, by the
 * exact or partial lastError text, and by signals recorded during the run. The backup has to be
 * complete and closed before a restore opens it, and spies or logs have to exist before the call
 * they observe.
 */
#include "backuptest.h"
#include "csessionbase.h"
#include "datastreamsessionsource.h"
#include "dbfixture.h"
#include "statisticssessionsource.h"
#include "schematest.h"
#include "sessiontest.h"
#include "testsupport.h"

#include <QFile>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <new>

// Backups restored into empty databases of either engine, invoked by name as the callers do.
class tst_Restore : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this once before the first test function, so the variable is already in the
    // environment for the restores that follow in this process.
    void initTestCase() { qputenv("QUV_RESTORE_DIRECT", "true"); }
    // Qt Test finds the data function by appending _data to the test's name, so the two must be
    // renamed together. The inline ones below add their rows through the shared helpers.
    void roundTrip_data();
    void roundTrip();
    void wrongType_data() { QuvTest::addEngineRows(); }
    void wrongType();
    void selective_data() { QuvTest::addEngineRows(); }
    void selective();
    void missingTable_data() { QuvTest::addEngineRows(); }
    void missingTable();
    void rejectedRows_data() { QuvTest::addEngineRows(); }
    void rejectedRows();
    void fullTextTables_data() { QuvTest::addEngineRows(); }
    void fullTextTables();
    void escapingException();
    void truncatedFile_data() { QuvTest::addEngineRows(); }
    void truncatedFile();
    void progressSteps_data();
    void progressSteps();
    void processEvents_data() { BackupTest::addProcessEventsRows(); }
    void processEvents();
};

namespace {

// A seeded database of the fixture's engine, backed up into db.bak.
struct BackedUp
{
    // Callers print this session's lastError() when make() returns false.
    CSessionBase session;
    // The directory is removed with its contents when the object is destroyed, so db.bak exists
    // only as long as the BackedUp does. Keep the object in scope until the restore has run.
    QTemporaryDir dir;
    // The steps stop at the first one that fails. The 5 given to seed() is the number of
    // quv_documents_objects rows that selective() later expects; quv_mixed gets two rows.
    bool make(const QString &url)
    {
        return SessionTest::connect(session, url) && BackupTest::seed(session, 5)
            && BackupTest::backup(session, dir.path(), QStringLiteral("db.bak"));
    }
};

// A second, empty database of an engine, with its own session.
struct EmptyTarget
{
    // Declared before the session because members are destroyed in reverse order: the session goes
    // first, while the fixture it is connected to still exists.
    QuvTest::DbFixture fixture;
    CSessionBase session;
    explicit EmptyTarget(const QString &engine) : fixture(engine) {}
    // The url is asked for only when the fixture is ready, as && stops at the first false.
    bool connect() { return fixture.isReady() && SessionTest::connect(session, fixture.url()); }
};

// A table's rows as values comparable across engines, in id order.
QStringList dump(CSessionBase &session, const QString &table)
{
    QStringList out;
    QSqlQuery q(session.database());
    // A failed query returns one line with the error text instead of an empty list, so the cause
    // appears in the output of the comparison that fails.
    if (!q.exec(QStringLiteral("select * from %1 order by id").arg(table)))
        return {QStringLiteral("query failed: ") + q.lastError().text()};
    // The declared column types decide how a value is written below. The QVariant's own type would
    // not do, since SQLite can hand back a date as text or a boolean as a number where PostgreSQL
    // gives a typed value.
    const DatabaseTable def = session.readDatabaseTable(table);
    while (q.next()) {
        QStringList values;
        for (int i = 0; i < q.record().count(); ++i) {
            const QVariant v = q.value(i);
            // The order of the cases matters: an empty byte array has to be caught before the
            // isNull() case, or the engines could give different texts for it. Binary values are
            // cut to their first 20 bytes in hex, followed by the full size, so the bytes 01 02 03
            // become "0102033". Two values of equal size that differ only after byte 20 give the
            // same text.
            const int type = def.find(q.record().fieldName(i)).fieldType();
            // The Qt driver of SQLite reads a zero-length blob as a null byte array; the test
            // below asks the engine itself what it holds.
            if (type == QVariant::ByteArray && v.toByteArray().isEmpty())
                values << QStringLiteral("empty or NULL");
            else if (v.isNull())
                values << QStringLiteral("NULL");
            else if (type == QVariant::ByteArray)
                values << QString::fromLatin1(v.toByteArray().toHex().left(40)) + QString::number(v.toByteArray().size());
            else if (type == QVariant::DateTime)
                values << v.toDateTime().toString(Qt::ISODateWithMs);
            else if (type == QVariant::Date)
                values << v.toDate().toString(Qt::ISODate);
            else if (type == QVariant::Bool)
                values << QString::number(v.toBool());
            else
                values << v.toString();
        }
        out << values.join(QLatin1Char('|'));
    }
    return out;
}

// One line per field in the table's order, so a changed column order counts as a difference too. A
// primary string column id of length 40 gives "id 10 40 1", 10 being the value of
// QVariant::String. Indexes are not part of the result.
QStringList columnTypes(CSessionBase &session, const QString &table)
{
    QStringList out;
    for (const DatabaseField &f : session.readDatabaseTable(table))
        out << QStringLiteral("%1 %2 %3 %4").arg(f.fieldName()).arg(f.fieldType()).arg(f.maxLen()).arg(f.primary());
    return out;
}

// True only if the method was found and itself returned true; a signature that no longer matches
// the Q_ARG types also ends as false. The direct connection runs the restore before returning, so
// lastError() and recorded signals can be read right after. Flag 1 goes with the full backups made
// here, while 2 asks for an incremental one. An empty list restores without a selection.
bool invokeRestore(CSessionBase &session, const QString &dir, const QString &name, int flag,
                   const QStringList &only = QStringList())
{
    bool result = false;
    return QMetaObject::invokeMethod(&session, "restoreDatabase", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                     Q_ARG(QString, dir), Q_ARG(QString, name), Q_ARG(int, flag), Q_ARG(QStringList, only))
        && result;
}

} // namespace

void tst_Restore::roundTrip_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    // The two engines give four pairings, so the plain engine rows used by other tests are not
    // enough here.
    QTest::newRow("sqlite") << "sqlite" << "sqlite";
    QTest::newRow("postgresql") << "postgresql" << "postgresql";
    QTest::newRow("sqlite to postgresql") << "sqlite" << "postgresql";
    QTest::newRow("postgresql to sqlite") << "postgresql" << "sqlite";
}

// The same tables, definitions and rows (binary values, NULLs and dates included).
void tst_Restore::roundTrip()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QuvTest::DbFixture source(from);
    QuvTest::DbFixture target(to);
    // Checked before isReady(), so that an absent server skips the row instead of failing it.
    if (!source.skipReason().isEmpty() || !target.skipReason().isEmpty())
        QSKIP("no PostgreSQL");
    QVERIFY(source.isReady() && target.isReady());
    BackedUp original;
    QVERIFY2(original.make(source.url()), qPrintable(original.session.lastError()));
    CSessionBase restored;
    QVERIFY2(SessionTest::connect(restored, target.url()), qPrintable(restored.lastError()));
    QVERIFY2(invokeRestore(restored, original.dir.path(), QStringLiteral("db.bak"), 1), qPrintable(restored.lastError()));
    // Types, lengths and keys are compared as the session reads them back, so they have to agree
    // even when the two engines differ.
    for (const QString &table : {QStringLiteral("quv_documents_objects"), QStringLiteral("quv_mixed")}) {
        QCOMPARE(columnTypes(restored, table), columnTypes(original.session, table));
        QCOMPARE(dump(restored, table), dump(original.session, table));
    }
    // A failed query would give a dump of one line, so two lines show that real rows were
    // compared.
    QCOMPARE(dump(restored, QStringLiteral("quv_mixed")).size(), 2);
    // An empty binary value stays empty, a NULL stays NULL.
    const QString empty = SchemaTest::scalar(restored.database(), QStringLiteral(
        "select count(*) from quv_documents_objects where id = 'd000' and object is not null")).toString();
    const QString null = SchemaTest::scalar(restored.database(), QStringLiteral(
        "select count(*) from quv_mixed where id = 2 and data is null")).toString();
    // The two counts are joined as text, and each has to be 1. A result of "01" would mean that
    // the empty value had become NULL, and "10" that the NULL had been lost. dump() cannot tell
    // these cases apart because it writes both as "empty or NULL".
    QCOMPARE(empty + null, QStringLiteral("11"));
}

// One session meets three refusals in a row: a full backup read with the incremental flag, a file
// of another kind, and a file that does not exist. lastError is not cleared in between, so each
// failure has to replace the text left by the one before.
void tst_Restore::wrongType()
{
    QUV_TEST_DATABASE(fixture);
    BackedUp backedUp;
    QVERIFY2(backedUp.make(fixture.url()), qPrintable(backedUp.session.lastError()));
    CSessionBase &session = backedUp.session;
    const QTemporaryDir &dir = backedUp.dir;
    QVERIFY(!invokeRestore(session, dir.path(), QStringLiteral("db.bak"), 2));
    QCOMPARE(session.lastError(), QStringLiteral("SELECTED_FILE_IS_NOT_AN_INCREMENTAL_DATABASE_BACKUP_FILE"));
    QFile other(dir.filePath(QStringLiteral("other.bak")));
    QVERIFY(other.open(QIODevice::WriteOnly));
    // Writes a string followed by a 32-bit number, the same start as a real backup with its type
    // and version. The file is readable, and the type text is what gives it away.
    QDataStream out(&other);
    out << QStringLiteral("something else") << qint32(133042);
    other.close();
    QVERIFY(!invokeRestore(session, dir.path(), QStringLiteral("other.bak"), 1));
    QCOMPARE(session.lastError(), QStringLiteral("SELECTED_FILE_IS_NOT_A_DATABASE_BACKUP_FILE"));
    QVERIFY(!invokeRestore(session, dir.path(), QStringLiteral("missing.bak"), 1));
    QCOMPARE(session.lastError(), QStringLiteral("Failed to open file for reading!"));
}

// With the index a selected table is found by seeking, and the reading stops after it.
void tst_Restore::selective()
{
    QUV_TEST_DATABASE(fixture);
    BackedUp original;
    QVERIFY2(original.make(fixture.url()), qPrintable(original.session.lastError()));
    const QTemporaryDir &dir = original.dir;
    EmptyTarget target(fixture.engine());
    QVERIFY(target.connect());
    CSessionBase &restored = target.session;
    // Created before the restore, since a spy records only the signals sent after its
    // construction.
    QSignalSpy read(&restored, SIGNAL(bytesRead(qlonglong)));
    QVERIFY2(invokeRestore(restored, dir.path(), QStringLiteral("db.bak"), 1, {QStringLiteral("quv_documents_objects")}),
             qPrintable(restored.lastError()));
    QCOMPARE(dump(restored, QStringLiteral("quv_documents_objects")).size(), 5);
    // The selection also governs which tables are created, not just which rows are read.
    QVERIFY(!restored.database().tables().contains(QStringLiteral("quv_mixed")));
    // The highest value reported is kept, so the order in which the signals arrive does not
    // matter.
    qlonglong furthest = 0;
    for (const QList<QVariant> &args : read)
        furthest = qMax(furthest, args.first().toLongLong());
    // The lower bound is needed beside the upper one: without a single signal, furthest would stay
    // 0 and still be less than the file size.
    QVERIFY(furthest > 1024 * 1024);
    QVERIFY(furthest < QFileInfo(dir.filePath(QStringLiteral("db.bak"))).size());
}

// A section whose definition is empty names a table the database lacks: reported, its rows are
// not offered, and the run fails.
void tst_Restore::missingTable()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QTemporaryDir dir;
    {
        // The block ends the writer's life before the restore opens the file. The calls follow the
        // order of the format: type, version, table names, a position for the table, then the
        // section itself.
        DataStreamSessionSource out(dir.filePath(QStringLiteral("gone.bak")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.writeBackupType(QStringLiteral("QUV_client_database_backup"));
        out.writeDatabaseVersion(133042);
        out.writeTables({QStringLiteral("quv_gone")});
        // Puts a placeholder where the table's position belongs; the real value is known only
        // later and is filled in below.
        out.writeTablePosition(0);
        out.setTableName(QStringLiteral("quv_gone"));
        // An empty definition leaves the restore nothing to create the table from.
        out.setDatabaseTable(DatabaseTable());
        out.setRecordsCount(1);
        QVERIFY(out.setColumns({QStringLiteral("id")}));
        QVERIFY(out.addEntry({QStringLiteral("1")}));
        // QDataStream writes a string as a 4-byte length and 2 bytes per character. The
        // 26-character type takes 4 + 52, the version 4, the list count 4, and the 8-character
        // table name 4 + 16, which makes 84. The position entry lies there, and the section begins
        // 8 bytes later, at 92.
        out.writeTablePosition(4 + 52 + 4 + 4 + 4 + 16, 4 + 52 + 4 + 4 + 4 + 16 + 8);
        QVERIFY(out.close());
    }
    QSignalSpy errors(&session, SIGNAL(queryError(QString, QString)));
    QVERIFY(!invokeRestore(session, dir.path(), QStringLiteral("gone.bak"), 1));
    // Gathers the texts first, so that a failure prints every error that was reported.
    QStringList texts;
    for (const QList<QVariant> &args : errors)
        texts << args.first().toString();
    QVERIFY2(texts.contains(QStringLiteral("Table quv_gone does not exist!")), qPrintable(texts.join(QLatin1Char('\n'))));
    // The section's single row does not appear among the rejected records, because it never
    // reached the database.
    QCOMPARE(session.lastError(), QStringLiteral("1 tables failed, 0 records rejected"));
}

// Rows the database refuses do not stop the restore, but its result says so.
void tst_Restore::rejectedRows()
{
    QUV_TEST_DATABASE(fixture);
    BackedUp backedUp;
    QVERIFY2(backedUp.make(fixture.url()), qPrintable(backedUp.session.lastError()));
    CSessionBase &session = backedUp.session;
    const QTemporaryDir &dir = backedUp.dir;
    // Opens a gap for one row, while the restore goes into the database the backup came from and
    // meets the others again.
    QVERIFY(SchemaTest::exec(session.database(), QStringLiteral("delete from quv_mixed where id = 2")));
    QVERIFY(!invokeRestore(session, dir.path(), QStringLiteral("db.bak"), 1));
    // The five quv_documents_objects rows and the remaining quv_mixed row are refused, which makes
    // six; the seventh comes from the rest of the backup. No table counts as failed, since refused
    // rows are counted separately.
    QCOMPARE(session.lastError(), QStringLiteral("0 tables failed, 7 records rejected"));
    // The deleted row is back and the other was not doubled, so the refusals did not undo the
    // insert that worked.
    QCOMPARE(dump(session, QStringLiteral("quv_mixed")).size(), 2);
}

// A selected full-text table gets its definition but its rows only from a driver that searches
// full text (neither dialect here does); other tables restore as usual.
void tst_Restore::fullTextTables()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase original;
    QVERIFY2(SessionTest::connect(original, fixture.url()), qPrintable(original.lastError()));
    DatabaseTable fts(QStringLiteral("quv_fts"));
    fts.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    fts.addDatabaseField(DatabaseField(QStringLiteral("texts"), QVariant::String));
    QVERIFY(original.updateDatabaseTable(fts));
    // Gives the table a row to lose; otherwise the count of 0 after the restore would prove
    // nothing.
    QVERIFY(SchemaTest::exec(original.database(), QStringLiteral("insert into quv_fts values ('1', 'words')")));
    QVERIFY(BackupTest::seed(original, 1));
    QTemporaryDir dir;
    QVERIFY(BackupTest::backup(original, dir.path(), QStringLiteral("db.bak")));
    EmptyTarget target(fixture.engine());
    QVERIFY(target.connect());
    // Rows left out on purpose are no failure, so the result has to be true.
    QVERIFY2(invokeRestore(target.session, dir.path(), QStringLiteral("db.bak"), 1, {QStringLiteral("quv_fts"), QStringLiteral("quv_mixed")}),
             qPrintable(target.session.lastError()));
    QCOMPARE(SessionTest::rowCount(target.session.database(), QStringLiteral("quv_fts")), 0);
    QCOMPARE(SessionTest::rowCount(target.session.database(), QStringLiteral("quv_mixed")), 2);
}

namespace {

// A destination that runs out of memory on its first row.
class ExhaustedSource : public StatisticsSessionSource
{
public:
    // Only the adding of rows is replaced. The steps before it behave as in
    // StatisticsSessionSource, so the restore gets as far as its first row.
    bool addEntry(const QVariantList &) override { throw std::bad_alloc(); }
};

} // namespace

// An exception that escapes a destination ends the restore with false and goes to the
// exception handler with the text of its kind.
void tst_Restore::escapingException()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(fixture.isReady());
    BackedUp backedUp;
    QVERIFY2(backedUp.make(fixture.url()), qPrintable(backedUp.session.lastError()));
    ExhaustedSource dest;
    // Has to exist before the call, or the handler's message would be missed.
    SchemaTest::StatementLog log;
    // Starts as true, so that a false can only come from restoreDatabase. invokeRestore() is not
    // used because it merges a failed call with a false result and has no parameter for a
    // destination.
    bool result = true;
    QVERIFY(QMetaObject::invokeMethod(&backedUp.session, "restoreDatabase", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                      Q_ARG(QString, backedUp.dir.path()), Q_ARG(QString, QStringLiteral("db.bak")), Q_ARG(int, 1),
                                      Q_ARG(QStringList, QStringList()), Q_ARG(SessionSource *, &dest)));
    QVERIFY(!result);
    QVERIFY(log.messages().contains(QStringLiteral("***** Bad Allocation Exception CSessionBase::restoreDatabase() - std::bad_alloc")));
}

// A file cut short stops the restore at the section where it ends.
void tst_Restore::truncatedFile()
{
    QUV_TEST_DATABASE(fixture);
    BackedUp original;
    QVERIFY2(original.make(fixture.url()), qPrintable(original.session.lastError()));
    const QTemporaryDir &dir = original.dir;
    EmptyTarget target(fixture.engine());
    QVERIFY(target.connect());
    CSessionBase &restored = target.session;
    QFile file(dir.filePath(QStringLiteral("db.bak")));
    // QFile can resize by name without being opened. Dropping 100 bytes from the end leaves the
    // start of the backup intact, so the file is still recognised and the fault shows up only
    // while a section is read.
    QVERIFY(file.resize(file.size() - 100));
    QVERIFY(!invokeRestore(restored, dir.path(), QStringLiteral("db.bak"), 1));
    QVERIFY2(restored.lastError().contains(QStringLiteral("short or corrupt")), qPrintable(restored.lastError()));
}

void tst_Restore::progressSteps_data()
{
    // Adds the engine column by itself rather than with rows, because each engine is combined with
    // four row counts below.
    QuvTest::addEngineColumn();
    QTest::addColumn<int>("rows");
    QTest::addColumn<QStringList>("steps");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QLatin1String(engine);
        // After the rows, the table's own step: 20, with the count the database sink keeps (none,
        // since the restore never tells it one).
        QTest::addRow("%s 0 rows", engine) << e << 0 << QStringList{QStringLiteral("20 quv_progress_00")};
        // A step reads as value, table, row and row count, the last two without a separator: "3
        // quv_progress_13" is value 3 at row 1 of 3. The value is the whole part of 10 * row /
        // count, so rows 1, 2 and 3 of 3 give 3, 6 and 10.
        QTest::addRow("%s 3 rows: each row", engine)
            << e << 3
            << QStringList{QStringLiteral("3 quv_progress_13"), QStringLiteral("6 quv_progress_23"), QStringLiteral("10 quv_progress_33"),
                           QStringLiteral("20 quv_progress_00")};
        // With 25 rows only rows 10 and 20 report, giving 10 * 10 / 25 = 4 and 10 * 20 / 25 = 8.
        // Rows 21 to 25 add no step, so the value goes from 8 straight to the table's closing 20.
        QTest::addRow("%s 25 rows: every 10th", engine)
            << e << 25 << QStringList{QStringLiteral("4 quv_progress_1025"), QStringLiteral("8 quv_progress_2025"), QStringLiteral("20 quv_progress_00")};
        QTest::addRow("%s 250 rows: every 100th", engine)
            << e << 250 << QStringList{QStringLiteral("4 quv_progress_100250"), QStringLiteral("8 quv_progress_200250"),
                                       QStringLiteral("20 quv_progress_00")};
    }
}

// The restore reports progress at every row of a small table, every 10th or 100th row of larger
// ones, and once more when the table is done.
void tst_Restore::progressSteps()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(int, rows);
    QFETCH(QStringList, steps);
    CSessionBase original;
    QVERIFY2(SessionTest::connect(original, fixture.url()), qPrintable(original.lastError()));
    QVERIFY(BackupTest::seedRows(original, rows));
    QTemporaryDir dir;
    // Limited to one table, so that no steps of other tables mix into the expected list.
    QVERIFY(BackupTest::backup(original, dir.path(), QStringLiteral("db.bak"), 1, {QStringLiteral("quv_progress")}));
    EmptyTarget target(fixture.engine());
    QVERIFY(target.connect());
    // Attached to the target's session before the restore starts; the steps of the backup belong
    // to another session and are not recorded.
    BackupTest::ProgressLog progress(&target.session);
    QVERIFY2(invokeRestore(target.session, dir.path(), QStringLiteral("db.bak"), 1), qPrintable(target.session.lastError()));
    QCOMPARE(progress.steps, steps);
}

// A cancel queued before the restore reaches it only with the process-events flag: the run then
// ends with false in its first table.
void tst_Restore::processEvents()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, process);
    BackedUp original;
    QVERIFY2(original.make(fixture.url()), qPrintable(original.session.lastError()));
    EmptyTarget target(fixture.engine());
    QVERIFY(target.connect());
    CSessionBase &restored = target.session;
    // The third argument decides whether the restore handles pending events while it runs.
    restored.setOffset(0, 1.0, process);
    QStringList tables;
    connect(&restored, &CSessionBase::nextTable, this, [&](const QString &table, int) { tables << table; });
    // Queued, so it waits in the thread's event queue until something processes events. It is
    // posted after connecting, which leaves the restore as the first place where it could be
    // delivered.
    QMetaObject::invokeMethod(&restored, [&restored] { restored.cancelProcessing(); }, Qt::QueuedConnection);
    QCOMPARE(invokeRestore(restored, original.dir.path(), QStringLiteral("db.bak"), 1), !process);
    // The lambda holds a reference to the local list, which is destroyed before the session, so
    // the connection is cut first.
    disconnect(&restored, &CSessionBase::nextTable, this, nullptr);
    // One table is announced before the cancel takes effect; without the flag the run goes through
    // the three of the backup.
    QCOMPARE(tables.size(), process ? 1 : 3);
    // Without the flag the cancel is still queued at this point; it is delivered here while the
    // session exists.
    QCoreApplication::processEvents();
}

// The generated main() creates a QCoreApplication, without which the queued call in
// processEvents() could not be delivered.
QTEST_GUILESS_MAIN(tst_Restore)
#include "tst_restore.moc"
