// What the automation program does around a send and receive run: its folders, the end of a
// run with its exit code, the connect-failure report and mail, and the end of an envelope send.
#include "authorizationmodel.h"
#include "automationapplication.h"
#include "ccommunicator.h"
#include "cuserex.h"
#include "inisettings.h"
#include "logcapture.h"
#include "reportlogger.h"
#include "scriptexchangepluginlist.h"
#include "smtptestserver.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Runs the application object inside the test process and calls the steps around a send and
// receive run directly, with no exchange taking place. Most tests prepare settings, plug-ins or a
// communicator fault, then call the end of the run and read the exit code from the argument of
// sendReceiveFinished. Log lines, the collected report and a local SMTP server show the side
// effects. Settings, report and current user are shared by the whole process, so init() empties
// the first two before each test row.
class tst_SendReceive : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        IniSettings::instance()->clear();
        ReportLogger::clear();
    }
    void cleanupTestCase() { IniSettings::instance()->clear(); }

    void checkDirectories()
    {
        QTemporaryDir dir;
        // Only "out" exists beforehand. With "in" and "report" still to be made and "no/tmp"
        // impossible to make, one call covers the existing, the created and the failing folder.
        QVERIFY(QDir().mkpath(dir.filePath("out")));
        IniSettings *ini = IniSettings::instance();
        ini->setValue("indir", dir.filePath("in"));
        ini->setValue("outdir", dir.filePath("out"));
        ini->setValue("tempdir", dir.filePath("no/tmp"));   // one level only: the parent is missing
        ini->setValue("reportdir", dir.filePath("report"));
        AutomationApplication app;
        QuvTest::LogCapture log;
        app.checkDirectories();
        QVERIFY(QFileInfo(dir.filePath("in")).isDir());
        QVERIFY(QFileInfo(dir.filePath("report")).isDir());
        QVERIFY(!QFileInfo::exists(dir.filePath("no")));
        const QStringList warnings = log.lines().filter("failed to create directory");
        // Exactly one warning also proves that the folder already present does not count as a
        // failure.
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().endsWith(dir.filePath("no/tmp")));
    }

    void aTaskRunSkipsTheBaseEndOnce()
    {
        AutomationApplication app;
        QSignalSpy finished(&app, &AutomationApplication::sendReceiveFinished);
        QuvTest::LogCapture log;
        // The task run affects one end only: the first sendReceiveEnd leaves out the base class's
        // log line, the second writes it. Both still emit sendReceiveFinished, so a caller waiting
        // for the signal is released either way.
        app.sendReceiveTask("task");
        app.sendReceiveEnd(0);
        QCOMPARE(log.lines().filter("CApplicationBase::sendReceiveEnd").size(), 0);
        app.sendReceiveEnd(0);
        QCOMPARE(log.lines().filter("CApplicationBase::sendReceiveEnd").size(), 1);
        QCOMPARE(finished.size(), 2);
    }

    void cancelledPluginAsksForARepeat_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<int>("code");
        // The run itself ends with 0 in both rows. Reason 2 turns that into 50, while reason 3
        // leaves the 0 as it is.
        QTest::newRow("reason 2") << 2 << 50;
        QTest::newRow("other reason") << 3 << 0;
    }
    void cancelledPluginAsksForARepeat()
    {
        QFETCH(int, reason);
        QFETCH(int, code);
        AutomationApplication app;
        app.authorizationModel()->setCompanies({"C1", "C2"});
        app.exchangePluginList("C1")->append(new ScriptExchangePlugin(&app));
        auto *cancelled = new ScriptExchangePlugin(&app);
        cancelled->cancel(reason);
        // The cancelled plug-in is the last one of the second company, so a search that stopped at
        // the first company or at a company's first plug-in would miss it.
        app.exchangePluginList("C2")->append(new ScriptExchangePlugin(&app));
        app.exchangePluginList("C2")->append(cancelled);
        QSignalSpy finished(&app, &AutomationApplication::sendReceiveFinished);
        app.sendReceiveEnd(0);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toInt(), code);
    }

    void connectFailureIsReportedAndMailed_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("withRule");
        QTest::addColumn<int>("mails");
        // The fault is matched by a part of its text, since here other words surround "failed in
        // tcp_connect()". The rule names two addresses, hence two mails. Each of the other rows
        // lacks one of the two conditions, the rule or the text, and sends none.
        QTest::newRow("tcp connect with rule") << "Error: failed in tcp_connect() to 10.0.0.1" << true << 2;
        QTest::newRow("tcp connect without rule") << "failed in tcp_connect()" << false << 0;
        QTest::newRow("another fault") << "HTTP 500" << true << 0;
    }
    void connectFailureIsReportedAndMailed()
    {
        QFETCH(QString, fault);
        QFETCH(bool, withRule);
        QFETCH(int, mails);
        const QuvTest::SmtpTestServer::Options options;
        QUV_SMTP_SERVER(server, options);
        IniSettings::instance()->setValue("smtpServer", server.address());
        AutomationApplication app;
        // The mail goes out in the name of the logged-in user.
        CUserEx sender("automation@example.org", "Automation");
        // The global keeps the address of a local object, so sender has to stay alive until the
        // end of the run has sent its mails.
        CUserEx::setCurrentUser(&sender);
        if (withRule) {
            CRule other;
            other.addCondition("sendFailed");
            other.setAction("mailAddress", QStringList{"wrong@example.org"});
            CRule rule;
            rule.addCondition("ConnectFailed");
            rule.setAction("mailAddress", QStringList{"ops@example.org", "boss@example.org"});
            app.ruleList() << other << rule;
        }
        // The fault has to be recorded before the run ends, because the end takes the report's
        // text from it.
        app.communicator()->fault(fault, "Inbox");
        QSignalSpy finished(&app, &AutomationApplication::sendReceiveFinished);
        app.sendReceiveEnd(-1);
        QCOMPARE(finished.size(), 1);
        // The run was ended with -1, yet the exit code is 0: a connect failure shows in the report
        // and the mail, not in the code.
        QCOMPARE(finished.first().first().toInt(), 0);
        // The fault is appended unchanged, for example "Error: CONNECTING_TO_SERVER_FAILED_HTTP
        // 500". This line is expected in every row, also where no mail goes out.
        QCOMPARE(ReportLogger::report(), "Error: CONNECTING_TO_SERVER_FAILED_" + fault + "\n");
        if (mails > 0)
            QVERIFY(server.waitForMessages(mails));
        QCOMPARE(server.messages().size(), mails);
        QStringList receivers;
        for (const QJsonObject &mail : server.messages()) {
            receivers << mail["rcptTos"].toArray().first().toString();
            const QJsonObject message = mail["message"].toObject();
            QCOMPARE(message["headers"].toObject()["subject"].toString(), QString("QUV_AUTOMATION_PROGRAM"));
            QVERIFY(message["parts"].toArray().first().toObject()["text"].toString().contains(
                "QUV_AUTOMATION_PROGRAM_RETURNED_AN_ERROR_ERROR_CONNECTING_TO_SERVER"));
        }
        // Each address gets a mail of its own, in the order in which the rule lists them.
        if (mails > 0)
            QCOMPARE(receivers, (QStringList{"ops@example.org", "boss@example.org"}));
        CUserEx::setCurrentUser(nullptr);
    }

    void failedEnvelopeSendEndsWithZero()
    {
        AutomationApplication app;
        app.communicator()->fault("no route", QString());
        QSignalSpy finished(&app, &AutomationApplication::sendReceiveFinished);
        // The negative result does not reach the exit code, which stays 0. Only the report tells
        // that the envelope was not sent.
        app.slotEnvelopeSent(-3);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toInt(), 0);
        QVERIFY(ReportLogger::hasErrors());
    }
};

QTEST_MAIN(tst_SendReceive)
#include "tst_sendreceive.moc"
