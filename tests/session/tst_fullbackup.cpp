/*
 * Runs full backups of small seeded databases through a CSessionBase and checks the files, log
 * entries and signals they produce. Many tests take one path: a fixture supplies the database,
 * seed() or seedLanes() fills it, environment variables shrink the page limits, backup() writes
 * into a temporary folder and readBackup() turns the file into a BackupFile to compare. Lambdas
 * connected to the session's signals run in the middle of a backup, which lets a test cancel it,
 * delete rows or inspect quv_temp at a known point. The limits are process-wide, so init() and
 * EnvGuard clear them between tests.
 */
#include "backupentry.h"
#include "backuptest.h"
#include "backupfilereader.h"
#include "csessionbase.h"
#include "databasedriver.h"
#include "datastreamsessionsource.h"
#include "dbfixture.h"
#include "filesizelimit.h"
#include "schematest.h"
#include "sessiontest.h"

#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QScriptEngine>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

// The session's full backup, invoked by name as its callers do, on both engines; each file is
// read back by the format's rules.
class tst_FullBackup : public QObject
{
    Q_OBJECT
private slots:
    void init();
    // Qt Test pairs a slot with its _data slot by name and runs the test once per row added there,
    // so the two names have to change together.
    void binaryFile_data() { QuvTest::addEngineRows(); }
    void binaryFile();
    void paging_data() { QuvTest::addEngineRows(); }
    void paging();
    void limits_data();
    void limits();
    void rowsGoneWhilePaging_data() { QuvTest::addEngineRows(); }
    void rowsGoneWhilePaging();
    void furtherConnections_data();
    void furtherConnections();
    void cancelOnFurtherConnections_data();
    void cancelOnFurtherConnections();
    void selection_data() { QuvTest::addEngineRows(); }
    void selection();
    void fileKinds_data() { QuvTest::addEngineRows(); }
    void fileKinds();
    void cancel_data() { QuvTest::addEngineRows(); }
    void cancel();
    void fullDisk();
    void refusedCalls();
    void progressSteps_data();
    void progressSteps();
    void processEvents_data() { BackupTest::addProcessEventsRows(); }
    void processEvents();
};

namespace {

// One table's part of the file, with its members in the order in which they are stored; the row
// count that sits between definition and columns shows up as rows.size().
struct Section
{
    DatabaseTable definition;
    QStringList columns;
    QList<QVariantList> rows;
};

// The whole file by the format's rules: tables with their sections, in file order.
struct BackupFile
{
    QString type;
    // Positive, such as 133042, in a finished file and negative, -133042, in one that lacks its
    // completion record.
    int version = 0;
    QStringList tables;
    // Filled by readTables(); false when no table position was written into the header, as after a
    // cancelled run.
    bool hasIndex = false;
    // Keyed by table name. A table that is listed but has no position gets no entry here, so there
    // can be fewer sections than tables.
    QMap<QString, Section> sections;
    // Empty after a complete read. Otherwise it holds the failure that stopped the read, while the
    // sections finished before it stay in the map.
    QString error;
};

// Reads type, version and table list in file order, then goes to each table through its stored
// position and reads that section whole. The first failed read ends it with error set and the
// section in progress dropped, so callers check error before relying on the sections.
BackupFile readBackup(const QString &path)
{
    BackupFile f;
    DataStreamSessionSource in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        f.error = in.lastError();
        return f;
    }
    f.type = in.readBackupType();
    f.version = in.readDatabaseVersion();
    // A file that did not finish keeps its version negated; its layout is that of the version.
    f.tables = in.readTables(DataStreamSessionSource::FullBackup, qAbs(f.version), f.hasIndex);
    BackupFileReader reader(in.stream());
    for (const QString &t : qAsConst(f.tables)) {
        // value() yields 0 for a table without a stored position. Such a table is passed over
        // rather than reported, which leaves it to the caller to compare tables with sections.
        if (in.tablePositions().value(t) == 0)
            continue;
        in.startReadTable(t);
        Section s;
        qint32 count = 0;
        // The stream has no markers to search for, so definition, count and column names have to
        // be read in exactly this order; && stops at the first failure and leaves its reason in
        // the reader.
        if (!reader.readDefinition(&s.definition) || !reader.readInt32(&count, "records count")
            || !reader.readTextList(&s.columns, "columns")) {
            f.error = reader.lastError();
            return f;
        }
        for (int i = 0; i < count; ++i) {
            QVariantList row;
            // The width of a row comes from the column list read above. A wrong width would put
            // the reads that follow out of step with the stream.
            if (!reader.readRow(&row, s.columns.size())) {
                f.error = reader.lastError();
                return f;
            }
            s.rows << row;
        }
        // Stored under the name the source reports for the section it opened, not under the name
        // asked for, so a position that leads to another table's section shows up as a missing
        // key.
        f.sections.insert(in.tableName(), s);
    }
    // Picks up an error the source noted itself even though the reader got through the sections.
    if (f.error.isEmpty())
        f.error = in.lastError();
    return f;
}

// The tests count on what this leaves behind: quv_documents, quv_documents_objects with `objects`
// rows whose ids start at d000, and quv_mixed with two rows.
bool seed(CSessionBase &session, int objects)
{
    return BackupTest::seed(session, objects);
}

// An empty `only` backs up all the tables, and `entry` may be null when a test has no interest in
// the log record. The name is relative to `dir`.
bool backup(CSessionBase &session, const QString &dir, const QString &name, int flag, const QStringList &only,
            CBackupEntry *entry)
{
    return BackupTest::backup(session, dir, name, flag, only, entry);
}

// The first column as text, in text order. Ids padded with zeros, such as d000 to d119, therefore
// come out in numeric order too, whatever order the pages had.
QStringList sortedIds(const Section &s)
{
    QStringList ids;
    for (const QVariantList &row : s.rows)
        ids << row.value(0).toString();
    ids.sort();
    return ids;
}

// Sets an environment variable for the length of a scope. The destructor removes it and does not
// bring back an earlier value, so two guards for one variable must not be nested.
struct EnvGuard
{
    QByteArray name;
    explicit EnvGuard(const char *n, const QByteArray &value) : name(n) { qputenv(n, value); }
    ~EnvGuard() { qunsetenv(name.constData()); }
};

// A table of every column kind the pages decode, `rows` rows with an id and one without, read
// in a session time zone that changes the text of a time stamp with zone.
bool seedLanes(QSqlDatabase db, int rows)
{
    // The values sit at edges where two ways of reading could differ: every 7th row has a negative
    // zero, every 5th a null bytea and the others 320 bytes (32 hex digits times 20, halved), the
    // dates pass 29 February, and the times carry milliseconds. The last insert leaves all columns
    // but t null, the id included. The time zone is set for this connection alone, so a further
    // connection has to take it over to produce the same text for tz.
    return SchemaTest::exec(db, QStringLiteral("create table quv_lanes (id varchar(20), t text, d double precision, n numeric(10,3),"
                                               " r real, ts timestamp, tz timestamptz, dt date, tm time, b boolean, bin bytea)"))
        && SchemaTest::exec(db, QStringLiteral("insert into quv_lanes select 'k' || i, 'text ' || i, case when i % 7 = 0 then '-0'::float8"
                                               " else i / 3.0 end, i * 1.125, i / 7.0, timestamp '2024-03-31 01:30' + i * interval '17 minutes',"
                                               " timestamptz '2024-10-27 00:15:00+00' + i * interval '9 minutes', date '2024-02-28' + i,"
                                               " time '23:59:58.123' - i * interval '1 second', i % 2 = 0,"
                                               " case when i % 5 = 0 then null else decode(repeat(md5(i::text), 20), 'hex') end"
                                               " from generate_series(1, %1) i").arg(rows))
        && SchemaTest::exec(db, QStringLiteral("insert into quv_lanes (t) values ('no id')"))
        && SchemaTest::exec(db, QStringLiteral("set time zone 'Asia/Kolkata'"));
}

} // namespace

void tst_FullBackup::init()
{
    // Qt Test calls this before each data row as well. It matters after a failed QVERIFY, which
    // returns from the test at once and can leave a variable behind that was set with plain
    // qputenv.
    qunsetenv("QUV_BACKUP_DOC_LIMIT");
    qunsetenv("QUV_BACKUP_RECORD_LIMIT");
    qunsetenv("QUV_BACKUP_READ_CONNECTIONS");
}

// On the server the row statements of a table's next pages run on further connections while a
// page is written: the file is the same byte for byte as one read on the session's connection
// alone, also with a session time zone that changes the text of a time stamp with zone. Only a
// table of more than two pages opens them.
void tst_FullBackup::furtherConnections_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("connections");
    // 60 rows and the one without id make 61, which is nine pages of 7. The expected 4 connections
    // are the session's own and three further ones.
    QTest::newRow("several pages") << QStringLiteral("postgresql") << 60 << 4;
    // 13 and 1 make 14 rows, exactly two pages of 7. That is over both limits, so the table is
    // paged, but no further connection is opened.
    QTest::newRow("two pages") << QStringLiteral("postgresql") << 13 << 1;
}

void tst_FullBackup::furtherConnections()
{
    QFETCH(int, rows);
    QFETCH(int, connections);
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QSqlDatabase db = session.database();
    QVERIFY(seedLanes(db, rows));
    // Both limits lie below the smallest row count used here, 14, so the table is paged in either
    // data row.
    EnvGuard limit("QUV_BACKUP_DOC_LIMIT", "7");
    EnvGuard paged("QUV_BACKUP_RECORD_LIMIT", "10");
    QSqlDatabase check = fixture.checkConnection();
    int seen = 0;
    // Runs while the rows of quv_lanes are being written, when further connections would be open.
    // The query leaves out its own backend, so the session alone counts as 1, and `seen` keeps the
    // highest count of both runs.
    connect(&session, QOverload<QString>::of(&CSessionBase::progressStatus), this, [&](const QString &status) {
        QSqlQuery q(check);
        if (status.startsWith(QLatin1String("quv_lanes")) && q.exec(QStringLiteral("select count(*) from pg_stat_activity"
                                                                                   " where datname = current_database() and pid <> pg_backend_pid()"))
            && q.next())
            seen = qMax(seen, q.value(0).toInt());
    });
    QTemporaryDir dir;
    // Zero keeps the reads on the session's connection and gives the reference file. This run has
    // to come first: `seen` never falls, so a count above 1 from the other run would hide the
    // result of this one.
    qputenv("QUV_BACKUP_READ_CONNECTIONS", "0");
    QVERIFY2(backup(session, dir.path(), QStringLiteral("one.bak"), 1, {}, nullptr), qPrintable(session.lastError()));
    QCOMPARE(seen, 1);
    // With the variable gone the session uses its own default, which the expected 4 connections
    // put at three.
    qunsetenv("QUV_BACKUP_READ_CONNECTIONS");
    QVERIFY2(backup(session, dir.path(), QStringLiteral("lanes.bak"), 1, {}, nullptr), qPrintable(session.lastError()));
    QCOMPARE(seen, connections);
    // The lambda refers to `check` and `seen`, which are destroyed before the session because they
    // were declared after it.
    disconnect(&session, nullptr, this, nullptr);
    QFile one(dir.filePath(QStringLiteral("one.bak")));
    QFile lanes(dir.filePath(QStringLiteral("lanes.bak")));
    QVERIFY(one.open(QIODevice::ReadOnly) && lanes.open(QIODevice::ReadOnly));
    const QByteArray bytes = one.readAll();
    QVERIFY(bytes == lanes.readAll());
    const BackupFile f = readBackup(one.fileName());
    // The extra row is the one without an id. Paging goes by ids, so this is the row that could
    // get lost.
    QCOMPARE(f.sections.value(QStringLiteral("quv_lanes")).rows.size(), rows + 1);
    // The further connections end with the backup.
    QTRY_COMPARE(SessionTest::rowCount(check, QStringLiteral("pg_stat_activity where datname = current_database()")), 2);
}

// A cancel asked for at a row's progress inside a page stops the run after that row, whether the
// page was read on the session's connection or written whole from a further connection: what
// the cancelled run left is the same byte for byte.
void tst_FullBackup::cancelOnFurtherConnections_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("status");
    // 61 rows in pages of 7; progress every 10th row, at rows 9, 19, 29 and so on.
    QTest::newRow("mid page") << QStringLiteral("postgresql") << QStringLiteral("quv_lanes_1961");
    // The status text is table name, row number and row count run together: quv_lanes_2961 is row
    // 29 of 61. Rows count from 1 and four pages hold 28, so row 29 opens the fifth page; row 49,
    // in the next case, closes the seventh.
    QTest::newRow("first row of a page") << QStringLiteral("postgresql") << QStringLiteral("quv_lanes_2961");
    QTest::newRow("last row of a page") << QStringLiteral("postgresql") << QStringLiteral("quv_lanes_4961");
}

void tst_FullBackup::cancelOnFurtherConnections()
{
    QFETCH(QString, status);
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seedLanes(session.database(), 60));
    EnvGuard limit("QUV_BACKUP_DOC_LIMIT", "7");
    EnvGuard paged("QUV_BACKUP_RECORD_LIMIT", "10");
    int cancels = 0;
    // The slot runs inside the backup call, so the request is in place before the next row is
    // handled.
    connect(&session, QOverload<QString>::of(&CSessionBase::progressStatus), this, [&](const QString &text) {
        if (text == status) {
            ++cancels;
            session.cancelProcessing();
        }
    });
    QTemporaryDir dir;
    QByteArrayList left;
    // The first pass reads on the session's connection alone, the second allows three further
    // ones; the guard inside the loop clears the variable after each pass.
    for (const QByteArray connections : {QByteArray("0"), QByteArray("3")}) {
        // Empties the folder so that the second pass cannot be compared with a file the first one
        // left.
        QVERIFY(QDir(dir.path()).removeRecursively() && QDir().mkpath(dir.path()));
        EnvGuard lanes("QUV_BACKUP_READ_CONNECTIONS", connections);
        QVERIFY(!backup(session, dir.path(), QStringLiteral("db.bak"), 1, {QStringLiteral("quv_lanes")}, nullptr));
        QFile file(dir.filePath(QStringLiteral("db.bak.incomplete")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        left << file.readAll();
    }
    disconnect(&session, nullptr, this, nullptr);
    // One cancel per pass, which shows that both ways of reading reported the chosen row, and
    // reported it once.
    QCOMPARE(cancels, 2);
    // Without this check two empty files would pass as equal.
    QVERIFY(!left.at(0).isEmpty());
    QVERIFY(left.at(0) == left.at(1));
}

void tst_FullBackup::binaryFile()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seed(session, 3));
    QTemporaryDir dir;
    CBackupEntry entry;
    QSignalSpy total(&session, SIGNAL(totalCount(int)));
    QSignalSpy status(&session, SIGNAL(progressStatus(QString)));
    QVERIFY2(backup(session, dir.path(), QStringLiteral("db.bak"), 1, {}, &entry), qPrintable(session.lastError()));

    const QString path = dir.filePath(QStringLiteral("db.bak"));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // A backup holds the whole database, so neither the group nor other users may have any right
    // to the file.
    QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
    QVERIFY(QFile::permissions(path) & QFileDevice::ReadOwner);
    QCOMPARE(entry.action(), CBackupEntry::FullBackup);
    QCOMPARE(entry.status(), CBackupEntry::Success);
    QCOMPARE(entry.fileName(), QStringLiteral("db.bak"));
    QCOMPARE(entry.details(), entry.serialize());
    QCOMPARE(total.count(), 1);
    // Each table counts for ten steps in the total, and three tables make 30.
    QCOMPARE(total.first().first().toInt(), 30);
    // The last status is empty, which clears the text a listener shows once the run is over.
    QCOMPARE(status.last().first().toString(), QString());

    const BackupFile f = readBackup(path);
    QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
    QCOMPARE(f.type, QStringLiteral("QUV_client_database_backup"));
    QCOMPARE(f.version, 133042);
    QCOMPARE(f.tables, (QStringList{QStringLiteral("quv_documents"), QStringLiteral("quv_documents_objects"), QStringLiteral("quv_mixed")}));
    QVERIFY(f.hasIndex);
    const Section objects = f.sections.value(QStringLiteral("quv_documents_objects"));
    QCOMPARE(objects.columns, (QStringList{QStringLiteral("id"), QStringLiteral("object")}));
    QCOMPARE(objects.rows.size(), 3);
    QCOMPARE(objects.definition.find(QStringLiteral("object")).fieldType(), int(QVariant::ByteArray));
    const Section m = f.sections.value(QStringLiteral("quv_mixed"));
    QCOMPARE(m.rows.size(), 2);
    QList<QVariantList> rows = m.rows;
    // The file promises no row order, so the rows are sorted by their first column before they are
    // looked at by position.
    std::sort(rows.begin(), rows.end(), [](const QVariantList &a, const QVariantList &b) { return a.at(0).toInt() < b.at(0).toInt(); });
    QCOMPARE(rows.at(0).at(1).toString(), QStringLiteral("one \u00e9"));
    // 2 to the power of 40 does not fit into 32 bits, so a value cut to int on its way through the
    // file would show here.
    QCOMPARE(rows.at(0).at(2).toLongLong(), qlonglong(1) << 40);
    // The length is given because the first byte is zero; without it the array would end before
    // that byte and be empty.
    QCOMPARE(rows.at(0).at(7).toByteArray(), QByteArray("\x00\x01", 2));
    // The second row has a value in its first column only. The loop starts at 1 and names the
    // column that did not come back as null.
    for (int i = 1; i < rows.at(1).size(); ++i)
        QVERIFY2(rows.at(1).at(i).isNull(), qPrintable(m.columns.at(i)));
}

// A large table past the document limit goes through quv_temp a page at a time; the helper table
// is gone afterwards, and one left over from an interrupted run is dropped first, never written.
void tst_FullBackup::paging()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seed(session, 120));
    QSqlDatabase check = fixture.checkConnection();
    QVERIFY(SchemaTest::exec(check, QStringLiteral("create table quv_temp (id varchar(50), table_name varchar(50))")));
    // A trace of the interrupted run: if this row outlived the start of the backup, the helper
    // table would hold 71 ids below instead of 70.
    QVERIFY(SchemaTest::exec(check, QStringLiteral("insert into quv_temp values ('x', 'quv_mixed')")));
    EnvGuard limit("QUV_BACKUP_DOC_LIMIT", "50");
    // The ids waiting in quv_temp while the table's rows go out: a page less each round.
    QSet<int> waiting;
    // The helper table is made before its ids are in and indexed after: the pages need both indexes.
    QStringList indexes;
    // Each engine lists its indexes in a different place. Sorting in the query and lowering the
    // case afterwards lets one expected list serve both.
    const QString indexQuery = check.driverName() == QLatin1String("QPSQL")
        ? QStringLiteral("select indexname from pg_indexes where tablename = 'quv_temp' order by 1")
        : QStringLiteral("select name from sqlite_master where type = 'index' and tbl_name = 'quv_temp' order by 1");
    connect(&session, QOverload<QString>::of(&CSessionBase::progressStatus), this, [&](const QString &status) {
        if (!status.startsWith(QLatin1String("quv_documents_objects")))
            return;
        // Asked on the second connection, so this sees the ids only if the session has committed
        // them. The set keeps distinct counts and would show any round that left too many or too
        // few ids.
        waiting << SessionTest::rowCount(check, QStringLiteral("quv_temp"));
        QSqlQuery q(check);
        // Emptied at each report, so the list checked later is what the last report found and not
        // a sum over several.
        indexes.clear();
        if (q.exec(indexQuery)) {
            while (q.next())
                indexes << q.value(0).toString().toLower();
        }
    });
    QTemporaryDir dir;
    QVERIFY2(backup(session, dir.path(), QStringLiteral("db.bak"), 1, {}, nullptr), qPrintable(session.lastError()));
    QCOMPARE(indexes, (QStringList{QStringLiteral("quv_temp_idx1"), QStringLiteral("quv_temp_idx2")}));
    // The helper table must be gone from the database, and further down it must not be listed in
    // the file either, even though it existed when the backup began.
    QVERIFY(!session.database().tables().contains(QStringLiteral("quv_temp")));
    const BackupFile f = readBackup(dir.filePath(QStringLiteral("db.bak")));
    QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
    QVERIFY(!f.tables.contains(QStringLiteral("quv_temp")));
    const Section objects = f.sections.value(QStringLiteral("quv_documents_objects"));
    QCOMPARE(objects.rows.size(), 120);
    QCOMPARE(sortedIds(objects).first(), QStringLiteral("d000"));
    const QStringList ids = sortedIds(objects);
    // A count of 120 alone would also fit a row written twice and another left out; 120 distinct
    // ids rule that out.
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 120);
    disconnect(&session, nullptr, this, nullptr);
    // 120 rows report progress once, at row 99, inside the second page: the first page's ids
    // have left quv_temp, the second page's are still there.
    QCOMPARE(waiting, QSet<int>{70});
}

void tst_FullBackup::limits_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("paged");
    // The expected results set the rule: a table is paged when its rows exceed the limit, so 3
    // rows are paged at limit 2 but not at 3. Text, zero and negative values do not act as limits;
    // if 0 did, 3 rows would be over it and `paged` would be true.
    struct Case { const char *tag; const char *variable; const char *value; bool paged; };
    // quv_documents_objects, a large table, with 3 rows.
    const Case cases[] = {
        {"defaults", "QUV_BACKUP_DOC_LIMIT", "", false},
        {"doc limit 2", "QUV_BACKUP_DOC_LIMIT", "2", true},
        {"doc limit 3", "QUV_BACKUP_DOC_LIMIT", "3", false},
        {"doc limit abc", "QUV_BACKUP_DOC_LIMIT", "abc", false},
        {"doc limit 0", "QUV_BACKUP_DOC_LIMIT", "0", false},
        {"doc limit -1", "QUV_BACKUP_DOC_LIMIT", "-1", false},
        {"record limit 2", "QUV_BACKUP_RECORD_LIMIT", "2", true},
        {"record limit abc", "QUV_BACKUP_RECORD_LIMIT", "abc", false},
        {"record limit 0", "QUV_BACKUP_RECORD_LIMIT", "0", false},
    };
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const Case &c : cases)
            QTest::addRow("%s %s", engine, c.tag) << QString::fromLatin1(engine) << QByteArray(c.variable) << QByteArray(c.value) << c.paged;
    }
}

// Whether a table goes through quv_temp, by the two limits of the environment.
void tst_FullBackup::limits()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(bool, paged);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seed(session, 3));
    QSqlDatabase check = fixture.checkConnection();
    EnvGuard limit(variable.constData(), value);
    // Stays at -1 if no status for the table arrives. Only a count above 0 proves paging.
    int waitingMost = -1;
    connect(&session, QOverload<QString>::of(&CSessionBase::progressStatus), this, [&](const QString &status) {
        if (status.startsWith(QLatin1String("quv_documents_objects")))
            waitingMost = qMax(waitingMost, SessionTest::rowCount(check, QStringLiteral("quv_temp")));
    });
    QTemporaryDir dir;
    QVERIFY2(backup(session, dir.path(), QStringLiteral("db.bak"), 1, {}, nullptr), qPrintable(session.lastError()));
    disconnect(&session, nullptr, this, nullptr);
    // In a paged run the ids of the current page are still waiting when its rows are reported, so
    // the highest count is above 0; otherwise quv_temp has nothing to count.
    QCOMPARE(waitingMost > 0, paged);
    QCOMPARE(readBackup(dir.filePath(QStringLiteral("db.bak"))).sections.value(QStringLiteral("quv_documents_objects")).rows.size(), 3);
}

// Rows deleted while their table is paged: the section announces what it holds, so the file stays
// readable, and the run is reported as failed, naming the table.
void tst_FullBackup::rowsGoneWhilePaging()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seed(session, 120));
    QSqlDatabase check = fixture.checkConnection();
    EnvGuard limit("QUV_BACKUP_DOC_LIMIT", "50");
    // Between the count and the select of the first page, ten ids vanish from the page table.
    connect(&session, &CSessionBase::nextTable, this, [&](const QString &table, int) {
        // Deletes d000 to d009, ten of the 120 rows, from the table itself while their ids are
        // still listed for paging. It goes through the other connection, as a change by another
        // user would.
        if (table == QLatin1String("quv_documents_objects"))
            SchemaTest::exec(check, QStringLiteral("delete from quv_documents_objects where id < 'd010'"));
    });
    QTemporaryDir dir;
    CBackupEntry entry;
    // The rows that are left get written, but the run still counts as failed, since a backup that
    // lost rows must not pass for a complete one.
    QVERIFY(!backup(session, dir.path(), QStringLiteral("db.bak"), 1, {}, &entry));
    disconnect(&session, &CSessionBase::nextTable, this, nullptr);
    QCOMPARE(entry.status(), CBackupEntry::Failed);
    QVERIFY2(entry.serialize().contains("quv_documents_objects"), entry.serialize().constData());
    // The requested name is kept for finished runs, so whatever a failed one wrote is found under
    // .incomplete only.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("db.bak"))));
    const BackupFile f = readBackup(dir.filePath(QStringLiteral("db.bak.incomplete")));
    QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
    QCOMPARE(f.version, -133042);  // no completion record
    // 120 less the ten deleted. The section's count has to be this 110, as readBackup() would
    // otherwise read past the rows and report an error.
    QCOMPARE(f.sections.value(QStringLiteral("quv_documents_objects")).rows.size(), 110);
    // quv_mixed comes after the damaged table in the file, so the run went on to the end instead
    // of stopping at the first loss.
    QCOMPARE(f.sections.value(QStringLiteral("quv_mixed")).rows.size(), 2);
}

void tst_FullBackup::selection()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seed(session, 1));
    QTemporaryDir dir;
    // A name all in upper case selects the lower-case table, and the file lists the table under
    // its own name.
    QVERIFY(backup(session, dir.path(), QStringLiteral("upper.bak"), 1, {QStringLiteral("QUV_DOCUMENTS")}, nullptr));
    QCOMPARE(readBackup(dir.filePath(QStringLiteral("upper.bak"))).tables, QStringList{QStringLiteral("quv_documents")});
    // Mixed case matches no table. That is no failure: the run succeeds and leaves a valid file
    // with type and version but an empty table list.
    QVERIFY(backup(session, dir.path(), QStringLiteral("mixed.bak"), 1, {QStringLiteral("Quv_Documents")}, nullptr));
    const BackupFile none = readBackup(dir.filePath(QStringLiteral("mixed.bak")));
    QVERIFY(none.error.isEmpty());
    QCOMPARE(none.type, QStringLiteral("QUV_client_database_backup"));
    QVERIFY(none.tables.isEmpty());
    QVERIFY(none.sections.isEmpty());
}

void tst_FullBackup::fileKinds()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seed(session, 2));
    QTemporaryDir dir;
    QVERIFY(backup(session, dir.path(), QStringLiteral("db.xml"), 1, {}, nullptr));
    // xmllint exits with 0 only for well-formed XML. QProcess::execute gives a negative result if
    // the program cannot be started, so the test needs it installed.
    QVERIFY(QProcess::execute(QStringLiteral("xmllint"), {QStringLiteral("--noout"), dir.filePath(QStringLiteral("db.xml"))}) == 0);
    // The suffix is compared with its case: .XML is not taken as XML, and the file can be read
    // back as a binary backup.
    QVERIFY(backup(session, dir.path(), QStringLiteral("db.XML"), 1, {}, nullptr));
    QCOMPARE(readBackup(dir.filePath(QStringLiteral("db.XML"))).sections.size(), 3);
    session.setZipBackupPassword(QStringLiteral("zip pw"));
    QVERIFY(backup(session, dir.path(), QStringLiteral("db.zip"), 1, {}, nullptr));
    QProcess unzip;
    // With no input to read from, unzip cannot sit waiting for a password; it has to work with the
    // one given by -P.
    unzip.setStandardInputFile(QProcess::nullDevice());
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-P"), QStringLiteral("zip pw"), QStringLiteral("-t"), dir.filePath(QStringLiteral("db.zip"))});
    QVERIFY(unzip.waitForFinished());
    QCOMPARE(unzip.exitCode(), 0);

    bool result = false;
    for (const QString &name : {QStringLiteral("db.bak"), QStringLiteral("db")}) {
        // Called directly because the last argument, true, asks for one file per table, which the
        // backup() helper has no parameter for. An empty list again means all tables.
        QVERIFY(QMetaObject::invokeMethod(&session, "backupDatabase", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                          Q_ARG(QString, dir.path()), Q_ARG(QString, name), Q_ARG(int, 1),
                                          Q_ARG(QStringList, QStringList()), Q_ARG(bool, true)));
        QVERIFY(result);
    }
    // The table name goes between base name and suffix, so db.bak gives db_quv_mixed_.bak. For a
    // name without suffix the dot stays: db gives db_quv_mixed_. with nothing after it.
    for (const QString &name : {QStringLiteral("db_quv_mixed_.bak"), QStringLiteral("db_quv_documents_.bak"), QStringLiteral("db_quv_mixed_.")}) {
        const BackupFile f = readBackup(dir.filePath(name));
        QVERIFY2(f.error.isEmpty() && f.tables.size() == 1, qPrintable(name));
    }
}

// A cancel during the third table ends the run with false; the file holds the tables before it.
void tst_FullBackup::cancel()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seed(session, 2));
    // The run has to forget this request when it starts; if it did not, it would end before the
    // third table and the count of 3 below would fail.
    session.cancelProcessing();  // an earlier request does not stop the next run
    int tables = 0;
    connect(&session, &CSessionBase::nextTable, this, [&](const QString &, int) {
        // nextTable comes before a table's rows, so the third section is not written while the
        // first two are complete.
        if (++tables == 3)
            session.cancelProcessing();
    });
    QTemporaryDir dir;
    QVERIFY(!backup(session, dir.path(), QStringLiteral("db.bak"), 1, {}, nullptr));
    disconnect(&session, &CSessionBase::nextTable, this, nullptr);
    QCOMPARE(tables, 3);
    // Only the partial name holds what a cancelled run wrote.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("db.bak"))));
    // readBackup() is of no use here: it finds sections by position, and this header has none. The
    // test walks through the stream instead.
    DataStreamSessionSource in(dir.filePath(QStringLiteral("db.bak.incomplete")));
    QVERIFY(in.open(QIODevice::ReadOnly));
    in.readBackupType();
    const int version = in.readDatabaseVersion();
    QCOMPARE(version, -133042);  // no completion record
    // Starts as true so that the check below proves readTables() turned it off.
    bool hasIndex = true;
    // The list names all three tables although only two have sections, since it is written ahead
    // of them. The sign is removed because the layout goes by the plain version.
    QCOMPARE(in.readTables(1, -version, hasIndex).size(), 3);
    QVERIFY(!hasIndex);  // no position was patched
    BackupFileReader reader(in.stream());
    for (const char *name : {"quv_documents", "quv_documents_objects"}) {
        // Without a name the source takes the next section in the stream, so the order of the
        // names in the loop is itself part of the check.
        in.startReadTable(QString());
        QCOMPARE(in.tableName(), QLatin1String(name));
        DatabaseTable t;
        qint32 count = 0;
        QStringList columns;
        QVariantList row;
        QVERIFY(reader.readDefinition(&t) && reader.readInt32(&count, "count") && reader.readTextList(&columns, "columns"));
        // The rows are not looked at, but they must be read: only then does the stream stand at
        // the start of the next section.
        for (int i = 0; i < count; ++i)
            QVERIFY(reader.readRow(&row, columns.size()));
    }
}

// A full disk: false, and the log record has status 1 with the device's reason.
void tst_FullBackup::fullDisk()
{
    QuvTest::DbFixture fixture(QStringLiteral("postgresql"));
    // A server that is not available skips the test, while a fixture that fails for another reason
    // makes it fail.
    if (!fixture.skipReason().isEmpty())
        QSKIP(qPrintable(fixture.skipReason()));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seed(session, 100));
    QTemporaryDir dir;
    CBackupEntry entry;
    // Starts as true, so the false checked below can only come from the backup.
    bool ok = true;
    {
        // The inner block confines the limit to the backup call, so it is lifted before the
        // results are checked.
        QuvTest::FileSizeLimit full(4000);
        ok = backup(session, dir.path(), QStringLiteral("db.bak"), 1, {}, &entry);
    }
    QVERIFY(!ok);
    QCOMPARE(entry.status(), CBackupEntry::Failed);
    QVERIFY2(entry.serialize().contains("write failed: "), entry.serialize().constData());
}

// Not through a script engine, and never outside the backup folder.
void tst_FullBackup::refusedCalls()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seed(session, 1));
    QTemporaryDir dir;
    // From inner, the name ../out.bak leads to `dir`, a folder that exists and can be written to.
    // Nothing but the refusal keeps the file from appearing there.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("inner")));
    QVERIFY(!backup(session, dir.filePath(QStringLiteral("inner")), QStringLiteral("../out.bak"), 1, {}, nullptr));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("out.bak"))));

    QScriptEngine engine;
    engine.globalObject().setProperty(QStringLiteral("session"), engine.newQObject(&session));
    engine.globalObject().setProperty(QStringLiteral("dir"), dir.path());
    // The full signature in brackets picks exactly this overload of the slot.
    const QScriptValue r = engine.evaluate(QStringLiteral("session['backupDatabase(QString,QString,int,QStringList,bool)'](dir, 'script.bak', 1, [], false)"));
    // No exception means that the script found the method and called it, so the false that follows
    // is the method's own refusal and not a failed lookup.
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(r.toString()));
    QCOMPARE(r.toBool(), false);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("script.bak"))));
}

void tst_FullBackup::progressSteps_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<int>("rows");
    QTest::addColumn<QStringList>("steps");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QLatin1String(engine);
        QTest::addRow("%s 0 rows", engine) << e << 0 << QStringList();
        // The value is row times 10 divided by the row count, rounded down: row 1 of 5 gives 2 and
        // row 5 gives 10. The text joins table name, row number and row count, so quv_progress_15
        // is row 1 of 5.
        QTest::addRow("%s 5 rows: each row", engine)
            << e << 5
            << QStringList{QStringLiteral("2 quv_progress_15"), QStringLiteral("4 quv_progress_25"), QStringLiteral("6 quv_progress_35"),
                           QStringLiteral("8 quv_progress_45"), QStringLiteral("10 quv_progress_55")};
        // From 10 rows on the reports fall on rows 9, 19 and so on, so a table of 10 gets a single
        // one, with value 9, and never reaches 10.
        QTest::addRow("%s 10 rows: every 10th", engine) << e << 10 << QStringList{QStringLiteral("9 quv_progress_910")};
        // Row 9 of 25 gives 90 / 25, cut to 3, and row 19 gives 190 / 25, cut to 7.
        QTest::addRow("%s 25 rows", engine) << e << 25
                                            << QStringList{QStringLiteral("3 quv_progress_925"), QStringLiteral("7 quv_progress_1925")};
        QTest::addRow("%s 100 rows: every 100th", engine) << e << 100 << QStringList{QStringLiteral("9 quv_progress_99100")};
        // Rows 99 and 199 report: 990 / 250 is cut to 3 and 1990 / 250 to 7. The 50 rows after
        // that report nothing.
        QTest::addRow("%s 250 rows", engine) << e << 250
                                             << QStringList{QStringLiteral("3 quv_progress_99250"), QStringLiteral("7 quv_progress_199250")};
    }
}

// Progress comes for every row of a small table, every 10th of one of 10 to 99 rows and every
// 100th of a larger one, with the value and the status text of the row.
void tst_FullBackup::progressSteps()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(int, rows);
    QFETCH(QStringList, steps);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seedRows(session, rows));
    // Created after the seeding and before the backup, so it is listening when the run begins.
    BackupTest::ProgressLog progress(&session);
    QTemporaryDir dir;
    // Only quv_progress is selected, because other tables would add steps of their own to the log.
    QVERIFY2(backup(session, dir.path(), QStringLiteral("db.bak"), 1, {QStringLiteral("quv_progress")}, nullptr),
             qPrintable(session.lastError()));
    QCOMPARE(progress.steps, steps);
}

// A cancel queued before the run reaches the session only when the run lets events be
// processed: with the process-events flag the run stops in its first table, without it the run
// never sees the request.
void tst_FullBackup::processEvents()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(bool, process);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(seed(session, 2));
    // Adds quv_progress as a fourth table next to the three from seed().
    QVERIFY(BackupTest::seedRows(session, 150));
    session.setOffset(0, 1.0, process);
    QStringList tables;
    connect(&session, &CSessionBase::nextTable, this, [&](const QString &table, int) { tables << table; });
    // A queued call waits in this thread's event queue. The backup occupies the same thread, so
    // the request arrives during the run only if the run itself processes events.
    QMetaObject::invokeMethod(&session, [&session] { session.cancelProcessing(); }, Qt::QueuedConnection);
    QTemporaryDir dir;
    // With the flag the run is cancelled and returns false; without it the run completes and
    // returns true.
    QCOMPARE(backup(session, dir.path(), QStringLiteral("db.bak"), 1, {}, nullptr), !process);
    disconnect(&session, &CSessionBase::nextTable, this, nullptr);
    // One table when the cancel gets through in the first, otherwise all four.
    QCOMPARE(tables.size(), process ? 1 : 4);
    // Without the flag the request is still in the queue; it is delivered here while the session
    // exists.
    QCoreApplication::processEvents();
}

// Sets up a QCoreApplication, which the queued call and the child processes need, without
// requiring a display.
QTEST_GUILESS_MAIN(tst_FullBackup)
#include "tst_fullbackup.moc"
