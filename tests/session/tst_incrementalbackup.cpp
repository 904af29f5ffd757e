/*
 * Archives binary object rows into .dib bundle files and restores them, checking the files, the
 * database and the backup log against each other. An Archived connects a session, seeds the tables
 * and sets the size limit; the tests then run a full backup or the incremental step alone. The
 * link between the two sides is backup_filename in the owner tables, the stamp: archiving writes
 * the bundle's name there and restoring reads it to find the file. readBundle() parses a bundle
 * independently of the session, while stamps(), dependencies() and objectRows() turn the database
 * and log state into values that can be compared.
 */
#include "backupentry.h"
#include "backupfilereader.h"
#include "backuptest.h"
#include "csessionbase.h"
#include "datastreamsessionsource.h"
#include "dbfixture.h"
#include "filesizelimit.h"
#include "quvservices.h"
#include "schematest.h"
#include "sessiontest.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTime>
#include <QtTest>

// The object tables archived into bundle files and brought back from them, on both engines,
// invoked by name as the callers do.
class tst_IncrementalBackup : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this before the first test, and the environment belongs to the process, so the
    // sessions made later, the restore target included, run with the same setting.
    void initTestCase() { qputenv("QUV_RESTORE_DIRECT", "true"); }
    void bundles_data() { QuvTest::addEngineRows(); }
    void bundles();
    void rearchive_data() { QuvTest::addEngineRows(); }
    void rearchive();
    void restoreFromBundles_data() { QuvTest::addEngineRows(); }
    void restoreFromBundles();
    void limitSetting_data();
    void limitSetting();
    void timeLimit_data() { QuvTest::addEngineRows(); }
    void timeLimit();
    void leftoverHelperTable_data() { QuvTest::addEngineRows(); }
    void leftoverHelperTable();
    void unfinishedBundleNotStamped();
    void stampsOutsideTheFolder_data() { QuvTest::addEngineRows(); }
    void stampsOutsideTheFolder();
    void entryOfManyIds_data() { QuvTest::addEngineRows(); }
    void entryOfManyIds();
};

namespace {

// The two owner tables carry the stamp, and the two tables ending in _objects carry the bytes
// under the same id. An object row is therefore found through its owner's id and the owner's
// backup_filename.
const QString kDocuments = QStringLiteral("quv_documents");
const QString kObjects = QStringLiteral("quv_documents_objects");
const QString kAttachments = QStringLiteral("quv_doc_attachments");
const QString kAttachmentObjects = QStringLiteral("quv_doc_attachments_objects");
// Bytes in a full object row. The limits used below are a multiple of this less 5000, so that rows
// which are 1000 bytes short because of a NULL still reach them.
constexpr int kObjectSize = 100 * 1024;

// Builds cut-down definitions with the columns these tests need. The settings table comes from the
// catalogue and has to be among them, because setLimit() stores the bundle limit there.
QList<DatabaseTable> tables()
{
    QList<DatabaseTable> out;
    for (const QString &owner : {kDocuments, kAttachments}) {
        DatabaseTable t(owner);
        t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
        t.addDatabaseField(DatabaseField(QStringLiteral("backup_filename"), QVariant::String, 255));
        out << t;
    }
    DatabaseTable objects(kObjects);
    objects.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    objects.addDatabaseField(DatabaseField(QStringLiteral("object"), QVariant::ByteArray));
    objects.addDatabaseField(DatabaseField(QStringLiteral("document"), QVariant::ByteArray));
    DatabaseTable attachments(kAttachmentObjects);
    attachments.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 40, true, false, false));
    attachments.addDatabaseField(DatabaseField(QStringLiteral("attachment"), QVariant::ByteArray));
    out << objects << attachments << QUVServices::table(QStringLiteral("quv_global_settings"));
    return out;
}

// Documents d000..d0nn with two binary values each (about 100 KiB together, one of them NULL
// in every third row), three attachments of 1 KiB, and one document without object row.
bool seed(CSessionBase &session, int documents)
{
    for (const DatabaseTable &t : tables()) {
        if (!session.updateDatabaseTable(t))
            return false;
    }
    QSqlDatabase db = session.database();
    QSqlQuery owner(db);
    QSqlQuery object(db);
    object.prepare(QStringLiteral("insert into quv_documents_objects (id, object, document) values (?, ?, ?)"));
    for (int i = 0; i < documents; ++i) {
        const QString id = BackupTest::objectId(i);
        owner.prepare(QStringLiteral("insert into quv_documents (id) values (?)"));
        owner.addBindValue(id);
        object.addBindValue(id);
        // The fill byte changes with the row, so contents restored under the wrong id give another
        // checksum in objectRows(). With the 1000 bytes of the next column the row comes to
        // 102400.
        object.addBindValue(QByteArray(kObjectSize - 1000, char('a' + i % 26)));
        // A null of type ByteArray is bound for rows 0, 3, 6 and so on; those rows hold 101400
        // bytes instead of 102400.
        object.addBindValue(i % 3 == 0 ? QVariant(QVariant::ByteArray) : QVariant(QByteArray(1000, char(i))));
        if (!owner.exec() || !object.exec())
            return false;
    }
    // The two engines have no common expression for 1024 zero bytes, so it is chosen by
    // databaseType(): zeroblob() for SQLite, decoded hex digits for PostgreSQL.
    for (int i = 0; i < 3; ++i) {
        const QString id = QStringLiteral("a%1").arg(i);
        if (!SchemaTest::exec(db, QStringLiteral("insert into quv_doc_attachments (id) values ('%1')").arg(id))
            || !SchemaTest::exec(db, QStringLiteral("insert into quv_doc_attachments_objects (id, attachment) values ('%1', %2)")
                                         .arg(id, session.databaseType() == QLatin1String("sqlite") ? QStringLiteral("zeroblob(1024)")
                                                                                                   : QStringLiteral("decode(repeat('00', 1024), 'hex')"))))
            return false;
    }
    return SchemaTest::exec(db, QStringLiteral("insert into quv_documents (id) values ('lonely')"));
}

bool setLimit(CSessionBase &session, const QString &value)
{
    return session.setGlobalSettingsValue(QStringLiteral("client_incr_backup_limit"), value.toUtf8());
}

// Sorted by name. bundles() requires 17 digits in each name, and with a fixed width the name order
// is the number order, which is why rearchive() can take the last entry as the newest file.
QStringList bundleFiles(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("*.dib")}, QDir::Files, QDir::Name);
}

// What one bundle file holds: its tables, and per table the ids and the summed value bytes.
struct Bundle
{
    QString type;
    QStringList tables;
    // A table gets its entry with its first row, so one that is listed in the header but has no
    // rows is missing here. bundles() relies on that when it compares the keys with the list.
    QMap<QString, QStringList> ids;
    qint64 bytes = 0;
    qint64 largestRow = 0;
    QString error;
};

// Walks the file in stream order: type, version and table list, then for each table its name,
// definition, row count, column names and rows. Nothing can be skipped, since a position follows
// from what was read before it. On failure error is set and the fields filled so far are returned,
// so callers look at error before they trust the counts.
Bundle readBundle(const QString &path)
{
    Bundle b;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        b.error = file.errorString();
        return b;
    }
    QDataStream s(&file);
    BackupFileReader reader(&s);
    qint32 version = 0;
    if (!reader.readText(&b.type, "type") || !reader.readInt32(&version, "version") || !reader.readTextList(&b.tables, "tables")) {
        b.error = reader.lastError();
        return b;
    }
    for (int t = 0; t < b.tables.size(); ++t) {
        QString name;
        DatabaseTable definition;
        qint32 count = 0;
        QStringList columns;
        if (!reader.readText(&name, "name") || !reader.readDefinition(&definition) || !reader.readInt32(&count, "count")
            || !reader.readTextList(&columns, "columns")) {
            b.error = reader.lastError();
            return b;
        }
        for (int i = 0; i < count; ++i) {
            QVariantList row;
            if (!reader.readRow(&row, columns.size())) {
                b.error = reader.lastError();
                return b;
            }
            qint64 rowBytes = 0;
            // Binary values alone are summed, ids and other text are not. A NULL adds 0, so a row
            // without its document counts as 101400 bytes.
            for (const QVariant &v : qAsConst(row)) {
                if (v.type() == QVariant::ByteArray)
                    rowBytes += v.toByteArray().size();
            }
            b.bytes += rowBytes;
            b.largestRow = qMax(b.largestRow, rowBytes);
            // The id is looked up by column name, so the order in which the columns were written
            // does not matter.
            b.ids[name] << row.value(columns.indexOf(QStringLiteral("id"))).toString();
        }
    }
    // Reading all the announced rows must use up the file; bytes left over mean that a count or
    // the table list does not match what was written.
    if (!file.atEnd())
        b.error = QStringLiteral("bytes after the last table");
    return b;
}

int rowsOf(const Bundle &b)
{
    int rows = 0;
    for (const QStringList &ids : b.ids)
        rows += ids.size();
    return rows;
}

// The stamp of every owner row, by id.
QMap<QString, QString> stamps(CSessionBase &session)
{
    // One map serves both owner tables, which works because the seeded ids do not overlap:
    // documents start with d or m, attachments with a, and there is the one called lonely. A NULL
    // stamp becomes the text NULL to keep it apart from an empty name.
    QMap<QString, QString> out;
    for (const QString &owner : {kDocuments, kAttachments}) {
        QSqlQuery q(session.database());
        q.exec(QStringLiteral("select id, backup_filename from %1").arg(owner));
        while (q.next())
            out.insert(q.value(0).toString(), q.value(1).isNull() ? QStringLiteral("NULL") : q.value(1).toString());
    }
    return out;
}

// The dependencies of the log record, in record order: "name count size".
QStringList dependencies(const CBackupEntry &entry)
{
    QStringList out;
    const QString details = QString::fromUtf8(entry.serialize());
    // Matches the entry's serialized form, attribute order and spaces included. A File element
    // with count 3, size 900 and the text x.dib becomes \"x.dib 3 900\"; the date is left out
    // because it cannot be foretold.
    QRegularExpression file(QStringLiteral("<File count='(\\d+)' size='(\\d+)' date='[^']*' >([^<]*)</File>"));
    auto it = file.globalMatch(details);
    while (it.hasNext()) {
        const auto m = it.next();
        out << QStringLiteral("%1 %2 %3").arg(m.captured(3), m.captured(1), m.captured(2));
    }
    return out;
}

// Calls the method through the meta-object system. The outcome is true when the call was made and
// the method itself returned true: invokeMethod() gives false if no method fits the name and
// argument types, and result, false until then, is read after the call. entry may be null, as
// several tests pass it, and clock is the start of the whole backup.
bool invokeIncremental(CSessionBase &session, const QString &dir, CBackupEntry *entry, QTime &clock)
{
    bool result = false;
    return QMetaObject::invokeMethod(&session, "incrementalBackup", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                     Q_ARG(QString, dir), Q_ARG(CBackupEntry *, entry), Q_ARG(QTime &, clock))
        && result;
}

bool invokeIncrementalRestore(CSessionBase &session, const QString &dir)
{
    bool result = false;
    return QMetaObject::invokeMethod(&session, "incrementalRestore", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                     Q_ARG(QString, dir))
        && result;
}

bool invokeRestore(CSessionBase &session, const QString &dir, const QString &name, int flag)
{
    bool result = false;
    return QMetaObject::invokeMethod(&session, "restoreDatabase", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                     Q_ARG(QString, dir), Q_ARG(QString, name), Q_ARG(int, flag))
        && result;
}

// Looks for the text as the whole first argument of a recorded signal; the later arguments are not
// compared.
bool reported(const QSignalSpy &errors, const QString &text)
{
    for (const QList<QVariant> &args : errors) {
        if (args.first().toString() == text)
            return true;
    }
    return false;
}

// The object rows as comparable text, in id order.
QStringList objectRows(CSessionBase &session, const QString &table)
{
    // Binary values are reduced to checksum and length, such as \"4711:1000\", which keeps the
    // output of a failed comparison readable. Ordering by id makes two databases comparable
    // whatever order their rows were inserted in.
    QStringList out;
    QSqlQuery q(session.database());
    if (!q.exec(QStringLiteral("select * from %1 order by id").arg(table)))
        return {q.lastError().text()};
    while (q.next()) {
        QStringList values;
        for (int i = 0; i < q.record().count(); ++i) {
            const QVariant v = q.value(i);
            values << (v.type() == QVariant::ByteArray ? QString::number(qChecksum(v.toByteArray().constData(), uint(v.toByteArray().size())))
                                                           + QLatin1Char(':') + QString::number(v.toByteArray().size())
                                                       : v.toString());
        }
        out << values.join(QLatin1Char('|'));
    }
    return out;
}

struct Archived
{
    CSessionBase session;
    QTemporaryDir dir;
    // The order matters: seed() creates the settings table that setLimit() writes to. An empty
    // limit stores no setting at all, so that the default applies, which differs from storing an
    // unusable value.
    bool make(const QString &url, int documents, const QString &limit)
    {
        return SessionTest::connect(session, url) && seed(session, documents)
            && (limit.isEmpty() || setLimit(session, limit));
    }
};

} // namespace

// A limit of three objects makes bundles of three rows (the row that reaches the limit closes
// its bundle); each owner row carries the name of the file that holds its object row, and the
// main file leaves the object tables to the bundles.
void tst_IncrementalBackup::bundles()
{
    QUV_TEST_DATABASE(fixture);
    Archived a;
    // The limit is 307200 - 5000 = 302200 bytes. Two rows hold at most 204800 and stay below it;
    // three rows hold at least 3 * 101400 = 304200 and reach it, so the bundles close at three
    // whichever rows have a NULL document.
    QVERIFY2(a.make(fixture.url(), 12, QString::number(3 * kObjectSize - 5000)), qPrintable(a.session.lastError()));
    CBackupEntry entry;
    QVERIFY2(BackupTest::backup(a.session, a.dir.path(), QStringLiteral("db.bak"), 3, {}, &entry), qPrintable(a.session.lastError()));
    QCOMPARE(entry.status(), CBackupEntry::Success);

    const QStringList files = bundleFiles(a.dir.path());
    // Twelve documents fill four bundles. The three attachments, 3072 bytes together, either open
    // the first bundle, where they do not change the count of three, or come last and need a fifth
    // file.
    QVERIFY2(files.size() >= 4 && files.size() <= 5, qPrintable(files.join(' ')));
    QMap<QString, QString> archivedIn;
    QStringList expected;
    for (const QString &name : files) {
        QVERIFY(QRegularExpression(QStringLiteral("^backup_\\d{17}\\.dib$")).match(name).hasMatch());
        const Bundle b = readBundle(a.dir.filePath(name));
        QVERIFY2(b.error.isEmpty(), qPrintable(name + ": " + b.error));
        QCOMPARE(b.type, QStringLiteral("QUV_client_database_backup_incremental"));
        QStringList listed = b.tables;
        listed.sort();
        QCOMPARE(QStringList(b.ids.keys()), listed);
        // Bounded by the limit and the one row that reached it.
        QVERIFY(b.bytes - b.largestRow < 3 * kObjectSize - 5000);
        int rows = 0;
        for (auto it = b.ids.cbegin(); it != b.ids.cend(); ++it) {
            for (const QString &id : it.value())
                archivedIn.insert(id, name);
            rows += it.value().size();
        }
        // Built in file name order, since the log is compared as a list. The count is the sum over
        // all tables in the bundle, and the size is that of the file on disk.
        expected << QStringLiteral("%1 %2 %3").arg(name).arg(rows).arg(QFileInfo(a.dir.filePath(name)).size());
    }
    // Twelve documents and three attachments. As the map is keyed by id, a row missing from the
    // bundles would make it smaller.
    QCOMPARE(archivedIn.size(), 15);
    QMap<QString, QString> wanted = archivedIn;
    wanted.insert(QStringLiteral("lonely"), QStringLiteral("NULL"));
    QCOMPARE(stamps(a.session), wanted);
    // In ascending order of the stamp, so the rows without one come first.
    expected.prepend(QStringLiteral("NOT_ARCHIVED 1 0"));
    QCOMPARE(dependencies(entry), expected);
    QVERIFY(!a.session.database().tables().contains(QStringLiteral("quv_incremental_backup")));

    // The main file: every table but the object tables, whose positions stay zero.
    DataStreamSessionSource main(a.dir.filePath(QStringLiteral("db.bak")));
    QVERIFY(main.open(QIODevice::ReadOnly));
    QCOMPARE(main.readBackupType(), QStringLiteral("QUV_client_database_backup"));
    bool hasIndex = false;
    // The type, the database version and the table list follow one another in the stream, so they
    // are read in that order; the version is read while the arguments of this call are worked out.
    const QStringList listed = main.readTables(DataStreamSessionSource::FullBackup, main.readDatabaseVersion(), hasIndex);
    QVERIFY(listed.contains(kObjects) && listed.contains(kDocuments));
    QCOMPARE(main.tablePositions().value(kObjects), qint64(0));
    QCOMPARE(main.tablePositions().value(kAttachmentObjects), qint64(0));
    QVERIFY(main.tablePositions().value(kDocuments) > 0);
}

// A second run adds nothing; a row whose file is gone is archived again under a new name; a
// folder without bundle files archives everything again.
void tst_IncrementalBackup::rearchive()
{
    QUV_TEST_DATABASE(fixture);
    Archived a;
    QVERIFY2(a.make(fixture.url(), 6, QString::number(3 * kObjectSize - 5000)), qPrintable(a.session.lastError()));
    QTime clock = QTime::currentTime();
    QVERIFY2(invokeIncremental(a.session, a.dir.path(), nullptr, clock), qPrintable(a.session.lastError()));
    const QStringList first = bundleFiles(a.dir.path());
    QVERIFY(first.size() >= 2);
    const QMap<QString, QString> before = stamps(a.session);
    QVERIFY(invokeIncremental(a.session, a.dir.path(), nullptr, clock));
    QCOMPARE(bundleFiles(a.dir.path()), first);
    QCOMPARE(stamps(a.session), before);

    const QString gone = first.first();
    // The ids that were stamped with the removed file, and so the rows the next run has to archive
    // again.
    const QStringList orphans = before.keys(gone);
    QVERIFY(!orphans.isEmpty());
    QVERIFY(QFile::remove(a.dir.filePath(gone)));
    QVERIFY(invokeIncremental(a.session, a.dir.path(), nullptr, clock));
    const QStringList second = bundleFiles(a.dir.path());
    // One file was removed and one added: the orphans came out of a single bundle, so they fit
    // into a single bundle again.
    QCOMPARE(second.size(), first.size());
    const QString added = second.last();
    QVERIFY(!first.contains(added));
    const QMap<QString, QString> after = stamps(a.session);
    // Orphans carry the new name; the other rows keep their stamp, and so does the document
    // without an object row, which stays NULL.
    for (const QString &id : before.keys())
        QCOMPARE(after.value(id), orphans.contains(id) ? added : before.value(id));
    QCOMPARE(rowsOf(readBundle(a.dir.filePath(added))), orphans.size());

    // The stamps are still set, but none of the files they name is in this folder, so a stamp by
    // itself does not count as archived.
    QTemporaryDir empty;
    QVERIFY(invokeIncremental(a.session, empty.path(), nullptr, clock));
    int rows = 0;
    for (const QString &name : bundleFiles(empty.path()))
        rows += rowsOf(readBundle(empty.filePath(name)));
    // Six documents and three attachments; the document without an object row adds nothing to a
    // bundle.
    QCOMPARE(rows, 9);
}

// The flag-3 file restored with flag 1 skips the object tables; the incremental restore that
// follows brings every object row back from the files that the stamps name.
void tst_IncrementalBackup::restoreFromBundles()
{
    QUV_TEST_DATABASE(fixture);
    Archived a;
    QVERIFY2(a.make(fixture.url(), 7, QString()), qPrintable(a.session.lastError()));
    QVERIFY2(BackupTest::backup(a.session, a.dir.path(), QStringLiteral("db.bak"), 3), qPrintable(a.session.lastError()));
    // Two small object tables share the one bundle of the default limit.
    const QStringList files = bundleFiles(a.dir.path());
    QCOMPARE(files.size(), 1);
    QStringList shared = readBundle(a.dir.filePath(files.first())).tables;
    shared.sort();
    QCOMPARE(shared, QStringList({kAttachmentObjects, kObjects}));

    // A second database on the same engine, so that the values read back have the same types and
    // objectRows() can compare them as text.
    QuvTest::DbFixture targetDb(fixture.engine());
    QVERIFY(targetDb.isReady());
    CSessionBase target;
    QVERIFY(SessionTest::connect(target, targetDb.url()));
    QSignalSpy restoreErrors(&target, SIGNAL(queryError(QString, QString)));
    QVERIFY2(invokeRestore(target, a.dir.path(), QStringLiteral("db.bak"), 1), qPrintable(target.lastError()));
    // The document without contents is named, and does not fail the restore.
    QVERIFY(reported(restoreErrors, QStringLiteral("FAILED_TO_RESTORE_CONTENTS_FROM_INCREMENTAL_BACKUP_IN_FILE_")));
    // kDocuments is compared as well because it holds the stamps, which the incremental restore
    // needs to find the files.
    for (const QString &t : {kObjects, kAttachmentObjects, kDocuments})
        QCOMPARE(objectRows(target, t), objectRows(a.session, t));

    // Rows lost later come back alone; those still there are left as they are. (The document
    // without object row has nothing to come back from.)
    QVERIFY(SchemaTest::exec(target.database(), QStringLiteral("delete from quv_documents where id = 'lonely'")));
    QVERIFY(SchemaTest::exec(target.database(), QStringLiteral("delete from quv_documents_objects where id in ('d001', 'd004')")));
    // This damage has to survive. Documents 0, 3 and 6 are NULL in the source, which makes 3; d001
    // and d004 come back with their contents, so the target has 4. A restore that overwrote d002
    // would bring the count back to 3.
    QVERIFY(SchemaTest::exec(target.database(), QStringLiteral("update quv_documents_objects set document = null where id = 'd002'")));
    QSignalSpy errors(&target, SIGNAL(queryError(QString, QString)));
    QVERIFY2(invokeIncrementalRestore(target, a.dir.path()), qPrintable(target.lastError()));
    // The spy was made after the first restore, so the message about the missing contents from
    // then is not counted here.
    QCOMPARE(errors.count(), 0);
    QCOMPARE(SessionTest::rowCount(target.database(), kObjects), 7);
    QCOMPARE(SchemaTest::scalar(target.database(), QStringLiteral("select count(*) from quv_documents_objects where document is null")).toInt(),
             SchemaTest::scalar(a.session.database(), QStringLiteral("select count(*) from quv_documents_objects where document is null")).toInt() + 1);

    // An owner row without stamp names the empty file, which cannot be restored.
    QVERIFY(SchemaTest::exec(target.database(), QStringLiteral("delete from quv_documents_objects where id = 'd003'")));
    QVERIFY(SchemaTest::exec(target.database(), QStringLiteral("update quv_documents set backup_filename = null where id = 'd003'")));
    QVERIFY(!invokeIncrementalRestore(target, a.dir.path()));
    QCOMPARE(target.lastError(), QStringLiteral("incremental files not restored: \"\""));
    QVERIFY(reported(errors, QStringLiteral("FAILED_TO_RESTORE_CONTENTS_FROM_INCREMENTAL_BACKUP_IN_FILE_")));
}

void tst_IncrementalBackup::limitSetting_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("limit");
    QTest::addColumn<int>("files");
    for (const QString &engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        const QByteArray e = engine.toLatin1();
        QTest::newRow(e + " unset") << engine << QString() << 1;
        QTest::newRow(e + " not a number") << engine << QStringLiteral("abc") << 1;
        QTest::newRow(e + " zero") << engine << QStringLiteral("0") << 1;
        QTest::newRow(e + " negative") << engine << QStringLiteral("-1") << 1;
        // The limit is 199800 bytes: one row stays below it and two rows, at least 202800, reach
        // it. Five documents therefore go into bundles of 2, 2 and 1, which makes three files.
        QTest::newRow(e + " two objects") << engine << QString::number(2 * kObjectSize - 5000) << 3;
    }
}

// Below one byte the default applies, never a bundle per row or an endless one.
void tst_IncrementalBackup::limitSetting()
{
    QFETCH(QString, limit);
    QFETCH(int, files);
    QUV_TEST_DATABASE(fixture);
    Archived a;
    QVERIFY2(a.make(fixture.url(), 5, limit), qPrintable(a.session.lastError()));
    // The attachments (3 KiB) join the last bundle or open the first: either way no file more.
    QVERIFY(SchemaTest::exec(a.session.database(), QStringLiteral("delete from quv_doc_attachments_objects")));
    QTime clock = QTime::currentTime();
    QVERIFY2(invokeIncremental(a.session, a.dir.path(), nullptr, clock), qPrintable(a.session.lastError()));
    QCOMPARE(bundleFiles(a.dir.path()).size(), files);
}

// Once the whole backup has run past its time limit, the first bundle is written and stamped,
// and no other is started.
void tst_IncrementalBackup::timeLimit()
{
    QUV_TEST_DATABASE(fixture);
    Archived a;
    QVERIFY2(a.make(fixture.url(), 6, QString::number(2 * kObjectSize - 5000)), qPrintable(a.session.lastError()));
    // 14400000 ms are four hours. A QTime has no date, so the subtraction wraps round midnight: at
    // 01:00 the start becomes 21:00, still four hours back.
    QTime started = QTime::currentTime().addMSecs(-14400000);
    CBackupEntry entry;
    QVERIFY2(invokeIncremental(a.session, a.dir.path(), &entry, started), qPrintable(a.session.lastError()));
    const QStringList files = bundleFiles(a.dir.path());
    QCOMPARE(files.size(), 1);
    const QMap<QString, QString> s = stamps(a.session);
    const int stamped = s.keys(files.first()).size();
    QCOMPARE(stamped, rowsOf(readBundle(a.dir.filePath(files.first()))));
    // Two objects reach the limit of 199800 bytes. Attachments may have gone into the same bundle
    // before them, so the exact number is left open.
    QVERIFY(stamped >= 2);
    // There are ten owner rows: six documents, three attachments and the one without an object
    // row. If the bundle took two, the log says 8 not archived, in a line that comes before the
    // bundle's.
    QCOMPARE(dependencies(entry), QStringList({QStringLiteral("NOT_ARCHIVED %1 0").arg(s.size() - stamped),
                                               QStringLiteral("%1 %2 %3").arg(files.first()).arg(stamped)
                                                   .arg(QFileInfo(a.dir.filePath(files.first())).size())}));
}

// A helper table left by an interrupted run does not make the next runs fail.
void tst_IncrementalBackup::leftoverHelperTable()
{
    QUV_TEST_DATABASE(fixture);
    Archived a;
    QVERIFY2(a.make(fixture.url(), 3, QString()), qPrintable(a.session.lastError()));
    QVERIFY(SchemaTest::exec(a.session.database(), QStringLiteral("create table quv_incremental_backup (id varchar(40))")));
    // The leftover row names a real attachment, so a run that kept the old contents would be found
    // out by the row count below, not just by a clash over the table name.
    QVERIFY(SchemaTest::exec(a.session.database(), QStringLiteral("insert into quv_incremental_backup (id) values ('a0')")));
    CBackupEntry entry;
    QVERIFY2(BackupTest::backup(a.session, a.dir.path(), QStringLiteral("db.bak"), 2, {}, &entry), qPrintable(a.session.lastError()));
    QCOMPARE(entry.action(), CBackupEntry::IncrementalBackup);
    const QStringList files = bundleFiles(a.dir.path());
    QCOMPARE(files.size(), 1);
    // Three documents and three attachments, a0 among them once.
    QCOMPARE(rowsOf(readBundle(a.dir.filePath(files.first()))), 6);
    QVERIFY(!a.session.database().tables().contains(QStringLiteral("quv_incremental_backup")));
}

// A bundle that did not all reach the disk stamps none of its rows: they are archived by a
// later run instead of being lost at the next restore.
void tst_IncrementalBackup::unfinishedBundleNotStamped()
{
    // The database files of PostgreSQL are written by its server, whereas SQLite writes them
    // within this process, where the file size limit below is set up. With one engine there are no
    // data rows, so the fixture is built and its skip reason checked by hand.
    QuvTest::DbFixture fixture(QStringLiteral("postgresql"));
    if (!fixture.skipReason().isEmpty())
        QSKIP(qPrintable(fixture.skipReason()));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    Archived a;
    QVERIFY2(a.make(fixture.url(), 6, QString()), qPrintable(a.session.lastError()));
    CBackupEntry entry;
    // Starts as true so that the check below cannot pass on the initial value.
    bool ok = true;
    {
        // The limit is 204800 bytes, while the six documents make 612400 in a single bundle, so
        // the file cannot be completed. The block ends the guard's life before the checks run.
        QuvTest::FileSizeLimit full(2 * kObjectSize);
        ok = BackupTest::backup(a.session, a.dir.path(), QStringLiteral("db.bak"), 3, {}, &entry);
    }
    QVERIFY(!ok);
    QCOMPARE(entry.status(), CBackupEntry::Failed);
    QCOMPARE(dependencies(entry), QStringList());
    for (const QString &stamp : stamps(a.session))
        QCOMPARE(stamp, QStringLiteral("NULL"));
    QVERIFY(!QFileInfo::exists(a.dir.filePath(QStringLiteral("db.bak"))));
}

// A stamp is a file name to open: only bundle names inside the backup folder are read; any
// other is a failed file.
void tst_IncrementalBackup::stampsOutsideTheFolder()
{
    QUV_TEST_DATABASE(fixture);
    Archived a;
    QVERIFY2(a.make(fixture.url(), 3, QString()), qPrintable(a.session.lastError()));
    QTime clock = QTime::currentTime();
    QVERIFY(invokeIncremental(a.session, a.dir.path(), nullptr, clock));
    // A real bundle one folder up, which a name with ".." would reach.
    QTemporaryDir outer;
    QVERIFY(QDir().mkpath(outer.filePath(QStringLiteral("backups"))));
    const QString bundle = bundleFiles(a.dir.path()).first();
    // A complete, readable bundle lies at the place the name points to, so the restore cannot fail
    // just because the file is missing; it is the name that has to be refused.
    QVERIFY(QFile::copy(a.dir.filePath(bundle), outer.filePath(bundle)));
    QVERIFY(SchemaTest::exec(a.session.database(), QStringLiteral("delete from quv_documents_objects")));
    QVERIFY(SchemaTest::exec(a.session.database(),
                             QStringLiteral("update quv_documents set backup_filename = '../%1' where id = 'd000'").arg(bundle)));
    QVERIFY(SchemaTest::exec(a.session.database(),
                             QStringLiteral("update quv_documents set backup_filename = 'db.bak' where id = 'd001'")));
    // The document without an object row gets a good stamp too; with its NULL it would add the
    // empty name to the list of failed files.
    QVERIFY(SchemaTest::exec(a.session.database(),
                             QStringLiteral("update quv_documents set backup_filename = '%1' where id in ('d002', 'lonely')").arg(bundle)));
    QVERIFY(QFile::copy(a.dir.filePath(bundle), outer.filePath(QStringLiteral("backups/") + bundle)));
    QVERIFY(!invokeIncrementalRestore(a.session, outer.filePath(QStringLiteral("backups"))));
    QCOMPARE(a.session.lastError(), QStringLiteral("incremental files not restored: db.bak, ../%1").arg(bundle));
    // d002 is back although two other files failed: the restore returns false, yet still brings in
    // what the good bundle holds.
    QCOMPARE(SchemaTest::scalar(a.session.database(), QStringLiteral("select id from quv_documents_objects")).toString(),
             QStringLiteral("d002"));
}

// An entry of more ids than the helper table takes in one go still archives and stamps every
// row once.
void tst_IncrementalBackup::entryOfManyIds()
{
    QUV_TEST_DATABASE(fixture);
    Archived a;
    QVERIFY2(a.make(fixture.url(), 0, QString()), qPrintable(a.session.lastError()));
    constexpr int documents = 1203;
    QSqlDatabase db = a.session.database();
    // One transaction spares a commit for each of the 2406 inserts. It has to be committed before
    // the archiving starts, which runs on the same connection.
    QVERIFY(db.transaction());
    QSqlQuery owner(db);
    QSqlQuery object(db);
    owner.prepare(QStringLiteral("insert into quv_documents (id) values (?)"));
    object.prepare(QStringLiteral("insert into quv_documents_objects (id, object) values (?, ?)"));
    for (int i = 0; i < documents; ++i) {
        // Padded to five digits, from m00000 to m01202, and with a first letter the seeded ids do
        // not use.
        const QString id = QStringLiteral("m%1").arg(i, 5, 10, QLatin1Char('0'));
        owner.addBindValue(id);
        object.addBindValue(id);
        object.addBindValue(QByteArray(10, char(i)));
        QVERIFY2(owner.exec() && object.exec(), qPrintable(owner.lastError().text() + object.lastError().text()));
    }
    QVERIFY(db.commit());
    QTime clock = QTime::currentTime();
    QVERIFY2(invokeIncremental(a.session, a.dir.path(), nullptr, clock), qPrintable(a.session.lastError()));
    const QStringList files = bundleFiles(a.dir.path());
    // The contents are small, 1203 * 10 bytes and 3 KiB of attachments, so it is the number of ids
    // and not the size that is put to the test.
    QCOMPARE(files.size(), 1);
    const Bundle b = readBundle(a.dir.filePath(files.first()));
    QVERIFY2(b.error.isEmpty(), qPrintable(b.error));
    QStringList ids = b.ids.value(kObjects);
    QCOMPARE(ids.size(), documents);
    // The size was right before this call; if it is still the same afterwards, no id was archived
    // twice while another was left out.
    ids.removeDuplicates();
    QCOMPARE(ids.size(), documents);
    const QMap<QString, QString> s = stamps(a.session);
    // The 1203 documents and the three attachments from seed() name the one file, 1206 stamps in
    // all.
    QCOMPARE(s.keys(files.first()).size(), documents + 3);
    QCOMPARE(s.value(QStringLiteral("lonely")), QStringLiteral("NULL"));
    QVERIFY(!db.tables().contains(QStringLiteral("quv_incremental_backup")));
}

QTEST_GUILESS_MAIN(tst_IncrementalBackup)

#include "tst_incrementalbackup.moc"
