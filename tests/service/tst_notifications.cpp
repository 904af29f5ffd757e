// Service notifications at a real start and stop of the test service program: the rules of
// the per-service settings, the users' addresses, the accounts' e-mail plug-in and a real SMTP
// server on loopback that receives the mails.
#include "servicefixture.h"

#include "../framework/scriptmanagerfixture.h"

#include "dbfixture.h"
#include "messagingaccount.h"
#include "messagingaccountlist.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"
#include "smtptestserver.h"
#include "variant.h"

#include <QJsonArray>
#include <QtTest>

#include <csignal>

using QuvTest::SmtpTestServer;

namespace {

const QString kUser = QStringLiteral("service-mailer");
const QString kPassword = QStringLiteral("Svc-pw-83b1");

// A plain SMTP server that wants the accounts' login.
SmtpTestServer::Options serverOptions()
{
    SmtpTestServer::Options options;
    options.user = kUser;
    options.password = kPassword;
    options.requireAuth = true;
    return options;
}

QStringList jsonStrings(const QJsonValue &value)
{
    QStringList out;
    for (const QJsonValue &v : value.toArray())
        out << v.toString();
    return out;
}

// "sender -> receivers" of each received mail.
QStringList deliveries(const QList<QJsonObject> &mails)
{
    QStringList delivered;
    for (const QJsonObject &mail : mails)
        delivered << mail.value(QStringLiteral("mailFrom")).toString() + QStringLiteral(" -> ")
                         + jsonStrings(mail.value(QStringLiteral("rcptTos"))).join(QLatin1Char(','));
    return delivered;
}

} // namespace

class tst_Notifications : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void serviceStartToUsersAndAccounts_data() { QuvTest::addEngineRows(); }
    void serviceStartToUsersAndAccounts();
    void scriptPluginFromStoredProject_data() { QuvTest::addEngineRows(); }
    void scriptPluginFromStoredProject();
    void databaseUnreachableReported_data() { QuvTest::addEngineRows(); }
    void databaseUnreachableReported();

private:
    // The tables the notifications read, with two users, two accounts of the built-in e-mail
    // plug-in on `server` (one with an owner, one without) and one user's own address.
    bool prepareDatabase(QuvTest::DbFixture &fixture, const SmtpTestServer &server, QString *error);

    ServiceFixture f;
};

void tst_Notifications::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
}

void tst_Notifications::cleanup()
{
    f.cleanup();
}

bool tst_Notifications::prepareDatabase(QuvTest::DbFixture &fixture, const SmtpTestServer &server, QString *error)
{
    QSqlDatabase db = fixture.checkConnection();
    const QString blob = QuvTest::blobType(fixture.engine());
    QSqlQuery q(db);
    auto exec = [&](const QString &sql, const QVariantList &values = QVariantList()) {
        bool ok = values.isEmpty() ? q.exec(sql) : q.prepare(sql);
        for (const QVariant &v : values)
            q.addBindValue(v);
        if (ok && !values.isEmpty())
            ok = q.exec();
        if (!ok) {
            *error = sql + QStringLiteral(": ") + q.lastError().text();
            return false;
        }
        return true;
    };
    auto setting = [&](const QString &key, const QByteArray &value) {
        return exec(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"),
                    {key, value});
    };
    auto account = [&](const QString &id, const QString &from) {
        const QVariantMap settings{
            {QStringLiteral("__plugin_name__"), QStringLiteral("emailmessagingplugin")},
            {QStringLiteral("from"), from},
            {QStringLiteral("host"), server.address()},
            {QStringLiteral("auth"), QStringLiteral("plain")},
            {QStringLiteral("ssl"), false},
            {QStringLiteral("username"), kUser},
            {QStringLiteral("password"), QString::fromLatin1(QUVSymetricCrypt::encrypt(kPassword.toUtf8()).toBase64())},
            {QStringLiteral("timeout"), 10000}};
        return setting(QStringLiteral("messaging|") + id, Variant::variantToByteArrayStream(settings));
    };

    MessagingAccountList accounts;
    accounts.append(MessagingAccount(QStringLiteral("acc-owned"), QStringLiteral("Company mail"), QStringLiteral("company-1")));
    accounts.append(MessagingAccount(QStringLiteral("acc-plain"), QStringLiteral("Plain mail"), QString()));
    return exec(QStringLiteral("create table quv_global_settings (settings_key varchar(255) primary key, settings_value %1,"
                               " owner varchar(255), is_gui_editable integer)").arg(blob))
        && exec(QStringLiteral("create table quv_users_ex (user_id varchar(255) primary key, email varchar(255),"
                               " is_da_capo integer)"))
        && exec(QStringLiteral("create table quv_users_messaging (user_id varchar(255), owner varchar(255),"
                               " messaging_plugin varchar(255), messaging_address varchar(255))"))
        && exec(QStringLiteral("insert into quv_users_ex (user_id, email) values ('u1', 'u1@example.org')"))
        && exec(QStringLiteral("insert into quv_users_ex (user_id, email) values ('u2', 'u2@example.org')"))
        && exec(QStringLiteral("insert into quv_users_messaging values ('u1', 'company-1', 'emailmessagingplugin',"
                               " 'u1-company@example.org')"))
        // Another plug-in's address is not the e-mail one.
        && exec(QStringLiteral("insert into quv_users_messaging values ('u2', 'company-1', 'smsplugin', '+38640111222')"))
        && setting(QStringLiteral("MessagingAccounts"), accounts.toByteArray())
        && account(QStringLiteral("acc-owned"), QStringLiteral("Company <company@example.org>"))
        && account(QStringLiteral("acc-plain"), QStringLiteral("plain@example.org"));
}

// One rule for the start with two users and two accounts: four mails, each to the address the
// user has for the account's owner and plug-in, through the account's own sender address. The
// stop rule is written "True", which does not enable it.
void tst_Notifications::serviceStartToUsersAndAccounts()
{
    QUV_TEST_DATABASE(db);
    QUV_SMTP_SERVER(server, serverOptions());
    QString error;
    QVERIFY2(prepareDatabase(db, server, &error), qPrintable(error));

    const QByteArray extra = QByteArray("Extra text for the operators\nsecond line");
    f.writeServiceSettings(ServiceFixture::commonSettings(db.url()));
    ServiceFixture::writeSpecialSettings("serviceErrorCount = 2\n"
                                         "serviceErrorError0 = ServiceStart\n"
                                         "serviceErrorSeverity0 = Warning\n"
                                         "serviceErrorEnabled0 = true\n"
                                         "serviceErrorUsers0 = u1|u2\n"
                                         "serviceErrorAccounts0 = acc-owned|acc-plain\n"
                                         "serviceErrorMessage0 = " + extra.toBase64() + "\n"
                                         "serviceErrorError1 = ServiceStop\n"
                                         "serviceErrorEnabled1 = True\n"
                                         "serviceErrorUsers1 = u1\n"
                                         "serviceErrorAccounts1 = acc-plain\n");

    const qint64 pid = f.startDaemon();
    QVERIFY(pid > 0);
    QVERIFY2(server.waitForMessages(4, 20000), qPrintable(QString::number(server.messages().size())));
    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QCOMPARE(ShellFixture::waitForExit(pid, 15000), 0);

    const QList<QJsonObject> mails = server.messages();
    QCOMPARE(mails.size(), 4);
    QCOMPARE(deliveries(mails), (QStringList{"company@example.org -> u1-company@example.org", "plain@example.org -> u1@example.org",
                                             "company@example.org -> u2@example.org", "plain@example.org -> u2@example.org"}));

    const QString name = QUVServices::baseName(QUVServices::SvcMessenger);
    const QJsonObject message = mails.first().value(QStringLiteral("message")).toObject();
    QCOMPARE(message.value(QStringLiteral("headers")).toObject().value(QStringLiteral("subject")).toString(),
             name + QStringLiteral(" [WARNING]"));
    const QString body = message.value(QStringLiteral("parts")).toArray().first().toObject().value(QStringLiteral("text")).toString();
    QCOMPARE(QString(body).replace(QLatin1String("\r\n"), QLatin1String("\n")).trimmed(), QStringLiteral("Service: ") + name + QStringLiteral("\nMessage: Service start\n\n\n")
                                 + QString::fromUtf8(extra));
    QCOMPARE(mails.first().value(QStringLiteral("login")).toString(), kUser);

    // Nothing of the account's secret in the service's log.
    QByteArray logs;
    for (const QString &file : f.logFiles())
        logs += ShellFixture::readFile(f.logDir() + QLatin1Char('/') + file);
    QVERIFY(logs.contains("QUVServiceBase::serviceMessage: type=1 "));
    QVERIFY(logs.contains("QUVServiceBase::serviceMessage: error disabled"));
    QVERIFY(!logs.contains(kPassword.toUtf8()));
    // The rule's text is part of every mail's body, and bodies stay out of the log.
    QVERIFY(!logs.contains("Extra text for the operators"));
}

// A database that cannot be reached at the start is reported to the receivers of its rule,
// found as the last start with a database knew them.
void tst_Notifications::databaseUnreachableReported()
{
    QUV_TEST_DATABASE(db);
    QUV_SMTP_SERVER(server, serverOptions());
    QString error;
    QVERIFY2(prepareDatabase(db, server, &error), qPrintable(error));
    f.writeServiceSettings(ServiceFixture::commonSettings(db.url()));
    ServiceFixture::writeSpecialSettings("serviceErrorCount = 1\n"
                                         "serviceErrorError0 = DatabaseConnectFailed\n"
                                         "serviceErrorEnabled0 = true\n"
                                         "serviceErrorUsers0 = u1|u2\n"
                                         "serviceErrorAccounts0 = acc-owned|acc-plain\n");
    const qint64 pid = f.startDaemon();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QCOMPARE(ShellFixture::waitForExit(pid, 15000), 0);
    QCOMPARE(server.messages().size(), 0);
    const QString recipients = f.dataDir() + QStringLiteral("/notification-recipients.dat");
    QCOMPARE(QFile::permissions(recipients), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                                           | QFileDevice::WriteUser);
    QVERIFY(!ShellFixture::readFile(recipients).contains(kPassword.toUtf8()));

    // The database goes away; a foreground start fails and tells the rule's receivers.
    f.writeServiceSettings("language = en\ndbType = sqlite\ndbName = /nonexistent-quv/service.db\n");
    const ShellFixture::Result result = f.run({QStringLiteral("-e")});
    QVERIFY(result.finished);
    QVERIFY(result.exitCode != 0);
    QVERIFY2(server.waitForMessages(4, 20000), qPrintable(QString::number(server.messages().size())));
    const QList<QJsonObject> mails = server.messages();
    QCOMPARE(deliveries(mails), (QStringList{"company@example.org -> u1-company@example.org", "plain@example.org -> u1@example.org",
                                             "company@example.org -> u2@example.org", "plain@example.org -> u2@example.org"}));
    const QJsonObject message = mails.first().value(QStringLiteral("message")).toObject();
    QVERIFY(message.value(QStringLiteral("headers")).toObject().value(QStringLiteral("subject")).toString()
                .endsWith(QLatin1String(" [CRITICAL]")));
    const QString body = message.value(QStringLiteral("parts")).toArray().first().toObject().value(QStringLiteral("text")).toString();
    QVERIFY2(body.contains(QLatin1String("Details: ")), qPrintable(body));
}

// A messaging plug-in of a stored project, loaded at the start, beside the built-in e-mail
// plug-in: the account naming it reaches its script, and the built-in plug-in still takes the
// e-mail account.
void tst_Notifications::scriptPluginFromStoredProject()
{
    QUV_TEST_DATABASE(db);
    QUV_SMTP_SERVER(server, serverOptions());
    QSqlDatabase check = db.checkConnection();
    QString error;
    QVERIFY2(prepareDatabase(db, server, &error), qPrintable(error));

    ScriptManagerFixture::Project project;
    project.name = QStringLiteral("notifyplugin");
    project.extraCode = "function createInstance() {\n"
                        "  var p = new MessagingPlugin();\n"
                        "  p.setInfo({name: 'scriptnotify', caption: 'Script notices'});\n"
                        "  p.sendMessageBlocking = function(m) {\n"
                        "    print('scriptnotify: to=' + m.to + ' subject=' + m.subject + ' host=' + p.settings().host);\n"
                        "    return true; };\n"
                        "  return p;\n"
                        "}\n";
    QVERIFY2(ScriptManagerFixture::createProjectsTable(check, db.engine(), &error), qPrintable(error));
    QVERIFY2(ScriptManagerFixture::insertRow(check, 1, project.row(1 | 1024, -1), &error), qPrintable(error));
    MessagingAccountList accounts;
    accounts.append(MessagingAccount(QStringLiteral("acc-script"), QStringLiteral("Script"), QString()));
    accounts.append(MessagingAccount(QStringLiteral("acc-plain"), QStringLiteral("Plain mail"), QString()));
    QSqlQuery q(check);
    QVERIFY(q.prepare(QStringLiteral("update quv_global_settings set settings_value = ? where settings_key = 'MessagingAccounts'")));
    q.addBindValue(accounts.toByteArray());
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(q.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)")));
    q.addBindValue(QStringLiteral("messaging|acc-script"));
    q.addBindValue(Variant::variantToByteArrayStream(QVariantMap{{QStringLiteral("__plugin_name__"), QStringLiteral("scriptnotify")},
                                                                 {QStringLiteral("host"), QStringLiteral("gateway.example.org")}}));
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));

    f.writeServiceSettings(ServiceFixture::commonSettings(db.url()));
    ServiceFixture::writeSpecialSettings("serviceErrorCount = 1\n"
                                         "serviceErrorError0 = ServiceStart\n"
                                         "serviceErrorEnabled0 = true\n"
                                         "serviceErrorUsers0 = u2\n"
                                         "serviceErrorAccounts0 = acc-script|acc-plain\n");
    const qint64 pid = f.startDaemon();
    QVERIFY(pid > 0);
    QVERIFY(server.waitForMessages(1, 20000));
    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QCOMPARE(ShellFixture::waitForExit(pid, 15000), 0);
    QCOMPARE(server.messages().size(), 1);
    QCOMPARE(jsonStrings(server.messages().first().value(QStringLiteral("rcptTos"))), QStringList{"u2@example.org"});

    QByteArray logs;
    for (const QString &file : f.logFiles())
        logs += ShellFixture::readFile(f.logDir() + QLatin1Char('/') + file);
    const QByteArray expected = "scriptnotify: to=u2@example.org subject=" + QUVServices::baseName(QUVServices::SvcMessenger).toUtf8()
                                + " [INFO] host=gateway.example.org";
    QVERIFY2(logs.contains(expected), logs.right(3000).constData());
}

QTEST_GUILESS_MAIN(tst_Notifications)
#include "tst_notifications.moc"
