// The real program killed (kill -9) at a chosen point of an inbox run, of a queued run or of the
// sending, then started again: every accepted mail reaches the SMTP server exactly once. The
// program stops itself at the point (QUV_TEST_STOP_AT), so the kill lands there and not at a
// moment of timing luck.
#include "channelclient.h"
#include "cplugincommand.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "emailmessagingplugin.h"
#include "messagingprocessor.h"
#include "messengerprogram.h"
#include "messengeruserinfolist.h"
#include "quvservices.h"
#include "smtptestserver.h"
#include "variant.h"

#include <QJsonArray>
#include <QtTest>

using namespace QuvTest;

namespace {

const int Commands = 3;
const int Receivers = 3;

// Whether the process is stopped (state "T" in its stat line).
bool isStopped(qint64 pid)
{
    const QByteArray stat = ShellFixture::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close > 0 && stat.mid(close + 2, 1) == "T";
}

} // namespace

class tst_CrashRestart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase_data() { QuvTest::addEngineRows(); }
    void init();
    void cleanup();
    void killedAtAPoint_data();
    void killedAtAPoint();

private:
    bool account(const QVariantMap &settings)
    {
        QSqlQuery q(m_db->checkConnection());
        q.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"));
        q.addBindValue(QStringLiteral("messaging|"));
        q.addBindValue(Variant::variantToByteArrayStream(settings));
        return q.exec();
    }
    QString messages(const QString &relative) const { return f.dir() + QStringLiteral("/messages/") + relative; }
    int xmlFiles(const QString &relative) const
    {
        return QDir(messages(relative)).entryList({QStringLiteral("*.xml")}, QDir::Files | QDir::Hidden).size();
    }
    // Nothing left to compose or to send, and no run half done.
    bool settled() const
    {
        const QStringList staging = QDir(messages(QStringLiteral("mail"))).entryList({QStringLiteral("*.part"), QStringLiteral("*.done")},
                                                                                    QDir::Dirs);
        return staging.isEmpty() && xmlFiles(QStringLiteral("mail")) == 0 && xmlFiles(QStringLiteral("mail/temp")) == 0
            && xmlFiles(QStringLiteral("inbox")) == 0 && xmlFiles(QStringLiteral("inbox/temp")) == 0
            && xmlFiles(QStringLiteral("queue")) == 0 && xmlFiles(QStringLiteral("queue/temp")) == 0;
    }
    // The commands as the messenger's handlers store them, before the program starts.
    void storeCommands(bool queued)
    {
        MessagingProcessor writer;
        writer.setMessagingFolder(messages(QString()));
        for (int c = 0; c < Commands; ++c) {
            MessengerUserInfoList receivers;
            for (int r = 0; r < Receivers; ++r) {
                MessengerUserInfo receiver;
                receiver.setId(QStringLiteral("m%1-%2").arg(c).arg(r));
                receiver.setUserId(QStringLiteral("u%1").arg(r));
                receiver.setEmail(QStringLiteral("c%1.r%2@corp.example").arg(c).arg(r));
                receivers << receiver;
            }
            CPluginCommand command;
            command.setCommand(QStringLiteral("sendActionMessage"));
            command.addParameter(QStringLiteral("uid"), QStringLiteral("cmd%1").arg(c));
            command.addParameter(QStringLiteral("senderUserId"), QStringLiteral("boss"));
            command.addParameter(QStringLiteral("senderEmail"), QStringLiteral("boss@example.org"));
            command.addParameter(QStringLiteral("emailSubject"), QStringLiteral("Approved %1").arg(c));
            command.addParameter(QStringLiteral("emailMessage"), QStringLiteral("Body %1").arg(c));
            command.addParameter(QStringLiteral("receivers"), QVariant::fromValue(receivers));
            QVERIFY(queued ? writer.queueMessageCommand(command) : writer.saveMessageCommand(command));
        }
    }
    void runTask(MessengerProgram &program)
    {
        RawClient client;
        QVERIFY(client.connectTo(program.port()));
        client.send(post(commandDocument(QStringLiteral("RunTask"))));
        // A run stopped at its point gives no answer; one that is not stopped does.
        QVERIFY(ServiceFixture::waitFor([&] { return client.read(100).complete || isStopped(program.pid()); }));
    }

    ServiceFixture f;
    QScopedPointer<QuvTest::DbFixture> m_db;
};

void tst_CrashRestart::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    QFETCH_GLOBAL(QString, engine);
    m_db.reset(new QuvTest::DbFixture(engine));
    if (!m_db->skipReason().isEmpty())
        QSKIP(qPrintable(m_db->skipReason()));
    QVERIFY2(m_db->isReady(), qPrintable(m_db->error()));
    f.writeServiceSettings(ServiceFixture::commonSettings(m_db->url()));
    ServiceFixture::writeSpecialSettings("messagingFolder = " + QFile::encodeName(messages(QString())) + '\n');
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(engine);
    QVERIFY(driver && driver->updateTable(m_db->checkConnection(), QUVServices::table(QStringLiteral("quv_global_settings")), false));
}

void tst_CrashRestart::cleanup()
{
    m_db.reset();
    f.cleanup();
}

void tst_CrashRestart::killedAtAPoint_data()
{
    QTest::addColumn<bool>("queued");
    QTest::addColumn<QString>("point");
    // Inbox: all mails composed, none sent and the commands still in "temp"; the run committed,
    // its mails not yet in the mail folder; a mail with the plug-in; a mail's answer filed.
    QTest::newRow("inbox, mails written") << false << "inbox-composed";
    QTest::newRow("inbox, run committed") << false << "inbox-committed";
    QTest::newRow("inbox, mail handed over") << false << "mail-handed:4";
    QTest::newRow("inbox, answer filed") << false << "mail-filed:4";
    // Queued: the digests written and the commands not yet in "backup"; the run committed.
    QTest::newRow("queue, digests written") << true << "queue-composed";
    QTest::newRow("queue, run committed") << true << "queue-committed";
    QTest::newRow("queue, digest handed over") << true << "mail-handed:2";
}

void tst_CrashRestart::killedAtAPoint()
{
    QFETCH(bool, queued);
    QFETCH(QString, point);
    SmtpTestServer::Options plain;
    QUV_SMTP_SERVER(server, plain);
    QVERIFY(account({{QStringLiteral("__plugin_name__"), EmailMessagingPlugin::pluginName()},
                     {QStringLiteral("from"), QStringLiteral("Messenger <messenger@example.org>")},
                     {QStringLiteral("host"), server.address()},
                     {QStringLiteral("ssl"), false},
                     {QStringLiteral("timeout"), 10000}}));
    storeCommands(queued);

    QProcessEnvironment env = f.environment();
    env.insert(QStringLiteral("QUV_TEST_STOP_AT"), point);
    {
        MessengerProgram first(f);
        QVERIFY2(first.start(env), first.log().right(3000).constData());
        if (queued)
            runTask(first);
        QVERIFY2(ServiceFixture::waitFor([&] { return isStopped(first.pid()); }, 20000), first.log().right(3000).constData());
        first.killHard();
    }
    // A mail that the server accepted and whose answer the killed run had not filed yet is the
    // one that may go twice; the mail server writes each mail down before it answers.
    QStringList acceptedAtKill;
    for (const QJsonObject &mail : server.messages())
        acceptedAtKill << mail.value(QStringLiteral("rcptTos")).toArray().first().toString();
    const int inDoubt = qBound(0, acceptedAtKill.size() - xmlFiles(QStringLiteral("mail/backup")), 1);

    MessengerProgram second(f);
    QVERIFY2(second.start(), second.log().right(3000).constData());
    if (queued)
        runTask(second);
    QVERIFY2(ServiceFixture::waitFor([this] { return settled(); }, 30000), second.log().right(3000).constData());

    // One mail per receiver address (inbox), one digest per receiving user (queue).
    QStringList expected;
    for (int c = 0; c < (queued ? 1 : Commands); ++c) {
        for (int r = 0; r < Receivers; ++r)
            expected << QStringLiteral("c%1.r%2@corp.example").arg(c).arg(r);
    }
    QStringList received;
    for (const QJsonObject &mail : server.messages())
        received << mail.value(QStringLiteral("rcptTos")).toArray().first().toString();
    received.sort();
    QStringList once = received;
    once.removeDuplicates();
    QCOMPARE(once, expected);
    const QStringList twice = [&] {
        QStringList extra = received;
        for (const QString &address : once)
            extra.removeOne(address);
        return extra;
    }();
    QVERIFY2(twice.size() <= inDoubt && (twice.isEmpty() || acceptedAtKill.contains(twice.first())),
             qPrintable(QStringLiteral("sent twice: ") + twice.join(QStringLiteral(", "))));
    QCOMPARE(xmlFiles(queued ? QStringLiteral("queue/backup") : QStringLiteral("inbox/backup")), Commands);
    QCOMPARE(xmlFiles(QStringLiteral("mail/backup")), expected.size());
    QCOMPARE(second.stop(), 0);
}

QTEST_GUILESS_MAIN(tst_CrashRestart)
#include "tst_crashrestart.moc"
