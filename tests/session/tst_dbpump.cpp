#include "backupentry.h"
#include "copyrows.h"
#include "backuptest.h"
#include "csessionbase.h"
#include "database.h"
#include "databaseprocesssessionsource.h"
#include "databasesessionsource.h"
#include "dbfixture.h"
#include "httpclient.h"
#include "localsocketurl.h"
#include "pgrestorecopy.h"
#include "sessiontest.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>

#include <time.h>

// The restore through our helper program quvdbpump, a real child process on loopback.
class tst_DbPump : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void restore_data();
    void restore();
    void valuesAsStored_data();
    void valuesAsStored();
    void binaryFormAsText_data();
    void binaryFormAsText();
    void backupPart_data();
    void backupPart();
    void backupPartCrash_data() { QuvTest::addEngineRows(); }
    void backupPartCrash();
    void logFilesAndSelection();
    void helperError();
    void refusedRowKeepsItsBatch_data();
    void refusedRowKeepsItsBatch();
    void failureOfALoadStoredMeanwhile_data() { QuvTest::addEngineRows(); }
    void failureOfALoadStoredMeanwhile();
    void failureOfAStoppedHelper_data() { QuvTest::addEngineRows(); }
    void failureOfAStoppedHelper();
    void helperGoneWithRowsHeld_data();
    void helperGoneWithRowsHeld();
    void notListening();
    void tokenRequired();
    void protocol_data();
    void protocol();
    void helperFailures_data();
    void helperFailures();
    void restoreThroughFailingHelper_data();
    void restoreThroughFailingHelper();
    void backupPartAnswers_data();
    void backupPartAnswers();
    void helperLoginUrl_data();
    void helperLoginUrl();
    void socketFolder_data();
    void socketFolder();
};

namespace {

// The engine starts the helper from its own program folder, which is this test's.
QString helperLink()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/quvdbpump");
}

// A stand-in helper: a shell script with that body.
bool linkScript(const QTemporaryDir &dir, const QByteArray &body)
{
    const QString path = dir.filePath(QStringLiteral("fakepump"));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return false;
    script.write("#!/bin/sh\n" + body + "\n");
    script.close();
    return script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner)
        && QFile::remove(QCoreApplication::applicationDirPath() + QStringLiteral("/quvdbpump"))
        && QFile::link(path, QCoreApplication::applicationDirPath() + QStringLiteral("/quvdbpump"));
}

bool linkHelper(const QString &target)
{
    QFile::remove(helperLink());
    return QFile::link(target, helperLink());
}

int rows(CSessionBase &session, const QString &table)
{
    return SessionTest::rowCount(session.database(), table);
}

// A binary backup of the seeded session in pages of 50, its split table appended by the helper.
bool backupThroughHelper(CSessionBase &session, const QString &dir, CBackupEntry *entry)
{
    qputenv("QUV_RESTORE_DIRECT", "false");
    qputenv("QUV_BACKUP_DOC_LIMIT", "50");
    const bool ok = BackupTest::backup(session, dir, QStringLiteral("db.bak"), 1, {}, entry);
    qunsetenv("QUV_BACKUP_DOC_LIMIT");
    return ok;
}

// A failed backup leaves its file only under the partial name: put under the name, for a look
// at what it holds.
bool takeIncompleteFile(const QTemporaryDir &dir)
{
    const QString name = dir.filePath(QStringLiteral("db.bak"));
    return !QFile::exists(name) && QFile::rename(name + QStringLiteral(".incomplete"), name);
}

// db.bak of the folder restored directly into an empty database of the engine: the rows of
// quv_documents_objects and quv_mixed, or why the restore failed.
QString restoredCounts(const QString &engine, const QString &dir)
{
    qputenv("QUV_RESTORE_DIRECT", "true");
    QuvTest::DbFixture target(engine);
    CSessionBase restored;
    if (!SessionTest::connect(restored, target.url()) || !restored.restoreDatabase(dir, QStringLiteral("db.bak"), 1))
        return restored.lastError();
    return QStringLiteral("%1 %2").arg(rows(restored, QStringLiteral("quv_documents_objects"))).arg(rows(restored, QStringLiteral("quv_mixed")));
}

// The stand-in helper of tests/support/fakes, linked where the engine looks for the helper: it
// inserts nothing, answers as its folder tells it and writes down what it was asked.
class FakePump
{
public:
    FakePump()
    {
        qputenv("QUV_FAKE_DBPUMP_DIR", m_dir.path().toUtf8());
        m_linked = m_dir.isValid() && linkHelper(QuvTest::binaryDir() + QStringLiteral("/tests/support/fakes/bin/quvdbpump"));
    }
    ~FakePump() { qunsetenv("QUV_FAKE_DBPUMP_DIR"); }
    bool isReady() const { return m_linked; }
    QString path() const { return m_dir.path(); }
    bool tell(const QString &file, const QByteArray &content)
    {
        QFile f(m_dir.filePath(file));
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }
    // The log's lines grouped by start (helpers run side by side), the folder written as DIR,
    // and runs of equal lines as "<line> *<n>". A start with a numbered log file of its own takes
    // that number: helpers launched back to back get going in either order, so the fake's own
    // count of starts need not follow the order the sink launched them in.
    QStringList log() const
    {
        QFile f(m_dir.filePath(QStringLiteral("log")));
        QStringList out;
        if (!f.open(QIODevice::ReadOnly))
            return out;
        QStringList lines;
        for (const QByteArray &raw : f.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).replace(m_dir.path(), QStringLiteral("DIR")).trimmed();
            if (!line.isEmpty())
                lines << line;
        }
        const QRegularExpression partLog(QStringLiteral("^(\\d+) arg DIR/restore_part(\\d+)\\.log$"));
        QHash<QString, QString> launched;
        for (const QString &line : qAsConst(lines)) {
            const QRegularExpressionMatch m = partLog.match(line);
            if (m.hasMatch())
                launched.insert(m.captured(1), m.captured(2));
        }
        for (QString &line : lines) {
            const QString started = line.section(QLatin1Char(' '), 0, 0);
            if (launched.contains(started))
                line = launched.value(started) + line.mid(started.size());
        }
        std::stable_sort(lines.begin(), lines.end(), [](const QString &a, const QString &b) {
            return a.section(QLatin1Char(' '), 0, 0).toInt() < b.section(QLatin1Char(' '), 0, 0).toInt();
        });
        QString previous;
        int run = 0;
        auto put = [&] {
            if (run > 0)
                out << (run == 1 ? previous : previous + QStringLiteral(" *") + QString::number(run));
        };
        for (const QString &line : qAsConst(lines)) {
            if (line == previous) {
                ++run;
                continue;
            }
            put();
            previous = line;
            run = 1;
        }
        put();
        return out;
    }

private:
    QTemporaryDir m_dir;
    bool m_linked = false;
};

} // namespace

void tst_DbPump::initTestCase()
{
    QVERIFY(QFile::exists(QuvTest::binaryDir() + QStringLiteral("/bin/quvdbpump")));
}

void tst_DbPump::cleanupTestCase()
{
    QFile::remove(helperLink());
}

void tst_DbPump::init()
{
    QVERIFY(linkHelper(QuvTest::binaryDir() + QStringLiteral("/bin/quvdbpump")));
    qunsetenv("QUV_RESTORE_DIRECT");
    qunsetenv("QUV_COMMIT_COUNT");
    qunsetenv("QUV_RESET__COUNT");
}

void tst_DbPump::restore_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QByteArray>("direct");
    QTest::addColumn<QByteArray>("commit");
    QTest::addColumn<QByteArray>("reset");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QLatin1String(engine);
        QTest::addRow("%s defaults", engine) << e << QByteArray() << QByteArray() << QByteArray();
        QTest::addRow("%s TRUE picks the helper", engine) << e << QByteArray("TRUE") << QByteArray() << QByteArray();
        QTest::addRow("%s commit abc", engine) << e << QByteArray() << QByteArray("abc") << QByteArray();
        QTest::addRow("%s commit 0", engine) << e << QByteArray() << QByteArray("0") << QByteArray();
        QTest::addRow("%s commit 1", engine) << e << QByteArray() << QByteArray("1") << QByteArray();
        // Batches of two and a restart after every second batch.
        QTest::addRow("%s restarts", engine) << e << QByteArray() << QByteArray("2") << QByteArray("3");
    }
}

// Every table and row arrives, however the rows are batched and however often the helper is
// started again.
void tst_DbPump::restore()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QByteArray, direct);
    QFETCH(QByteArray, commit);
    QFETCH(QByteArray, reset);
    CSessionBase original;
    QVERIFY2(SessionTest::connect(original, fixture.url()), qPrintable(original.lastError()));
    QVERIFY(BackupTest::seed(original, 12));
    QTemporaryDir dir;
    QVERIFY(BackupTest::backup(original, dir.path(), QStringLiteral("db.bak")));

    if (!direct.isEmpty())
        qputenv("QUV_RESTORE_DIRECT", direct);
    if (!commit.isEmpty())
        qputenv("QUV_COMMIT_COUNT", commit);
    if (!reset.isEmpty())
        qputenv("QUV_RESET__COUNT", reset);
    QuvTest::DbFixture target(fixture.engine());
    CSessionBase restored;
    QVERIFY2(SessionTest::connect(restored, target.url()), qPrintable(restored.lastError()));
    bool result = false;
    QVERIFY(QMetaObject::invokeMethod(&restored, "restoreDatabase", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                      Q_ARG(QString, dir.path()), Q_ARG(QString, QStringLiteral("db.bak")), Q_ARG(int, 1)));
    QVERIFY2(result, qPrintable(restored.lastError()));
    QCOMPARE(rows(restored, QStringLiteral("quv_documents_objects")), 12);
    QCOMPARE(rows(restored, QStringLiteral("quv_mixed")), 2);
    QCOMPARE(rows(restored, QStringLiteral("quv_documents")), 1);
    QCOMPARE(SchemaTest::scalar(restored.database(), QStringLiteral("select name from quv_mixed where id = 1")).toString(),
             QStringLiteral("one \u00e9"));
}

namespace {

// The rows of quv_values as the server spells them, one text per row.
QStringList valueRows(QSqlDatabase db)
{
    QSqlQuery q(db);
    QStringList rows;
    if (!q.exec(QStringLiteral("select row_to_json(t)::text from quv_values t order by id")))
        return {q.lastError().text()};
    while (q.next())
        rows << q.value(0).toString();
    return rows;
}

QString valueText(QSqlDatabase db, const QString &column, int id)
{
    return SchemaTest::scalar(db, QStringLiteral("select %1::text from quv_values where id = %2").arg(column).arg(id)).toString();
}

// TZ for the run of a test, and back after it.
class Zone
{
public:
    explicit Zone(const char *zone)
        : m_had(qEnvironmentVariableIsSet("TZ"))
        , m_before(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~Zone()
    {
        if (m_had)
            qputenv("TZ", m_before);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    QByteArray m_before;
};

} // namespace

void tst_DbPump::valuesAsStored_data()
{
    QuvTest::addEngineColumn();
    QuvTest::addEngineRow(QStringLiteral("postgresql"));
}

// Every value restored through the helper as the direct restore stores it: NULLs of every type,
// binary values with zero bytes, texts with the characters a text form escapes, the extremes of
// the integers, a negative zero, time stamps in the hour a summer-time change skips and in the
// one it repeats (the restore and its helpers run in such a zone), values larger than a load,
// and rows enough for several loads of one table.
void tst_DbPump::valuesAsStored()
{
    QUV_TEST_DATABASE(fixture);
    Zone zone("Europe/Berlin");
    CSessionBase original;
    QVERIFY2(SessionTest::connect(original, fixture.url()), qPrintable(original.lastError()));
    DatabaseTable t(QStringLiteral("quv_values"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::Int, 0, true, false, false));
    t.addDatabaseField(DatabaseField(QStringLiteral("txt"), QVariant::String));
    t.addDatabaseField(DatabaseField(QStringLiteral("vc"), QVariant::String, 40));
    t.addDatabaseField(DatabaseField(QStringLiteral("big"), QVariant::LongLong));
    t.addDatabaseField(DatabaseField(QStringLiteral("amount"), QVariant::Double));
    t.addDatabaseField(DatabaseField(QStringLiteral("created"), QVariant::DateTime));
    t.addDatabaseField(DatabaseField(QStringLiteral("day"), QVariant::Date));
    t.addDatabaseField(DatabaseField(QStringLiteral("flag"), QVariant::Bool));
    t.addDatabaseField(DatabaseField(QStringLiteral("data"), QVariant::ByteArray));
    QVERIFY(original.updateDatabaseTable(t));
    QSqlDatabase db = original.database();
    const QString insert = QStringLiteral("insert into quv_values (id, txt, vc, big, amount, created, day, flag, data) values ");
    QVERIFY(SchemaTest::exec(db, QStringLiteral("insert into quv_values (id) values (1)")));
    QVERIFY(SchemaTest::exec(db, insert + QStringLiteral("(2, E'tab\\there\\\\back\\nnew\\rret', E'\\u00e9\\u4e2d', 9223372036854775807,"
                                                         " '-0', '2024-03-31 02:30:00.123', '2024-03-31', true, '\\x00ff0000')")));
    QVERIFY(SchemaTest::exec(db, insert + QStringLiteral("(3, '', '', -9223372036854775808, 'NaN', '2024-10-27 02:30:00.999',"
                                                         " '0001-01-01', false, '')")));
    QVERIFY(SchemaTest::exec(db, insert + QStringLiteral("(4, repeat('x', 3000000), 'v', 0, 1e308, '1999-12-31 23:59:59.999',"
                                                         " '9999-12-31', null, decode(repeat('00ff', 2500000), 'hex'))")));
    QVERIFY(SchemaTest::exec(db, insert + QStringLiteral("(5, null, null, null, -1.5e-300, '2024-01-01', null, null, null)")));
    QVERIFY(SchemaTest::exec(db, QStringLiteral("insert into quv_values (id, txt, big, amount, created, flag, data)"
                                                " select i, 'row ' || i, i::bigint * 1000003000, i * 0.1, timestamp '2024-01-01' + i * interval '1.001 second',"
                                                " i % 2 = 0, int4send(i) from generate_series(6, 2600) i")));
    QTemporaryDir dir;
    QVERIFY(BackupTest::backup(original, dir.path(), QStringLiteral("db.bak")));

    QStringList restored[2];
    for (int direct = 0; direct < 2; ++direct) {
        if (direct)
            qputenv("QUV_RESTORE_DIRECT", "true");
        QuvTest::DbFixture target(fixture.engine());
        CSessionBase session;
        QVERIFY2(SessionTest::connect(session, target.url()), qPrintable(session.lastError()));
        QVERIFY2(session.restoreDatabase(dir.path(), QStringLiteral("db.bak"), 1), qPrintable(session.lastError()));
        restored[direct] = valueRows(session.database());
        if (!direct) {
            QSqlDatabase to = session.database();
            QCOMPARE(valueText(to, QStringLiteral("txt"), 2), QStringLiteral("tab\there\\back\nnew\rret"));
            QCOMPARE(valueText(to, QStringLiteral("amount"), 2), QStringLiteral("-0"));
            QCOMPARE(valueText(to, QStringLiteral("created"), 2), QStringLiteral("2024-03-31 02:30:00.123"));
            QCOMPARE(valueText(to, QStringLiteral("created"), 3), QStringLiteral("2024-10-27 02:30:00.999"));
            QCOMPARE(valueText(to, QStringLiteral("encode(data, 'hex')"), 2), QStringLiteral("00ff0000"));
            QCOMPARE(valueText(to, QStringLiteral("octet_length(data)"), 3), QStringLiteral("0"));
            QCOMPARE(valueText(to, QStringLiteral("md5(data)"), 4), valueText(db, QStringLiteral("md5(data)"), 4));
            QCOMPARE(valueText(to, QStringLiteral("big"), 3), QStringLiteral("-9223372036854775808"));
            QCOMPARE(valueText(to, QStringLiteral("day"), 3), QStringLiteral("0001-01-01"));
            QVERIFY(SchemaTest::scalar(to, QStringLiteral("select amount is null and data is not null from quv_values where id = 3")).toBool());
        }
    }
    QCOMPARE(restored[0].size(), 2600);
    QCOMPARE(restored[0], restored[1]);
}

void tst_DbPump::binaryFormAsText_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("type");
    for (const char *type : {"boolean", "smallint", "integer", "bigint", "double precision", "text", "varchar(5)", "char(3)",
                             "bytea", "timestamp", "date", "numeric"})
        QTest::addRow("%s", type) << QStringLiteral("postgresql") << QString::fromLatin1(type);
}

// Every kind of value a row may hold, into a column of each type: what the binary form stores,
// or refuses, is what the text bulk load of the direct restore stores or refuses. A value the
// binary form does not spell goes the text way in the helper, so it is only tried there.
void tst_DbPump::binaryFormAsText()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, type);
    Zone zone("Europe/Berlin");
    QSqlDatabase db = fixture.checkConnection();
    for (const char *table : {"quv_as_text", "quv_as_binary"})
        QVERIFY(SchemaTest::exec(db, QStringLiteral("create table %1 (id integer, v %2)").arg(QLatin1String(table), type)));
    const CopyRows::Column form = CopyRows::columnOf(SchemaTest::scalar(db, QStringLiteral("select '%1'::regtype::oid").arg(type)).toUInt());
    const QVariantList values{
        QVariant(), QVariant(QVariant::Int), QVariant(QVariant::String), true, false, 0, -1, INT_MAX, 40000, uint(4000000000u),
        qlonglong(1) << 40, std::numeric_limits<qlonglong>::min(), std::numeric_limits<qulonglong>::max(), qulonglong(7), 0.5,
        -0.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e308, 1e-310, QStringLiteral("a\tb\\c\nd\re"), QString(""),
        QString(), QStringLiteral("\u00e9\u4e2d"), QStringLiteral("123"), QStringLiteral("true"), QStringLiteral("2024-01-02"),
        QStringLiteral("far too long"), QByteArray("\0\1", 2), QByteArray(""), QByteArray(), QDate(2024, 3, 31), QDate(),
        QDate(1, 1, 1), QDate(-5, 1, 1), QDate(10000, 1, 1), QDateTime(QDate(2024, 3, 31), QTime(2, 30, 0, 123), Qt::UTC),
        QDateTime(QDate(2024, 3, 31), QTime(2, 30, 0, 123), Qt::LocalTime), QDateTime(QDate(2024, 1, 1), QTime(), Qt::UTC),
        QDateTime(), QDateTime(QDate(2024, 6, 1), QTime(12, 0), Qt::OffsetFromUTC, 3600), QTime(1, 2, 3), QChar('x')};
    DatabaseSessionSource sink(db, nullptr);
    sink.setTableName(QStringLiteral("quv_as_text"));
    QVERIFY(sink.setColumns({QStringLiteral("id"), QStringLiteral("v")}));
    int spelled = 0;
    for (int id = 0; id < values.size(); ++id) {
        const QVariantList row{id, values.at(id)};
        const bool asText = sink.copyEntries({row});
        QByteArray body;
        {
            QDataStream out(&body, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_5_15);
            out << row;
        }
        QByteArray tuples = CopyRows::header();
        if (!CopyRows::spell(body, 1, {CopyRows::Column::Int4, form}, &tuples))
            continue;
        ++spelled;
        PgRestoreCopy::CopyStream copy;
        QString error;
        QVERIFY2(copy.begin(db, QStringLiteral("quv_as_binary"), {QStringLiteral("id"), QStringLiteral("v")}, &error, true), qPrintable(error));
        const bool asBinary = copy.send(tuples + CopyRows::trailer(), &error) && copy.finish(&error);
        const QString what = QStringLiteral("value %1 (%2)").arg(id).arg(QLatin1String(values.at(id).typeName()));
        QVERIFY2(asBinary == asText, qPrintable(what + QStringLiteral(": ") + error));
        const QString select = QStringLiteral("select coalesce(v::text, 'NULL') from %1 where id = %2");
        QCOMPARE(SchemaTest::scalar(db, select.arg(QStringLiteral("quv_as_binary")).arg(id)).toString() + QLatin1Char(' ') + what,
                 SchemaTest::scalar(db, select.arg(QStringLiteral("quv_as_text")).arg(id)).toString() + QLatin1Char(' ') + what);
    }
    // NULLs of every kind spell for any column; each form spells more: the values it is made for.
    QVERIFY2(form == CopyRows::Column::Other || spelled > 4, qPrintable(QString::number(spelled)));
}

void tst_DbPump::backupPart_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QByteArray>("direct");
    QTest::addColumn<QByteArray>("limit");
    QTest::addColumn<int>("objects");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QLatin1String(engine);
        QTest::addRow("%s false, pages of 50", engine) << e << QByteArray("false") << QByteArray("50") << 120;
        QTest::addRow("%s FALSE", engine) << e << QByteArray("FALSE") << QByteArray("50") << 120;
        // A page of 256 rows: a count passed as exit status would read 0 and end the table.
        QTest::addRow("%s pages of 256", engine) << e << QByteArray("false") << QByteArray("256") << 600;
    }
}

// A split table of a binary backup appended by the helper, a page per run: the file reads back
// whole, quv_temp is gone.
void tst_DbPump::backupPart()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QByteArray, direct);
    QFETCH(QByteArray, limit);
    QFETCH(int, objects);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, objects));
    qputenv("QUV_RESTORE_DIRECT", direct);
    qputenv("QUV_BACKUP_DOC_LIMIT", limit);
    QTemporaryDir dir;
    CBackupEntry entry;
    const bool ok = BackupTest::backup(session, dir.path(), QStringLiteral("db.bak"), 1, {}, &entry);
    qunsetenv("QUV_BACKUP_DOC_LIMIT");
    QVERIFY2(ok, qPrintable(session.lastError()));
    QVERIFY(!session.database().tables().contains(QStringLiteral("quv_temp")));

    qputenv("QUV_RESTORE_DIRECT", "true");
    QuvTest::DbFixture target(fixture.engine());
    CSessionBase restored;
    QVERIFY2(SessionTest::connect(restored, target.url()), qPrintable(restored.lastError()));
    QVERIFY2(restored.restoreDatabase(dir.path(), QStringLiteral("db.bak"), 1), qPrintable(restored.lastError()));
    QCOMPARE(rows(restored, QStringLiteral("quv_documents_objects")), objects);
    QCOMPARE(rows(restored, QStringLiteral("quv_mixed")), 2);
    QCOMPARE(SchemaTest::scalar(restored.database(), QStringLiteral("select count(*) from quv_documents_objects where object is not null"))
                 .toInt(), objects);
}

// A helper that dies in the middle of a table: the section announces the rows it holds, so the
// file reads on past it, the backup fails naming the table, and the file never gets its
// completion record.
void tst_DbPump::backupPartCrash()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 120));
    QTemporaryDir dir;
    QVERIFY(linkScript(dir, "kill -SEGV $$"));
    CBackupEntry entry;
    QVERIFY(!backupThroughHelper(session, dir.path(), &entry));
    QCOMPARE(entry.status(), CBackupEntry::Failed);
    QVERIFY2(entry.serialize().contains("quv_documents_objects"), entry.serialize().constData());
    QVERIFY(takeIncompleteFile(dir));
    const QString refused = restoredCounts(fixture.engine(), dir.path());
    QVERIFY2(refused.contains(QLatin1String("the backup did not finish")), qPrintable(refused));
    const QStringList sections = BackupTest::sectionRows(dir.filePath(QStringLiteral("db.bak")));
    QVERIFY2(sections.contains(QStringLiteral("quv_documents_objects 0")) && sections.contains(QStringLiteral("quv_mixed 2")),
             qPrintable(sections.join(QLatin1Char('\n'))));
}

// Each start of the helper logs next to the base log file with its number; the selection goes
// to the helper too, and rows of other tables are not sent.
void tst_DbPump::logFilesAndSelection()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(fixture.isReady());
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 0));
    QTemporaryDir dir;
    qputenv("QUV_COMMIT_COUNT", "1");
    qputenv("QUV_RESET__COUNT", "1");
    {
        DatabaseProcessSessionSource sink(fixture.url());
        sink.setBaseLogFile(dir.filePath(QStringLiteral("restore.log")));
        sink.setAllowedTables({QStringLiteral("quv_documents")});
        sink.setTableName(QStringLiteral("quv_documents"));
        QVERIFY2(sink.setColumns({QStringLiteral("id")}), qPrintable(sink.lastError()));
        QVERIFY2(sink.addEntry({QStringLiteral("a")}), qPrintable(sink.lastError()));
        QVERIFY2(sink.addEntry({QStringLiteral("b")}), qPrintable(sink.lastError()));
        sink.setTableName(QStringLiteral("quv_mixed"));
        QVERIFY(sink.setColumns({QStringLiteral("id")}));
        QVERIFY(sink.addEntry({7}));
        QVERIFY(sink.flush());
    }
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("restore_part1.log"))));
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("restore_part2.log"))));
    QCOMPARE(rows(session, QStringLiteral("quv_documents")), 3);
    QCOMPARE(rows(session, QStringLiteral("quv_mixed")), 2);
}

// A refusal of the helper comes back as the sink's last error: its answer's body.
void tst_DbPump::helperError()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(fixture.isReady());
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 0));
    DatabaseProcessSessionSource sink(fixture.url());
    sink.setTableName(QStringLiteral("quv_documents"));
    QVERIFY(sink.setColumns({QStringLiteral("id")}));
    QVERIFY(sink.addEntry({QStringLiteral("d000")}));  // already there
    QVERIFY(!sink.flush());
    QVERIFY2(sink.lastError().startsWith(QStringLiteral("insert into \"quv_documents\"")), qPrintable(sink.lastError()));
    QVERIFY(sink.lastError().endsWith(QStringLiteral("1 of 1 rows rejected")));
    sink.setTableName(QStringLiteral("quv_absent"));
    QVERIFY(!sink.setColumns({QStringLiteral("id")}));
    QVERIFY2(sink.lastError().contains(QStringLiteral("quv_absent")), qPrintable(sink.lastError()));
}

void tst_DbPump::refusedRowKeepsItsBatch_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("commit");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s, one batch", engine) << QString::fromLatin1(engine) << QByteArray();
        // Batches of two: the refused row's batch is answered for while the helper holds it, and
        // the refusal comes back from the flush.
        QTest::addRow("%s, batches held by the helper", engine) << QString::fromLatin1(engine) << QByteArray("2");
    }
}

// A row the database refuses fails alone: the other rows of its batch are stored (the server
// gives up a whole transaction at its first error).
void tst_DbPump::refusedRowKeepsItsBatch()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QByteArray, commit);
    if (!commit.isEmpty())
        qputenv("QUV_COMMIT_COUNT", commit);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 0));
    DatabaseProcessSessionSource sink(fixture.url());
    sink.setTableName(QStringLiteral("quv_documents"));
    QVERIFY(sink.setColumns({QStringLiteral("id")}));
    for (const char *id : {"n1", "n2", "d000", "n3", "n4"})
        QVERIFY(sink.addEntry({QString::fromLatin1(id)}));
    QVERIFY(!sink.flush());
    QVERIFY2(sink.lastError().endsWith(QStringLiteral("1 of 5 rows rejected")), qPrintable(sink.lastError()));
    QVERIFY2(sink.lastError().contains(QStringLiteral("row 3 of quv_documents")), qPrintable(sink.lastError()));
    QCOMPARE(rows(session, QStringLiteral("quv_documents")), 5);
    // The next batch goes in whole.
    QVERIFY(sink.addEntry({QStringLiteral("n5")}));
    QVERIFY2(sink.flush(), qPrintable(sink.lastError()));
    QCOMPARE(rows(session, QStringLiteral("quv_documents")), 6);
}

// The helper stores a load of rows while the next batches arrive: a row refused in that load is
// the answer to the batch that hands the next load over, not lost with the load; the load's other
// rows and every later row are stored. On the server the loads of a table go into one bulk load,
// whose refusal the table's flush tells, counted over all its rows.
void tst_DbPump::failureOfALoadStoredMeanwhile()
{
    QUV_TEST_DATABASE(fixture);
    const bool stream = fixture.engine() == QLatin1String("postgresql");
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 0));
    qputenv("QUV_COMMIT_COUNT", "500");
    DatabaseProcessSessionSource sink(fixture.url());
    sink.setTableName(QStringLiteral("quv_documents"));
    QVERIFY(sink.setColumns({QStringLiteral("id")}));
    for (int i = 0; i < 2000; ++i) {
        const QString id = i == 10 ? QStringLiteral("d000") : QStringLiteral("n%1").arg(i);  // d000 is there
        // The first load is the first two batches; the fourth batch hands the second one over.
        if (i == 1999 && !stream) {
            QVERIFY(!sink.addEntry({id}));
            QVERIFY2(sink.lastError().endsWith(QStringLiteral("1 of 1000 rows rejected")), qPrintable(sink.lastError()));
        } else {
            QVERIFY2(sink.addEntry({id}), qPrintable(QStringLiteral("row %1: ").arg(i) + sink.lastError()));
        }
    }
    QCOMPARE(sink.flush(), !stream);
    if (stream) {
        QVERIFY2(sink.lastError().endsWith(QStringLiteral("1 of 2000 rows rejected")), qPrintable(sink.lastError()));
        QVERIFY2(sink.lastError().contains(QStringLiteral("row 11 of quv_documents")), qPrintable(sink.lastError()));
    }
    QCOMPARE(rows(session, QStringLiteral("quv_documents")), 2000);
}

// A stopped helper stores the rows it still holds on its own, while the next one takes rows: a
// row refused then comes back from the table's flush, and every other row is stored.
void tst_DbPump::failureOfAStoppedHelper()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 0));
    qputenv("QUV_RESET__COUNT", "150");
    DatabaseProcessSessionSource sink(fixture.url());
    sink.setTableName(QStringLiteral("quv_documents"));
    QVERIFY(sink.setColumns({QStringLiteral("id")}));
    // The first helper gets two batches, holds them, and is stopped after the second.
    for (int i = 0; i < 300; ++i) {
        const QString id = i == 5 ? QStringLiteral("d000") : QStringLiteral("n%1").arg(i);  // d000 is there
        QVERIFY2(sink.addEntry({id}), qPrintable(QStringLiteral("row %1: ").arg(i) + sink.lastError()));
    }
    QVERIFY(!sink.flush());
    QVERIFY2(sink.lastError().endsWith(QStringLiteral("1 of 200 rows rejected")), qPrintable(sink.lastError()));
    QCOMPARE(rows(session, QStringLiteral("quv_documents")), 300);
    // Told once: the next table's rows are not charged with it.
    QVERIFY2(sink.setColumns({QStringLiteral("id")}), qPrintable(sink.lastError()));
    QVERIFY(sink.addEntry({QStringLiteral("m1")}));
    QVERIFY2(sink.flush(), qPrintable(sink.lastError()));
    QCOMPARE(rows(session, QStringLiteral("quv_documents")), 301);
}

// A helper that answers with anything but its listening line: its tables fail, the run says so.
void tst_DbPump::notListening()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(fixture.isReady());
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 2));
    QTemporaryDir dir;
    QVERIFY(BackupTest::backup(session, dir.path(), QStringLiteral("db.bak")));
    QVERIFY(linkScript(dir, "echo 'ready, not listening'"));
    QSignalSpy errors(&session, SIGNAL(queryError(QString, QString)));
    QVERIFY(!session.restoreDatabase(dir.path(), QStringLiteral("db.bak"), 1));
    QVERIFY2(session.lastError().endsWith(QStringLiteral("records rejected")), qPrintable(session.lastError()));
    QStringList texts;
    for (const QList<QVariant> &args : errors)
        texts << args.first().toString();
    QVERIFY2(texts.contains(QStringLiteral("System error!")), qPrintable(texts.join(QLatin1Char('\n'))));
}

// The helper listens on loopback only, takes its URL and token on standard input, and answers
// no request without the token.
void tst_DbPump::tokenRequired()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(fixture.isReady());
    QProcess pump;
    pump.start(QuvTest::binaryDir() + QStringLiteral("/bin/quvdbpump"), {QStringLiteral("-proxy")});
    QVERIFY(pump.waitForStarted());
    pump.write(fixture.url().toUtf8() + "\nsecret-token\n");
    pump.closeWriteChannel();
    QVERIFY(pump.waitForReadyRead(30000));
    const QByteArray line = pump.readAllStandardOutput();
    QVERIFY2(line.startsWith("listening|"), line.constData());
    const quint16 port = quint16(line.mid(10).trimmed().toUInt());
    HttpClient client(QStringLiteral("127.0.0.1"), port);
    auto ask = [&](const QString &token, const QString &action) {
        QHttpRequestHeader header(QStringLiteral("POST"), QStringLiteral("/"));
        header.setValue(QStringLiteral("Host"), QStringLiteral("127.0.0.1:%1").arg(port));
        header.setValue(QStringLiteral("Action"), action);
        if (!token.isEmpty())
            header.setValue(QStringLiteral("Token"), token);
        header.setContentLength(0);
        if (!client.request(header, QByteArray()))
            return -1;
        client.readAll();
        return client.lastResponse().statusCode();
    };
    QCOMPARE(ask(QString(), QStringLiteral("Database")), 401);
    QCOMPARE(ask(QStringLiteral("secret-tokeN"), QStringLiteral("Database")), 401);
    QCOMPARE(ask(QStringLiteral("secret-token"), QStringLiteral("Database")), 200);
    QCOMPARE(ask(QStringLiteral("secret-token"), QStringLiteral("Stop")), 200);
    QVERIFY(pump.waitForFinished(30000));
    QCOMPARE(pump.exitCode(), 0);
}

void tst_DbPump::protocol_data()
{
    QTest::addColumn<QByteArray>("commit");
    QTest::addColumn<QByteArray>("reset");
    QTest::addColumn<QStringList>("allowed");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("requests");
    auto launch = [&](int n) {
        return QStringList{QStringLiteral("%1 start"), QStringLiteral("%1 arg -proxy"), QStringLiteral("%1 arg -log"),
                           QStringLiteral("%1 arg DIR/restore_part%1.log"),
                           QStringLiteral("%1 stdin postgresql://quv:secret@127.0.0.1:1/target"), QStringLiteral("%1 stdin a token")}
            .replaceInStrings(QStringLiteral("%1"), QString::number(n));
    };
    auto start = [&](int n) {
        return launch(n) + QStringList{QStringLiteral("%1 Database").arg(n), QStringLiteral("%1 Columns quv_documents id|name").arg(n)};
    };
    // A table's last batch asks for every held row to be stored before the answer ("flush"); so
    // does a flush that finds the batch empty while the helper holds rows answered for. A helper
    // that is stopped stores what it holds on its own.
    const QStringList plain = start(1) + QStringList{QStringLiteral("1 Entries 100 *2"), QStringLiteral("1 Entries 50 flush"),
                                                     QStringLiteral("1 Stop")};
    QTest::newRow("250 rows: two full batches, the rest at flush") << QByteArray() << QByteArray() << QStringList() << 250 << plain;
    QTest::newRow("commit abc") << QByteArray("abc") << QByteArray() << QStringList() << 250 << plain;
    QTest::newRow("commit 0") << QByteArray("0") << QByteArray() << QStringList() << 250 << plain;
    QTest::newRow("restart after the 31st batch")
        << QByteArray() << QByteArray() << QStringList() << 3150
        << start(1) + QStringList{QStringLiteral("1 Entries 100 *31"), QStringLiteral("1 Stop")} + start(2)
               + QStringList{QStringLiteral("2 Entries 50 flush"), QStringLiteral("2 Stop")};
    // 3000 rows are not above the default reset count: no restart.
    QTest::newRow("reset 0") << QByteArray("1500") << QByteArray("0") << QStringList() << 3150
                             << start(1) + QStringList{QStringLiteral("1 Entries 1500 *2"), QStringLiteral("1 Entries 150 flush"),
                                                       QStringLiteral("1 Stop")} + launch(2) + QStringList{QStringLiteral("2 Stop")};
    QTest::newRow("commit 1, reset 2")
        << QByteArray("1") << QByteArray("2") << QStringList() << 4
        << start(1) + QStringList{QStringLiteral("1 Entries 1 *3"), QStringLiteral("1 Stop")} + start(2)
               + QStringList{QStringLiteral("2 Entries 1"), QStringLiteral("2 Entries 0 flush"), QStringLiteral("2 Stop")};
    // After a restart three helpers wait ahead: the third is taken at the next restart, the
    // fourth and fifth are stopped unused.
    QTest::newRow("three ahead after a restart")
        << QByteArray("1") << QByteArray("4") << QStringList() << 11
        << start(1) + QStringList{QStringLiteral("1 Entries 1 *5"), QStringLiteral("1 Stop")} + start(2)
               + QStringList{QStringLiteral("2 Entries 1 *5"), QStringLiteral("2 Stop")} + start(3)
               + QStringList{QStringLiteral("3 Entries 1"), QStringLiteral("3 Entries 0 flush"), QStringLiteral("3 Stop")}
               + launch(4) + QStringList{QStringLiteral("4 Stop")} + launch(5) + QStringList{QStringLiteral("5 Stop")};
    // The next helper starts while the first still takes rows, and is stopped unused.
    QTest::newRow("standby not needed")
        << QByteArray() << QByteArray() << QStringList() << 2000
        << start(1) + QStringList{QStringLiteral("1 Entries 100 *20"), QStringLiteral("1 Entries 0 flush"), QStringLiteral("1 Stop")}
               + launch(2) + QStringList{QStringLiteral("2 Stop")};
    QStringList allowed = plain;
    allowed.replace(6, QStringLiteral("1 Database quv_documents|quv_mixed"));
    QTest::newRow("allowed tables") << QByteArray() << QByteArray() << QStringList{QStringLiteral("quv_documents"), QStringLiteral("quv_mixed")}
                                    << 250 << allowed;
}

// What the sink asks of the helper, and when: batches, restarts, the log files, the allowed
// tables; the URL with its password and the token come on standard input, never as arguments.
void tst_DbPump::protocol()
{
    QFETCH(QByteArray, commit);
    QFETCH(QByteArray, reset);
    QFETCH(QStringList, allowed);
    QFETCH(int, count);
    QFETCH(QStringList, requests);
    FakePump fake;
    QVERIFY(fake.isReady());
    if (!commit.isEmpty())
        qputenv("QUV_COMMIT_COUNT", commit);
    if (!reset.isEmpty())
        qputenv("QUV_RESET__COUNT", reset);
    {
        DatabaseProcessSessionSource sink(QStringLiteral("postgresql://quv:secret@127.0.0.1:1/target"));
        sink.setBaseLogFile(fake.path() + QStringLiteral("/restore.log"));
        sink.setAllowedTables(allowed);
        sink.setTableName(QStringLiteral("quv_documents"));
        QVERIFY2(sink.setColumns({QStringLiteral("id"), QStringLiteral("name")}), qPrintable(sink.lastError()));
        for (int i = 0; i < count; ++i)
            QVERIFY2(sink.addEntry({QStringLiteral("r%1").arg(i), QStringLiteral("name")}), qPrintable(sink.lastError()));
        if (!allowed.isEmpty()) {
            sink.setTableName(QStringLiteral("quv_blocked"));
            QVERIFY(sink.addEntry({QStringLiteral("x"), QStringLiteral("y")}));
            sink.setTableName(QStringLiteral("quv_documents"));
        }
        QVERIFY2(sink.flush(), qPrintable(sink.lastError()));
    }
    QCOMPARE(fake.log(), requests);
}

void tst_DbPump::helperFailures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("columnsOk");
    QTest::addColumn<QString>("columnsError");
    QTest::addColumn<bool>("flushOk");
    QTest::addColumn<QString>("flushError");
    const QString notListening = QStringLiteral("Process is not listening!");
    const QString noClient = QStringLiteral("System error!");
    QTest::newRow("another first line") << "firstline" << QByteArray("ready\n") << false << notListening << false << noClient;
    QTest::newRow("silent") << "silent" << QByteArray() << false << QString() << false << noClient;
    QTest::newRow("columns refused") << "fail" << QByteArray("Columns 1") << false << QStringLiteral("fake refusal of Columns 1")
                                     << true << QString();
    QTest::newRow("entries refused") << "fail" << QByteArray("Entries 1") << true << QString() << false
                                     << QStringLiteral("fake refusal of Entries 1");
    QTest::newRow("crash on columns") << "crash" << QByteArray("Columns 1") << false << QString() << false << QString();
    QTest::newRow("crash on entries") << "crash" << QByteArray("Entries 1") << true << QString() << false << QString();
}

// A helper that does not listen, stays silent, refuses or dies: each step fails with the text the
// helper gave (or none when it gave no answer), and ending the sink does not hang on it.
void tst_DbPump::helperFailures()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(bool, columnsOk);
    QFETCH(QString, columnsError);
    QFETCH(bool, flushOk);
    QFETCH(QString, flushError);
    FakePump fake;
    QVERIFY(fake.isReady());
    QVERIFY(fake.tell(file, content));
    QElapsedTimer clock;
    clock.start();
    {
        DatabaseProcessSessionSource sink(QStringLiteral("sqlite:///nowhere.db"));
        sink.setTableName(QStringLiteral("quv_documents"));
        QCOMPARE(sink.setColumns({QStringLiteral("id")}), columnsOk);
        if (!columnsError.isEmpty())
            QCOMPARE(sink.lastError(), columnsError);
        for (const char *id : {"a", "b", "c"})
            QVERIFY(sink.addEntry({QString::fromLatin1(id)}));
        QCOMPARE(sink.flush(), flushOk);
        if (!flushError.isEmpty())
            QCOMPARE(sink.lastError(), flushError);
        if (!flushOk && file == QLatin1String("crash")) {
            // The next table finds no helper either.
            sink.setTableName(QStringLiteral("quv_mixed"));
            QVERIFY(!sink.setColumns({QStringLiteral("id")}));
        }
    }
    QVERIFY2(clock.elapsed() < 20000, "a process wait ran into its time-out");
}

void tst_DbPump::helperGoneWithRowsHeld_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reported");
    const QString gone = QStringLiteral("the helper ended before every row it was given was stored");
    QTest::newRow("no answer to Stop") << "crash" << QByteArray("Stop 1") << gone;
    QTest::newRow("answered Stop, then ended badly") << "afterstop" << QByteArray("crash") << gone;
    QTest::newRow("answered Stop, then said why") << "afterstop" << QByteArray("fake: 2 of 3 rows rejected")
                                                  << QStringLiteral("fake: 2 of 3 rows rejected");
}

// The rows a helper answered for are its own to store until it has ended well: a helper that is
// gone without storing them fails the restart that stopped it (the rows after it still go to
// the next helper), with the helper's own reason when it gave one.
void tst_DbPump::helperGoneWithRowsHeld()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, reported);
    FakePump fake;
    QVERIFY(fake.isReady());
    QVERIFY(fake.tell(file, content));
    qputenv("QUV_COMMIT_COUNT", "1");
    qputenv("QUV_RESET__COUNT", "2");
    DatabaseProcessSessionSource sink(QStringLiteral("sqlite:///nowhere.db"));
    sink.setTableName(QStringLiteral("quv_documents"));
    QVERIFY(sink.setColumns({QStringLiteral("id")}));
    QVERIFY(sink.addEntry({QStringLiteral("a")}));
    QVERIFY(sink.addEntry({QStringLiteral("b")}));
    const bool restarted = sink.addEntry({QStringLiteral("c")});  // the third row stops the first helper
    const bool flushed = sink.flush();
    QVERIFY(restarted ? !flushed : flushed);
    QCOMPARE(sink.lastError(), reported);
    QVERIFY(sink.addEntry({QStringLiteral("d")}));
    QVERIFY2(sink.flush(), qPrintable(sink.lastError()));
}

void tst_DbPump::restoreThroughFailingHelper_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reported");
    QTest::newRow("another first line") << "firstline" << QByteArray("ready\n") << QStringLiteral("System error!");
    QTest::newRow("entries refused") << "fail" << QByteArray("Entries 1") << QStringLiteral("fake refusal of Entries 1");
    QTest::newRow("crash") << "crash" << QByteArray("Entries 2") << QString();
}

// The restore through a helper that fails: the run goes on with the other tables, reports the
// helper's texts and returns false with a summary; the helper logs into the temporary folder.
void tst_DbPump::restoreThroughFailingHelper()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, reported);
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(fixture.isReady());
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 2));
    QTemporaryDir dir;
    QVERIFY(BackupTest::backup(session, dir.path(), QStringLiteral("db.bak")));
    FakePump fake;
    QVERIFY(fake.isReady());
    QVERIFY(fake.tell(file, content));
    QuvTest::DbFixture target(QStringLiteral("sqlite"));
    CSessionBase restored;
    QVERIFY2(SessionTest::connect(restored, target.url()), qPrintable(restored.lastError()));
    QSignalSpy errors(&restored, SIGNAL(queryError(QString, QString)));
    bool result = true;
    QVERIFY(QMetaObject::invokeMethod(&restored, "restoreDatabase", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                      Q_ARG(QString, dir.path()), Q_ARG(QString, QStringLiteral("db.bak")), Q_ARG(int, 1)));
    QVERIFY(!result);
    QVERIFY2(QRegularExpression(QStringLiteral("^[1-9]\\d* tables failed, \\d+ records rejected$")).match(restored.lastError()).hasMatch(),
             qPrintable(restored.lastError()));
    QStringList texts;
    for (const QList<QVariant> &args : errors)
        texts << args.first().toString();
    if (!reported.isEmpty())
        QVERIFY2(texts.contains(reported), qPrintable(texts.join(QLatin1Char('\n'))));
    const QStringList log = fake.log();
    QVERIFY2(log.contains(QStringLiteral("1 arg ") + QDir::tempPath() + QStringLiteral("/quvdbpump.log")), qPrintable(log.join(QLatin1Char('\n'))));
}

void tst_DbPump::backupPartAnswers_data()
{
    QTest::addColumn<QByteArray>("part");
    QTest::newRow("not a number") << QByteArray("abc\n");
    QTest::newRow("negative") << QByteArray("-3\n");
    QTest::newRow("exit status 1") << QByteArray("exit 1\n");
    QTest::newRow("crash") << QByteArray("crash\n");
    // Done before the rows are: the rows left in quv_temp are missing from the file.
    QTest::newRow("ends early") << QByteArray("0\n");
}

// A backup helper that answers wrong or ends early: the backup fails naming the table, the file
// still reads back (the section holds no rows) but is refused as unfinished, and quv_temp is
// gone. The helper is asked by argument vector, with the URL on standard input.
void tst_DbPump::backupPartAnswers()
{
    QFETCH(QByteArray, part);
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(fixture.isReady());
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 120));
    FakePump fake;
    QVERIFY(fake.isReady());
    QVERIFY(fake.tell(QStringLiteral("part"), part));
    QTemporaryDir dir;
    CBackupEntry entry;
    QVERIFY(!backupThroughHelper(session, dir.path(), &entry));
    QCOMPARE(entry.status(), CBackupEntry::Failed);
    QVERIFY2(entry.serialize().contains("quv_documents_objects"), entry.serialize().constData());
    QVERIFY(!session.database().tables().contains(QStringLiteral("quv_temp")));
    const QStringList log = fake.log();
    QCOMPARE(log.filter(QRegularExpression(QStringLiteral("^\\d+ start$"))).size(), 1);
    QVERIFY2(log.contains(QStringLiteral("1 arg -backup_part")) && log.contains(QStringLiteral("1 arg quv_documents_objects"))
                 && log.contains(QStringLiteral("1 arg 50")) && log.filter(QRegularExpression(QStringLiteral("^1 stdin sqlite:"))).size() == 1
                 && log.filter(QRegularExpression(QStringLiteral("^\\d+ arg .*://"))).isEmpty(),
             qPrintable(log.join(QLatin1Char('\n'))));
    QVERIFY(takeIncompleteFile(dir));
    const QString refused = restoredCounts(fixture.engine(), dir.path());
    QVERIFY2(refused.contains(QLatin1String("the backup did not finish")), qPrintable(refused));
    const QStringList sections = BackupTest::sectionRows(dir.filePath(QStringLiteral("db.bak")));
    QVERIFY2(sections.contains(QStringLiteral("quv_documents_objects 0")) && sections.contains(QStringLiteral("quv_mixed 2")),
             qPrintable(sections.join(QLatin1Char('\n'))));
}

void tst_DbPump::helperLoginUrl_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("socket");
    QTest::addRow("loopback address: the server's socket") << QStringLiteral("postgresql") << QString() << true;
    QTest::addRow("loopback by name: the server's socket") << QStringLiteral("postgresql") << QStringLiteral("localhost") << true;
    QTest::addRow("a host option of its own stays") << QStringLiteral("postgresql") << QStringLiteral("own host") << false;
    QTest::addRow("another port: another server") << QStringLiteral("postgresql") << QStringLiteral("port") << false;
    QTest::addRow("a host elsewhere") << QStringLiteral("postgresql") << QStringLiteral("elsewhere") << false;
    QTest::addRow("sqlite") << QStringLiteral("sqlite") << QString() << false;
}

// A helper on this machine logs in through the server's own socket, and only where the session's
// server is the one behind it; every other URL reaches the helper as it is.
void tst_DbPump::helperLoginUrl()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, change);
    QFETCH(bool, socket);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QUrl url = session.helperConnectionUrl();
    if (change == QLatin1String("localhost"))
        url.setHost(QStringLiteral("localhost"));
    else if (change == QLatin1String("own host"))
        url.setQuery(QStringLiteral("ConnectOptions=") + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("host=/nowhere"))));
    else if (change == QLatin1String("port"))
        url.setPort(url.port(5432) == 1 ? 2 : 1);
    else if (change == QLatin1String("elsewhere"))
        url.setHost(QStringLiteral("db.invalid"));
    const QUrl helperUrl = LocalSocketUrl::forHelper(session.database(), url);
    if (!socket) {
        QCOMPARE(helperUrl, url);
        return;
    }
    QVERIFY2(helperUrl != url, qPrintable(Database::urlHidePassword(helperUrl.toString())));
    bool opened = false;
    QSqlDatabase db = Database::open(helperUrl.toString(), &opened);
    QVERIFY2(opened, qPrintable(Database::lastError()));
    QSqlQuery q(db);
    QVERIFY(q.exec(QStringLiteral("select inet_server_addr() is null, current_database()")) && q.next());
    const bool overSocket = q.value(0).toBool();
    const QString database = q.value(1).toString();
    q = QSqlQuery();
    Database::close(db);
    QVERIFY(overSocket);
    QCOMPARE(database, session.database().databaseName());
}

void tst_DbPump::socketFolder_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("folder");
    QTest::addRow("one folder") << QStringLiteral("/var/run/postgresql") << QStringLiteral("/var/run/postgresql");
    QTest::addRow("the first of several") << QStringLiteral(" /tmp/a , /tmp/b") << QStringLiteral("/tmp/a");
    QTest::addRow("an abstract name passed over") << QStringLiteral("@pg, /tmp/x") << QStringLiteral("/tmp/x");
    QTest::addRow("a blank would split the option") << QStringLiteral("/tmp/with blank") << QString();
    QTest::addRow("a quote would end it") << QStringLiteral("/tmp/it's") << QString();
    QTest::addRow("an option behind a semicolon") << QStringLiteral("/tmp;sslmode=disable") << QString();
    QTest::addRow("relative") << QStringLiteral("sockets") << QString();
    QTest::addRow("none") << QString() << QString();
}

void tst_DbPump::socketFolder()
{
    QFETCH(QString, setting);
    QFETCH(QString, folder);
    QCOMPARE(LocalSocketUrl::socketFolder(setting), folder);
}

QTEST_GUILESS_MAIN(tst_DbPump)
#include "tst_dbpump.moc"
