// The automation program's command line: the option table and what command lines set.
#include "automationoptions.h"
#include "automationrun.h"
#include "programparameters.h"

#include <QtTest>

namespace {

// The value an option's variable holds, read through the table as the parser writes it.
QVariant optionValue(const QString &name)
{
    // This goes over the same table that parse() hands to the parser, so a row checks the link
    // from an option's name to its variable as well as the parsed value.
    for (const Option &option : automationOptionTable()) {
        // Only an option's first name counts here, so the expected maps must use first names and
        // not aliases. value(0) gives an empty string for an option without names instead of
        // asserting.
        if (option.names.value(0) != name)
            continue;
        // The target is an untyped pointer, so each cast must name exactly the type of the
        // variable behind it. A table entry with the wrong type would make this read undefined,
        // not just wrong.
        switch (option.type) {
        case Option::Switch:
            return *static_cast<bool *>(option.target);
        case Option::Integer:
            return *static_cast<int *>(option.target);
        case Option::UShort:
            // Widened to uint, the type of the expected 8001u and 9000u in values_data().
            return uint(*static_cast<quint16 *>(option.target));
        case Option::Text:
            return *static_cast<QString *>(option.target);
        case Option::TextList:
            return *static_cast<QStringList *>(option.target);
        default:
            return QVariant();
        }
    }
    // A name found in no option gives an invalid QVariant, the same result as an option type
    // outside the switch.
    return QVariant();
}

bool parse(const QStringList &arguments)
{
    // The option variables outlive a parse. Without the reset, a value set by one row would still
    // be there for the next one, and the rows would depend on their order.
    resetAutomationOptions();
    // The program name takes the first place, as in a real argument list. The empty lambda
    // swallows the text passed to it, and names are compared case-sensitively.
    return ProgramParameters::parseArguments(QStringList{QStringLiteral("quvautomation4")} + arguments,
                                             automationOptionTable(), Qt::CaseSensitive, nullptr,
                                             ProgramParameters::DefaultFlags, nullptr,
                                             [](const QString &) {}, automationOptionDefaults());
}

} // namespace

// Qt Test pairs each slot with the one of the same name ending in _data, runs that first and then
// calls the test once per row.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void table();
    void values_data();
    void values();
    void login_data();
    void login();
    void reportRule_data();
    void reportRule();
};

void tst_CommandLine::table()
{
    // The order is part of the check: the names must stand in the sequence of the table.
    const QString expected = QStringLiteral(
        "testconnection ini home sendreceive backup restore autobackup timestamp convert updatesearchindex "
        "recreatesearchindex searchindexmaxcount updatetablecontextual renewsupportingdata sendenvelope "
        "updatesignaturedata checkcertvalidity taskstatusport runtask sendreceiveparallel notifications "
        "notificationrules externarchive externarchiverules enableprinting showreport updateexchangedb "
        "runscriptproject scriptdebug debugport servescript servescriptwait servescriptspawner servescriptsoap "
        "scriptsoapport scriptsoapskipssl scriptsoapmaxservecount servescriptdbevent serveexchange "
        "serveexchangespawner exchangeserver exchangeproject exchangeprotocol exchangecompany exchangetransfertype "
        "exchangemaxservecount quitidletime quvjobhost quvjobhostproject quvjobhostfiles quvjobhostfunction "
        "quvjobhostarguments login connection standby ruleaction ruledocumentid ruleid rulereceivernodes ruleflags "
        "ruleexecutiondata serviceid diagnosticsparameters moveArchive log report ntpblocked installhttpscert "
        "proxypassword version help h");
    // Appending a list to a list adds every alias of an option, so the 72 below counts names and
    // not options.
    QStringList names;
    for (const Option &option : automationOptionTable())
        names << option.names;
    QCOMPARE(names, expected.split(QLatin1Char(' ')));
    QCOMPARE(names.size(), 72);
}

void tst_CommandLine::values_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QVariantMap>("expected");
    // The line is split at blanks, so no argument in these rows can contain one. Skipping empty
    // parts makes an empty line give no arguments at all instead of a single empty one.
    auto row = [](const char *tag, const QString &line, bool accepted, const QVariantMap &expected) {
        QTest::newRow(tag) << line.split(QLatin1Char(' '), Qt::SkipEmptyParts) << accepted << expected;
    };
    const QString serveCount = QStringLiteral("scriptsoapmaxservecount");
    row("nothing", QString(), true,
        {{serveCount, -1}, {"updatetablecontextual", 0}, {"sendreceive", false}, {"ini", QString()}});
    row("texts and switches", "-ini /x/q.ini -sendreceive -sendreceiveparallel -log /tmp/a_$PID.log", true,
        {{"ini", "/x/q.ini"}, {"sendreceive", true}, {"sendreceiveparallel", true}, {"log", "/tmp/a_$PID.log"}});
    row("numbers", "-taskstatusport 8001 -debugport 9000 -ruleflags 12 -quitidletime 5000", true,
        {{"taskstatusport", 8001u}, {"debugport", 9000u}, {"ruleflags", 12}, {"quitidletime", 5000}});
    // Both serve count options write the same variable: 5 given to the first is read back under
    // the second too. When both are given, the later one on the line decides, so 5 followed by 9
    // gives 9.
    row("one serve count, soap", "-scriptsoapmaxservecount 5", true, {{serveCount, 5}, {"exchangemaxservecount", 5}});
    row("one serve count, exchange", "-exchangemaxservecount 7", true, {{serveCount, 7}});
    row("one serve count, both", "-scriptsoapmaxservecount 5 -exchangemaxservecount 9", true, {{serveCount, 9}});
    // The number is optional. Without it the value becomes -1, which differs from the 0 of an
    // option that was not given at all.
    row("contextual without number", "-updatetablecontextual", true, {{"updatetablecontextual", -1}});
    row("contextual without number before option", "-updatetablecontextual -ini q", true,
        {{"updatetablecontextual", -1}, {"ini", "q"}});
    row("contextual with number", "-updatetablecontextual 25", true, {{"updatetablecontextual", 25}});
    // A list takes the words up to the next option: r1 and r2 go to the first list, and
    // -quvjobhostfiles ends it.
    row("lists", "-notificationrules r1 r2 -quvjobhostfiles a.js b.js -quvjobhost", true,
        {{"notificationrules", QStringList{"r1", "r2"}}, {"quvjobhostfiles", QStringList{"a.js", "b.js"}},
         {"quvjobhost", true}});
    row("option of the exchange service outside the table", "-exchangeserver w1 -exchangeorgunit 42 -exchangeprotocol p",
        true, {{"exchangeserver", "w1"}, {"exchangeprotocol", "p"}});
    row("no effect", "-convert -updateexchangedb", true, {{"convert", true}, {"updateexchangedb", true}});
    row("case-sensitive names", "-moveArchive {}", true, {{"moveArchive", "{}"}});
    // A rejected line has an empty map, so values() checks only the result of the parse and not
    // what the variables hold afterwards.
    row("value missing", "-ini", false, {});
    row("number missing", "-ruleflags", false, {});
    // Asking for help also gives false, so a false result does not by itself mean a faulty command
    // line.
    row("help", "-help", false, {});
}

void tst_CommandLine::values()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, accepted);
    QFETCH(QVariantMap, expected);
    // The parse must come first, since it fills the variables that optionValue() reads in the
    // loop.
    QCOMPARE(parse(arguments), accepted);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(optionValue(it.key()), it.value());
}

void tst_CommandLine::login_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("connectionOption");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("connection");
    QTest::newRow("full") << "u:p@conn" << "other" << "u" << "p" << "conn";
    // The first colon ends the user, so later ones belong to the password. With no @ in the text,
    // the connection comes from the separate option.
    QTest::newRow("colon in password") << "u:p:q" << "other" << "u" << "p:q" << "other";
    // Without a colon the part before the @ is not taken as a user: user and password both stay
    // empty.
    QTest::newRow("no password") << "u@conn" << "other" << "" << "" << "conn";
    // The last @ separates the connection, so p@ss keeps its own.
    QTest::newRow("at in password") << "u:p@ss@conn" << "other" << "u" << "p@ss" << "conn";
    QTest::newRow("empty connection") << "u:p@" << "other" << "u" << "p" << "other";
    QTest::newRow("nothing") << "" << "" << "" << "" << "";
}

void tst_CommandLine::login()
{
    QFETCH(QString, login);
    QFETCH(QString, connectionOption);
    const LoginArguments parsed = parseLoginArguments(login, connectionOption);
    QTEST(parsed.user, "user");
    QTEST(parsed.password, "password");
    QTEST(parsed.connection, "connection");
}

void tst_CommandLine::reportRule_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("warnings");
    QTest::addColumn<bool>("errors");
    QTest::addColumn<bool>("worker");
    QTest::addColumn<int>("expected");
    QTest::newRow("clean") << 0 << false << false << false << 0;
    QTest::newRow("warning") << 0 << true << false << false << 1;
    // Errors give 1 whatever the code was: the 7 is replaced.
    QTest::newRow("error") << 7 << false << true << false << 1;
    // For the worker errors do not count, while warnings still do, as the next row shows.
    QTest::newRow("error of the script worker") << 0 << false << true << true << 0;
    QTest::newRow("warning of the script worker") << 0 << true << false << true << 1;
    // The codes 50, 100 and 101 pass through unchanged even when warnings or errors are present;
    // the plain 7 above does not.
    QTest::newRow("repeat kept") << 50 << true << true << false << 50;
    QTest::newRow("server not started kept") << 100 << true << false << false << 100;
    QTest::newRow("server login kept") << 101 << false << true << false << 101;
}

void tst_CommandLine::reportRule()
{
    QFETCH(int, code);
    QFETCH(bool, warnings);
    QFETCH(bool, errors);
    QFETCH(bool, worker);
    QTEST(reportRuleExitCode(code, warnings, errors, worker), "expected");
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
