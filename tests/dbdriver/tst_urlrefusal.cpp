// A database URL that names no database is refused everywhere it is read, with a message that
// says so and hides the password; the preparing program prepares nothing then.

#include "database.h"
#include "databaseconnectionparams.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class tst_UrlRefusal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refused_data();
    void refused();
};

void tst_UrlRefusal::refused_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("sqlite without path") << QStringLiteral("sqlite://") << QByteArray("names no database: sqlite:");
    QTest::newRow("sqlite scheme only") << QStringLiteral("sqlite:") << QByteArray("names no database");
    QTest::newRow("sqlite root") << QStringLiteral("sqlite:///") << QByteArray("names no database");
    QTest::newRow("sqlite folder") << QStringLiteral("sqlite:///tmp/") << QByteArray("names no database");
    QTest::newRow("postgresql host and slash") << QStringLiteral("postgresql://127.0.0.1/") << QByteArray("names no database");
    QTest::newRow("postgresql host only") << QStringLiteral("postgresql://127.0.0.1:5432") << QByteArray("names no database");
    QTest::newRow("postgresql with password")
        << QStringLiteral("postgresql://quv:secretpw@127.0.0.1:5432/") << QByteArray("names no database: postgresql://quv:*****@");
    QTest::newRow("nothing") << QString() << QByteArray("no database URL given");
}

void tst_UrlRefusal::refused()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, message);
    if (!url.isEmpty()) {
        DatabaseConnectionParams params;
        QVERIFY(!params.readFromUrl(url));
        QVERIFY(params.databaseType().isEmpty());
        const QString why = DatabaseConnectionParams::missingDatabase(QUrl(url));
        QVERIFY2(why.toUtf8().contains(message), qPrintable(why));
        bool ok = true;
        Database::open(url, &ok);
        QVERIFY(!ok);
    }

    // The program as the README's walk-through calls it, the URL in the environment; run in a
    // folder of its own, which must stay empty.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUV_DATABASE_URL"), url);
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(folder.path());
    program.start(QStringLiteral(QUV_PREPAREDATABASE_PROGRAM), {QStringLiteral("-")});
    QVERIFY(program.waitForFinished(60000));
    const QByteArray err = program.readAllStandardError();
    QCOMPARE(program.exitCode(), 1);
    QVERIFY2(err.contains(message), err.constData());
    QVERIFY(!err.contains("secretpw"));
    QVERIFY(!program.readAllStandardOutput().contains("tables are ready"));
    QVERIFY(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

QTEST_GUILESS_MAIN(tst_UrlRefusal)
#include "tst_urlrefusal.moc"
