// The service base's global settings on its main connection, on SQLite and PostgreSQL: value
// encoding, insert then update, structured values read from their QDataStream form, the
// messaging accounts, the SMTP settings and their tokens, and the other readers of settings
// that describe databases.
#include "servicebaseprobe.h"

#include "databaseentry.h"
#include "dbfixture.h"
#include "inisettingsex.h"
#include "messagingaccountlist.h"
#include "messagingsender.h"
#include "variant.h"

#include <QDataStream>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

namespace {

// A structured value the way another program of the product writes it: plain QDataStream.
QByteArray streamed(const QVariant &value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return bytes;
}

bool putRow(QSqlDatabase db, const QString &key, const QByteArray &value)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"));
    query.addBindValue(key);
    query.addBindValue(value);
    if (!query.exec()) {
        qWarning() << query.lastError().text();
        return false;
    }
    return true;
}

QList<QByteArray> storedValues(QSqlDatabase db, const QString &key)
{
    QList<QByteArray> values;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("select settings_value from quv_global_settings where settings_key = ?"));
    query.addBindValue(key);
    if (query.exec()) {
        while (query.next())
            values.append(query.value(0).toByteArray());
    }
    return values;
}

} // namespace

class tst_ServiceBaseSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void valueEncoding_data();
    void valueEncoding();
    void insertThenUpdate_data();
    void insertThenUpdate();
    void missingKey_data() { QuvTest::addEngineRows(); }
    void missingKey();
    void severalKeys_data() { QuvTest::addEngineRows(); }
    void severalKeys();
    void messagingAccounts_data() { QuvTest::addEngineRows(); }
    void messagingAccounts();
    void smtpSettings_data() { QuvTest::addEngineRows(); }
    void smtpSettings();
    void smtpSettingsUnreadable_data() { QuvTest::addEngineRows(); }
    void smtpSettingsUnreadable();
    void smtpTokens_data() { QuvTest::addEngineRows(); }
    void smtpTokens();
    void externalConnections_data() { QuvTest::addEngineRows(); }
    void externalConnections();
    void dependentCompaniesUnreadable_data() { QuvTest::addEngineRows(); }
    void dependentCompaniesUnreadable();
    void dependentCompanyConnectionsClosed_data() { QuvTest::addEngineRows(); }
    void dependentCompanyConnectionsClosed();
    void companyId_data();
    void companyId();
    void agencyEndpoint_data();
    void agencyEndpoint();
    void reloadDropsAccountSettings_data() { QuvTest::addEngineRows(); }
    void reloadDropsAccountSettings();
    void reconnectDatabase_data() { QuvTest::addEngineRows(); }
    void reconnectDatabase();

private:
    // A probe connected to the fixture's database with quv_global_settings made.
    void open(ServiceBaseProbe &probe, const QuvTest::DbFixture &db)
    {
        QVERIFY(probe.configure(db.url()));
        QVERIFY(probe.connect());
        QVERIFY(probe.createTable(QStringLiteral("quv_global_settings")));
    }
};

void tst_ServiceBaseSettings::valueEncoding_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("bytes");
    const QDate date(2026, 3, 9);
    const QTime time(7, 5, 3);
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        const QByteArray e = engine.toLatin1();
        QTest::addRow("%s: true", e.constData()) << engine << QVariant(true) << QByteArray("true");
        QTest::addRow("%s: false", e.constData()) << engine << QVariant(false) << QByteArray("false");
        QTest::addRow("%s: int", e.constData()) << engine << QVariant(-42) << QByteArray("-42");
        QTest::addRow("%s: double", e.constData()) << engine << QVariant(2.5) << QByteArray("2.5");
        QTest::addRow("%s: double, six digits", e.constData()) << engine << QVariant(1.0 / 3.0) << QByteArray("0.333333");
        QTest::addRow("%s: date", e.constData()) << engine << QVariant(date) << QByteArray("2026-03-09");
        QTest::addRow("%s: time", e.constData()) << engine << QVariant(time) << QByteArray("07:05:03");
        QTest::addRow("%s: date and time", e.constData()) << engine << QVariant(QDateTime(date, time))
                                                          << QByteArray("2026-03-09T07:05:03");
        QTest::addRow("%s: text", e.constData()) << engine << QVariant(QStringLiteral("Grüße"))
                                                 << QStringLiteral("Grüße").toUtf8();
        QTest::addRow("%s: bytes with zeros", e.constData()) << engine << QVariant(QByteArray("a\0b\xff", 4))
                                                             << QByteArray("a\0b\xff", 4);
    }
}

void tst_ServiceBaseSettings::valueEncoding()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, bytes);
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);

    QVERIFY(probe.setGlobalSettingsValue(QStringLiteral("value"), value));
    QCOMPARE(storedValues(db.checkConnection(), QStringLiteral("value")), QList<QByteArray>{bytes});
    QByteArray read;
    QVERIFY(probe.getGlobalSettingsValue(QStringLiteral("value"), read));
    QCOMPARE(read, bytes);
}

void tst_ServiceBaseSettings::insertThenUpdate_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("key");
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        const QByteArray e = engine.toLatin1();
        QTest::addRow("%s: plain key", e.constData()) << engine << QStringLiteral("MobileSetting");
        QTest::addRow("%s: key with quotes", e.constData()) << engine << QStringLiteral("it's \"quoted\"; --");
    }
}

void tst_ServiceBaseSettings::insertThenUpdate()
{
    QFETCH(QString, key);
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    QVERIFY(putRow(db.checkConnection(), QStringLiteral("other"), "kept"));

    QVERIFY(probe.setGlobalSettingsValue(key, QStringLiteral("first")));
    QVERIFY(probe.setGlobalSettingsValue(key, QStringLiteral("second")));
    QCOMPARE(storedValues(db.checkConnection(), key), QList<QByteArray>{"second"});
    QCOMPARE(storedValues(db.checkConnection(), QStringLiteral("other")), QList<QByteArray>{"kept"});
    QByteArray read;
    QVERIFY(probe.getGlobalSettingsValue(key, read));
    QCOMPARE(read, QByteArray("second"));

    // A value with no byte form is refused instead of overwriting the row with nothing.
    QVERIFY(!probe.setGlobalSettingsValue(key, QVariantMap{{QStringLiteral("a"), 1}}));
    QVERIFY(!probe.setGlobalSettingsValue(key, QVariantList{1, 2}));
    QCOMPARE(storedValues(db.checkConnection(), key), QList<QByteArray>{"second"});
}

void tst_ServiceBaseSettings::missingKey()
{
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    QByteArray read("untouched");
    QVERIFY(!probe.getGlobalSettingsValue(QStringLiteral("missing"), read));
    QCOMPARE(read, QByteArray("untouched"));

    // Without the table the read fails the same way and the write says it stored nothing.
    QSqlQuery drop(db.checkConnection());
    QVERIFY(drop.exec(QStringLiteral("drop table quv_global_settings")));
    QVERIFY(!probe.getGlobalSettingsValue(QStringLiteral("missing"), read));
    QCOMPARE(read, QByteArray("untouched"));
    QVERIFY(!probe.setGlobalSettingsValue(QStringLiteral("missing"), 1));
}

void tst_ServiceBaseSettings::severalKeys()
{
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    QSqlDatabase check = db.checkConnection();
    QVERIFY(putRow(check, QStringLiteral("a"), "1"));
    QVERIFY(putRow(check, QStringLiteral("b"), "2"));
    QVERIFY(putRow(check, QStringLiteral("c"), "3"));

    QMap<QString, QByteArray> values{{QStringLiteral("earlier"), "stays"}};
    QVERIFY(probe.getGlobalSettingsValues({QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("none")}, values));
    const QMap<QString, QByteArray> expected{
        {QStringLiteral("earlier"), "stays"}, {QStringLiteral("a"), "1"}, {QStringLiteral("c"), "3"}};
    QCOMPARE(values, expected);
}

void tst_ServiceBaseSettings::messagingAccounts()
{
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);

    // No row: no accounts.
    QVERIFY(probe.findMessagingAccount(QStringLiteral("acc1")).id().isEmpty());

    // The stored list in its plain QDataStream form: a list of maps.
    const QVariantList list{
        QVariantMap{{QStringLiteral("id"), QStringLiteral("acc1")}, {QStringLiteral("name"), QStringLiteral("Mail")},
                    {QStringLiteral("owner"), QStringLiteral("admin")}},
        QVariantMap{{QStringLiteral("id"), QStringLiteral("acc2")}, {QStringLiteral("owner"), QStringLiteral("anna")}}};
    QVERIFY(putRow(db.checkConnection(), QStringLiteral("MessagingAccounts"), streamed(list)));
    const MessagingAccount second = probe.findMessagingAccount(QStringLiteral("acc2"));
    QCOMPARE(second.id(), QStringLiteral("acc2"));
    QCOMPARE(second.owner(), QStringLiteral("anna"));
    QCOMPARE(probe.findMessagingAccount(QStringLiteral("acc1")).name(), QStringLiteral("Mail"));
    QVERIFY(probe.findMessagingAccount(QStringLiteral("ACC1")).id().isEmpty());
    QVERIFY(probe.findMessagingAccount(QStringLiteral("acc3")).id().isEmpty());

    // Every lookup reads the database again: a changed list is seen at once.
    MessagingAccountList changed;
    changed.append(MessagingAccount(QStringLiteral("acc3"), QString(), QStringLiteral("bob")));
    QVERIFY(probe.setGlobalSettingsValue(QStringLiteral("MessagingAccounts"), changed.toByteArray()));
    QCOMPARE(probe.findMessagingAccount(QStringLiteral("acc3")).owner(), QStringLiteral("bob"));
    QVERIFY(probe.findMessagingAccount(QStringLiteral("acc2")).id().isEmpty());

    // Bytes that hold no list give no accounts rather than a failure.
    QVERIFY(probe.setGlobalSettingsValue(QStringLiteral("MessagingAccounts"), QByteArray("\x00\x00\x00", 3)));
    QVERIFY(probe.findMessagingAccount(QStringLiteral("acc3")).id().isEmpty());
}

void tst_ServiceBaseSettings::smtpSettings()
{
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    LogCapture log;

    bool ok = false;
    QVERIFY(probe.getSmtpSettings(&ok).isEmpty());
    QVERIFY(ok);

    QSqlDatabase check = db.checkConnection();
    QVERIFY(putRow(check, QStringLiteral("SmtpServer"), "mail.example"));
    QVERIFY(putRow(check, QStringLiteral("SmtpPassword"), "pw-9f3a-secret"));
    QVERIFY(putRow(check, QStringLiteral("SmtpXOAuth2RefreshToken"), "rt-77c1-secret"));
    QVERIFY(putRow(check, QStringLiteral("SmtpUnknown"), "x"));
    QVERIFY(putRow(check, QStringLiteral("smtpserver"), "wrong case"));
    const QMap<QString, QByteArray> expected{{QStringLiteral("SmtpServer"), "mail.example"},
                                             {QStringLiteral("SmtpPassword"), "pw-9f3a-secret"},
                                             {QStringLiteral("SmtpXOAuth2RefreshToken"), "rt-77c1-secret"}};
    ok = false;
    QCOMPARE(probe.getSmtpSettings(&ok), expected);
    QVERIFY(ok);
    ok = false;
    QCOMPARE(probe.getSmtpSettings(QStringLiteral("conn-1"), &ok), expected);
    QVERIFY(ok);
    QMap<QString, QByteArray> bySlot{{QStringLiteral("stale"), "x"}};
    QVERIFY(QMetaObject::invokeMethod(&probe, "getSmtpSettings", Qt::DirectConnection,
                                      Q_ARG(QString, QStringLiteral("conn-1")),
                                      QArgument<QMap<QString, QByteArray> &>("QMap<QString,QByteArray>&", bySlot)));
    QCOMPARE(bySlot, expected);

    // The key names are logged, the secrets are not.
    QVERIFY(LogCapture::contains(QStringLiteral("SmtpPassword")));
    QVERIFY(!LogCapture::contains(QStringLiteral("pw-9f3a-secret")));
    QVERIFY(!LogCapture::contains(QStringLiteral("rt-77c1-secret")));

    // A closed connection reads nothing and says so.
    QSqlDatabase closed;
    ok = true;
    QVERIFY(probe.getSmtpSettings(closed, &ok).isEmpty());
    QVERIFY(!ok);
}

void tst_ServiceBaseSettings::smtpSettingsUnreadable()
{
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    QSqlQuery drop(db.checkConnection());
    QVERIFY(drop.exec(QStringLiteral("drop table quv_global_settings")));
    // A failed read is not "no SMTP settings".
    bool ok = true;
    QVERIFY(probe.getSmtpSettings(&ok).isEmpty());
    QVERIFY(!ok);
}

void tst_ServiceBaseSettings::smtpTokens()
{
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    QSqlDatabase check = db.checkConnection();
    QVERIFY(putRow(check, QStringLiteral("SmtpXOAuth2AccessToken"), "old access"));
    QVERIFY(putRow(check, QStringLiteral("SmtpXOAuth2RefreshToken"), "old refresh"));
    LogCapture log;

    probe.runTokenSlot("smtpAccessTokenChanged", QStringLiteral("at-5d2e-new"));
    QCOMPARE(storedValues(check, QStringLiteral("SmtpXOAuth2AccessToken")), QList<QByteArray>{"at-5d2e-new"});
    QCOMPARE(storedValues(check, QStringLiteral("SmtpXOAuth2RefreshToken")), QList<QByteArray>{"old refresh"});
    probe.runTokenSlot("smtpRefreshTokenChanged", QStringLiteral("rt-8b1c-new"));
    QCOMPARE(storedValues(check, QStringLiteral("SmtpXOAuth2RefreshToken")), QList<QByteArray>{"rt-8b1c-new"});
    QVERIFY(!LogCapture::contains(QStringLiteral("at-5d2e-new")));
    QVERIFY(!LogCapture::contains(QStringLiteral("rt-8b1c-new")));

    // The tokens are only renewed, never made: without a row nothing is inserted.
    QSqlQuery del(check);
    QVERIFY(del.exec(QStringLiteral("delete from quv_global_settings")));
    probe.runTokenSlot("smtpAccessTokenChanged", QStringLiteral("at-new"));
    QVERIFY(storedValues(check, QStringLiteral("SmtpXOAuth2AccessToken")).isEmpty());
}

void tst_ServiceBaseSettings::externalConnections()
{
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    QSqlDatabase main = probe.globalDatabase();
    QVERIFY(probe.externalConnections(main).isEmpty());

    // A variant holding a byte array that is itself a streamed variant holding the map.
    const QVariantMap connections{
        {QStringLiteral("erp"), QStringLiteral("postgresql://erp:pw-erp-4411@10.0.0.5/erp")},
        {QStringLiteral("archive"), QStringLiteral("sqlite:///var/lib/archive.db")}};
    QVERIFY(putRow(db.checkConnection(), QStringLiteral("ExternalDatabaseConnections"), streamed(streamed(connections))));
    LogCapture log;
    QCOMPARE(probe.externalConnections(main), connections);
    QCOMPARE(probe.externalConnectionsBySlot(main), connections);
    QVERIFY(LogCapture::contains(QStringLiteral("erp")));
    QVERIFY(!LogCapture::contains(QStringLiteral("pw-erp-4411")));
}

void tst_ServiceBaseSettings::dependentCompaniesUnreadable()
{
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    QSqlDatabase main = probe.globalDatabase();
    QVERIFY(probe.dependentCompanies(main).isEmpty());
    QVERIFY(putRow(db.checkConnection(), QStringLiteral("dependent_companies"), "not a stream"));
    QVERIFY(probe.dependentCompanies(main).isEmpty());

    const QVariantList companies{QVariantMap{{QStringLiteral("database"), QStringLiteral("sqlite:///x.db")},
                                             {QStringLiteral("companyId"), QStringLiteral("c1")}}};
    QVERIFY(probe.setGlobalSettingsValue(QStringLiteral("dependent_companies"), streamed(companies)));
    QCOMPARE(probe.dependentCompanies(main), companies);
}

void tst_ServiceBaseSettings::dependentCompanyConnectionsClosed()
{
    QUV_TEST_DATABASE(db);
    QuvTest::DbFixture company(engine);
    QVERIFY2(company.isReady(), qPrintable(company.error()));
    ServiceBaseProbe probe;
    open(probe, db);
    QSqlDatabase companyCheck = company.checkConnection();
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(engine);
    QVERIFY(driver->updateTable(companyCheck, QUVServices::table(QStringLiteral("quv_server_services")), false));
    const QVariantList companies{
        QVariantMap{{QStringLiteral("database"), QStringLiteral("postgresql://quv:pw@127.0.0.1:1/none")}},
        QVariantMap{{QStringLiteral("database"), company.url()}}};
    QVERIFY(putRow(db.checkConnection(), QStringLiteral("dependent_companies"), streamed(companies)));

    const QStringList before = QSqlDatabase::connectionNames();
    QSqlDatabase main = probe.globalDatabase();
    probe.registerDependentCompanies(main);
    QCOMPARE(QSqlDatabase::connectionNames(), before);
    QSqlQuery query(companyCheck);
    QVERIFY(query.exec(QStringLiteral("select service, status, port from quv_server_services")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toString(), QStringLiteral("quvmessengerservice"));
    QCOMPARE(query.value(1).toInt(), 1);
    // No channel was started, so no port is published.
    QVERIFY(query.value(2).isNull());
    QVERIFY(!query.next());

    probe.unregisterDependentCompanies(main);
    QCOMPARE(QSqlDatabase::connectionNames(), before);
    QVERIFY(query.exec(QStringLiteral("select status from quv_server_services")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), 0);
}

void tst_ServiceBaseSettings::companyId_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("expected");
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        const QByteArray e = engine.toLatin1();
        QTest::addRow("%s: two dots", e.constData()) << engine << QStringLiteral("admin.agency.c0042") << QStringLiteral("c0042");
        QTest::addRow("%s: three dots", e.constData()) << engine << QStringLiteral("a.b.c.d") << QStringLiteral("d");
        QTest::addRow("%s: one dot", e.constData()) << engine << QStringLiteral("admin.agency") << QString();
        QTest::addRow("%s: empty part", e.constData()) << engine << QStringLiteral("admin..c1") << QString();
        QTest::addRow("%s: no such user", e.constData()) << engine << QString() << QString();
    }
}

void tst_ServiceBaseSettings::companyId()
{
    QFETCH(QString, userId);
    QFETCH(QString, expected);
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    QSqlDatabase check = db.checkConnection();
    QSqlQuery query(check);
    QVERIFY(query.exec(QStringLiteral("create table quv_users_ex (user_id varchar(255), is_da_capo integer)")));
    QVERIFY(query.exec(QStringLiteral("insert into quv_users_ex values ('x.y.notdacapo', 0)")));
    if (!userId.isEmpty()) {
        query.prepare(QStringLiteral("insert into quv_users_ex values (?, 1)"));
        query.addBindValue(userId);
        QVERIFY(query.exec());
    }
    QCOMPARE(probe.companyId(probe.globalDatabase()), expected);
}

void tst_ServiceBaseSettings::agencyEndpoint_data()
{
    QTest::addColumn<QString>("environment");
    QTest::addColumn<bool>("stored");
    QTest::newRow("test") << QStringLiteral("test") << true;
    QTest::newRow("production") << QStringLiteral("production") << true;
    QTest::newRow("capital T") << QStringLiteral("Test") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("other") << QStringLiteral("staging") << false;
}

void tst_ServiceBaseSettings::agencyEndpoint()
{
    QFETCH(QString, environment);
    QFETCH(bool, stored);
    ServiceBaseProbe probe;
    const QByteArray common = "# the administrator's note\nendpoint = https://agency.example/endpoint\nlanguage = en\n";
    QVERIFY(ServiceBaseProbe::write(probe.commonIniPath(), common));
    probe.callReloadSettings();

    QCOMPARE(probe.storeAgencyEndpoint(environment), stored);
    QFile file(probe.commonIniPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    if (!stored) {
        QCOMPARE(text, common);
        return;
    }
    QVERIFY2(text.contains("endpoint = " + environment.toUtf8() + '\n'), text.constData());
    QVERIFY(text.contains("# the administrator's note"));
    QVERIFY(text.contains("language = en"));
    QCOMPARE(probe.commonIni()->value(QStringLiteral("endpoint")), environment);
}

// A changed account (another SMTP server, a new password) applies after a settings reload,
// without a restart.
void tst_ServiceBaseSettings::reloadDropsAccountSettings()
{
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    auto account = [&probe](const char *host) {
        return probe.setGlobalSettingsValue(
            QStringLiteral("messaging|mail-1"),
            Variant::variantToByteArrayStream(QVariantMap{{QStringLiteral("__plugin_name__"), QStringLiteral("emailmessagingplugin")},
                                                          {QStringLiteral("host"), QString::fromLatin1(host)}}));
    };
    QVERIFY(account("old.example.org"));
    MessagingSender *sender = probe.senderOf(QStringLiteral("owner-1"));
    QCOMPARE(sender->settings(QStringLiteral("mail-1")).value(QStringLiteral("host")).toString(), QStringLiteral("old.example.org"));
    QVERIFY(account("new.example.org"));
    QCOMPARE(sender->settings(QStringLiteral("mail-1")).value(QStringLiteral("host")).toString(), QStringLiteral("old.example.org"));
    probe.callReloadSettings();
    QCOMPARE(probe.senderOf(QStringLiteral("owner-1")), sender);
    QCOMPARE(sender->settings(QStringLiteral("mail-1")).value(QStringLiteral("host")).toString(), QStringLiteral("new.example.org"));
}

// The reconnect opens a new main connection and nothing more: no table is made, and the driver
// works on the new connection instead of the closed one.
void tst_ServiceBaseSettings::reconnectDatabase()
{
    QUV_TEST_DATABASE(db);
    ServiceBaseProbe probe;
    open(probe, db);
    const QString before = probe.globalDatabase().connectionName();
    QSqlQuery drop(db.checkConnection());
    QVERIFY(drop.exec(QStringLiteral("drop table quv_cc_service_monitor")));
    probe.callReconnectDatabase();
    QVERIFY(probe.globalDatabase().isOpen());
    QVERIFY(probe.globalDatabase().connectionName() != before);
    QCOMPARE(probe.databaseDriver()->database().connectionName(), probe.globalDatabase().connectionName());
    QVERIFY(!probe.databaseDriver()->tableExists(probe.globalDatabase(), QStringLiteral("quv_cc_service_monitor")));
    QVERIFY(probe.setGlobalSettingsValue(QStringLiteral("after-reconnect"), 1));

    // A database that cannot be opened: the warning and a closed connection, nothing else.
    QVERIFY(ServiceBaseProbe::write(probe.commonIniPath(), "dbType = sqlite\ndbName = /nonexistent-quv/x.db\n"));
    probe.callReloadSettings();
    LogCapture log;
    probe.callReconnectDatabase();
    QVERIFY(!probe.globalDatabase().isOpen());
    QVERIFY(LogCapture::contains(QStringLiteral("QUVServiceBase::reconnectDatabase: failed ")));
}

QTEST_GUILESS_MAIN(tst_ServiceBaseSettings)
#include "tst_servicebasesettings.moc"
