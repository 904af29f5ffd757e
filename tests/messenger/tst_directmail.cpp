// The processor's direct mail through a messaging sender with a capturing script plug-in: what
// goes out, through which account, and what the blocking send answers.
#include "dbfixture.h"
#include "message.h"
#include "messagingprocessor.h"
#include "messagingsender.h"
#include "scriptedplugin.h"
#include "scriptmessagingpluginlist.h"
#include "variant.h"

#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Records every call in the script's list "calls"; a blocking send goes out only to "ok".
const char SmsCode[] = "var calls = [];"
                       "plugin.sendMessage = function(id, m) {"
                       "  calls.push(m.to + '|' + m.subject + '|' + m.body); plugin.setSent(id); return true; };"
                       "plugin.sendMessageBlocking = function(m) {"
                       "  calls.push('blocking ' + m.to); return m.to == 'ok' ? true : 'relay refused'; };";

// Wires the real sender and processor to a scripted plug-in, without a program or a server. A mail
// goes from the processor to the sender, which reads the account's row from the database, picks
// the plug-in of that name from the list and calls the script. The processor and the sender are
// given pointers to other members, so a rig must stay where it was built.
struct Rig
{
    explicit Rig(QuvTest::DbFixture &fixture)
        : db(fixture.checkConnection())
        , sms(QString::fromLatin1(SmsCode))
    {
        // The name under which accounts refer to the plug-in; an account naming another one, such
        // as "fax", finds nothing in the list.
        sms.describe(QStringLiteral("{name: 'sms'}"));
        list.append(sms.plugin);
        sender.setDatabase(db);
        sender.setMessagingPlugins(&list);
        processor.setMessagingFolder(dir.path());
        processor.setMessagingSender(&sender);
        QSqlQuery q(db);
        // The type of the value column depends on the engine. A failed creation only clears ok,
        // since a constructor cannot fail the test itself; each test checks ok first.
        ok = q.exec(QStringLiteral("create table quv_global_settings (settings_key varchar(255) primary key,"
                                   " settings_value %1, owner varchar(255), is_gui_editable integer)")
                        .arg(QuvTest::blobType(fixture.engine())));
    }
    // The plug-in need not exist: throughAccounts stores an account for "fax" on purpose.
    bool account(const QString &id, const QString &plugin)
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"));
        q.addBindValue(QStringLiteral("messaging|") + id);
        q.addBindValue(Variant::variantToByteArrayStream(QVariantMap{{QStringLiteral("__plugin_name__"), plugin}}));
        return q.exec();
    }
    // Reads the script's own list, so it shows what really reached the plug-in, whatever the
    // processor answered.
    QStringList calls() { return sms.engine.evaluate(QStringLiteral("calls")).toVariant().toStringList(); }

    QSqlDatabase db;
    QTemporaryDir dir;
    QuvTest::ScriptedPlugin sms;
    ScriptMessagingPluginList list;
    MessagingSender sender;
    MessagingProcessor processor;
    bool ok = false;
};

} // namespace

class tst_DirectMail : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void blocking_data();
    void blocking();
    void throughAccounts_data() { QuvTest::addEngineRows(); }
    void throughAccounts();
    void withoutAccount_data() { QuvTest::addEngineRows(); }
    void withoutAccount();
};

// Crosses three cases with two engines into six rows. The engine is an ordinary column here
// because this test needs further columns of its own.
void tst_DirectMail::blocking_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("reason");
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        QTest::newRow(qPrintable(engine + QStringLiteral(" went out"))) << engine << "acc-sms" << "ok" << true << QString();
        QTest::newRow(qPrintable(engine + QStringLiteral(" refused by the plug-in")))
            << engine << "acc-sms" << "other" << false << QStringLiteral("relay refused");
        QTest::newRow(qPrintable(engine + QStringLiteral(" unknown account")))
            << engine << "acc-none" << "ok" << false << QStringLiteral("the account has no messaging plug-in");
    }
}

// The answer is the true outcome: a mail the plug-in did not send is not reported as sent.
void tst_DirectMail::blocking()
{
    QFETCH(QString, account);
    QFETCH(QString, to);
    QFETCH(bool, sent);
    QFETCH(QString, reason);
    QUV_TEST_DATABASE(fixture);
    Rig rig(fixture);
    QVERIFY(rig.ok);
    QVERIFY(rig.account(QStringLiteral("acc-sms"), QStringLiteral("sms")));
    Message message(QStringLiteral("from@example.org"), to, QStringLiteral("s"), QStringLiteral("b"), {}, account);
    message.setId(QStringLiteral("m1"));
    QString why;
    // On success the reason must stay empty; on failure it is either the text returned by the
    // script or the sender's own text when the account has no plug-in.
    QCOMPARE(rig.processor.sendMailBlocking(message, &why), sent);
    QCOMPARE(why, reason);
    // Tells the two failures apart: for "other" the plug-in was called and refused, for "acc-none"
    // it was never called.
    QCOMPARE(rig.calls(), account == QLatin1String("acc-sms") ? QStringList{QStringLiteral("blocking ") + to} : QStringList());
}

// One message per account whose plug-in has an address; the others are skipped.
void tst_DirectMail::throughAccounts()
{
    QUV_TEST_DATABASE(fixture);
    Rig rig(fixture);
    QVERIFY(rig.ok);
    QVERIFY(rig.account(QStringLiteral("acc-sms"), QStringLiteral("sms")));
    QVERIFY(rig.account(QStringLiteral("acc-sms-2"), QStringLiteral("sms")));
    QVERIFY(rig.account(QStringLiteral("acc-fax"), QStringLiteral("fax")));
    // Four accounts give two messages. acc-sms and acc-sms-2 both use the plug-in "sms" and its
    // address +386; acc-fax names a plug-in without an address, and acc-none has no row. The
    // address for "mail" stays unused, as none of the accounts goes through that plug-in. A
    // skipped account in the middle must not stop the ones after it.
    rig.processor.sendMessage({QStringLiteral("acc-sms"), QStringLiteral("acc-fax"), QStringLiteral("acc-none"),
                               QStringLiteral("acc-sms-2")},
                              {{QStringLiteral("sms"), QStringLiteral("+386")}, {QStringLiteral("mail"), QStringLiteral("a@b")}},
                              QStringLiteral("Subject"), QStringLiteral("Body"));
    QCOMPARE(rig.calls(), (QStringList{QStringLiteral("+386|Subject|Body"), QStringLiteral("+386|Subject|Body")}));
}

// The five-text form has no account to send through: nothing goes out, and the log says so.
void tst_DirectMail::withoutAccount()
{
    QUV_TEST_DATABASE(fixture);
    Rig rig(fixture);
    QVERIFY(rig.ok);
    QVERIFY(rig.account(QStringLiteral("acc-sms"), QStringLiteral("sms")));
    // Has to be announced before the call. The test also fails if the warning does not come, so
    // this line checks the log as well as silencing it.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("sendMail\\(\\): a mail to x@y names no messaging account; nothing is sent")));
    rig.processor.sendMail(QStringLiteral("from@example.org"), {QStringLiteral("x@y")}, QString(), QStringLiteral("secret text"),
                           QString());
    QVERIFY(rig.calls().isEmpty());
}

QTEST_GUILESS_MAIN(tst_DirectMail)
#include "tst_directmail.moc"
