// Backups and restores with what real databases hold and files that are not whole: rows whose
// id is NULL in a paged table, time stamps in the summer-time gaps of another zone, negative
// zeros, files whose table positions were never patched, and the mark of an unfinished restore.
#include "backuptest.h"
#include "csessionbase.h"
#include "dbfixture.h"
#include "logcapture.h"
#include "sessiontest.h"
#include "quvservices.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

namespace {

// The zone of this process for local date-times, as a run started with TZ would have it.
class Zone
{
public:
    explicit Zone(const char *zone) : m_previous(qgetenv("TZ")) { set(zone); }
    ~Zone() { set(m_previous.isEmpty() ? nullptr : m_previous.constData()); }

private:
    static void set(const char *zone)
    {
        if (zone)
            qputenv("TZ", zone);
        else
            qunsetenv("TZ");
        ::tzset();
    }
    QByteArray m_previous;
};

// Environment settings for one test, undone at its end.
class Env
{
public:
    ~Env()
    {
        for (const QByteArray &name : qAsConst(m_names))
            qunsetenv(name.constData());
    }
    void set(const char *name, const QByteArray &value)
    {
        qputenv(name, value);
        m_names << name;
    }

private:
    QList<QByteArray> m_names;
};

bool exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    qWarning().noquote() << sql << q.lastError().text();
    return false;
}

QStringList column(QSqlDatabase db, const QString &sql)
{
    QStringList values;
    QSqlQuery q(db);
    if (!q.exec(sql))
        return {q.lastError().text()};
    while (q.next())
        values << (q.value(0).isNull() ? QStringLiteral("NULL") : q.value(0).toString());
    return values;
}

// A table of the engine's own column types, filled by statements with literal values, so that
// what the database holds is the value itself and no driver's conversion.
bool createTimes(QSqlDatabase db, const QString &engine)
{
    const QString doubleType = engine == QLatin1String("sqlite") ? QStringLiteral("double") : QStringLiteral("double precision");
    if (!exec(db, QStringLiteral("create table quv_times (id integer primary key, at timestamp, amount %1)").arg(doubleType)))
        return false;
    const QStringList values{
        QStringLiteral("(1, '2021-03-28 02:30:00', 1.5)"),      // in Berlin's spring-forward gap
        QStringLiteral("(2, '2021-10-31 02:30:00', cast('-0' as %1))").arg(doubleType), // in its doubled hour
        QStringLiteral("(3, '2021-10-31 01:59:59.999', 0)"),
        QStringLiteral("(4, '2020-01-02 03:04:05.006', -2.25)"),
        QStringLiteral("(5, null, null)"),
    };
    for (const QString &v : values) {
        if (!exec(db, QStringLiteral("insert into quv_times (id, at, amount) values ") + v))
            return false;
    }
    return true;
}

// The time stamps as the database spells them, in one form for both engines.
QStringList times(QSqlDatabase db, const QString &engine)
{
    const QString text = engine == QLatin1String("sqlite")
        ? QStringLiteral("strftime('%Y-%m-%d %H:%M:%f', at)")
        : QStringLiteral("to_char(at, 'YYYY-MM-DD HH24:MI:SS.MS')");
    return column(db, QStringLiteral("select %1 from quv_times order by id").arg(text));
}

// Whether the stored doubles are negative zeros, spelled by the database.
QStringList amounts(QSqlDatabase db, const QString &engine)
{
    const QString text = engine == QLatin1String("sqlite") ? QStringLiteral("amount") : QStringLiteral("amount::text");
    return column(db, QStringLiteral("select %1 from quv_times order by id").arg(text));
}

// A table named like one of the large tables (split and paged, through the helper when asked)
// whose id column holds NULLs in a third of the rows.
bool createNullIds(QSqlDatabase db, int rows)
{
    if (!exec(db, QStringLiteral("create table quv_addressbook (id varchar(40), name varchar(40))")))
        return false;
    for (int i = 0; i < rows; ++i) {
        const QString id = i % 3 == 0 ? QStringLiteral("null") : QStringLiteral("'a%1'").arg(i, 4, 10, QLatin1Char('0'));
        if (!exec(db, QStringLiteral("insert into quv_addressbook (id, name) values (%1, 'n%2')").arg(id).arg(i)))
            return false;
    }
    return true;
}

bool restoreInto(const QString &dir, const QString &file, QuvTest::DbFixture *target, QString *error)
{
    CSessionBase restored;
    if (!SessionTest::connect(restored, target->url()) || !restored.restoreDatabase(dir, file, 1)) {
        *error = restored.lastError();
        return false;
    }
    return true;
}

// The offset of the first table position of a binary backup file: after the type, the
// version and the table list.
qint64 positionsOffset(const QString &path, QStringList *tables)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    QDataStream s(&f);
    QString type;
    qint32 version = 0;
    s >> type >> version >> *tables;
    return s.status() == QDataStream::Ok ? f.pos() : -1;
}

} // namespace

class tst_BackupSafety : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void unfinishedFileRefused_data();
    void unfinishedFileRefused();
    void nullIds_data();
    void nullIds();
    void timesAcrossZones_data();
    void timesAcrossZones();
    void tableWithoutId_data() { QuvTest::addEngineRows(); }
    void tableWithoutId();
    void refusedRowsCounted_data();
    void refusedRowsCounted();
    void zipPassword_data();
    void zipPassword();
    void restoreMark_data() { QuvTest::addEngineRows(); }
    void restoreMark();

private:
    QScopedPointer<QTemporaryDir> m_dir;
};

// The engine starts the helper from its own program folder, which is this test's.
QString helperLink()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/quvdbpump");
}

void tst_BackupSafety::initTestCase()
{
    QFile::remove(helperLink());
    QVERIFY(QFile::link(QuvTest::binaryDir() + QStringLiteral("/bin/quvdbpump"), helperLink()));
}

void tst_BackupSafety::cleanupTestCase()
{
    QFile::remove(helperLink());
}

void tst_BackupSafety::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    qputenv("QUV_RESTORE_DIRECT", "true");
}

void tst_BackupSafety::unfinishedFileRefused_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("damage");
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const char *damage : {"zero position", "position past the end", "positions out of order", "cut in the positions"})
            QTest::addRow("%s %s", engine, damage) << QString::fromLatin1(engine) << QString::fromLatin1(damage);
    }
}

// What a writer killed before its last table leaves (zeros where the positions go) and files
// cut or patched wrong: refused with a reason before any row is stored.
void tst_BackupSafety::unfinishedFileRefused()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, damage);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 3));
    QVERIFY2(BackupTest::backup(session, m_dir->path(), QStringLiteral("db.dsb")), qPrintable(session.lastError()));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("db.dsb.incomplete"))));

    const QString path = m_dir->filePath(QStringLiteral("db.dsb"));
    QStringList tables;
    const qint64 offset = positionsOffset(path, &tables);
    QVERIFY(offset > 0);
    const int mixed = tables.indexOf(QStringLiteral("quv_mixed"));
    QVERIFY(mixed > 0);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QDataStream s(&f);
    if (damage == QLatin1String("cut in the positions")) {
        QVERIFY(f.resize(offset + 8 * (tables.size() - 1)));
    } else if (damage == QLatin1String("positions out of order")) {
        f.seek(offset);
        qint64 first = 0;
        s >> first;
        f.seek(offset + 8 * mixed);
        s << first;
    } else {
        f.seek(offset + 8 * mixed);
        s << (damage == QLatin1String("zero position") ? qint64(0) : f.size() + 100);
    }
    f.close();

    QuvTest::DbFixture target(fixture.engine());
    QVERIFY(target.isReady());
    QString error;
    QVERIFY(!restoreInto(m_dir->path(), QStringLiteral("db.dsb"), &target, &error));
    if (damage == QLatin1String("cut in the positions"))
        QVERIFY2(error.contains(QLatin1String("table positions")), qPrintable(error));
    else
        QVERIFY2(error.contains(QLatin1String("the backup file is incomplete")) && error.contains(QLatin1String("quv_mixed")),
                 qPrintable(error));
    // Nothing of the file reached the target: no table was made, no mark was left.
    QVERIFY(target.checkConnection().tables().isEmpty());
}

void tst_BackupSafety::nullIds_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("way");
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const char *way : {"direct", "helper", "copy"})
            QTest::addRow("%s %s", engine, way) << QString::fromLatin1(engine) << QString::fromLatin1(way);
    }
}

// Paged through quv_temp (ten rows a page), the rows without an id come as well; before, the
// embedded engine paged for ever and the server refused the ids.
void tst_BackupSafety::nullIds()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, way);
    QVERIFY(createNullIds(fixture.checkConnection(), 45));
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    Env env;
    env.set("QUV_BACKUP_DOC_LIMIT", "10");
    env.set("QUV_BACKUP_RECORD_LIMIT", "20");
    if (way == QLatin1String("helper"))
        env.set("QUV_RESTORE_DIRECT", "false");
    QuvTest::DbFixture target(fixture.engine());
    QVERIFY(target.isReady());
    if (way == QLatin1String("copy")) {
        QVERIFY(exec(target.checkConnection(), QStringLiteral("create table quv_addressbook (id varchar(40), name varchar(40))")));
        bool copied = false;
        QVERIFY(QMetaObject::invokeMethod(&session, "copyDatabase", Qt::DirectConnection, Q_RETURN_ARG(bool, copied),
                                          Q_ARG(QSqlDatabase, target.checkConnection()), Q_ARG(QStringList, QStringList())));
        QVERIFY2(copied, qPrintable(session.lastError()));
    } else {
        QVERIFY2(BackupTest::backup(session, m_dir->path(), QStringLiteral("db.dsb")), qPrintable(session.lastError()));
        qputenv("QUV_RESTORE_DIRECT", "true");
        QString error;
        QVERIFY2(restoreInto(m_dir->path(), QStringLiteral("db.dsb"), &target, &error), qPrintable(error));
    }
    const QString all = QStringLiteral("select coalesce(id, '-') || name from quv_addressbook order by name");
    QCOMPARE(column(target.checkConnection(), all), column(fixture.checkConnection(), all));
    QCOMPARE(SessionTest::rowCount(target.checkConnection(), QStringLiteral("quv_addressbook")), 45);
    QCOMPARE(SessionTest::rowCount(fixture.checkConnection(), QStringLiteral("quv_temp")), -1);
}

void tst_BackupSafety::timesAcrossZones_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QByteArray>("backupZone");
    QTest::addColumn<QByteArray>("restoreZone");
    QTest::addColumn<QByteArray>("direct");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::addRow("%s UTC to Berlin direct", engine) << e << QByteArray("UTC") << QByteArray("Europe/Berlin") << QByteArray("true");
        QTest::addRow("%s UTC to Berlin helper", engine) << e << QByteArray("UTC") << QByteArray("Europe/Berlin") << QByteArray("false");
        QTest::addRow("%s Berlin to UTC helper", engine) << e << QByteArray("Europe/Berlin") << QByteArray("UTC") << QByteArray("false");
        QTest::addRow("%s Berlin to Berlin direct", engine) << e << QByteArray("Europe/Berlin") << QByteArray("Europe/Berlin") << QByteArray("true");
    }
}

// Every time stamp comes back as the database held it (no NULL in the gap, no hour moved in
// the doubled hour), milliseconds included, and so does a negative zero where the engine keeps
// one; the helper (a child of its own) runs in the zone of the restore. The XML export of the
// same run spells the same readings.
void tst_BackupSafety::timesAcrossZones()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QByteArray, backupZone);
    QFETCH(QByteArray, restoreZone);
    QFETCH(QByteArray, direct);
    QVERIFY(createTimes(fixture.checkConnection(), fixture.engine()));
    const QStringList held = times(fixture.checkConnection(), fixture.engine());
    QCOMPARE(held.at(0), QStringLiteral("2021-03-28 02:30:00.000"));
    {
        Zone zone(backupZone.constData());
        CSessionBase session;
        QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
        QVERIFY2(BackupTest::backup(session, m_dir->path(), QStringLiteral("db.dsb")), qPrintable(session.lastError()));
        QVERIFY2(BackupTest::backup(session, m_dir->path(), QStringLiteral("db.xml")), qPrintable(session.lastError()));
    }
    QFile xml(m_dir->filePath(QStringLiteral("db.xml")));
    QVERIFY(xml.open(QIODevice::ReadOnly));
    const QByteArray exported = xml.readAll();
    for (int i = 0; i < 4; ++i)
        QVERIFY2(exported.contains(QString(held.at(i)).replace(10, 1, QLatin1Char('T')).toUtf8()), qPrintable(held.at(i)));

    QuvTest::DbFixture target(fixture.engine());
    QVERIFY(target.isReady());
    {
        Zone zone(restoreZone.constData());
        Env env;
        env.set("QUV_RESTORE_DIRECT", direct);
        QString error;
        QVERIFY2(restoreInto(m_dir->path(), QStringLiteral("db.dsb"), &target, &error), qPrintable(error));
    }
    QCOMPARE(times(target.checkConnection(), target.engine()), held);
    if (fixture.engine() == QLatin1String("postgresql")) {
        QCOMPARE(amounts(target.checkConnection(), target.engine()), amounts(fixture.checkConnection(), fixture.engine()));
        QCOMPARE(amounts(target.checkConnection(), target.engine()).at(1), QStringLiteral("-0"));
    }
}

// A table above the paging limits without an id column is read whole, and the backup logs no
// error on the way: no failed statement of a paging that cannot work.
void tst_BackupSafety::tableWithoutId()
{
    QUV_TEST_DATABASE(fixture);
    QSqlDatabase db = fixture.checkConnection();
    QVERIFY(exec(db, QStringLiteral("create table quv_addressbook (name varchar(40))")));
    for (int i = 0; i < 30; ++i)
        QVERIFY(exec(db, QStringLiteral("insert into quv_addressbook (name) values ('n%1')").arg(i)));
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    Env env;
    env.set("QUV_BACKUP_DOC_LIMIT", "10");
    env.set("QUV_BACKUP_RECORD_LIMIT", "20");
    QSignalSpy errors(&session, SIGNAL(queryError(QString, QString)));
    QuvTest::LogCapture log;
    QVERIFY2(BackupTest::backup(session, m_dir->path(), QStringLiteral("db.dsb")), qPrintable(session.lastError()));
    QCOMPARE(errors.count(), 0);
    QVERIFY2(!log.contains(QStringLiteral("setLastError")), qPrintable(log.all()));
    QuvTest::DbFixture target(fixture.engine());
    QVERIFY(target.isReady());
    QString error;
    QVERIFY2(restoreInto(m_dir->path(), QStringLiteral("db.dsb"), &target, &error), qPrintable(error));
    QCOMPARE(SessionTest::rowCount(target.checkConnection(), QStringLiteral("quv_addressbook")), 30);
}

void tst_BackupSafety::refusedRowsCounted_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QByteArray>("direct");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s direct", engine) << QString::fromLatin1(engine) << QByteArray("true");
        QTest::addRow("%s helper", engine) << QString::fromLatin1(engine) << QByteArray("false");
    }
}

// The summary of a restore counts every row refused, also where the helper refused them in
// loads of many rows and told of them in one answer.
void tst_BackupSafety::refusedRowsCounted()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QByteArray, direct);
    QSqlDatabase db = fixture.checkConnection();
    QVERIFY(exec(db, QStringLiteral("create table quv_keyed (id integer primary key, name varchar(20))")));
    for (int i = 0; i < 3000; i += 500) {
        QStringList values;
        for (int j = i; j < i + 500; ++j)
            values << QStringLiteral("(%1, 'n%1')").arg(j);
        QVERIFY(exec(db, QStringLiteral("insert into quv_keyed (id, name) values ") + values.join(QLatin1Char(','))));
    }
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::backup(session, m_dir->path(), QStringLiteral("db.dsb")));
    // The rows from 1000 on are refused by their keys.
    QVERIFY(exec(db, QStringLiteral("delete from quv_keyed where id < 1000")));
    Env env;
    env.set("QUV_RESTORE_DIRECT", direct);
    CSessionBase restored;
    QVERIFY2(SessionTest::connect(restored, fixture.url()), qPrintable(restored.lastError()));
    QVERIFY(!restored.restoreDatabase(m_dir->path(), QStringLiteral("db.dsb"), 1));
    QVERIFY2(restored.lastError().endsWith(QStringLiteral(", 2000 records rejected")), qPrintable(restored.lastError()));
    QCOMPARE(SessionTest::rowCount(db, QStringLiteral("quv_keyed")), 3000);
}

void tst_BackupSafety::zipPassword_data()
{
    QuvTest::addEngineColumn();
    QTest::addColumn<QString>("setting");   // empty: no row
    QTest::addColumn<QString>("given");     // set by the caller; empty: not set
    QTest::addColumn<QString>("expected");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::addRow("%s default", engine) << e << QString() << QString() << QStringLiteral("kiv5086");
        QTest::addRow("%s setting", engine) << e << QStringLiteral("s3cret w") << QString() << QStringLiteral("s3cret w");
        QTest::addRow("%s caller over setting", engine) << e << QStringLiteral("s3cret w") << QStringLiteral("own") << QStringLiteral("own");
    }
}

// The zip backup's password: the caller's, else the global setting, else the old default.
void tst_BackupSafety::zipPassword()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, setting);
    QFETCH(QString, given);
    QFETCH(QString, expected);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(session.updateDatabaseTable(QUVServices::table(QStringLiteral("quv_global_settings"))));
    if (!setting.isEmpty())
        QVERIFY(exec(fixture.checkConnection(), QStringLiteral("insert into quv_global_settings (settings_key, settings_value) "
                                                               "values ('client_zip_backup_password', '%1')").arg(setting)));
    if (!given.isEmpty())
        session.setZipBackupPassword(given);
    QVERIFY2(BackupTest::backup(session, m_dir->path(), QStringLiteral("db.zip")), qPrintable(session.lastError()));
    auto test = [&](const QString &password) {
        QProcess unzip;
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-P"), password, QStringLiteral("-t"), m_dir->filePath(QStringLiteral("db.zip"))});
        return unzip.waitForFinished(30000) && unzip.exitStatus() == QProcess::NormalExit && unzip.exitCode() == 0;
    };
    QVERIFY(test(expected));
    QVERIFY(!test(expected == QLatin1String("kiv5086") ? QStringLiteral("other") : QStringLiteral("kiv5086")));
}

// A restore into the session's database marks it until the run has completed: the table
// quv_restore_state is gone after a complete run and holds the file's row after one that
// refused rows.
void tst_BackupSafety::restoreMark()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 3));
    QVERIFY(BackupTest::backup(session, m_dir->path(), QStringLiteral("db.dsb")));

    QuvTest::DbFixture target(fixture.engine());
    QVERIFY(target.isReady());
    QString error;
    QVERIFY2(restoreInto(m_dir->path(), QStringLiteral("db.dsb"), &target, &error), qPrintable(error));
    QCOMPARE(SessionTest::rowCount(target.checkConnection(), QStringLiteral("quv_restore_state")), -1);

    // The rows are there already: every one is refused by its key.
    QVERIFY(!restoreInto(m_dir->path(), QStringLiteral("db.dsb"), &target, &error));
    QCOMPARE(column(target.checkConnection(), QStringLiteral("select file_name from quv_restore_state")),
             QStringList{QStringLiteral("db.dsb")});
}

QTEST_GUILESS_MAIN(tst_BackupSafety)
#include "tst_backupsafety.moc"
