/*
 * Keeps one set of command-line values for the process and ties the option names to the fields
 * they fill. The table is built once and stores the addresses of fields in the object returned by
 * automationOptions(), so what the parser writes through the table is what later code reads from
 * that object. A reset assigns over the same object and leaves those addresses valid. A second
 * parse in the same process needs that reset first, or values of the earlier command line remain.
 * The defaults map supplies the number for an option that may come without one.
 */
#include "automationoptions.h"

#include <QMetaType>

namespace {

// An entry joins a name, its help text, a type constant and the address of the target field. The
// constant is written by hand beside the address and nothing here checks one against the other, so
// both must change together: taskstatusport is a quint16 and carries U, while scriptsoapport is an
// int and carries I. A new option needs a field in AutomationOptions, an entry here and, when it
// selects a mode, a row in chooseMode.
QList<Option> buildTable()
{
    // A reference and not a copy: the addresses taken below must be those of the process-wide
    // object. With a local AutomationOptions the entries would point at a destroyed object as soon
    // as this function returned.
    AutomationOptions &o = automationOptions();
    const int B = QMetaType::Bool;
    const int I = QMetaType::Int;
    // For the quint16 port fields, which are two bytes wide; an int written through their address
    // would run over the member behind them.
    const int U = QMetaType::UShort;
    const int T = QMetaType::QString;
    const int L = QMetaType::QStringList;
    const QString moveArchiveHelp = QStringLiteral(
        "Move documents from one archive db to the other; The parameter value is aJSON string such as: "
        "{\"from\":\"archive1\",\"to\":\"archive2\",\"date_cre\":[[\">=\",\"2010-01-01\"],[\"<\",\"2011-01-01\"]],"
        "\"date_mod\":[]}");
    // readCommandLine has the names matched with Qt::CaseSensitive, so moveArchive, the one name
    // with a capital letter, has to be typed that way. The entries for help and h carry
    // Option::Help and a null address, since they ask for the help text and have no value to
    // store.
    return {
        Option(QStringLiteral("testconnection"), QStringLiteral("tries to connect to database"), B, &o.testconnection),
        Option(QStringLiteral("ini"), QStringLiteral("<file> path to init file"), T, &o.ini),
        Option(QStringLiteral("home"), QStringLiteral("home name"), T, &o.home),
        Option(QStringLiteral("sendreceive"), QStringLiteral("process send/receive"), B, &o.sendreceive),
        Option(QStringLiteral("backup"), QStringLiteral("<file> path database backup file"), T, &o.backup),
        Option(QStringLiteral("restore"), QStringLiteral("<file> path database backup file"), T, &o.restore),
        Option(QStringLiteral("autobackup"), QStringLiteral("creates databse backup file in predefined folder"), B,
               &o.autobackup),
        Option(QStringLiteral("timestamp"), QStringLiteral("creates timestamp requests"), B, &o.timestamp),
        Option(QStringLiteral("convert"), QStringLiteral("converts documents in various formats"), B, &o.convert),
        Option(QStringLiteral("updatesearchindex"),
               QStringLiteral("updates search index for full text search for unindexed document"), B,
               &o.updatesearchindex),
        Option(QStringLiteral("recreatesearchindex"),
               QStringLiteral("recreates search index for full text search for all document (WARNING - very slow "
                              "for large databases)"),
               B, &o.recreatesearchindex),
        Option(QStringLiteral("searchindexmaxcount"), QStringLiteral("max documents to update search index"), I,
               &o.searchindexmaxcount),
        Option(QStringLiteral("updatetablecontextual"),
               QStringLiteral("updates contextual data for tables fields marked as such (optional number of "
                              "documents to update); (WARNING - very slow for large databases)"),
               I, &o.updatetablecontextual),
        Option(QStringLiteral("renewsupportingdata"), QStringLiteral("renew supporting data for selected documents"),
               I, &o.renewsupportingdata),
        Option(QStringLiteral("sendenvelope"), QStringLiteral("send envelope to agency"), T, &o.sendenvelope),
        Option(QStringLiteral("updatesignaturedata"),
               QStringLiteral("updates document's signature status and expiration date"), B, &o.updatesignaturedata),
        Option(QStringLiteral("checkcertvalidity"),
               QStringLiteral("check imported certificates validity and send notifications"), B, &o.checkcertvalidity),
        Option(QStringLiteral("taskstatusport"), QStringLiteral("port for statuses during action"), U,
               &o.taskstatusport),
        Option(QStringLiteral("runtask"), QStringLiteral("task details for send/receive"), T, &o.runtask),
        Option(QStringLiteral("sendreceiveparallel"), QStringLiteral("parallelization of send/receive"), B,
               &o.sendreceiveparallel),
        Option(QStringLiteral("notifications"), QStringLiteral("checks supervisor rules and fills notifications"), B,
               &o.notifications),
        Option(QStringLiteral("notificationrules"), QStringLiteral("run only specified supervisor rules"), L,
               &o.notificationrules),
        Option(QStringLiteral("externarchive"), QStringLiteral("run extern archive plugin jobs"), B, &o.externarchive),
        Option(QStringLiteral("externarchiverules"), QStringLiteral("run only specified supervisor rules"), L,
               &o.externarchiverules),
        Option(QStringLiteral("enableprinting"), QStringLiteral("enables printing documents in outbox"), B,
               &o.enableprinting),
        Option(QStringLiteral("showreport"), QStringLiteral("show report after the document has finished"), B,
               &o.showreport),
        Option(QStringLiteral("updateexchangedb"),
               QStringLiteral("updates exchange database with new tables and table fields"), B, &o.updateexchangedb),
        Option(QStringLiteral("runscriptproject"), QStringLiteral("path to script project file"), T,
               &o.runscriptproject),
        Option(QStringLiteral("scriptdebug"), QStringLiteral("execute scripts in debug mode"), B, &o.scriptdebug),
        Option(QStringLiteral("debugport"), QStringLiteral("port for script debugger"), U, &o.debugport),
        Option(QStringLiteral("servescript"), QStringLiteral("run script web service server"), B, &o.servescript),
        Option(QStringLiteral("servescriptwait"),
               QStringLiteral("prepare script web service server and listen on local socket"), T, &o.servescriptwait),
        Option(QStringLiteral("servescriptspawner"),
               QStringLiteral("prepare script web service server and to incoming sockets from spawner"), T,
               &o.servescriptspawner),
        Option(QStringLiteral("servescriptsoap"), QStringLiteral("serve script web service"), B, &o.servescriptsoap),
        Option(QStringLiteral("scriptsoapport"), QStringLiteral("script web service port"), I, &o.scriptsoapport),
        Option(QStringLiteral("scriptsoapskipssl"), QStringLiteral("don't use ssl on script ws"), B,
               &o.scriptsoapskipssl),
        Option(QStringLiteral("scriptsoapmaxservecount"), QStringLiteral("serve number of requests and then quit"), I,
               &o.maxservecount),
        Option(QStringLiteral("servescriptdbevent"), QStringLiteral("prepare script database event service"), T,
               &o.servescriptdbevent),
        Option(QStringLiteral("serveexchange"),
               QStringLiteral("run standalone script exchange plugin server (for testing)"), B, &o.serveexchange),
        Option(QStringLiteral("serveexchangespawner"),
               QStringLiteral("receives script exchange documents triggered from client"), T, &o.serveexchangespawner),
        Option(QStringLiteral("exchangeserver"), QStringLiteral("run script exchange plugin server"), T,
               &o.exchangeserver),
        Option(QStringLiteral("exchangeproject"), QStringLiteral("loads only specified exchange project"), T,
               &o.exchangeproject),
        Option(QStringLiteral("exchangeprotocol"), QStringLiteral("serve requests for specified exchange protocol"), T,
               &o.exchangeprotocol),
        Option(QStringLiteral("exchangecompany"), QStringLiteral("serve requests for specified company"), T,
               &o.exchangecompany),
        Option(QStringLiteral("exchangetransfertype"), QStringLiteral("serve requests with specified transfer type"),
               T, &o.exchangetransfertype),
        Option(QStringLiteral("exchangemaxservecount"), QStringLiteral("serve number of http requests and then quit"),
               I, &o.maxservecount),
        Option(QStringLiteral("quitidletime"), QStringLiteral("quit if no requests come in specified milliseconds"), I,
               &o.quitidletime),
        Option(QStringLiteral("quvjobhost"), QStringLiteral("run specified script"), B, &o.quvjobhost),
        Option(QStringLiteral("quvjobhostproject"), QString(), T, &o.quvjobhostproject),
        Option(QStringLiteral("quvjobhostfiles"), QString(), L, &o.quvjobhostfiles),
        Option(QStringLiteral("quvjobhostfunction"), QString(), T, &o.quvjobhostfunction),
        Option(QStringLiteral("quvjobhostarguments"), QString(), T, &o.quvjobhostarguments),
        Option(QStringLiteral("login"), QStringLiteral("userid:password@connectionname or userid:password"), T,
               &o.login),
        Option(QStringLiteral("connection"), QStringLiteral("connection id or url"), T, &o.connection),
        Option(QStringLiteral("standby"), QStringLiteral("wait with login until service command"), B, &o.standby),
        Option(QStringLiteral("ruleaction"), QStringLiteral("runs a rule action"), B, &o.ruleaction),
        Option(QStringLiteral("ruledocumentid"), QStringLiteral("document id"), T, &o.ruledocumentid),
        Option(QStringLiteral("ruleid"), QStringLiteral("rule id"), T, &o.ruleid),
        Option(QStringLiteral("rulereceivernodes"), QStringLiteral("receiver nodes"), T, &o.rulereceivernodes),
        Option(QStringLiteral("ruleflags"), QStringLiteral("rule flags"), I, &o.ruleflags),
        Option(QStringLiteral("ruleexecutiondata"), QStringLiteral("rule execution data"), T, &o.ruleexecutiondata),
        Option(QStringLiteral("serviceid"), QStringLiteral("service id for diagnostics"), T, &o.serviceid),
        Option(QStringLiteral("diagnosticsparameters"), QStringLiteral("parameters for diagnostics"), T,
               &o.diagnosticsparameters),
        Option(QStringLiteral("moveArchive"), moveArchiveHelp, T, &o.moveArchive),
        Option(QStringLiteral("log"), QStringLiteral("log file path; overrides ini settings"), T, &o.log),
        Option(QStringLiteral("report"), QStringLiteral("report file dir; overrides ini settings"), T, &o.report),
        Option(QStringLiteral("ntpblocked"), QStringLiteral("do not synchronize with ntp time"), B, &o.ntpblocked),
        Option(QStringLiteral("installhttpscert"), QStringLiteral("install server certificate"), T,
               &o.installhttpscert),
        Option(QStringLiteral("proxypassword"), QStringLiteral("Manage database proxy password. [show|reset]"), T,
               &o.proxypassword),
        Option(QStringLiteral("version"), QStringLiteral("shows program's version"), B, &o.version),
        Option(QStringLiteral("help"), QStringLiteral("shows this help"), Option::Help, nullptr),
        Option(QStringLiteral("h"), QStringLiteral("shows this help"), Option::Help, nullptr),
    };
}

} // namespace

// Callers get the object itself, so a write through the reference is seen by later callers. Its
// address stays the same for the life of the process, which the pointers in the option table rely
// on.
AutomationOptions &automationOptions()
{
    // Created on the first call with the initialisers of the struct: numbers start at 0, except
    // maxservecount, which starts at -1. buildTable makes such a call while the table is still
    // under construction, so this object is complete before the table and, as statics are
    // destroyed in reverse order, outlives it.
    static AutomationOptions options;
    return options;
}

// Assigns fresh values into the existing object instead of replacing it. References held by
// callers stay usable but see the change at once: a QString read through them is empty afterwards,
// and maxservecount is back at -1. It therefore belongs before the parse, as in readCommandLine,
// and not in a run that still reads its options.
void resetAutomationOptions()
{
    automationOptions() = AutomationOptions();
}

// The first call builds the list and later calls return the same one. A reset of the options needs
// no rebuild, because the entries hold addresses and not values.
const QList<Option> &automationOptionTable()
{
    static const QList<Option> table = buildTable();
    return table;
}

// The key has to match the name in the option table. Given bare, -updatetablecontextual becomes
// -1, which differs from the 0 of an option that was not given; chooseMode tests for a value other
// than 0, so -1 selects the mode just as 25 would. The other number options have no entry here.
QVariantMap automationOptionDefaults()
{
    return {{QStringLiteral("updatetablecontextual"), -1}};
}
