/*
 * Writes backups of small seeded databases to a temporary folder and checks what
 * backupFileStatistics reports about them. The tests go through the same steps: fill a database,
 * let the session write the files, read the table list straight from a file's header, then have
 * the session feed a statistics source and compare its figures with that list and with the seeded
 * row counts. A source that counts the rows handed to it tells figures taken from section headers
 * apart from figures gained by reading rows. Further tests hand over wrong, unfinished and cut
 * files and expect a failure with a reason.
 */
#include "backupentry.h"
#include "backuptest.h"
#include "csessionbase.h"
#include "datastreamsessionsource.h"
#include "dbfixture.h"
#include "quvclientversion.h"
#include "quvservices.h"
#include "schematest.h"
#include "sessiontest.h"
#include "statisticssessionsource.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

// What a backup file holds, read by name as the callers read it, from files the session wrote
// on both engines.
class tst_BackupStatistics : public QObject
{
    Q_OBJECT
private slots:
    void fullBackup_data() { QuvTest::addEngineRows(); }
    void fullBackup();
    void withoutObjectTables_data() { QuvTest::addEngineRows(); }
    void withoutObjectTables();
    void incrementalFile_data() { QuvTest::addEngineRows(); }
    void incrementalFile();
    void refusedFiles_data();
    void refusedFiles();
    // Has no data function, so it runs once and makes its own SQLite fixture; refusedFiles does
    // the same for each of its rows.
    void truncatedFile();
};

namespace {

// Figures as the statistics source keeps them, and the rows that reached it one by one.
class CountingStatistics : public StatisticsSessionSource
{
public:
    bool addEntry(const QVariantList &row) override
    {
        // Counts before passing the row on, so the base class keeps its figures as usual and a row
        // it turns down is counted too.
        ++rowsFed;
        return StatisticsSessionSource::addEntry(row);
    }
    int rowsFed = 0;
};

// Calls the method by name through the meta-object. The result is false both when no method
// matches these argument types and when the method itself reports failure. The direct connection
// makes the call run to its end here, so result is set before it is tested after the &&.
bool statistics(CSessionBase &session, const QString &dir, const QString &name, int flag, SessionSource *stat)
{
    bool result = false;
    return QMetaObject::invokeMethod(&session, "backupFileStatistics", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                     Q_ARG(QString, dir), Q_ARG(QString, name), Q_ARG(int, flag),
                                     Q_ARG(SessionSource *, stat))
        && result;
}

// Owner tables with a stamp column, their object tables, and the settings table, filled with
// documents of 2 KiB and attachments of 1 KiB.
bool seedDocuments(CSessionBase &session, int documents, int attachments)
{
    // Owner and object tables share their ids: document d0 has a row in quv_documents and its
    // content under d0 in quv_documents_objects. The object tables differ in the name of their
    // content column, object or attachment, so they are built one by one.
    QList<DatabaseTable> tables;
    for (const char *owner : {"quv_documents", "quv_doc_attachments"}) {
        DatabaseTable t(QString::fromLatin1(owner));
        t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
        t.addDatabaseField(DatabaseField(QStringLiteral("backup_filename"), QVariant::String, 255));
        tables << t;
    }
    DatabaseTable objects(QStringLiteral("quv_documents_objects"));
    objects.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    objects.addDatabaseField(DatabaseField(QStringLiteral("object"), QVariant::ByteArray));
    DatabaseTable attachmentObjects(QStringLiteral("quv_doc_attachments_objects"));
    attachmentObjects.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    attachmentObjects.addDatabaseField(DatabaseField(QStringLiteral("attachment"), QVariant::ByteArray));
    tables << objects << attachmentObjects << QUVServices::table(QStringLiteral("quv_global_settings"));
    for (const DatabaseTable &t : tables) {
        if (!session.updateDatabaseTable(t))
            return false;
    }
    QSqlDatabase db = session.database();
    // Table and column names are put into the statement text because SQL placeholders stand for
    // values only; ids and contents are bound in the order of the question marks. The content
    // repeats one letter chosen by i % 26, so row 0 holds 'a' and row 27 holds 'b'. The first
    // failed insert ends the filling.
    const auto fill = [&db](const char *owner, const char *objectTable, const char *column, int rows, int size, char prefix) {
        QSqlQuery o(db);
        QSqlQuery b(db);
        o.prepare(QStringLiteral("insert into %1 (id) values (?)").arg(QLatin1String(owner)));
        b.prepare(QStringLiteral("insert into %1 (id, %2) values (?, ?)").arg(QLatin1String(objectTable), QLatin1String(column)));
        for (int i = 0; i < rows; ++i) {
            const QString id = QStringLiteral("%1%2").arg(QLatin1Char(prefix)).arg(i);
            o.addBindValue(id);
            b.addBindValue(id);
            b.addBindValue(QByteArray(size, char('a' + i % 26)));
            if (!o.exec() || !b.exec())
                return false;
        }
        return true;
    };
    return fill("quv_documents", "quv_documents_objects", "object", documents, 2048, 'd')
        && fill("quv_doc_attachments", "quv_doc_attachments_objects", "attachment", attachments, 1024, 'a');
}

QStringList bundleFiles(const QString &dir)
{
    // Sorted by name, so that taking the first entry does not depend on the order the file system
    // gives.
    return QDir(dir).entryList({QStringLiteral("*.dib")}, QDir::Files, QDir::Name);
}

// The tables a file lists in its header, as the backup wrote them.
QStringList archivedTables(const QString &path, QMap<QString, qint64> *positions = nullptr)
{
    // Reads the header in its stored order: type, database version, then tables. The type is read
    // in a statement of its own, and the version is an argument of readTables and so is read
    // before that function runs. If the file can't be opened, the list is empty and positions
    // stays untouched.
    DataStreamSessionSource file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString type = file.readBackupType();
    bool hasIndex = false;
    const QStringList tables = file.readTables(type == QLatin1String("QUV_client_database_backup") ? 1 : 2,
                                               file.readDatabaseVersion(), hasIndex);
    if (positions)
        *positions = file.tablePositions();
    return tables;
}

// Documents and attachments backed up with flag 3: the main file without the object tables,
// and their bundle.
struct Backed
{
    // Declare a Backed after the fixture whose database it uses: locals are destroyed in reverse
    // order, so the session goes before the fixture does.
    CSessionBase session;
    QTemporaryDir dir;
    bool make(const QString &url, int documents, int attachments)
    {
        // The steps build on each other and stop at the first failure, whose reason the callers
        // take from session.lastError().
        return SessionTest::connect(session, url) && seedDocuments(session, documents, attachments)
            && BackupTest::backup(session, dir.path(), QStringLiteral("db.bak"), 3);
    }
};

} // namespace

// A file with an index gives every table's figures from the section headers, no row read; the
// database is not touched, so a session without connection reads the same figures.
void tst_BackupStatistics::fullBackup()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY2(BackupTest::seed(session, 5), qPrintable(session.lastError()));
    QTemporaryDir dir;
    QVERIFY2(BackupTest::backup(session, dir.path(), QStringLiteral("db.bak")), qPrintable(session.lastError()));
    const QStringList archived = archivedTables(dir.filePath(QStringLiteral("db.bak")));
    QCOMPARE(archived, QStringList({QStringLiteral("quv_documents"), QStringLiteral("quv_documents_objects"),
                                    QStringLiteral("quv_mixed")}));
    // Taken after the backup and compared after both reads, so a table created or changed by
    // reading the statistics would show.
    const QStringList schema = fixture.schemaSnapshot();

    CSessionBase unconnected;
    for (CSessionBase *reader : {&session, &unconnected}) {
        // Source and spy are new for each reader, so neither figures nor signals of the first pass
        // count in the second.
        CountingStatistics stat;
        QSignalSpy total(reader, SIGNAL(totalCount(int)));
        QVERIFY2(statistics(*reader, dir.path(), QStringLiteral("db.bak"), 1, &stat), qPrintable(reader->lastError()));
        QCOMPARE(stat.tables(), archived);
        QCOMPARE(stat.version(), QUVClient::databaseVersion());
        QCOMPARE(stat.recordsCount(QStringLiteral("quv_documents")), 1);
        QCOMPARE(stat.recordsCount(QStringLiteral("quv_documents_objects")), 5);
        QCOMPARE(stat.recordsCount(QStringLiteral("quv_mixed")), 2);
        QCOMPARE(stat.rowsFed, 0);
        // Without a table name the count is 2, the figure of quv_mixed, the last table, and not
        // the sum 1 + 5 + 2 = 8.
        QCOMPARE(stat.recordsCount(), 2);
        for (const QString &t : archived)
            QCOMPARE(stat.table(t).tableName(), t);
        QCOMPARE(stat.table(QStringLiteral("quv_mixed")).fieldCount(), 8);
        QVERIFY(stat.columns(QStringLiteral("quv_mixed")).contains(QStringLiteral("created")));
        QCOMPARE(total.count(), 1);
        QCOMPARE(total.first().first().toInt(), 30);
    }
    QCOMPARE(fixture.schemaSnapshot(), schema);
    QCOMPARE(SessionTest::rowCount(session.database(), QStringLiteral("quv_documents_objects")), 5);
}

// A backup that left the object tables to the incremental files holds no section for them:
// the figures follow the sections it holds, each under its own name, and stop at its end.
void tst_BackupStatistics::withoutObjectTables()
{
    QUV_TEST_DATABASE(fixture);
    Backed b;
    QVERIFY2(b.make(fixture.url(), 4, 3), qPrintable(b.session.lastError()));
    CSessionBase &session = b.session;
    QTemporaryDir &dir = b.dir;
    QMap<QString, qint64> positions;
    const QStringList archived = archivedTables(dir.filePath(QStringLiteral("db.bak")), &positions);
    // The header still lists the object table but gives it position 0. The default of -1 keeps a
    // name that is absent from the map from passing as such a zero.
    QCOMPARE(positions.value(QStringLiteral("quv_documents_objects"), -1), qint64(0));
    QStringList held;
    for (const QString &t : archived) {
        if (positions.value(t) != 0)
            held << t;
    }
    // quv_global_settings is among them although seedDocuments puts no row into it.
    QCOMPARE(held, QStringList({QStringLiteral("quv_doc_attachments"), QStringLiteral("quv_documents"),
                                QStringLiteral("quv_global_settings")}));

    CountingStatistics stat;
    QVERIFY2(statistics(session, dir.path(), QStringLiteral("db.bak"), 1, &stat), qPrintable(session.lastError()));
    // Compared with held and not with archived: a reader that went by the header's list alone
    // would give a section's figures to the wrong table.
    QCOMPARE(stat.tables(), held);
    for (const QString &t : held)
        QCOMPARE(stat.table(t).tableName(), t);
    QCOMPARE(stat.recordsCount(QStringLiteral("quv_documents")), 4);
    QCOMPARE(stat.recordsCount(QStringLiteral("quv_doc_attachments")), 3);
    QCOMPARE(stat.columns(QStringLiteral("quv_documents")), QStringList({QStringLiteral("id"), QStringLiteral("backup_filename")}));
    QCOMPARE(stat.rowsFed, 0);
}

// An incremental file has no index: its rows are read through the restore's table reader, with
// flag 2 and with flag 0 (no type test).
void tst_BackupStatistics::incrementalFile()
{
    QUV_TEST_DATABASE(fixture);
    Backed b;
    QVERIFY2(b.make(fixture.url(), 4, 3), qPrintable(b.session.lastError()));
    CSessionBase &session = b.session;
    QTemporaryDir &dir = b.dir;
    const QStringList files = bundleFiles(dir.path());
    // One backup run puts the contents of both object tables into a single bundle, hence the two
    // tables expected in it below.
    QCOMPARE(files.size(), 1);
    const QStringList archived = archivedTables(dir.filePath(files.first()));
    QCOMPARE(archived.size(), 2);
    const QStringList schema = fixture.schemaSnapshot();

    for (int flag : {2, 0}) {
        // A new source for each flag; with a shared one the second pass would add to the first and
        // rowsFed would reach 14.
        CountingStatistics stat;
        QVERIFY2(statistics(session, dir.path(), files.first(), flag, &stat), qPrintable(session.lastError()));
        QCOMPARE(stat.tables(), archived);
        QCOMPARE(stat.recordsCount(QStringLiteral("quv_documents_objects")), 4);
        QCOMPARE(stat.recordsCount(QStringLiteral("quv_doc_attachments_objects")), 3);
        // The 4 documents and 3 attachments, each fed as one row.
        QCOMPARE(stat.rowsFed, 7);
        QCOMPARE(stat.table(QStringLiteral("quv_documents_objects")).tableName(), QStringLiteral("quv_documents_objects"));
        QVERIFY(stat.columns(QStringLiteral("quv_doc_attachments_objects")).contains(QStringLiteral("attachment")));
    }
    QCOMPARE(fixture.schemaSnapshot(), schema);
    // The rows went to the statistics source only: the database still holds its 4 objects, none
    // added or removed.
    QCOMPARE(SessionTest::rowCount(session.database(), QStringLiteral("quv_documents_objects")), 4);
}

void tst_BackupStatistics::refusedFiles_data()
{
    // The names "bundle" and "unfinished" are placeholders that the test turns into real files;
    // "db.bak" and "none.bak" are used as they stand. The error column holds the beginning of the
    // expected message, so a message may go on after it.
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("flag");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing file") << QStringLiteral("none.bak") << 1 << QStringLiteral("Failed to open file for reading!");
    QTest::newRow("bundle read as full backup") << QStringLiteral("bundle") << 1
                                                << QStringLiteral("SELECTED_FILE_IS_NOT_A_DATABASE_BACKUP_FILE");
    QTest::newRow("full backup read as bundle") << QStringLiteral("db.bak") << 2
                                                << QStringLiteral("SELECTED_FILE_IS_NOT_AN_INCREMENTAL_DATABASE_BACKUP_FILE");
    QTest::newRow("flag 3 asks for a full backup") << QStringLiteral("bundle") << 3
                                                   << QStringLiteral("SELECTED_FILE_IS_NOT_A_DATABASE_BACKUP_FILE");
    // As a run that did not finish leaves it: the version still negated.
    QTest::newRow("unfinished file") << QStringLiteral("unfinished") << 1
                                     << QStringLiteral("the backup did not finish: the file has no completion record");
}

void tst_BackupStatistics::refusedFiles()
{
    QFETCH(QString, file);
    QFETCH(int, flag);
    QFETCH(QString, error);
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    Backed b;
    QVERIFY2(b.make(fixture.url(), 2, 1), qPrintable(b.session.lastError()));
    CSessionBase &session = b.session;
    QTemporaryDir &dir = b.dir;
    // The bundle's name is given by the backup run, so it can only be looked up now.
    if (file == QLatin1String("bundle"))
        file = bundleFiles(dir.path()).value(0);
    if (file == QLatin1String("unfinished")) {
        // Works on a copy of the finished backup. The version follows the type text at 4 + 26 * 2
        // = 56 as a big-endian 32-bit number, the byte order QDataStream uses by default, and only
        // its sign is changed.
        QFile whole(dir.filePath(QStringLiteral("db.bak")));
        QVERIFY(whole.open(QIODevice::ReadOnly));
        QByteArray bytes = whole.readAll();
        // After the type text: four length bytes and 26 UTF-16 units.
        qToBigEndian<qint32>(-qFromBigEndian<qint32>(bytes.constData() + 56), bytes.data() + 56);
        // Both QFile objects end with this block, which flushes and closes the copy before the
        // session opens it.
        QFile unfinished(dir.filePath(file));
        QVERIFY(unfinished.open(QIODevice::WriteOnly) && unfinished.write(bytes) == bytes.size());
    }
    StatisticsSessionSource stat;
    QVERIFY(!statistics(session, dir.path(), file, flag, &stat));
    QVERIFY2(session.lastError().startsWith(error), qPrintable(session.lastError()));
    // A refused file leaves the source empty: the refusal comes before any table is announced to
    // it.
    QCOMPARE(stat.tables(), QStringList());
}

// A file cut inside a section: the tables before the cut keep their figures, and the result
// says that the file was not read whole.
void tst_BackupStatistics::truncatedFile()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    Backed b;
    QVERIFY2(b.make(fixture.url(), 4, 3), qPrintable(b.session.lastError()));
    CSessionBase &session = b.session;
    QTemporaryDir &dir = b.dir;
    const QString bundle = bundleFiles(dir.path()).value(0);
    QFile file(dir.filePath(bundle));
    // Only the end is cut off, so the header with the table list stays readable for archivedTables
    // below.
    QVERIFY(file.resize(file.size() - 100));
    CountingStatistics stat;
    QVERIFY(!statistics(session, dir.path(), bundle, 2, &stat));
    QVERIFY(!session.lastError().isEmpty());
    const QString first = archivedTables(dir.filePath(bundle)).value(0);
    QCOMPARE(stat.tables().value(0), first);
    // At least one of the 4 + 3 rows must be missing; how many got through before the cut is left
    // open.
    QVERIFY(stat.rowsFed < 7);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_BackupStatistics)
#include "tst_backupstatistics.moc"
