#include "database.h"
#include "dbfixture.h"
#include "testsupport.h"

#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QtTest>

class tst_Database : public QObject
{
    Q_OBJECT
private slots:
    void openFreshDatabase_data() { QuvTest::addEngineRows(); }
    void openFreshDatabase();
    void openRefused_data();
    void openRefused();
    void connectionNamesPerThread_data() { QuvTest::addEngineRows(); }
    void connectionNamesPerThread();
    void urlHidePassword_data();
    void urlHidePassword();
    void parseConnectOptions_data();
    void parseConnectOptions();
    void missingTableNamedAsMissing_data() { QuvTest::addEngineRows(); }
    void missingTableNamedAsMissing();
};

// A statement on a table that a foreign database lacks: its error names the table, not the
// count of bound values that its run complains of; a working query's error stays its own.
void tst_Database::missingTableNamedAsMissing()
{
    QUV_TEST_DATABASE(fixture);
    bool ok = false;
    QSqlDatabase db = Database::open(fixture.url(), &ok);
    QVERIFY2(ok, qPrintable(Database::lastError()));
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select a from quv_never_made where a = ?"));
    q.addBindValue(1);
    QVERIFY(!q.exec());
    const QString text = Database::queryError(q).text();
    QVERIFY2(text.contains(QLatin1String("quv_never_made")), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("Parameter count mismatch")), qPrintable(text));
    QVERIFY(q.exec(QStringLiteral("select 1")));
    QCOMPARE(Database::queryError(q).type(), QSqlError::NoError);
    q.finish();
    Database::close(db);
}

void tst_Database::openFreshDatabase()
{
    QUV_TEST_DATABASE(fixture);
    bool ok = false;
    QSqlDatabase db = Database::open(fixture.url(), &ok);
    QVERIFY2(ok, qPrintable(Database::lastError()));
    QVERIFY(db.isOpen());
    QVERIFY(Database::lastError().isEmpty());
    QSqlQuery q(db);
    QVERIFY(q.exec(QStringLiteral("select 1 + 1")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 2);
    q.finish();

    const QString name = db.connectionName();
    Database::close(db);
    QVERIFY(!db.isValid());
    QVERIFY(!QSqlDatabase::contains(name));
}

// Each row: a URL that must not open, and a word the error must contain. %PG% stands for the
// test cluster's URL, so the password rows meet a real server.
void tst_Database::openRefused_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("needsPg");
    QTest::newRow("wrong password") << QStringLiteral("%PG_WRONG_PASSWORD%") << QStringLiteral("password") << true;
    QTest::newRow("closed port") << QStringLiteral("postgresql://quv:secretpw@127.0.0.1:1/postgres")
                                 << QStringLiteral("127.0.0.1") << false;
    QTest::newRow("no scheme") << QStringLiteral("/tmp/x.db") << QStringLiteral("invalid database URL") << false;
    QTest::newRow("unknown scheme") << QStringLiteral("oracle://u:secretpw@h/db") << QStringLiteral("unsupported")
                                    << false;
    QTest::newRow("relative sqlite path") << QStringLiteral("sqlite:data/x.db") << QStringLiteral("absolute path")
                                          << false;
    QTest::newRow("missing sqlite folder") << QStringLiteral("sqlite:///nonexistent-folder-quv/x.db")
                                           << QStringLiteral("open") << false;
    QTest::newRow("pg without database") << QStringLiteral("postgresql://u:secretpw@127.0.0.1:5432/")
                                         << QStringLiteral("database name") << false;
    QTest::newRow("unknown option") << QStringLiteral("postgresql://u:secretpw@h/db?sslmode=require")
                                    << QStringLiteral("unknown option") << false;
}

void tst_Database::openRefused()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QFETCH(bool, needsPg);
    if (needsPg) {
        if (QuvTest::pgUrl().isEmpty()) {
            if (QuvTest::pgRequired())
                QFAIL("QUV_TEST_PG_URL is required");
            QSKIP("no PostgreSQL cluster");
        }
        QUrl u(QuvTest::pgUrl());
        u.setPassword(QStringLiteral("secretpw"));
        url = u.toString();
    }
    bool ok = true;
    QSqlDatabase db = Database::open(url, &ok);
    QVERIFY(!ok);
    QVERIFY(!db.isOpen());
    const QString error = Database::lastError();
    QVERIFY2(error.contains(expected, Qt::CaseInsensitive), qPrintable(error));
    QVERIFY2(!error.contains(QLatin1String("secretpw")), qPrintable(error));
    Database::close(db);
}

// A connection belongs to its thread: the same name opened on two threads gives two connections.
void tst_Database::connectionNamesPerThread()
{
    QUV_TEST_DATABASE(fixture);
    bool ok = false;
    QSqlDatabase mine = Database::open(fixture.url(), QStringLiteral("shared"), &ok);
    QVERIFY2(ok, qPrintable(Database::lastError()));

    QString otherName;
    bool otherOk = false;
    bool otherSeesMine = true;
    QThread *thread = QThread::create([&] {
        QSqlDatabase db = Database::open(fixture.url(), QStringLiteral("shared"), &otherOk);
        otherName = db.connectionName();
        QSqlQuery q(db);
        otherSeesMine = !q.exec(QStringLiteral("select 1"));
        q.finish();
        Database::close(db);
    });
    thread->start();
    QVERIFY(thread->wait(30000));
    delete thread;

    QVERIFY(otherOk);
    QVERIFY(!otherSeesMine);
    QVERIFY(otherName != mine.connectionName());
    QVERIFY(mine.isOpen());
    QCOMPARE(mine.connectionName(), Database::threadConnectionName(QStringLiteral("shared")));
    Database::close(mine);
}

void tst_Database::urlHidePassword_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("hidden");
    QTest::addColumn<QString>("secret");
    QTest::newRow("plain") << QStringLiteral("postgresql://quv:quvtest@db.example:5432/main")
                           << QStringLiteral("postgresql://quv:*****@db.example:5432/main") << QStringLiteral("quvtest");
    QTest::newRow("encoded at and colon") << QStringLiteral("postgresql://quv:p%40ss%3Aw@host/main")
                                          << QStringLiteral("postgresql://quv:*****@host/main") << QStringLiteral("ss");
    QTest::newRow("no password") << QStringLiteral("postgresql://quv@host/main")
                                 << QStringLiteral("postgresql://quv@host/main") << QString();
    QTest::newRow("sqlite") << QStringLiteral("sqlite:///var/lib/quv/main.db")
                            << QStringLiteral("sqlite:///var/lib/quv/main.db") << QString();
    QTest::newRow("password option") << QStringLiteral("postgresql://quv@host/main?ConnectOptions=sslmode%3Drequire%3Bpassword%3Dtopsecret")
                                     << QString() << QStringLiteral("topsecret");
    QTest::newRow("not a url") << QStringLiteral("postgresql://quv:top secret@[bad/main")
                               << QString() << QStringLiteral("top secret");
}

void tst_Database::urlHidePassword()
{
    QFETCH(QString, url);
    QFETCH(QString, hidden);
    QFETCH(QString, secret);
    const QString result = Database::urlHidePassword(url);
    if (!hidden.isEmpty())
        QCOMPARE(result, hidden);
    if (!secret.isEmpty())
        QVERIFY2(!result.contains(secret), qPrintable(result));
}

void tst_Database::parseConnectOptions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("driverText");
    QTest::addColumn<QString>("layerText");
    QTest::newRow("empty") << QString() << QString() << QString();
    QTest::newRow("mixed") << QStringLiteral("sslmode=require; Timeout=5;application_name=quv")
                           << QStringLiteral("sslmode=require") << QStringLiteral("application_name=quv;timeout=5");
    QTest::newRow("empty items") << QStringLiteral(";;keepalives=1;") << QStringLiteral("keepalives=1") << QString();
}

void tst_Database::parseConnectOptions()
{
    QFETCH(QString, text);
    QFETCH(QString, driverText);
    QFETCH(QString, layerText);
    QMap<QString, QString> driverOptions, layerOptions;
    Database::parseConnectOptionsUrl(text, driverOptions, layerOptions);
    auto join = [](const QMap<QString, QString> &m) {
        QStringList items;
        for (auto it = m.constBegin(); it != m.constEnd(); ++it)
            items << it.key() + QLatin1Char('=') + it.value();
        return items.join(QLatin1Char(';'));
    };
    QCOMPARE(join(driverOptions), driverText);
    QCOMPARE(join(layerOptions), layerText);
    QCOMPARE(Database::connectOptionsUrlToString(QStringLiteral("a%3D1%3Bb%3D2")), QStringLiteral("a=1;b=2"));
}

QTEST_GUILESS_MAIN(tst_Database)
#include "tst_database.moc"
