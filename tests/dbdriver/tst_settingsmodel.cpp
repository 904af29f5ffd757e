// The connections a settings file describes, turned into URLs that really open: names and
// passwords with URL characters, numbered connections, enciphered passwords.
#include "database.h"
#include "databasesettingsmodel.h"
#include "dbfixture.h"
#include "inisettings.h"

#include <QSqlQuery>
#include <QUrl>
#include <QtTest>

namespace {

// A reversible stand-in for the process cipher; the model only relies on the pair.
QByteArray flip(const QByteArray &data, const QByteArray &)
{
    QByteArray out = data;
    for (char &c : out)
        c = char(c ^ 0x5a);
    return out;
}

QSharedPointer<IniSettings> settings(const QByteArray &text)
{
    QSharedPointer<IniSettings> ini(new IniSettings);
    ini->readFromMemory(text);
    return ini;
}

} // namespace

class tst_SettingsModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { IniSettings::setCryptFunctions(flip, flip); }
    void sqlitePathOpens_data();
    void sqlitePathOpens();
    void passwordWithUrlCharacters();
    void numberedConnections();
    void connectionCountCut_data();
    void connectionCountCut();
};

void tst_SettingsModel::sqlitePathOpens_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("service.db");
    QTest::newRow("blank, hash, percent, question mark") << QStringLiteral("my db #1 100%?.db");
}

void tst_SettingsModel::sqlitePathOpens()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    DatabaseSettingsModel model(settings("dbType = QSQLITE\ndbName = " + path.toUtf8() + '\n'));
    QVERIFY(model.load());
    QCOMPARE(model.dbType(0), QStringLiteral("sqlite"));
    bool ok = false;
    QSqlDatabase db = Database::open(model.connectionUrl(0), &ok);
    QVERIFY2(ok, qPrintable(Database::lastError()));
    QCOMPARE(db.databaseName(), path);
    Database::close(db);
}

// A password holding '@', ':', '/', '?' and '#' still reaches the server whole: the URL
// cannot be bent to another host or database by what the password holds.
void tst_SettingsModel::passwordWithUrlCharacters()
{
    QuvTest::DbFixture fixture(QStringLiteral("postgresql"));
    if (!fixture.skipReason().isEmpty())
        QSKIP(qPrintable(fixture.skipReason()));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    const QString role = QStringLiteral("quv_odd_%1").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("p@ss:w/rd?x#1%");
    QSqlQuery admin(fixture.checkConnection());
    QVERIFY(admin.exec(QStringLiteral("create role %1 login password '%2'").arg(role, password)));

    const QUrl base(fixture.url());
    QSharedPointer<IniSettings> ini = settings("dbType = postgresql\nhost = " + base.host().toUtf8() + "\nport = "
                                               + QByteArray::number(base.port()) + "\ndbName = "
                                               + base.path().mid(1).toUtf8() + "\nusername = " + role.toUtf8() + '\n');
    QVERIFY(ini->setEncryptedValue(QStringLiteral("password"), password));
    DatabaseSettingsModel model(ini);
    model.setPasswordEncrypted(true);
    model.setEncryptedKeys({QStringLiteral("password")});
    QVERIFY(model.load());
    QVERIFY(!Database::urlHidePassword(model.connectionUrl(0)).contains(QStringLiteral("ss:w")));
    bool ok = false;
    QSqlDatabase db = Database::open(model.connectionUrl(0), &ok);
    QVERIFY2(ok, qPrintable(Database::lastError()));
    QSqlQuery who(db);
    QVERIFY(who.exec(QStringLiteral("select current_user")) && who.next());
    QCOMPARE(who.value(0).toString(), role);
    Database::close(db);
    QVERIFY(admin.exec(QStringLiteral("drop role %1").arg(role)));
}

void tst_SettingsModel::numberedConnections()
{
    DatabaseSettingsModel model(settings("companiesCount = 2\n"
                                         "connectionId = Services\ndbType = sqlite\ndbName = /a.db\nserviceConnectionId = s0\n"
                                         "connectionId1 = Archive\ndbType1 = QPSQL\nhost1 = db.local\ndbName1 = arch\n"
                                         "username1 = u\npassword1 = plain\n"));
    model.addCustomKeys({QStringLiteral("serviceConnectionId")});
    model.setPasswordEncrypted(true);
    QVERIFY(model.load());
    QCOMPARE(model.connectionsCount(), 2);
    QCOMPARE(model.connectionId(1), QStringLiteral("Archive"));
    QCOMPARE(model.customValue(0, QStringLiteral("serviceConnectionId")), QStringLiteral("s0"));
    QCOMPARE(model.connectionUrl(0), QStringLiteral("sqlite:///a.db"));
    // A password still in plain text reads as it stands.
    QCOMPARE(model.connectionUrl(1), QStringLiteral("postgresql://u:plain@db.local/arch"));
    QCOMPARE(model.connectionUrl(2), QString());
}

void tst_SettingsModel::connectionCountCut_data()
{
    QTest::addColumn<QByteArray>("count");
    QTest::addColumn<int>("connections");
    QTest::addColumn<bool>("warned");
    QTest::newRow("as many as present") << QByteArray("3") << 3 << false;
    QTest::newRow("fewer than present") << QByteArray("2") << 2 << false;
    QTest::newRow("more than present") << QByteArray("7") << 3 << true;
    QTest::newRow("largest int") << QByteArray("2147483647") << 3 << true;
    QTest::newRow("not a number") << QByteArray("many") << 1 << false;
    QTest::newRow("negative") << QByteArray("-4") << 1 << false;
}

// A count larger than the file's connections must neither allocate for them nor keep the
// start reading for ever.
void tst_SettingsModel::connectionCountCut()
{
    QFETCH(QByteArray, count);
    QFETCH(int, connections);
    QFETCH(bool, warned);
    if (warned)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("companiesCount .* cut to the 3 connection")));
    // Row 1 holds only a name: any key of a row makes it present.
    DatabaseSettingsModel model(settings("companiesCount = " + count + "\n"
                                         "connectionId = Services\ndbType = sqlite\ndbName = /a.db\n"
                                         "connectionName1 = Names only\n"
                                         "connectionId2 = Archive\ndbType2 = sqlite\ndbName2 = /b.db\n"));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(model.load());
    QVERIFY(timer.elapsed() < 1000);
    QCOMPARE(model.connectionsCount(), connections);
}

QTEST_GUILESS_MAIN(tst_SettingsModel)
#include "tst_settingsmodel.moc"
