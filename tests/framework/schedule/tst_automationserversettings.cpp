/*
 * Checks the automation server's settings model and the small value types it holds: automations,
 * script jobs, contacts and programs. The first test reads the untouched instance; the later ones
 * that use the model fetch it through fresh(), which empties its lists but leaves values such as
 * the port as an earlier test set them. The list tests then change the model and read it back,
 * with attention to indexes outside the list and to names that occur twice. The XML tests leave
 * the model alone and take a contact or a program to a DOM element and back.
 */
#include "automationserversettings.h"

#include <QtTest>

// The model is one object per process; each test puts back what it needs.
class tst_AutomationServerSettings : public QObject
{
    Q_OBJECT

private slots:
    // Has to stay the first slot: Qt Test runs slots in the order of their declaration, and the
    // other tests change the shared instance.
    void defaults();
    void clearKeepsTheRest();
    void elementAccessOutOfRange();
    void setAutomationAt_data();
    void setAutomationAt();
    void setAutomationByName();
    void findAutomation();
    void removeAutomationFromJobs_data();
    void removeAutomationFromJobs();
    void scriptJobs();
    void contactXml_data();
    void contactXml();
    void programXml();

private:
    static AutomationServerSettings *fresh();
};

// clear() does not touch the script jobs, so they are emptied separately; otherwise jobs of one
// test would show up in the next.
AutomationServerSettings *tst_AutomationServerSettings::fresh()
{
    AutomationServerSettings *s = AutomationServerSettings::instance();
    s->clear();
    s->setScriptJobs({});
    return s;
}

void tst_AutomationServerSettings::defaults()
{
    // the first test sees the instance as constructed
    const AutomationServerSettings *s = AutomationServerSettings::instance();
    // The default path is built from the directory of the running program, so the expected value
    // is computed and not written out.
    QCOMPARE(s->automationPath(), QCoreApplication::applicationDirPath() + "/quvautomation4");
    QCOMPARE(s->serviceLogLevel(), QStringLiteral("Debug"));
    QCOMPARE(s->serverPort(), 8078);
    QVERIFY(!s->workerDisabled() && !s->workerKeepLog() && !s->smtpUseSSL());
    QVERIFY(s->automations().isEmpty() && s->scriptJobs().isEmpty() && s->startupList().isEmpty());
    QVERIFY(s->upgradeContacts().isEmpty() && s->notificationContacts().isEmpty() && s->workerEnv().isEmpty());
    // Asking again must give the same object, not a second one with defaults.
    QCOMPARE(AutomationServerSettings::instance(), s);
}

// Gives nearly all settings a value, clears once and then checks both sides: what is emptied and
// what survives. A setting that moves from one side to the other changes what fresh() leaves
// behind for the other tests.
void tst_AutomationServerSettings::clearKeepsTheRest()
{
    AutomationServerSettings *s = fresh();
    s->setServiceLogFile("/var/log/quv/server.log");
    // The directory is derived from the log file's path by dropping the file name.
    QCOMPARE(s->logFileDir().path(), QStringLiteral("/var/log/quv"));
    s->setServerPort(9000);
    s->setServerAddress("10.0.0.1");
    s->setSmtpServer("smtp");
    s->setSmtpPassword("pw");
    s->setMessagingFolder("/m");
    s->setUpgradeDomain("dom");
    s->setUpgradeUsername("u");
    s->setUpgradePassword("p");
    s->setWorkerDisabled(true);
    s->setWorkerEnv({{"A", "1"}});
    s->setUpgradesUrl("http://u");
    s->addUpgradeContacts(Contact("a@b", Contact::Email));
    s->addNotificationContact(Contact("c@d", Contact::Email));
    s->addStartupProgram(Program("/bin/x", {}));
    s->addAutomation(AutomationSettings("a"));
    s->addSciptJob(ScriptJob("job"));
    s->clear();
    // Cleared means empty, not back to the constructed default: the path and the log level had
    // values in the first test.
    QVERIFY(s->automationPath().isEmpty());
    QVERIFY(s->serviceLogFile().isEmpty() && s->serviceLogLevel().isEmpty() && s->upgradesUrl().isEmpty());
    QVERIFY(s->upgradeContacts().isEmpty() && s->notificationContacts().isEmpty());
    QVERIFY(s->startupList().isEmpty() && s->automations().isEmpty() && s->workerEnv().isEmpty());
    QCOMPARE(s->serverPort(), 9000);
    QCOMPARE(s->serverAddress(), QStringLiteral("10.0.0.1"));
    QCOMPARE(s->smtpServer(), QStringLiteral("smtp"));
    QCOMPARE(s->smtpPassword(), QStringLiteral("pw"));
    QCOMPARE(s->messagingFolder(), QStringLiteral("/m"));
    // Compares three settings at once: "dom" + "u" + "p" gives "domup".
    QCOMPARE(s->upgradeDomain() + s->upgradeUsername() + s->upgradePassword(), QStringLiteral("domup"));
    QVERIFY(s->workerDisabled());
    QCOMPARE(s->scriptJobs().size(), 1);
}

// Reading outside a list gives a default-constructed element, setting or removing there does
// nothing, and the removers that return a bool return false.
void tst_AutomationServerSettings::elementAccessOutOfRange()
{
    AutomationServerSettings *s = fresh();
    s->addNotificationContact(Contact("a@b", Contact::Email));
    s->addStartupProgram(Program("/bin/x", {"-a"}));
    // With one contact and one program the valid index is 0, so -1 and 1 are the nearest wrong
    // ones on either side. The automations and script jobs are empty, so for them both are outside
    // as well.
    for (int index : {-1, 1}) {
        QCOMPARE(s->notificationContact(index).type(), Contact::NoType);
        QVERIFY(s->notificationContact(index).contact().isEmpty());
        QVERIFY(s->startupProgram(index).path().isEmpty());
        QVERIFY(s->automation(index).name().isEmpty());
        // The default for the serve count is -1, not 0.
        QCOMPARE(s->automation(index).scriptSoapMaxServeCount(), -1);
        QVERIFY(s->scriptJob(index).name().isEmpty());
        // Contacts and programs ignore a wrong index here, whereas setAutomation() and
        // setScriptJob() insert at the front or the end.
        s->setNotificationContact(index, Contact("x", Contact::Sms));
        s->removeNotificationContact(index);
        s->setStartupProgram(index, Program("/bin/y", {}));
        s->removeStartupProgram(index);
        QVERIFY(!s->removeAutomationAt(index));
        QVERIFY(!s->removeScriptJobAt(index));
    }
    // The size and the old address show that the calls in the loop neither added, replaced nor
    // removed anything.
    QCOMPARE(s->notificationContacts().size(), 1);
    QCOMPARE(s->notificationContact(0).contact(), QStringLiteral("a@b"));
    QCOMPARE(s->startupList().size(), 1);
    s->setNotificationContact(0, Contact("n", Contact::Sms));
    QCOMPARE(s->notificationContact(0).type(), Contact::Sms);
    s->removeStartupProgram(0);
    QVERIFY(s->startupList().isEmpty());
}

// The list starts as a, b. Index -1 puts the new element in front, an index inside replaces, and
// one at or past the end appends; 7 leaves no gap and gives a, b, new.
void tst_AutomationServerSettings::setAutomationAt_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("-1 prepends") << -1 << QStringList{"new", "a", "b"};
    QTest::newRow("count appends") << 2 << QStringList{"a", "b", "new"};
    QTest::newRow("past the end appends") << 7 << QStringList{"a", "b", "new"};
    QTest::newRow("inside replaces") << 1 << QStringList{"a", "new"};
}

void tst_AutomationServerSettings::setAutomationAt()
{
    QFETCH(int, index);
    QFETCH(QStringList, names);
    AutomationServerSettings *s = fresh();
    s->addAutomation(AutomationSettings("a"));
    s->addAutomation(AutomationSettings("b"));
    s->setAutomation(index, AutomationSettings("new"));
    QStringList got;
    for (const AutomationSettings &a : s->automations())
        got << a.name();
    QCOMPARE(got, names);

    // Script jobs follow the same index rule as automations, so the same rows and expected names
    // serve for both.
    s->addSciptJob(ScriptJob("a"));
    s->addSciptJob(ScriptJob("b"));
    s->setScriptJob(index, ScriptJob("new"));
    got.clear();
    for (const ScriptJob &j : s->scriptJobs())
        got << j.name();
    QCOMPARE(got, names);
}

// Without an index the name decides: an automation of the same name is replaced, otherwise the new
// one is appended. The comparison is exact, so "A" joins "a" as a second entry.
void tst_AutomationServerSettings::setAutomationByName()
{
    AutomationServerSettings *s = fresh();
    s->addAutomation(AutomationSettings("a"));
    AutomationSettings changed("a");
    changed.setWebServicePort(8080);
    s->setAutomation(changed);
    QCOMPARE(s->automations().size(), 1);
    QCOMPARE(s->automation(0).webServicePort(), 8080);
    s->setAutomation(AutomationSettings("A"));
    QCOMPARE(s->automations().size(), 2);
}

void tst_AutomationServerSettings::findAutomation()
{
    AutomationServerSettings *s = fresh();
    AutomationSettings a("a");
    a.setScriptSoapSkipSSL(true);
    a.setScriptSoapMaxServeCount(3);
    a.setAutomationIniFile("/etc/a.ini");
    a.setHttpServicePort(1);
    a.setScriptSoapServicePort(2);
    s->addAutomation(a);
    bool found = false;
    const AutomationSettings got = s->findAutomation("a", &found);
    QVERIFY(found);
    QVERIFY(got.scriptSoapSkipSSL());
    QCOMPARE(got.scriptSoapMaxServeCount(), 3);
    QCOMPARE(got.automationIniFile(), QStringLiteral("/etc/a.ini"));
    // found is still true from the look-up before, so this also shows that it is written on a miss
    // and not just on a hit.
    const AutomationSettings missing = s->findAutomation("b", &found);
    QVERIFY(!found);
    QVERIFY(missing.name().isEmpty());
    // One sum checks that all three ports of the default element are 0.
    QCOMPARE(missing.webServicePort() + missing.httpServicePort() + missing.scriptSoapServicePort(), 0);
    QVERIFY(!missing.scriptSoapSkipSSL());
    QCOMPARE(missing.scriptSoapMaxServeCount(), -1);
    // copies share until changed
    AutomationSettings copy = got;
    // Changes the copy's name after it was made from got; got has to keep "a".
    copy.setName("c");
    QCOMPARE(got.name(), QStringLiteral("a"));
}

void tst_AutomationServerSettings::removeAutomationFromJobs_data()
{
    QTest::addColumn<bool>("byIndex");
    QTest::newRow("by name") << false;
    QTest::newRow("by index") << true;
}

// Removing an automation also takes its name out of the script jobs that list it, at each place it
// occurs: a, b, a becomes b. Otherwise jobs would go on naming an automation that no longer
// exists.
void tst_AutomationServerSettings::removeAutomationFromJobs()
{
    QFETCH(bool, byIndex);
    AutomationServerSettings *s = fresh();
    s->addAutomation(AutomationSettings("a"));
    s->addAutomation(AutomationSettings("b"));
    ScriptJob job("job");
    job.setAutomations({"a", "b", "a"});
    s->addSciptJob(job);
    // Automation "a" is at index 0, so both forms remove the same one and the checks below fit
    // both rows.
    QVERIFY(byIndex ? s->removeAutomationAt(0) : s->removeAutomation("a"));
    QCOMPARE(s->scriptJob(0).automations(), QStringList{"b"});
    QCOMPARE(s->automations().size(), 1);
    QCOMPARE(s->automation(0).name(), QStringLiteral("b"));
    QVERIFY(!s->removeAutomation("a"));
    QCOMPARE(job.automations(), (QStringList{"a", "b", "a"})); // the caller's copy is its own
}

// Job names need not be unique. Removing by name takes the first match alone, so of the two twins
// the one with project p2 stays.
void tst_AutomationServerSettings::scriptJobs()
{
    AutomationServerSettings *s = fresh();
    ScriptJob first("twin");
    first.setProject("p1");
    first.setFiles({"main.js"});
    first.setFunction("run");
    first.setArguments("x y");
    first.setDisabled(true);
    first.setKeepLog(true);
    ScriptJob second("twin");
    second.setProject("p2");
    s->setScriptJobs({first, second});
    QVERIFY(s->removeScriptJob("twin"));
    QCOMPARE(s->scriptJobs().size(), 1);
    QCOMPARE(s->scriptJob(0).project(), QStringLiteral("p2"));
    QVERIFY(!s->removeScriptJob("other"));
    QVERIFY(s->removeScriptJobAt(0));
    QVERIFY(s->scriptJobs().isEmpty());
    // The local job keeps its values after the model's copies are gone.
    QVERIFY(first.disabled() && first.keepLog());
    QCOMPARE(first.files(), QStringList{"main.js"});
    // Two values in one comparison: "run" + "x y" gives "runx y".
    QCOMPARE(first.function() + first.arguments(), QStringLiteral("runx y"));
}

// The types are given as numbers: 0 for none, 1 for e-mail, 2 for sms. written is the XML expected
// for the contact, readBack the type after parsing it again.
void tst_AutomationServerSettings::contactXml_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("written");
    QTest::addColumn<int>("readBack");
    QTest::newRow("email") << "a@b.c" << 1 << "<contact type=\"email\">a@b.c</contact>" << 1;
    QTest::newRow("sms") << "+386 1" << 2 << "<contact type=\"sms\">+386 1</contact>" << 2;
    // no type attribute reads back as e-mail
    QTest::newRow("no type") << "x" << 0 << "<contact>x</contact>" << 1;
    // Without text the element is written self-closing, and it reads back as an empty address with
    // its type kept.
    QTest::newRow("empty address") << "" << 1 << "<contact type=\"email\"/>" << 1;
}

void tst_AutomationServerSettings::contactXml()
{
    QFETCH(QString, address);
    QFETCH(int, type);
    QFETCH(QString, written);
    QFETCH(int, readBack);
    QDomDocument doc;
    QDomElement root = doc.createElement("root");
    doc.appendChild(root);
    Contact(address, Contact::Type(type)).serialize(doc, root);
    // An indent of -1 makes toString() write no line breaks or spaces between elements, so the
    // result can be compared as one string.
    QCOMPARE(doc.toString(-1), QStringLiteral("<root>") + written + QStringLiteral("</root>"));
    const Contact back(root.firstChildElement("contact"));
    QCOMPARE(back.contact(), address);
    QCOMPARE(int(back.type()), readBack);

    QCOMPARE(Contact("a", QStringLiteral("sms")).type(), Contact::Sms);
    QCOMPARE(Contact("a", QStringLiteral("email")).type(), Contact::Email);
    // Type names are matched exactly in lower case. An unknown name gives NoType, whereas a
    // missing attribute in the XML reads as e-mail.
    QCOMPARE(Contact("a", QStringLiteral("SMS")).type(), Contact::NoType);
    QString text;
    // The temporary QDebug is gone at the end of the statement, so the text is complete on the
    // next line; trimmed() drops the space it adds.
    QDebug(&text) << Contact("a@b", Contact::Sms);
    QCOMPARE(text.trimmed(), QStringLiteral("Contact(2,\"a@b\")"));
}

void tst_AutomationServerSettings::programXml()
{
    // The second parameter contains a space: each parameter has its own element, so it is not
    // split when read back.
    const Program program("/usr/bin/tool", {"-a", "b c"});
    QDomDocument doc;
    QDomElement root = doc.createElement("root");
    doc.appendChild(root);
    program.serialize(doc, root);
    QCOMPARE(doc.toString(-1), QStringLiteral("<root><program><path>/usr/bin/tool</path><parameter>-a</parameter>"
                                              "<parameter>b c</parameter></program></root>"));
    const Program back(root.firstChildElement("program"));
    QCOMPARE(back.path(), program.path());
    QCOMPARE(back.parameters(), program.parameters());

    QDomDocument other;
    // Reading is lenient: the unknown element x is skipped, white space around values is trimmed,
    // and of two paths the later one wins. That gives "/second" and the single parameter "p1".
    QVERIFY(other.setContent(QByteArrayLiteral("<program><path>/first</path><x>skip</x><parameter>  p1 </parameter>"
                                               "<path>\n /second \n</path></program>")));
    const Program read(other.documentElement());
    QCOMPARE(read.path(), QStringLiteral("/second"));
    QCOMPARE(read.parameters(), QStringList{"p1"});
    QString text;
    QDebug(&text) << Program("/p", {"a"});
    QCOMPARE(text.trimmed(), QStringLiteral("Program(\"/p\",(\"a\"))"));
}

// A test of settings and XML needs no display, so a QCoreApplication is enough; it also has to
// exist before the default path can be computed from the application directory.
QTEST_GUILESS_MAIN(tst_AutomationServerSettings)
#include "tst_automationserversettings.moc"
