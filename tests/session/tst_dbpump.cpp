#include "backupentry.h"
#include "backuptest.h"
#include "csessionbase.h"
#include "databaseprocesssessionsource.h"
#include "dbfixture.h"
#include "httpclient.h"
#include "sessiontest.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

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
    void backupPart_data();
    void backupPart();
    void backupPartCrash_data() { QuvTest::addEngineRows(); }
    void backupPartCrash();
    void logFilesAndSelection();
    void helperError();
    void refusedRowKeepsItsBatch_data() { QuvTest::addEngineRows(); }
    void refusedRowKeepsItsBatch();
    void notListening();
    void tokenRequired();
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
// file reads on past it, and the backup fails naming the table.
void tst_DbPump::backupPartCrash()
{
    QUV_TEST_DATABASE(fixture);
    CSessionBase session;
    QVERIFY2(SessionTest::connect(session, fixture.url()), qPrintable(session.lastError()));
    QVERIFY(BackupTest::seed(session, 120));
    QTemporaryDir dir;
    QVERIFY(linkScript(dir, "kill -SEGV $$"));
    qputenv("QUV_RESTORE_DIRECT", "false");
    qputenv("QUV_BACKUP_DOC_LIMIT", "50");
    CBackupEntry entry;
    const bool ok = BackupTest::backup(session, dir.path(), QStringLiteral("db.bak"), 1, {}, &entry);
    qunsetenv("QUV_BACKUP_DOC_LIMIT");
    QVERIFY(!ok);
    QCOMPARE(entry.status(), CBackupEntry::Failed);
    QVERIFY2(entry.serialize().contains("quv_documents_objects"), entry.serialize().constData());

    qputenv("QUV_RESTORE_DIRECT", "true");
    QuvTest::DbFixture target(fixture.engine());
    CSessionBase restored;
    QVERIFY2(SessionTest::connect(restored, target.url()), qPrintable(restored.lastError()));
    QVERIFY2(restored.restoreDatabase(dir.path(), QStringLiteral("db.bak"), 1), qPrintable(restored.lastError()));
    QCOMPARE(rows(restored, QStringLiteral("quv_documents_objects")), 0);
    QCOMPARE(rows(restored, QStringLiteral("quv_mixed")), 2);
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

// A row the database refuses fails alone: the other rows of its batch are stored (the server
// gives up a whole transaction at its first error).
void tst_DbPump::refusedRowKeepsItsBatch()
{
    QUV_TEST_DATABASE(fixture);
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

QTEST_GUILESS_MAIN(tst_DbPump)
#include "tst_dbpump.moc"
