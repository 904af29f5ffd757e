#include "backuptest.h"
#include "csessionbase.h"
#include "datastreamsessionsource.h"
#include "dbfixture.h"
#include "logcapture.h"
#include "quvclientversion.h"
#include "schematest.h"
#include "sessiontest.h"
#include "statisticssessionsource.h"
#include "testsupport.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

// Tables copied into sources and between databases of both engines, invoked by name as the
// callers do.
class tst_CopyDatabase : public QObject
{
    Q_OBJECT
private slots:
    void intoSource_data();
    void intoSource();
    void intoDatabase_data();
    void intoDatabase();
    void failedTablesNamed_data();
    void failedTablesNamed();
    void copyTable_data();
    void copyTable();
    void copyTableWithUpdate_data() { QuvTest::addEngineRows(); }
    void copyTableWithUpdate();
    void pagedIntoServer_data();
    void pagedIntoServer();
    void columnsOfOtherTypes_data();
    void columnsOfOtherTypes();
};

namespace {

bool copyInto(CSessionBase &session, SessionSource *destination, const QStringList &tables)
{
    bool result = false;
    return QMetaObject::invokeMethod(&session, "copyDatabase", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                     Q_ARG(SessionSource *, destination), Q_ARG(QStringList, tables))
        && result;
}

bool copyTo(CSessionBase &session, QSqlDatabase target, const QStringList &exclude)
{
    bool result = false;
    return QMetaObject::invokeMethod(&session, "copyDatabase", Qt::DirectConnection, Q_RETURN_ARG(bool, result),
                                     Q_ARG(QSqlDatabase, target), Q_ARG(QStringList, exclude))
        && result;
}

// The quoted name of a table whose case matters on the engine.
QString quoted(const QString &name)
{
    return QLatin1Char('"') + name + QLatin1Char('"');
}

bool makeTable(QSqlDatabase db, const QString &name, int rows)
{
    if (!SchemaTest::exec(db, QStringLiteral("create table %1 (id integer primary key, name varchar(40))").arg(quoted(name))))
        return false;
    QSqlQuery q(db);
    if (!db.transaction() || !q.prepare(QStringLiteral("insert into %1 (id, name) values (?, ?)").arg(quoted(name))))
        return false;
    for (int i = 1; i <= rows; ++i) {
        q.addBindValue(i);
        q.addBindValue(QStringLiteral("%1 %2").arg(name).arg(i));
        if (!q.exec())
            return false;
    }
    return db.commit();
}

// Each row as text, values converted to the column's type in the definition (the engines hand
// back booleans, dates and numbers in their own types), binary values as size and checksum.
QStringList rowsOf(QSqlDatabase db, const DatabaseTable &definition)
{
    QStringList out;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("select * from %1 order by id").arg(definition.tableName())))
        return {q.lastError().text()};
    while (q.next()) {
        QStringList values;
        for (const DatabaseField &field : definition.fields()) {
            QVariant v = q.value(field.fieldName());
            if (field.fieldType() == QVariant::ByteArray) {
                // Qt's SQLite driver reads a zero-length value as null; the null rows are
                // compared in SQL by nullRows().
                const QByteArray b = v.toByteArray();
                values << QStringLiteral("%1:%2").arg(b.size()).arg(qChecksum(b.constData(), uint(b.size())));
                continue;
            }
            if (v.isNull()) {
                values << QStringLiteral("NULL");
                continue;
            }
            if (field.fieldType() == QVariant::Date)
                v = v.toDate();
            else if (field.fieldType() == QVariant::DateTime)
                v = v.toDateTime().toString(Qt::ISODateWithMs);
            else
                v.convert(field.fieldType());
            values << v.toString();
        }
        out << values.join(QLatin1Char('|'));
    }
    return out;
}

// Per binary column, the rows whose value is null, in SQL: the column's values as Qt reads them
// do not tell a null from an empty value on SQLite.
QStringList nullRows(QSqlDatabase db, const DatabaseTable &definition)
{
    QStringList out;
    for (const DatabaseField &field : definition.fields()) {
        if (field.fieldType() == QVariant::ByteArray)
            out << field.fieldName() + QLatin1Char(' ')
                    + SchemaTest::scalar(db, QStringLiteral("select count(*) from %1 where %2 is null")
                                                 .arg(definition.tableName(), field.fieldName())).toString();
    }
    return out;
}

struct Connected
{
    QuvTest::DbFixture fixture;
    CSessionBase session;
    explicit Connected(const QString &engine) : fixture(engine) {}
    QString skipReason() const { return fixture.skipReason(); }
    bool connect() { return fixture.isReady() && SessionTest::connect(session, fixture.url()); }
};

#define QUV_CONNECT(c)                                                              \
    if (!(c).skipReason().isEmpty())                                                \
        QSKIP(qPrintable((c).skipReason()));                                        \
    QVERIFY2((c).connect(), qPrintable((c).fixture.error() + (c).session.lastError()))

} // namespace

void tst_CopyDatabase::intoSource_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("made");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QStringList>("copied");
    const QStringList all{QStringLiteral("users"), QStringLiteral("Users"), QStringLiteral("USERS"),
                          QStringLiteral("Users_Archive"), QStringLiteral("accounts")};
    // SQLite has one table for every spelling of a name.
    const QStringList one{QStringLiteral("Users"), QStringLiteral("Users_Archive"), QStringLiteral("accounts")};
    QTest::newRow("postgresql users") << "postgresql" << all << QStringList{"users"}
                                      << QStringList{"USERS", "Users", "users"};
    QTest::newRow("postgresql Users") << "postgresql" << all << QStringList{"Users"} << QStringList{"Users"};
    QTest::newRow("postgresql all") << "postgresql" << all << QStringList()
                                    << QStringList{"USERS", "Users", "Users_Archive", "accounts", "users"};
    QTest::newRow("sqlite users") << "sqlite" << one << QStringList{"users"} << QStringList{"Users"};
    QTest::newRow("sqlite all") << "sqlite" << one << QStringList() << QStringList{"Users", "Users_Archive", "accounts"};
}

// The list keeps a table when it holds its name, its lower-case or its upper-case form; the
// tables go in name order into a statistics source and into a binary file a caller opened.
void tst_CopyDatabase::intoSource()
{
    QFETCH(QString, engine);
    QFETCH(QStringList, made);
    QFETCH(QStringList, list);
    QFETCH(QStringList, copied);
    Connected c(engine);
    QUV_CONNECT(c);
    for (int i = 0; i < made.size(); ++i)
        QVERIFY(makeTable(c.session.database(), made.at(i), i + 1));
    // An earlier cancel does not stop the copy.
    c.session.cancelProcessing();
    StatisticsSessionSource stat;
    QVERIFY2(copyInto(c.session, &stat, list), qPrintable(c.session.lastError()));
    QCOMPARE(stat.tables(), copied);
    for (const QString &t : copied)
        QCOMPARE(stat.columns(t), QStringList({QStringLiteral("id"), QStringLiteral("name")}));

    QTemporaryDir dir;
    DataStreamSessionSource file(dir.filePath(QStringLiteral("copy.bak")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.writeBackupType(QStringLiteral("QUV_client_database_backup"));
    file.writeDatabaseVersion(QUVClient::databaseVersion());
    file.writeTables(copied);
    QVERIFY2(copyInto(c.session, &file, list), qPrintable(c.session.lastError()));
    QVERIFY(file.close());
    StatisticsSessionSource read;
    bool ok = false;
    QVERIFY(QMetaObject::invokeMethod(&c.session, "backupFileStatistics", Qt::DirectConnection, Q_RETURN_ARG(bool, ok),
                                      Q_ARG(QString, dir.path()), Q_ARG(QString, QStringLiteral("copy.bak")), Q_ARG(int, 0),
                                      Q_ARG(SessionSource *, &read)));
    QVERIFY2(ok, qPrintable(c.session.lastError()));
    QCOMPARE(read.tables(), copied);
    for (const QString &t : copied)
        QCOMPARE(read.recordsCount(t), made.indexOf(t) + 1);
}

void tst_CopyDatabase::intoDatabase_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("sqlite to postgresql") << "sqlite" << "postgresql";
    QTest::newRow("postgresql to sqlite") << "postgresql" << "sqlite";
    QTest::newRow("postgresql to postgresql") << "postgresql" << "postgresql";
}

// Every table reaches the other engine with its values (binary, NULLs, dates, numbers); the
// exclude list is compared without case; the target's URL and password stay out of the log.
void tst_CopyDatabase::intoDatabase()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    Connected source(from);
    QUV_CONNECT(source);
    Connected target(to);
    QUV_CONNECT(target);
    QVERIFY2(BackupTest::seed(source.session, 6), qPrintable(source.session.lastError()));
    for (const DatabaseTable &t : BackupTest::tables())
        QVERIFY2(target.session.updateDatabaseTable(t), qPrintable(target.session.lastError()));

    source.session.cancelProcessing();
    QuvTest::LogCapture log;
    QVERIFY2(copyTo(source.session, target.session.database(), {QStringLiteral("QUV_DOCUMENTS")}),
             qPrintable(source.session.lastError()));
    for (const DatabaseTable &t : BackupTest::tables()) {
        if (t.tableName() == QLatin1String("quv_documents"))
            QCOMPARE(SessionTest::rowCount(target.session.database(), t.tableName()), 0);
        else
            QCOMPARE(rowsOf(target.session.database(), t), rowsOf(source.session.database(), t));
        QCOMPARE(nullRows(target.session.database(), t), nullRows(source.session.database(), t));
    }
    QCOMPARE(SessionTest::rowCount(target.session.database(), QStringLiteral("quv_documents_objects")), 6);
    const QUrl url(target.fixture.url());
    if (!url.password().isEmpty())
        QVERIFY(!log.contains(QLatin1Char(':') + url.password() + QLatin1Char('@')));
    QVERIFY(!log.contains(target.fixture.url()));
}

void tst_CopyDatabase::failedTablesNamed_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<int>("rows");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::newRow(QByteArray(engine) + " one batch") << QString::fromLatin1(engine) << 700;
        // The refused row comes after batches the target took whole, while the next table's
        // rows are on their way.
        QTest::newRow(QByteArray(engine) + " after full batches") << QString::fromLatin1(engine) << 6000;
    }
}

// A table that cannot be copied (missing in the target, or with a row the target refuses) is
// passed over: the other tables and rows are copied, and the result names the failed ones.
void tst_CopyDatabase::failedTablesNamed()
{
    QFETCH(QString, engine);
    QFETCH(int, rows);
    const int clash = rows - 50;
    Connected source(engine);
    QUV_CONNECT(source);
    Connected target(engine);
    QUV_CONNECT(target);
    QSqlDatabase src = source.session.database();
    QSqlDatabase dst = target.session.database();
    for (const char *t : {"alpha", "beta", "gamma", "omega"})
        QVERIFY(makeTable(src, QString::fromLatin1(t), rows));
    for (const char *t : {"alpha", "gamma", "omega"})
        QVERIFY(SchemaTest::exec(dst, QStringLiteral("create table %1 (id integer primary key, name varchar(40))").arg(QLatin1String(t))));
    // One row of gamma clashes with a row already in the target.
    QVERIFY(SchemaTest::exec(dst, QStringLiteral("insert into gamma (id, name) values (%1, 'there before')").arg(clash)));

    QVERIFY(!copyTo(source.session, dst, {}));
    const QString error = source.session.lastError();
    QVERIFY2(error.startsWith(QStringLiteral("tables not copied: ")), qPrintable(error));
    QStringList failed = error.mid(error.indexOf(QLatin1String(": ")) + 2).split(QStringLiteral(", "));
    failed.sort();
    QCOMPARE(failed, QStringList({QStringLiteral("beta"), QStringLiteral("gamma")}));
    QCOMPARE(SessionTest::rowCount(dst, QStringLiteral("alpha")), rows);
    QCOMPARE(SessionTest::rowCount(dst, QStringLiteral("omega")), rows);
    QCOMPARE(SessionTest::rowCount(dst, QStringLiteral("gamma")), rows);
    QCOMPARE(SchemaTest::scalar(dst, QStringLiteral("select name from gamma where id = %1").arg(clash)).toString(),
             QStringLiteral("there before"));
    QCOMPARE(SchemaTest::scalar(dst, QStringLiteral("select name from gamma where id = %1").arg(clash + 1)).toString(),
             QStringLiteral("gamma %1").arg(clash + 1));
    QCOMPARE(SchemaTest::scalar(dst, QStringLiteral("select count(distinct name) from omega")).toInt(), rows);
}

void tst_CopyDatabase::copyTable_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QByteArray>("recordLimit");
    QTest::addColumn<int>("copied");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QByteArray e(engine);
        const QString name = QString::fromLatin1(engine);
        QTest::newRow(e + " all") << name << QString() << QByteArray() << 30;
        QTest::newRow(e + " some") << name << QStringLiteral("id > 20") << QByteArray() << 10;
        QTest::newRow(e + " none") << name << QStringLiteral("id > 100") << QByteArray() << 0;
        // Past the record limit a table is read in pages, which must keep to the clause too.
        QTest::newRow(e + " some in pages") << name << QStringLiteral("id > 20") << QByteArray("5") << 10;
        QTest::newRow(e + " all in pages") << name << QString() << QByteArray("5") << 30;
    }
}

// The rows that match the clause go in, completed with the defaults of the columns the source
// lacks; a default for a column the source has does not replace its value.
void tst_CopyDatabase::copyTable()
{
    QFETCH(QString, engine);
    QFETCH(QString, where);
    QFETCH(QByteArray, recordLimit);
    QFETCH(int, copied);
    Connected source(engine);
    QUV_CONNECT(source);
    Connected target(engine);
    QUV_CONNECT(target);
    QVERIFY(makeTable(source.session.database(), QStringLiteral("items"), 30));
    QSqlDatabase dst = target.session.database();
    QVERIFY(SchemaTest::exec(dst, QStringLiteral("create table items (id integer primary key, name varchar(40), status varchar(10), rank integer)")));
    const QByteArray previous = qgetenv("QUV_BACKUP_RECORD_LIMIT");
    qputenv("QUV_BACKUP_RECORD_LIMIT", recordLimit);
    const QVariantMap defaults{{QStringLiteral("status"), QStringLiteral("new")}, {QStringLiteral("rank"), 7},
                               {QStringLiteral("name"), QStringLiteral("default name")}};
    source.session.cancelProcessing();
    bool ok = false;
    const bool invoked = QMetaObject::invokeMethod(&source.session, "copyTable", Qt::DirectConnection, Q_RETURN_ARG(bool, ok),
                                                   Q_ARG(QSqlDatabase, source.session.database()), Q_ARG(QSqlDatabase, dst),
                                                   Q_ARG(QString, QStringLiteral("items")), Q_ARG(QVariantMap, defaults),
                                                   Q_ARG(QString, where));
    qputenv("QUV_BACKUP_RECORD_LIMIT", previous);
    QVERIFY(invoked);
    QVERIFY2(ok, qPrintable(source.session.lastError()));
    QCOMPARE(SessionTest::rowCount(dst, QStringLiteral("items")), copied);
    if (copied == 0)
        return;
    const int first = 31 - copied;
    QCOMPARE(SchemaTest::scalar(dst, QStringLiteral("select min(id) from items")).toInt(), first);
    QCOMPARE(SchemaTest::scalar(dst, QStringLiteral("select count(*) from items where status = 'new' and rank = 7")).toInt(), copied);
    QCOMPARE(SchemaTest::scalar(dst, QStringLiteral("select name from items where id = %1").arg(first)).toString(),
             QStringLiteral("items %1").arg(first));
}

// Rows whose id is in the target update it; the others are inserted; rows outside the clause
// stay as they were.
void tst_CopyDatabase::copyTableWithUpdate()
{
    QUV_TEST_DATABASE(fixture);
    Connected target(fixture.engine());
    QUV_CONNECT(target);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(makeTable(session.database(), QStringLiteral("items"), 5));
    QSqlDatabase dst = target.session.database();
    QVERIFY(SchemaTest::exec(dst, QStringLiteral("create table items (id integer primary key, name varchar(40))")));
    for (int id : {1, 2, 5})
        QVERIFY(SchemaTest::exec(dst, QStringLiteral("insert into items (id, name) values (%1, 'old')").arg(id)));
    session.cancelProcessing();
    bool ok = false;
    QVERIFY(QMetaObject::invokeMethod(&session, "copyTableWithUpdate", Qt::DirectConnection, Q_RETURN_ARG(bool, ok),
                                      Q_ARG(QSqlDatabase, session.database()), Q_ARG(QSqlDatabase, dst),
                                      Q_ARG(QString, QStringLiteral("items")), Q_ARG(QStringList, {QStringLiteral("id")}),
                                      Q_ARG(QString, QStringLiteral("id < 5"))));
    QVERIFY2(ok, qPrintable(session.lastError()));
    QStringList rows;
    QSqlQuery q(dst);
    QVERIFY(q.exec(QStringLiteral("select id, name from items order by id")));
    while (q.next())
        rows << q.value(0).toString() + QLatin1Char(' ') + q.value(1).toString();
    QCOMPARE(rows, QStringList({"1 items 1", "2 items 2", "3 items 3", "4 items 4", "5 old"}));
}

void tst_CopyDatabase::pagedIntoServer_data()
{
    QTest::addColumn<QByteArray>("connections");
    QTest::newRow("further connections") << QByteArray("3");
    QTest::newRow("one connection") << QByteArray("0");
}

// A table read in pages reaches a server target with every value as it was, whether its pages
// come on further connections (their lines of the target's bulk load spelled there) or on the
// session's connection (spelled where they are stored).
void tst_CopyDatabase::pagedIntoServer()
{
    QFETCH(QByteArray, connections);
    Connected source(QStringLiteral("postgresql"));
    QUV_CONNECT(source);
    Connected target(QStringLiteral("postgresql"));
    QUV_CONNECT(target);
    const DatabaseTable mixed = BackupTest::tables().at(2);
    QVERIFY(source.session.updateDatabaseTable(mixed));
    QVERIFY(target.session.updateDatabaseTable(mixed));
    // Every seventh row all NULLs; texts with the bulk load's escapes, time stamps with
    // milliseconds, negative zeros and binary values of every byte.
    QVERIFY(SchemaTest::exec(source.session.database(), QStringLiteral(
        "insert into quv_mixed (id, name, big, amount, created, day, flag, data)"
        " select i, case when i % 7 <> 0 then 'row ' || i || E'\\t\\\\\\n\u00e9' end,"
        " case when i % 7 <> 0 then i::bigint << 33 end, case when i % 7 <> 0 then (i - 30) * 0.1 end,"
        " case when i % 7 <> 0 then timestamp '2020-03-29 01:30' + i * interval '1 hour 1.234 second' end,"
        " case when i % 7 <> 0 then date '1999-12-31' + i end, case when i % 7 <> 0 then i % 2 = 0 end,"
        " case when i % 7 <> 0 then decode(repeat(lpad(to_hex(i), 2, '0'), i), 'hex') end"
        " from generate_series(1, 60) i")));
    QVERIFY(SchemaTest::exec(source.session.database(), QStringLiteral("update quv_mixed set amount = '-0' where id = 30")));
    const QByteArray previous = qgetenv("QUV_BACKUP_READ_CONNECTIONS");
    qputenv("QUV_BACKUP_READ_CONNECTIONS", connections);
    qputenv("QUV_BACKUP_DOC_LIMIT", "7");
    qputenv("QUV_BACKUP_RECORD_LIMIT", "10");
    source.session.cancelProcessing();
    const bool copied = copyTo(source.session, target.session.database(), {});
    qunsetenv("QUV_BACKUP_DOC_LIMIT");
    qunsetenv("QUV_BACKUP_RECORD_LIMIT");
    qputenv("QUV_BACKUP_READ_CONNECTIONS", previous);
    QVERIFY2(copied, qPrintable(source.session.lastError()));
    QCOMPARE(SessionTest::rowCount(target.session.database(), QStringLiteral("quv_mixed")), 60);
    QCOMPARE(rowsOf(target.session.database(), mixed), rowsOf(source.session.database(), mixed));
    QCOMPARE(nullRows(target.session.database(), mixed), nullRows(source.session.database(), mixed));
    QCOMPARE(SchemaTest::scalar(target.session.database(), QStringLiteral("select amount::text from quv_mixed where id = 30")).toString(),
             QStringLiteral("-0"));
}

void tst_CopyDatabase::columnsOfOtherTypes_data()
{
    QTest::addColumn<QString>("sourceType");
    QTest::addColumn<QString>("targetType");
    QTest::addColumn<QString>("values");
    QTest::addColumn<int>("refused");
    // Whole pages whose values the target takes only through a conversion of its own.
    QTest::newRow("digits into integer") << "varchar(20)" << "integer" << "(i * 7)::text" << 0;
    // A column without a binary form: the whole table goes as text.
    QTest::newRow("double into numeric") << "double precision" << "numeric" << "(i - 30) * 0.1" << 0;
    QTest::newRow("double into text") << "double precision" << "text" << "(i - 30) * 0.1 + 1e20 * (i % 2)" << 0;
    // One page among those the binary rules spell has a value they leave to the server, which
    // refuses it: that row alone is missing, and the copy says it failed.
    QTest::newRow("bigint into integer, one too large") << "bigint" << "integer"
                                                        << "case when i = 40 then 3000000000 else i * 1000 end" << 1;
}

// A column whose type in the target differs from the source's gets what the server makes of
// the value's text, as before the binary bulk load, or the server's refusal of that row alone.
void tst_CopyDatabase::columnsOfOtherTypes()
{
    QFETCH(QString, sourceType);
    QFETCH(QString, targetType);
    QFETCH(QString, values);
    QFETCH(int, refused);
    Connected source(QStringLiteral("postgresql"));
    QUV_CONNECT(source);
    Connected target(QStringLiteral("postgresql"));
    QUV_CONNECT(target);
    QSqlDatabase src = source.session.database();
    QSqlDatabase dst = target.session.database();
    QVERIFY(SchemaTest::exec(src, QStringLiteral("create table quv_other (id integer primary key, v %1, note text)").arg(sourceType)));
    QVERIFY(SchemaTest::exec(dst, QStringLiteral("create table quv_other (id integer primary key, v %1, note text)").arg(targetType)));
    QVERIFY(SchemaTest::exec(src, QStringLiteral("insert into quv_other select i, %1, E'n\\t' || i from generate_series(1, 60) i").arg(values)));
    const QByteArray previous = qgetenv("QUV_BACKUP_READ_CONNECTIONS");
    qputenv("QUV_BACKUP_READ_CONNECTIONS", "3");
    qputenv("QUV_BACKUP_DOC_LIMIT", "7");
    qputenv("QUV_BACKUP_RECORD_LIMIT", "10");
    source.session.cancelProcessing();
    const bool copied = copyTo(source.session, dst, {});
    qunsetenv("QUV_BACKUP_DOC_LIMIT");
    qunsetenv("QUV_BACKUP_RECORD_LIMIT");
    qputenv("QUV_BACKUP_READ_CONNECTIONS", previous);
    QCOMPARE(copied, refused == 0);
    if (refused > 0)
        QVERIFY2(source.session.lastError().contains(QLatin1String("quv_other")), qPrintable(source.session.lastError()));
    QCOMPARE(SessionTest::rowCount(dst, QStringLiteral("quv_other")), 60 - refused);
    const QString rows = QStringLiteral("select string_agg(id || ' ' || v::text || ' ' || note, '|' order by id) from quv_other");
    const QString kept = refused == 0 ? rows : rows + QStringLiteral(" where id <> 40");
    QCOMPARE(SchemaTest::scalar(dst, rows).toString(), SchemaTest::scalar(src, kept).toString());
}

QTEST_GUILESS_MAIN(tst_CopyDatabase)
#include "tst_copydatabase.moc"
