// The stand-by waits of the server modes and the handlers that run when the pool hands the
// waiting process its connection.
#include "automationapplication.h"

#include "authorizationmodel.h"
#include "databaseentry.h"
#include "databaseeventproxyclient.h"
#include "httpproxyclient.h"
#include "memoryusage.h"
#include "scriptdatabaseeventserver.h"
#include "scriptexchangepluginlist.h"
#include "scriptsoapserver.h"
#include "socketproxyclient.h"

#include <QCoreApplication>
#include <QtDebug>

namespace {

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// Shared tail of the stand-by waits: it opens the database session first and then starts the
// client under the name that the wait got as qsPort. The `wait` text serves the log line alone.
// What client->start() returns is handed back unchanged, so the caller can tell a wait that began
// from one that did not.
bool startWaiting(CApplicationBase *app, ProxyClientBase *client, const QString &name, const char *wait)
{
    // Setting up a database session is most of what a hand-over would wait for (on a server a
    // new process and the password exchange), and none of it depends on who logs in; the
    // login itself still reads the organisation when the connection arrives.
    app->openConnectionAhead();
    const bool started = client->start(name);
    qDebug().noquote() << QStringLiteral("AutomationApplication::%1: end ").arg(QLatin1String(wait)) + boolText(started);
    return started;
}

} // namespace

// Starts no server itself. It stores the limits and waits; handleStartConnectionSOAPServer()
// creates the server from these fields once a connection id arrives. The other waits write the
// same m_serve fields, so the process holds the settings of one mode at a time.
bool AutomationApplication::waitOnStandBySOAPServer(const QString &qsPort, bool useSsl, int maxServeCount,
                                                    int quitAfterIdle)
{
    qDebug().noquote() << "AutomationApplication::waitOnStandBySOAPServer: begin; " + qsPort;
    // Created and connected once. A second call reuses the client and just replaces the limits;
    // connecting again would run the handler twice for one startConnection signal.
    if (!m_httpProxyClient) {
        m_httpProxyClient = new HttpProxyClient(this);
        connect(m_httpProxyClient, SIGNAL(startConnection(QString)), this, SLOT(handleStartConnectionSOAPServer(QString)));
    }
    m_serveUseSsl = useSsl;
    m_serveMaxCount = maxServeCount;
    m_serveQuitAfterIdle = quitAfterIdle;
    return startWaiting(this, m_httpProxyClient, qsPort, "waitOnStandBySOAPServer");
}

// Same scheme as the SOAP wait, with a client of its own for database events. No SSL flag is
// taken, and m_serveUseSsl keeps its value because the matching handler does not read it.
bool AutomationApplication::waitOnStandByDatabaseEventServer(const QString &qsPort, int maxServeCount, int quitAfterIdle)
{
    qDebug().noquote() << "AutomationApplication::waitOnStandByDatabaseEventServer: begin; " + qsPort;
    qDebug() << "AutomationApplication::waitOnStandByDatabaseEventServer: m_dbProxyClient=" << m_dbProxyClient;
    if (!m_dbProxyClient) {
        m_dbProxyClient = new DatabaseEventProxyClient(this, this);
        connect(m_dbProxyClient, SIGNAL(startConnection(QString)), this,
                SLOT(handleStartConnectionDatabaseEventServer(QString)));
    }
    m_serveMaxCount = maxServeCount;
    m_serveQuitAfterIdle = quitAfterIdle;
    return startWaiting(this, m_dbProxyClient, qsPort, "waitOnStandByDatabaseEventServer");
}

// Waits on the same member client as the SOAP wait but ties its signal to the exchange handler.
// Which slot runs at the hand-over is therefore decided when the client is created.
bool AutomationApplication::waitOnStandByExchange(const QString &qsPort, int maxServeCount, int quitAfterIdle)
{
    qDebug().noquote() << "AutomationApplication::waitOnStandByExchange: begin; " + qsPort;
    if (!m_httpProxyClient) {
        m_httpProxyClient = new HttpProxyClient(this);
        connect(m_httpProxyClient, SIGNAL(startConnection(QString)), this, SLOT(handleStartConnectionExchange(QString)));
    }
    m_serveMaxCount = maxServeCount;
    m_serveQuitAfterIdle = quitAfterIdle;
    return startWaiting(this, m_httpProxyClient, qsPort, "waitOnStandByExchange");
}

// The socket client's signal brings a map besides the id, from which the handler takes the
// connection id and the protocol. Both SIGNAL and SLOT must name the two argument types exactly,
// since Qt matches these strings at run time and not when compiling.
bool AutomationApplication::waitOnStandByExchangeServer(const QString &qsPort, int maxServeCount, int quitAfterIdle)
{
    qDebug().noquote() << "AutomationApplication::waitOnStandByExchangeServer: begin; " + qsPort;
    if (!m_socketProxyClient) {
        m_socketProxyClient = new SocketProxyClient(this);
        connect(m_socketProxyClient, SIGNAL(startConnection(QString, QVariantMap)), this,
                SLOT(handleStartConnectionExchangeServer(QString, QVariantMap)));
    }
    m_serveMaxCount = maxServeCount;
    m_serveQuitAfterIdle = quitAfterIdle;
    return startWaiting(this, m_socketProxyClient, qsPort, "waitOnStandByExchangeServer");
}

// Order matters here: init() takes the connection id, login() follows, then the server starts, the
// monitor row is updated, and setReady() comes last. A request routed earlier could meet a process
// that has no server yet.
void AutomationApplication::handleStartConnectionSOAPServer(const QString &connectionId)
{
    qDebug().noquote() << "AutomationApplication::handleStartConnectionSOAPServer: " + connectionId;
    init(connectionId);
    // exit() just asks the event loop to end and then comes back, so the return is needed to keep
    // a process without a login from starting its server.
    if (!login()) {
        QCoreApplication::exit(101);
        return;
    }
    const bool started = initScriptSOAPServer(m_serveUseSsl, m_serveMaxCount, m_serveQuitAfterIdle);
    qDebug().noquote() << "CApplicationBase::handleStartConnection(): initScriptSOAPServer=" + boolText(started);
    // From here on the client passes its traffic to the server as listener. The hand-over signal
    // is disconnected so that a later one cannot run init() and login() again under a running
    // server.
    if (started && scriptSOAPServer()) {
        scriptSOAPServer()->setListener(m_httpProxyClient);
        disconnect(m_httpProxyClient, SIGNAL(startConnection(QString)), this,
                   SLOT(handleStartConnectionSOAPServer(QString)));
    }
    // Written on failure too, so the row shows which connection this process was given even when
    // it is about to leave with 100.
    updateMonitorRow(QVariant(connectionId));
    // The pool routes requests only to workers that said they are ready.
    if (started)
        m_httpProxyClient->setReady();
    else
        QCoreApplication::exit(100);
}

// Runs the steps of the SOAP handler for database events: 101 after a failed login, 100 when the
// event server does not start, and ready only after the listener is in place.
void AutomationApplication::handleStartConnectionDatabaseEventServer(const QString &connectionId)
{
    qDebug().noquote() << "AutomationApplication::handleStartConnectionDatabaseEventServer: " + connectionId;
    init(connectionId);
    if (!login()) {
        QCoreApplication::exit(101);
        return;
    }
    const bool started = initScriptDatabaseEventServer(m_serveMaxCount, m_serveQuitAfterIdle);
    qDebug().noquote() << "AutomationApplication::handleStartConnectionDatabaseEventServer(): initScriptDatabaseEventServer="
                              + boolText(started);
    if (started && scriptDatabaseEventServer()) {
        scriptDatabaseEventServer()->setListener(m_dbProxyClient);
        disconnect(m_dbProxyClient, SIGNAL(startConnection(QString)), this,
                   SLOT(handleStartConnectionDatabaseEventServer(QString)));
    }
    updateMonitorRow(QVariant(connectionId));
    if (started)
        m_dbProxyClient->setReady();
    else
        QCoreApplication::exit(100);
}

// True when at least one plug-in of any authorised company has a protocol with the server
// capability. The loops do not stop at the first match, because each protocol name is also logged
// under the given prefix.
bool AutomationApplication::hasServingProtocol(const QString &logPrefix)
{
    bool serving = false;
    for (const QString &companyId : authorizationModel()->companies()) {
        for (ScriptExchangePlugin *plugin : exchangePluginList(companyId)->toList()) {
            for (const ScriptExchangeProtocol &protocol : plugin->protocols()) {
                qDebug().noquote() << logPrefix + protocol.name;
                if (protocol.hasCapability(ScriptExchangeProtocol::CapabilityServer))
                    serving = true;
            }
        }
    }
    return serving;
}

// No separate server object is created in this mode: the plug-in lists of the companies do the
// serving. Success is thus judged by hasServingProtocol() and not by the result of a start call.
void AutomationApplication::handleStartConnectionExchange(const QString &connectionId)
{
    qDebug().noquote() << "AutomationApplication::handleStartConnectionExchange: " + connectionId;
    init(connectionId);
    if (!login()) {
        QCoreApplication::exit(101);
        return;
    }
    qDebug() << "CApplicationBase::handleStartConnectionExchange(): begin";
    const bool serving = hasServingProtocol(QStringLiteral("CApplicationBase::handleStartConnectionExchange(): next protocol="));
    if (serving) {
        // Every company's list gets the same client as listener, also a list without a serving
        // protocol of its own; one match among all companies is enough to get here.
        for (const QString &companyId : authorizationModel()->companies()) {
            exchangePluginList(companyId)->setQuitAfterIdleTime(m_serveQuitAfterIdle);
            exchangePluginList(companyId)->setClientListener(m_httpProxyClient);
        }
        disconnect(m_httpProxyClient, SIGNAL(startConnection(QString)), this, SLOT(handleStartConnectionExchange(QString)));
    }
    updateMonitorRow(QVariant(connectionId));
    if (serving)
        m_httpProxyClient->setReady();
    else
        QCoreApplication::exit(100);
}

// Takes the id for init() and for the monitor row from the map's "ConnectionId" entry; the
// connectionId argument is only logged. A missing entry reads as an empty string.
void AutomationApplication::handleStartConnectionExchangeServer(const QString &connectionId, const QVariantMap &data)
{
    qDebug().noquote() << "AutomationApplication::handleStartConnectionExchangeServer: " + connectionId << data;
    const QString mapConnectionId = data.value(QStringLiteral("ConnectionId")).toString();
    const QString protocolName = data.value(QStringLiteral("ProtocolName")).toString();
    init(mapConnectionId);
    if (!login()) {
        QCoreApplication::exit(101);
        return;
    }
    qDebug() << "CApplicationBase::handleStartConnectionExchangeServer(): begin";
    // Called for its log lines alone. Whether this process can serve is decided below by the
    // search for a plug-in with the wanted protocol.
    hasServingProtocol(QStringLiteral("CApplicationBase::serveScriptExchangePlugin(): next protocol="));
    // The pool's requests go to the plug-in that serves the protocol of the hand-over.
    const QString protocol = protocolName.isEmpty() ? m_exchangeProtocol : protocolName;
    // The protocol sent with the hand-over wins over m_exchangeProtocol, which applies when the
    // map names none. A null result means that no plug-in serves it, and the process then ends
    // with 100.
    ScriptExchangePlugin *plugin = servingExchangePlugin(protocol, m_exchangeProject, QString());
    const bool serving = plugin != nullptr;
    if (serving) {
        // Disconnected before the start, so that no second hand-over can reach this handler once
        // the plug-in uses the client.
        disconnect(m_socketProxyClient, SIGNAL(startConnection(QString, QVariantMap)), this,
                   SLOT(handleStartConnectionExchangeServer(QString, QVariantMap)));
        startScriptExchangeServer(plugin, protocol, m_socketProxyClient, m_serveMaxCount, m_serveQuitAfterIdle);
    } else {
        qWarning().noquote() << "AutomationApplication::handleStartConnectionExchangeServer: no plug-in serves " + protocol;
    }
    // The row's name shows the protocol only when the hand-over named it: "Exchange Server - X"
    // for a protocol X, plain "Exchange Server" when m_exchangeProtocol was used instead.
    QString name = QStringLiteral("Exchange Server");
    if (!protocolName.isEmpty())
        name += QStringLiteral(" - ") + protocolName;
    updateMonitorRow(QVariant(mapConnectionId), QVariant(name));
    if (serving)
        m_socketProxyClient->setReady();
    else
        QCoreApplication::exit(100);
}

// Updates this process's row, found by its id. An invalid QVariant for either argument means
// "leave that column alone", whereas a valid but empty string is written.
void AutomationApplication::updateMonitorRow(const QVariant &connectionId, const QVariant &name)
{
    // Without an open statistics database or a monitor id there is no row to update, and the
    // handlers carry on as usual.
    const QSqlDatabase db = statisticsDatabase();
    if (!db.isOpen() || processMonitorId().isEmpty())
        return;
    QVariantMap values{{QStringLiteral("id"), processMonitorId()},
                       {QStringLiteral("mem_ratio"), freeMemRatio()},
                       {QStringLiteral("mem_used"), memoryUsage()}};
    // Only the columns listed here are to be written, so each optional value goes into both
    // `values` and `columns`. With both arguments valid the list is name, mem_ratio, mem_used,
    // connectionid.
    QStringList columns{QStringLiteral("mem_ratio"), QStringLiteral("mem_used")};
    if (connectionId.isValid()) {
        values.insert(QStringLiteral("connectionid"), connectionId);
        columns.append(QStringLiteral("connectionid"));
    }
    if (name.isValid()) {
        values.insert(QStringLiteral("name"), name);
        columns.prepend(QStringLiteral("name"));
    }
    // What the row says is for the operator's overview; a failed update changes nothing else.
    DatabaseEntry::updateEntry(db, QStringLiteral("quv_cc_processes_monitor"), values, {QStringLiteral("id")}, columns);
}
