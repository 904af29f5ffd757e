// The notification side of the service base in-process, on SQLite and PostgreSQL: rules read
// from the per-service settings, the message of an event as the plug-in receives it, the
// users' addresses with their cache, and the registry of messaging plug-ins.
#include "servicefixture.h"

#include "../framework/scriptedplugin.h"
#include "dbfixture.h"
#include "logcapture.h"
#include "messagingaccount.h"
#include "messagingaccountlist.h"
#include "messagingsender.h"
#include "quvservicebase.h"
#include "scriptmessagingplugin.h"
#include "scriptmessagingpluginlist.h"
#include "variant.h"

#include <QScriptEngine>
#include <QTemporaryDir>
#include <QtTest>

using QuvTest::LogCapture;

namespace {

// Kept at namespace scope so that the count and the array outlive every NotifyService built from
// them. The name sits in a writable array because argv needs char pointers, and the count of 1
// leaves out the closing nullptr.
int g_argc = 1;
char g_arg0[] = "tst_service_notificationrules";
char *g_argv[] = {g_arg0, nullptr};

// A service object that is set up as far as notifications need: settings and connection.
class NotifyService : public QUVServiceBase
{
public:
    // The id, the ini name and the home directory are set here because open() reads settings
    // straight after construction. The ini name must stay equal to the file that
    // tst_NotificationRules::service() writes, or the rules under test would not be found.
    explicit NotifyService(const QString &home)
        : QUVServiceBase(g_argc, g_argv, QStringLiteral("Notify Test Service"), QString())
    {
        setServiceId(QStringLiteral("quvnotifytest"));
        setSpecialIni(QStringLiteral("quvnotifytest.ini"));
        setHome(home);
    }
    // The order matters: the common settings carry the database URL, so they are loaded before
    // connecting, and the settings kept in the database can only follow a working connection. On a
    // failed connection it returns false and the last two loads are skipped. loadContacts() is
    // left to the tests, so that they can register plug-ins or fill tables first.
    bool open(QString *error)
    {
        loadSettingsCommon();
        if (!connectToDatabase(error))
            return false;
        loadSettingsDb();
        loadSettings();
        return true;
    }

    using QUVServiceBase::connectToDatabase;
    using QUVServiceBase::loadContacts;
    using QUVServiceBase::messagingAddress;
    using QUVServiceBase::messagingSender;
    using QUVServiceBase::notificationRules;
    using QUVServiceBase::registerScriptPlugin;
    using QUVServiceBase::serviceMessage;
};

// A script plug-in that keeps every message of a blocking send in the script array "sent".
struct CapturePlugin : QuvTest::ScriptedPlugin
{
    // The script returns true, so each send counts as delivered. The name 'capture' has to match
    // the "__plugin_name__" value and the messaging_plugin column that the tests store, since the
    // plug-in is looked up by that name.
    CapturePlugin()
        : ScriptedPlugin(QStringLiteral("var sent = [];"
                                        "plugin.sendMessageBlocking = function(m) { sent.push(m); return true; };"))
    {
        describe(QStringLiteral("{name: 'capture'}"));
    }
    // Converts the script array to variants, so each message arrives as a map keyed by its script
    // property names. The list is empty when nothing has been sent.
    QVariantList sent() { return engine.globalObject().property(QStringLiteral("sent")).toVariant().toList(); }
};

} // namespace

// The class is declared in a .cpp file, so its moc output has to be included at the end. Test
// functions share only m_home; each one opens its own database fixture and services.
class tst_NotificationRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rules_data();
    void rules();
    void messagesOfAnEvent_data() { QuvTest::addEngineRows(); }
    void messagesOfAnEvent();
    void addresses_data() { QuvTest::addEngineRows(); }
    void addresses();
    void sendersFollowAReconnect_data() { QuvTest::addEngineRows(); }
    void sendersFollowAReconnect();
    void registry();

private:
    // A service over the fixture's database with the per-service settings `special`.
    std::unique_ptr<NotifyService> service(const QuvTest::DbFixture &db, const QByteArray &special, QString *error);
    // One home for all tests: each call of service() rewrites both ini files in it, so a service
    // must have read what it needs before the next one is made. The directory is removed with the
    // test object.
    QTemporaryDir m_home;
};

// Returns null when the service cannot open, with the reason left in error, so callers check the
// pointer before using it. The caller owns the service and declares it after the fixture, so it is
// destroyed before the database it uses.
std::unique_ptr<NotifyService> tst_NotificationRules::service(const QuvTest::DbFixture &db, const QByteArray &special,
                                                              QString *error)
{
    // Both files must be on disk before open() runs, because that is where the settings are
    // loaded.
    ShellFixture::writeFile(m_home.filePath(QStringLiteral("quvservices.ini")), ServiceFixture::commonSettings(db.url()));
    ShellFixture::writeFile(m_home.filePath(QStringLiteral("quvnotifytest.ini")), special);
    auto s = std::make_unique<NotifyService>(m_home.path());
    if (!s->open(error))
        return nullptr;
    return s;
}

void tst_NotificationRules::rules_data()
{
    QTest::addColumn<QByteArray>("special");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("severity");
    QTest::addColumn<QStringList>("users");
    QTest::addColumn<QString>("message");

    // Without a severity key, ServiceDown (type 3) gets severity 3. The users are split at each
    // bar and empty parts are kept, so "a|b||c" gives four entries, the third one empty.
    QTest::newRow("enabled, default severity")
        << QByteArray("serviceErrorCount = 1\nserviceErrorError0 = ServiceDown\nserviceErrorEnabled0 = true\n"
                      "serviceErrorUsers0 = a|b||c\n")
        << 3 << true << 3 << QStringList{"a", "b", "", "c"} << QString();
    // Only the lower-case "true" enables a rule. A missing users key gives a list holding one
    // empty string, not an empty list, because that is what splitting an empty string yields.
    QTest::newRow("True stays disabled")
        << QByteArray("serviceErrorCount = 1\nserviceErrorError0 = ServiceStart\nserviceErrorEnabled0 = True\n")
        << 1 << false << 0 << QStringList{""} << QString();
    // The rule checked is the one at index 1. Names are case-sensitive, so "critical" is unknown
    // and gives 0, not the 3 that ServiceDown gets when the key is absent.
    QTest::newRow("severity by name, unknown one is information")
        << QByteArray("serviceErrorCount = 2\nserviceErrorError0 = ServiceStop\nserviceErrorSeverity0 = Critical\n"
                      "serviceErrorError1 = ServiceDown\nserviceErrorSeverity1 = critical\n")
        << 3 << false << 0 << QStringList{""} << QString();
    // The second rule replaces the first as a whole: the users are just "second", not both. The
    // message is stored as base64 of UTF-8 and its text ends at the first zero byte, so "Grüße"
    // remains. The explicit length is needed because QByteArray would otherwise stop at that zero
    // byte itself.
    QTest::newRow("later index replaces, message decoded")
        << QByteArray("serviceErrorCount = 2\nserviceErrorError0 = PortListenFailed\nserviceErrorUsers0 = first\n"
                      "serviceErrorError1 = PortListenFailed\nserviceErrorUsers1 = second\nserviceErrorMessage1 = ")
               + QByteArray("Grüße\0tail", 11).toBase64() + "\n"
        << 6 << false << 2 << QStringList{"second"} << QStringLiteral("Grüße");
    // An unknown name does not drop the rule: it is kept under key 0 with its enabled flag as
    // configured.
    QTest::newRow("unknown type name is stored under 0")
        << QByteArray("serviceErrorCount = 1\nserviceErrorError0 = NoSuchEvent\nserviceErrorEnabled0 = true\n")
        << 0 << true << 0 << QStringList{""} << QString();
}

void tst_NotificationRules::rules()
{
    QFETCH(QByteArray, special);
    QFETCH(int, type);
    QFETCH(bool, enabled);
    QFETCH(int, severity);
    QFETCH(QStringList, users);
    QFETCH(QString, message);

    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    QString error;
    auto s = service(db, special, &error);
    QVERIFY2(s, qPrintable(error));
    s->loadContacts();
    const QMap<int, ServiceError> rules = s->notificationRules();
    // Checked first because QMap::value() returns a default-constructed rule for a missing key,
    // and the comparisons below would then test the defaults instead of a parsed rule.
    QVERIFY(rules.contains(type));
    const ServiceError rule = rules.value(type);
    QCOMPARE(rule.enabled(), enabled);
    QCOMPARE(int(rule.severity()), severity);
    QCOMPARE(rule.users(), users);
    QCOMPARE(rule.message(), message);

    // A missing or non-numeric count means no rules.
    auto other = service(db, "serviceErrorCount = many\nserviceErrorError0 = ServiceStart\n", &error);
    QVERIFY2(other, qPrintable(error));
    other->loadContacts();
    QVERIFY(other->notificationRules().isEmpty());
}

void tst_NotificationRules::messagesOfAnEvent()
{
    QUV_TEST_DATABASE(db);
    QString error;
    auto s = service(db,
                     "serviceErrorCount = 2\n"
                     "serviceErrorError0 = PortListenFailed\nserviceErrorEnabled0 = true\n"
                     "serviceErrorUsers0 = u1|nobody\nserviceErrorAccounts0 = acc|unknown-acc\n"
                     "serviceErrorError1 = ServiceStart\nserviceErrorEnabled1 = false\nserviceErrorUsers1 = u1\n"
                     "serviceErrorAccounts1 = acc\n",
                     &error);
    QVERIFY2(s, qPrintable(error));
    QSqlDatabase check = db.checkConnection();
    QSqlQuery q(check);
    // The tables are made after the service has connected, since they are needed only when an
    // address or account is looked up.
    QVERIFY2(q.exec(QStringLiteral("create table quv_users_ex (user_id varchar(255), email varchar(255))")),
             qPrintable(q.lastError().text()));
    QVERIFY(q.exec(QStringLiteral("create table quv_users_messaging (user_id varchar(255), owner varchar(255),"
                                  " messaging_plugin varchar(255), messaging_address varchar(255))")));
    QVERIFY(q.exec(QStringLiteral("insert into quv_users_ex values ('u1', 'u1@example.org')")));
    // The row is matched by user, owner and plug-in. Account "acc" carries 'firm' and its settings
    // name 'capture', so a message to u1 goes to 'u1-capture' and not to the e-mail address.
    QVERIFY(q.exec(QStringLiteral("insert into quv_users_messaging values ('u1', 'firm', 'capture', 'u1-capture')")));
    QVERIFY(q.exec(QStringLiteral("create table quv_global_settings (settings_key varchar(255) primary key, settings_value %1)")
                       .arg(QuvTest::blobType(db.engine()))));
    MessagingAccountList accounts;
    accounts.append(MessagingAccount(QStringLiteral("acc"), QStringLiteral("Capture"), QStringLiteral("firm")));
    // Two kinds of entry are needed: the list of accounts under one fixed key, and the settings of
    // an account under "messaging|" plus its id, which name the plug-in that sends for it.
    const QList<QPair<QString, QByteArray>> settings{
        {QStringLiteral("MessagingAccounts"), accounts.toByteArray()},
        {QStringLiteral("messaging|acc"),
         Variant::variantToByteArrayStream(QVariantMap{{QStringLiteral("__plugin_name__"), QStringLiteral("capture")}})}};
    // Values are bound by position, so the key must be added before the value.
    for (const auto &setting : settings) {
        QVERIFY2(q.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)")),
                 qPrintable(q.lastError().text()));
        q.addBindValue(setting.first);
        q.addBindValue(setting.second);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }

    CapturePlugin capture;
    s->registerScriptPlugin(capture.plugin, &capture.engine);
    s->loadContacts();

    LogCapture log;
    // The three calls cover three outcomes: PortListenFailed has an enabled rule and is sent,
    // ServiceStart has a disabled rule, and ServiceStop has no rule. For the first, two users and
    // two accounts make four pairs, of which one leads to a message.
    s->serviceMessage(ServiceError::PortListenFailed, QStringLiteral("port 7000 taken"));
    s->serviceMessage(ServiceError::ServiceStart);
    s->serviceMessage(ServiceError::ServiceStop);
    QVERIFY(log.contains(QStringLiteral("QUVServiceBase::serviceMessage: Failed to find account unknown-acc")));
    QVERIFY(log.contains(QStringLiteral("QUVServiceBase::serviceMessage: error disabled")));
    QVERIFY(log.contains(QStringLiteral("QUVServiceBase::serviceMessage: no settings for this error")));

    // Only u1 through "acc" has an address; the unknown account finds no plug-in.
    const QVariantList sent = capture.sent();
    // Must precede first(), which may not be called on an empty list.
    QCOMPARE(sent.size(), 1);
    const QVariantMap msg = sent.first().toMap();
    QCOMPARE(msg.value(QStringLiteral("to")).toString(), QStringLiteral("u1-capture"));
    // The rule sets no severity, so PortListenFailed keeps its default of 2, as in rules_data(),
    // and the subject is marked ERROR.
    QCOMPARE(msg.value(QStringLiteral("subject")).toString(), s->serviceName() + QStringLiteral(" [ERROR]"));
    QCOMPARE(msg.value(QStringLiteral("priority")).toInt(), 2);
    QCOMPARE(msg.value(QStringLiteral("body")).toString(),
             QStringLiteral("Service: ") + s->serviceName() + QStringLiteral("\nMessage: Port listen failed\nDetails: port 7000 taken\n"));
}

void tst_NotificationRules::addresses()
{
    QUV_TEST_DATABASE(db);
    QString error;
    auto s = service(db, QByteArray(), &error);
    QVERIFY2(s, qPrintable(error));
    QSqlDatabase check = db.checkConnection();
    QSqlQuery q(check);

    // Without the tables the lookup fails cleanly.
    QVERIFY(s->messagingAddress(QStringLiteral("u1"), QStringLiteral("emailmessagingplugin"), QStringLiteral("firm")).isEmpty());

    QVERIFY(q.exec(QStringLiteral("create table quv_users_ex (user_id varchar(255), email varchar(255))")));
    QVERIFY(q.exec(QStringLiteral("create table quv_users_messaging (user_id varchar(255), owner varchar(255),"
                                  " messaging_plugin varchar(255), messaging_address varchar(255))")));
    QVERIFY(q.exec(QStringLiteral("insert into quv_users_ex values ('u1', 'u1@example.org')")));
    QVERIFY(q.exec(QStringLiteral("insert into quv_users_messaging values ('u1', 'firm', 'sms', '+386')")));

    const QString mail = QStringLiteral("emailmessagingplugin");
    // The same lookup failed above while the tables were missing, so this also shows that a
    // failure is not remembered as an empty address. No messaging row exists for the e-mail
    // plug-in yet, so the address comes from quv_users_ex.
    QCOMPARE(s->messagingAddress(QStringLiteral("u1"), mail, QStringLiteral("firm")), QStringLiteral("u1@example.org"));
    QCOMPARE(s->messagingAddress(QStringLiteral("u1"), QStringLiteral("sms"), QStringLiteral("firm")), QStringLiteral("+386"));
    QCOMPARE(s->messagingAddress(QStringLiteral("u1"), mail, QString()), QStringLiteral("u1@example.org"));
    QVERIFY(s->messagingAddress(QString(), mail, QStringLiteral("firm")).isEmpty());

    // Later rows are not seen for a (user, owner, plug-in) already looked up; quv_users_ex is
    // read again on every lookup, so a user without an owner sees the new e-mail.
    QVERIFY(q.exec(QStringLiteral("insert into quv_users_messaging values ('u1', 'firm', 'emailmessagingplugin', 'own@example.org')")));
    QVERIFY(q.exec(QStringLiteral("update quv_users_ex set email = 'new@example.org'")));
    QCOMPARE(s->messagingAddress(QStringLiteral("u1"), mail, QStringLiteral("firm")), QStringLiteral("u1@example.org"));
    QCOMPARE(s->messagingAddress(QStringLiteral("u1"), mail, QString()), QStringLiteral("new@example.org"));
    // The owner 'other' has not been asked for before and has no messaging row, so the lookup
    // falls back to the current e-mail.
    QCOMPARE(s->messagingAddress(QStringLiteral("u1"), mail, QStringLiteral("other")), QStringLiteral("new@example.org"));

    // There is one sender per owner, and asking again returns the same object; the empty owner has
    // a sender of its own.
    QCOMPARE(s->messagingSender(QStringLiteral("firm")), s->messagingSender(QStringLiteral("firm")));
    QVERIFY(s->messagingSender(QStringLiteral("firm")) != s->messagingSender(QString()));
}

// A lost connection is opened again under a new handle and the old one closed; the senders made
// before must read the accounts through the new one.
void tst_NotificationRules::sendersFollowAReconnect()
{
    QUV_TEST_DATABASE(db);
    QString error;
    auto s = service(db, QByteArray(), &error);
    QVERIFY2(s, qPrintable(error));
    MessagingSender *sender = s->messagingSender(QStringLiteral("firm"));
    // A second connect on an open service plays the part of the reconnect. The account is written
    // only afterwards, so the sender cannot answer from anything it read earlier.
    QVERIFY2(s->connectToDatabase(&error), qPrintable(error));

    QSqlQuery q(db.checkConnection());
    QVERIFY(q.exec(QStringLiteral("create table quv_global_settings (settings_key varchar(255) primary key, settings_value %1)")
                       .arg(QuvTest::blobType(db.engine()))));
    QVERIFY(q.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)")));
    q.addBindValue(QStringLiteral("messaging|acc"));
    q.addBindValue(Variant::variantToByteArrayStream(QVariantMap{{QStringLiteral("__plugin_name__"), QStringLiteral("capture")}}));
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));

    // The sender is kept, not replaced, so a pointer taken before the reconnect stays usable.
    QCOMPARE(s->messagingSender(QStringLiteral("firm")), sender);
    QCOMPARE(sender->pluginNameForAccount(QStringLiteral("acc")), QStringLiteral("capture"));
}

void tst_NotificationRules::registry()
{
    // Built without open(), so no settings are loaded and no database is connected. The ini files
    // that earlier tests left in the home directory therefore play no part.
    NotifyService s(m_home.path());
    QVERIFY(!s.messagingPlugins());
    {
        LogCapture log;
        s.loadContacts();
        QVERIFY(log.contains(QStringLiteral("QUVServiceBase::loadContacts: special ini not defined")));
    }
    QObject other;
    // An object that is not a messaging plug-in is ignored and does not even bring the registry
    // into being.
    s.registerScriptPlugin(&other, nullptr);
    QVERIFY(!s.messagingPlugins());

    // Declared before the plug-ins, so it outlives them and the script values they were given. The
    // parentheses in the scripts make the braces an object literal; without them they would be
    // parsed as a block.
    QScriptEngine engine;
    ScriptMessagingPlugin first, second;
    first.setInfo(engine.evaluate(QStringLiteral("({name: 'emailmessagingplugin'})")));
    second.setInfo(engine.evaluate(QStringLiteral("({name: 'emailmessagingplugin'})")));
    s.registerScriptPlugin(&first, nullptr);
    s.registerScriptPlugin(&second, &engine);
    QVERIFY(s.messagingPlugins());
    // The engine is set on the second plug-in even though its name is already taken.
    QCOMPARE(second.engine(), &engine);
    // The first registered plug-in of a name is the one the senders find.
    QCOMPARE(s.messagingPlugins()->findByName(QStringLiteral("emailmessagingplugin")), &first);
}

QTEST_GUILESS_MAIN(tst_NotificationRules)
#include "tst_notificationrules.moc"
