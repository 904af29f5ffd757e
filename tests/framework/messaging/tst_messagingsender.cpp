/*
 * Runs a MessagingSender against a real settings table and a small script plug-in, and checks
 * which row and plug-in a message goes to and which outcomes the sender emits as its own signals.
 * An account id leads to the row "messaging|<id>", whose map names the plug-in; the sender looks
 * that name up in its list and the script then sees the map as its settings. A test stores its
 * account rows before the send that needs them, because the sender keeps a row once it has read
 * it. The plug-in reports within the call, so the signal counts can be checked straight after a
 * send, without an event loop.
 */
#include "messagingsender.h"

#include "dbfixture.h"
#include "logcapture.h"
#include "message.h"
#include "scriptedplugin.h"
#include "scriptmessagingpluginlist.h"
#include "variant.h"

#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

using QuvTest::LogCapture;
using QuvTest::ScriptedPlugin;

namespace {

// Matched as a substring of the captured log lines, so it has to stay equal to the text the sender
// logs.
const char NotFound[] = "MessagingSender::sendMessage: plugin not found!";

// A script plug-in named "sms" that accepts every message with a recipient, reports it sent
// at once and answers blocking sends with the host of its current account.
const char SmsCode[] = "plugin.sendMessage = function(id, m) {"
                       "  if (!m.to) return false;"
                       "  plugin.setSent(id); return true; };"
                       "plugin.sendMessageBlocking = function(m) {"
                       "  plugin.setSent('blocking'); return plugin.settings().host + ':' + m.to; };";

// Creates the settings table and writes rows in the form the sender reads. A constructor cannot
// fail a test by itself, so the outcome is left in ok and error for the caller to check.
struct Accounts
{
    // The statement has no "if not exists", so the fixture must supply a database without this
    // table; a second Accounts on the same one would end with ok false.
    explicit Accounts(QuvTest::DbFixture &fixture)
        : db(fixture.checkConnection())
    {
        // The name of the binary column type differs between database engines, so it is filled in
        // for %1 from the fixture's engine.
        const QString blob = QuvTest::blobType(fixture.engine());
        QSqlQuery q(db);
        ok = q.exec(QStringLiteral("create table quv_global_settings (settings_key varchar(255) primary key,"
                                   " settings_value %1, owner varchar(255), is_gui_editable integer)").arg(blob));
        if (!ok)
            error = q.lastError().text();
    }

    // Replaces a row by deleting and inserting, which needs no engine-specific upsert. Deleting a
    // key that is not there is no error, so the first store of a key takes the same path, and a
    // repeated one does not collide with the primary key.
    bool store(const QString &key, const QVariant &value)
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("delete from quv_global_settings where settings_key = ?"));
        q.addBindValue(key);
        if (!q.exec())
            return false;
        q.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"));
        q.addBindValue(key);
        // The value goes in as a serialised variant, not as text, so a test can store something
        // other than a map, such as the number 42.
        q.addBindValue(Variant::variantToByteArrayStream(value));
        return q.exec();
    }
    // account("a", "sms") writes the key "messaging|a" with a map of the plug-in name "sms" and
    // the host "h1". The host comes back in the blocking answer, which shows whose settings the
    // script saw.
    bool account(const QString &id, const QString &plugin, const QString &host = QStringLiteral("h1"))
    {
        return store(QStringLiteral("messaging|") + id,
                     QVariantMap{{QStringLiteral("__plugin_name__"), plugin}, {QStringLiteral("host"), host}});
    }

    // A handle to the fixture's connection; copies of it refer to the same connection.
    QSqlDatabase db;
    bool ok = false;
    QString error;
};

// The accounts table, the "sms" plug-in in a list and a sender over both.
struct Rig
{
    // Does not look at accounts.ok, so whoever builds a Rig has to check it before using the
    // sender; QUV_RIG does so.
    explicit Rig(QuvTest::DbFixture &fixture)
        : accounts(fixture)
        , sms(QString::fromLatin1(SmsCode))
    {
        // This name is what the "__plugin_name__" value of an account row has to equal.
        sms.describe(QStringLiteral("{name: 'sms'}"));
        list.append(sms.plugin);
        sender.setDatabase(accounts.db);
        sender.setMessagingPlugins(&list);
    }

    // Members are destroyed in reverse order, so the sender goes before the list and the plug-in
    // it was given. Keep it last.
    Accounts accounts;
    ScriptedPlugin sms;
    ScriptMessagingPluginList list;
    MessagingSender sender;
};

} // namespace

// A macro because QVERIFY2 returns from the function it stands in, and because the fixture has to
// live in the test's own scope, where it outlives the rig. It declares fixture, accounts, sms and
// sender, so it fits once into a scope.
#define QUV_RIG(rig)                                                                                 \
    QUV_TEST_DATABASE(fixture);                                                                      \
    Rig rig(fixture);                                                                                \
    QVERIFY2(rig.accounts.ok, qPrintable(rig.accounts.error));                                       \
    auto &accounts = rig.accounts;                                                                   \
    auto &sms = rig.sms;                                                                             \
    auto &sender = rig.sender;                                                                       \
    Q_UNUSED(accounts) Q_UNUSED(sms) Q_UNUSED(sender)

class tst_MessagingSender : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data first and then runs the test of the same name once for
    // each row it added.
    void asyncRelayOnce_data() { QuvTest::addEngineRows(); }
    void asyncRelayOnce();
    void missingAccount_data() { QuvTest::addEngineRows(); }
    void missingAccount();
    void cacheKeepsFirstRow_data() { QuvTest::addEngineRows(); }
    void cacheKeepsFirstRow();
    void blockingMakesNoRelay_data() { QuvTest::addEngineRows(); }
    void blockingMakesNoRelay();
    void callbackChangesCopy_data() { QuvTest::addEngineRows(); }
    void callbackChangesCopy();
    void withoutListOrDatabase_data() { QuvTest::addEngineRows(); }
    void withoutListOrDatabase();
};

void tst_MessagingSender::asyncRelayOnce()
{
    QUV_RIG(rig);
    QVERIFY(accounts.account(QStringLiteral("acc-1"), QStringLiteral("sms")));
    QSignalSpy sent(&sender, &MessagingSender::sent);
    QSignalSpy failed(&sender, &MessagingSender::error);

    QVERIFY(sender.sendMessage(QStringLiteral("acc-1"), QStringLiteral("m1"), {{QStringLiteral("to"), QStringLiteral("+386")}}));
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("m1"));

    // A second send through the same plug-in adds no second relay.
    QVERIFY(sender.sendMessage(QStringLiteral("acc-1"), QStringLiteral("m2"), {{QStringLiteral("to"), QStringLiteral("+386")}}));
    QCOMPARE(sent.count(), 2);
    // The plug-in declined this one: false and nothing relayed.
    QVERIFY(!sender.sendMessage(QStringLiteral("acc-1"), QStringLiteral("m3"), {}));
    QCOMPARE(sent.count(), 2);

    // Outcomes the plug-in reports for messages of others are relayed too, once.
    sms.plugin->setError(QStringLiteral("other"), QStringLiteral("gateway down"));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("gateway down"));

    // The mail message form takes account, id and map from the message.
    Message mail;
    mail.setAccount(QStringLiteral("acc-1"));
    mail.setId(QStringLiteral("m4"));
    mail.setTo(QStringLiteral("x@example.org"), true);
    QVERIFY(sender.sendMessage(mail));
    // Three, not four: m1, m2 and m4 were reported, while m3 was declined.
    QCOMPARE(sent.count(), 3);
    QCOMPARE(sent.at(2).at(0).toString(), QStringLiteral("m4"));
}

// A failed look-up gives a false or invalid result and a log line but no signal, so the return
// value is all a caller gets.
void tst_MessagingSender::missingAccount()
{
    QUV_RIG(rig);
    QSignalSpy sent(&sender, &MessagingSender::sent);

    {
        // The capture has its own block so that it covers just these two calls.
        LogCapture log;
        QVERIFY(!sender.sendMessage(QStringLiteral("nobody"), QStringLiteral("m1"), {{QStringLiteral("to"), QStringLiteral("x")}}));
        // The blocking form answers with an invalid QVariant, which differs from a valid false.
        QVERIFY(!sender.sendMessageBlocking(QStringLiteral("nobody"), {{QStringLiteral("to"), QStringLiteral("x")}}).isValid());
        QCOMPARE(log.lines().filter(QLatin1String(NotFound)).count(), 2);
    }
    QCOMPARE(sent.count(), 0);

    // A missing row is not cached: the row stored afterwards is found. The id is taken as is.
    QVERIFY(accounts.account(QStringLiteral("nobody"), QStringLiteral("sms")));
    QVERIFY(sender.pluginNameForAccount(QStringLiteral("Nobody")).isEmpty());
    QVERIFY(sender.pluginNameForAccount(QStringLiteral(" nobody")).isEmpty());
    QCOMPARE(sender.pluginNameForAccount(QStringLiteral("nobody")), QStringLiteral("sms"));

    // A plug-in name is matched exactly.
    QVERIFY(accounts.account(QStringLiteral("upper"), QStringLiteral("SMS")));
    // The account row exists here; the send fails because "SMS" does not equal the registered
    // "sms".
    QVERIFY(!sender.sendMessage(QStringLiteral("upper"), QStringLiteral("m2"), {{QStringLiteral("to"), QStringLiteral("x")}}));
}

// The host in the blocking answer tells which version of the row was used: it stays "first-host"
// after the table has changed to "second-host".
void tst_MessagingSender::cacheKeepsFirstRow()
{
    QUV_RIG(rig);
    QVERIFY(accounts.account(QStringLiteral("a"), QStringLiteral("sms"), QStringLiteral("first-host")));
    // A well-formed value of the wrong type: it can be read back, but it is a number and not a
    // map.
    QVERIFY(accounts.store(QStringLiteral("messaging|odd"), QVariant(42)));

    const QVariantMap msg{{QStringLiteral("to"), QStringLiteral("+1")}};
    QCOMPARE(sender.sendMessageBlocking(QStringLiteral("a"), msg), QVariant(QStringLiteral("first-host:+1")));
    QVERIFY(accounts.account(QStringLiteral("a"), QStringLiteral("sms"), QStringLiteral("second-host")));
    QCOMPARE(sender.sendMessageBlocking(QStringLiteral("a"), msg), QVariant(QStringLiteral("first-host:+1")));

    // A value that is no map is kept as an empty map, also after the row is mended.
    QVERIFY(sender.settings(QStringLiteral("odd")).isEmpty());
    QVERIFY(accounts.account(QStringLiteral("odd"), QStringLiteral("sms")));
    QVERIFY(sender.settings(QStringLiteral("odd")).isEmpty());

    // A new sender reads the rows as they are now.
    MessagingSender fresh;
    // Reading settings and plug-in names needs just the database, so no plug-in list is set.
    fresh.setDatabase(accounts.db);
    QCOMPARE(fresh.settings(QStringLiteral("a")).value(QStringLiteral("host")).toString(), QStringLiteral("second-host"));
    QCOMPARE(fresh.pluginNameForAccount(QStringLiteral("odd")), QStringLiteral("sms"));
}

// The script calls setSent('blocking') inside the blocking send. The spy on the plug-in proves
// that the signal was raised; without it, a count of zero at the sender would say nothing.
void tst_MessagingSender::blockingMakesNoRelay()
{
    QUV_RIG(rig);
    QVERIFY(accounts.account(QStringLiteral("a"), QStringLiteral("sms")));
    QSignalSpy sent(&sender, &MessagingSender::sent);
    QSignalSpy pluginSent(sms.plugin, &ScriptMessagingPlugin::sent);

    QCOMPARE(sender.sendMessageBlocking(QStringLiteral("a"), {{QStringLiteral("to"), QStringLiteral("x")}}),
             QVariant(QStringLiteral("h1:x")));
    QCOMPARE(pluginSent.count(), 1);
    QCOMPARE(sent.count(), 0);
}

// The callback runs after the plug-in is found and before the script is called. What it writes
// into its map reaches the script, hence "h1:adapted", while the caller's map keeps "original".
void tst_MessagingSender::callbackChangesCopy()
{
    QUV_RIG(rig);
    QVERIFY(accounts.account(QStringLiteral("a"), QStringLiteral("sms")));

    const QVariantMap msg{{QStringLiteral("to"), QStringLiteral("original")}};
    ScriptMessagingPlugin *seen = nullptr;
    const QVariant result = sender.sendMessageBlocking(QStringLiteral("a"), msg, [&](ScriptMessagingPlugin *plugin, QVariantMap &m) {
        seen = plugin;
        m.insert(QStringLiteral("to"), QStringLiteral("adapted"));
    });
    QCOMPARE(result, QVariant(QStringLiteral("h1:adapted")));
    QCOMPARE(seen, sms.plugin);
    QCOMPARE(msg.value(QStringLiteral("to")).toString(), QStringLiteral("original"));
}

// Sets up the table by hand, since a Rig would give the sender both the list and the database.
void tst_MessagingSender::withoutListOrDatabase()
{
    QUV_TEST_DATABASE(fixture);
    Accounts accounts(fixture);
    QVERIFY2(accounts.ok, qPrintable(accounts.error));
    QVERIFY(accounts.account(QStringLiteral("a"), QStringLiteral("sms")));

    MessagingSender noList;
    noList.setDatabase(accounts.db);
    QCOMPARE(noList.pluginNameForAccount(QStringLiteral("a")), QStringLiteral("sms"));
    // The name is known from the row, but with no list there is nothing to look it up in, so the
    // send is refused.
    QVERIFY(!noList.sendMessage(QStringLiteral("a"), QStringLiteral("m"), {{QStringLiteral("to"), QStringLiteral("x")}}));

    MessagingSender noDatabase;
    LogCapture log;
    // Without a database the query fails; the caller gets an empty map and the failure shows in
    // the log.
    QVERIFY(noDatabase.settings(QStringLiteral("a")).isEmpty());
    QVERIFY(log.contains(QStringLiteral("MessagingSender::settings: query error=")));
}

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_MessagingSender)
#include "tst_messagingsender.moc"
