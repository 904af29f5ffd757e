/*
 * Runs one proxy for each configured exchange protocol that has a port, with a pool of automation
 * worker processes behind it. start() brings up the base service, clears this service's old
 * monitor rows and goes through the numbered ini settings to startProtocol(). A protocol that
 * cannot be started ends the whole start through failStart(). When a pool gives up, the proxy's
 * stopped signal reaches a stop slot, which logs the reason, calls stop() and quits with a status
 * made from the pool's code. m_stopped and m_poolStopHandled keep repeated requests from being
 * handled twice.
 */
#include "exchangeservice.h"

#include "ccriteria.h"
#include "databaseentry.h"
#include "exchangetester.h"
#include "httpproxyserver.h"
#include "inisettingscheck.h"
#include "inisettingsex.h"
#include "logging.h"
#include "multisocketproxyserver.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"
#include "socketproxyserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QtDebug>

#include <climits>

namespace {

// removeOwnRows() empties these tables of this service's rows at start and at stop. The script
// exceptions and exchange requests are left out, so they outlive a restart and go by age instead.
const char *const OwnMonitorTables[] = {"quv_cc_processes_monitor", "quv_cc_scripts_monitor", "quv_cc_exchange_monitor"};

} // namespace

ExchangeService::ExchangeService(int argc, char **argv, const QString &name)
    : QUVServiceBase(argc, argv, QUVServices::baseName(QUVServices::SvcExchange), name)
{
    setServiceDescription(QStringLiteral("The service is running scripts for persistent exchange servers."));
    // IniSettings takes its cipher as two callbacks. They are set before the ini file is named
    // below, so that values read from it later find them in place.
    IniSettings::setCryptFunctions(
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::encrypt(data, key); },
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::decrypt(data, key); });
    setServiceId(QUVServices::id(QUVServices::SvcExchange));
    // The file name is made from the service id, so setServiceId() has to come first.
    setSpecialIni(serviceId() + QStringLiteral(".ini"));
    for (const char *table : {"quv_cc_processes_monitor", "quv_cc_scripts_monitor", "quv_cc_script_exceptions",
                              "quv_cc_exchange_monitor", "quv_cc_exchange_requests"})
        frameworkTables().append(QUVServices::table(QLatin1String(table)));
}

ExchangeService::~ExchangeService()
{
    // This only empties the lists of pointers. The proxies were created with this object as their
    // parent and are deleted with it.
    m_socketProxyServers.clear();
    m_httpProxyServers.clear();
}

QStringList ExchangeService::workerArguments(const QString &serviceId, const QString &settingsDir, const Protocol &protocol)
{
    // These five options are passed even with an empty value, while the transfer type and the
    // serve count below are left out altogether when they are not set.
    QStringList args{QStringLiteral("-serviceid"),        serviceId,
                     QStringLiteral("-ini"),              settingsDir + QStringLiteral("/quvautomation.ini"),
                     QStringLiteral("-exchangeproject"),  protocol.pluginName,
                     QStringLiteral("-exchangeprotocol"), protocol.name,
                     QStringLiteral("-exchangeorgunit"),  protocol.orgUnit};
    if (!protocol.transferType.isEmpty())
        args << QStringLiteral("-exchangetransfertype") << protocol.transferType;
    if (protocol.maxServeCount > 0)
        args << QStringLiteral("-exchangemaxservecount") << QString::number(protocol.maxServeCount);
    return args;
}

int ExchangeService::poolSize(const QString &text)
{
    // Text that is no number reads as 0 and, like 0 and negative numbers, gives a pool of one:
    // "abc" and "-4" give 1, "8" gives 8.
    return qMax(1, text.toInt());
}

namespace {

// Seconds of a setting as the milliseconds a timer takes; a count of years stays a long time
// instead of wrapping round to a negative one.
int secondsAsMsecs(int seconds)
{
    // The product is taken in 64 bits and capped at 2147483000, the last whole second that fits an
    // int. 60 gives 60000, while 3000000 seconds would be 3000000000 and are cut to the cap, just
    // under 25 days.
    return seconds > 0 ? int(qMin<qint64>(qint64(seconds) * 1000, INT_MAX / 1000 * 1000)) : 0;
}

} // namespace

int ExchangeService::idleLimitMsecs(const QString &text)
{
    const int seconds = text.toInt();
    // Zero and text that is no number mean 60 seconds. A negative number switches the limit off:
    // "-1" gives 0, and startProtocol() then passes no -quitidletime.
    return secondsAsMsecs(seconds == 0 ? 60 : seconds);
}

int ExchangeService::clientIdleMsecs(const QString &text)
{
    const int seconds = text.toInt();
    // Same rule with another default: "0" gives 120000 and "-1" gives 0.
    return secondsAsMsecs(seconds == 0 ? 120 : seconds);
}

int ExchangeService::daysOr(const QString &text, int fallback)
{
    // Only empty text takes the fallback. With a fallback of 7, "" gives 7, but "0" and "x" both
    // give 0.
    return text.isEmpty() ? fallback : text.toInt();
}

QString ExchangeService::setting(const QString &key) const
{
    return specialIni() ? specialIni()->value(key) : QString();
}

int ExchangeService::numberSetting(const QString &key, int missingValue, int badValue) const
{
    // The whole int range is let through, so a caller that needs a narrower one checks it itself,
    // as startProtocols() does for the port.
    return IniSettingsCheck(specialIni().data()).integerOr(key, INT_MIN, INT_MAX, missingValue, badValue);
}

ExchangeService::Protocol ExchangeService::protocolSettings(int index) const
{
    // The keys end in the index, counted from zero: the first protocol is read from
    // protocolsName0, protocolsPort0, maxServeCount0 and so on.
    const QString i = QString::number(index);
    Protocol p;
    p.name = setting(QStringLiteral("protocolsName") + i);
    p.pluginName = setting(QStringLiteral("protocolsPluginName") + i);
    p.orgUnit = setting(QStringLiteral("protocolsOrgUnit") + i);
    p.transferType = setting(QStringLiteral("protocolsTransferType") + i);
    p.port = numberSetting(QStringLiteral("protocolsPort") + i, 0, 0);
    p.maxServeCount = numberSetting(QStringLiteral("maxServeCount") + i, 0, 0);
    // workerArguments() passes only a count above zero, so with -1 the worker gets no
    // -exchangemaxservecount.
    if (p.maxServeCount == 0)
        p.maxServeCount = -1;
    return p;
}

void ExchangeService::removeOwnRows()
{
    // With the database closed the rows stay until a later start or stop finds it open.
    if (!globalDatabase().isOpen())
        return;
    for (const char *table : OwnMonitorTables)
        DatabaseEntry::removeEntries(globalDatabase(), QLatin1String(table),
                                     CCriteria(QStringLiteral("service"), CCriteria::Equal, serviceId()));
}

// Common end of a failed start: text goes to the log and the start error, notification to the
// service message. Callers have to return false right after it, so that start() leaves before it
// sets up the clean-up and calls afterStart().
void ExchangeService::failStart(const QString &text, const QString &notification, ServiceError::ErrorType type)
{
    qWarning().noquote() << "ExchangeService::start: " + text;
    startError(text);
    serviceMessage(type, notification);
    // The proxies started before would otherwise keep their workers while the program quits.
    stopProxies();
    stopInStart();
}

bool ExchangeService::checkAutomationProgram(const QString &program)
{
    const QFileInfo info(program);
    // A relative path would depend on the working directory of the service, so it is refused.
    // isFile() turns away directories, which can be marked executable too.
    if (info.isAbsolute() && info.isFile() && info.isExecutable())
        return true;
    const QString text = QStringLiteral("Automation program '%1' is missing or not executable!").arg(program);
    failStart(QStringLiteral("Exchange server multiplexer failed to start! %1").arg(text),
              QStringLiteral("Multiplexer failed to start! %1").arg(text), ServiceError::ServiceStartFailed);
    return false;
}

void ExchangeService::start()
{
    // Both flags are cleared for a start after an earlier stop. Otherwise stop() would return at
    // once and the stop of a pool would be ignored.
    m_stopped = false;
    m_poolStopHandled = false;
    QUVServiceBase::start();
    if (!isStartSucceeded()) {
        qWarning("ExchangeService::start: failed");
        return;
    }
    int internalPort = 0;
    // A missing internal port is logged as an error but does not end the start; the protocols are
    // brought up without it.
    if (startInternalHttpServer(internalPort))
        qInfo().noquote() << "ExchangeService::start: listening on internal port " + QString::number(internalPort);
    else
        logMessage(QStringLiteral("Server port is not defined for service %1!").arg(serviceName()), Error);

    // Rows left by a run that ended without stop() go before the first proxy fills its pool.
    removeOwnRows();

    // The slash at the end is needed, because startProtocol() appends the log file name directly.
    const QString logFolder = QDir::cleanPath(dataDir() + QStringLiteral("/exchangelog")) + QLatin1Char('/');
    if (!QDir().mkpath(logFolder))
        qWarning().noquote() << "ExchangeService::start: cannot make " + logFolder;
    if (!startProtocols(logFolder))
        return;

    // This number of days governs both the log files and the rows of exchange requests, so a
    // change to logDeleteDays moves the two together.
    const int logDays = numberSetting(QStringLiteral("logDeleteDays"), 7, 0);
    const int dataDays = numberSetting(QStringLiteral("exchangeDataDeleteDays"), 30, 0);
    addDeleteLogDir(QDir(logFolder), QStringLiteral("*.log"), logDays);
    addDeleteTableEntries(QStringLiteral("quv_cc_script_exceptions"), QStringLiteral("time"), 7, serviceId());
    addDeleteTableEntries(QStringLiteral("quv_cc_exchange_monitor"), QStringLiteral("time"), 7, serviceId());
    addDeleteTableEntries(QStringLiteral("quv_cc_exchange_requests"), QStringLiteral("time"), logDays, serviceId());
    // Limited to rows with status=1; rows in another status are not removed by age.
    addDeleteTableEntries(QStringLiteral("quv_exchange_data"), QStringLiteral("date_created"), dataDays, QString(),
                          QStringLiteral("status=1"));
    afterStart();
    qInfo("ExchangeService::start: end");
}

bool ExchangeService::startProtocols(const QString &logFolder)
{
    // The number goes back to text so that poolSize() can apply its minimum: a setting of 0 or -3
    // still gives one worker.
    const int initialPool = poolSize(QString::number(numberSetting(QStringLiteral("initialPoolSize"), 1, 1)));
    const int additionalPool = poolSize(QString::number(numberSetting(QStringLiteral("additionalPoolSize"), 1, 1)));
    QString program = commonIni() ? commonIni()->value(QStringLiteral("automationPath")) : QString();
    if (program.isEmpty())
        program = QCoreApplication::applicationDirPath() + QStringLiteral("/quvautomation4");
    const int idleMsecs = idleLimitMsecs(QString::number(numberSetting(QStringLiteral("quitAfterIdleTime"), 60, 60)));

    const int count = numberSetting(QStringLiteral("protocolsCount"), 0, 0);
    if (count < 1)
        qInfo("ExchangeService::start: no exchange protocol is configured (protocolsCount); running without a proxy");
    // The program is checked once, at the first protocol with a usable port. A service without
    // such a protocol therefore starts even when the program is missing.
    bool programChecked = false;
    for (int i = 0; i < count; ++i) {
        const Protocol protocol = protocolSettings(i);
        // A port of zero or below leaves out only this entry and the loop goes on, so unused
        // entries may stand between used ones. A port of 70000 ends the whole start instead.
        if (protocol.port < 1) {
            qDebug("ExchangeService::start: protocol %d has no port; skipped", i);
            continue;
        }
        // No port of its own would do: a number past the last port is refused, not cut down.
        if (protocol.port > 65535) {
            const QString key = QStringLiteral("protocolsPort") + QString::number(i);
            const QString text = IniSettingsCheck::invalidText(specialIni()->filename(), key, setting(key).trimmed(),
                                                               QStringLiteral("a port number from 1 to 65535"));
            failStart(text, text, ServiceError::ServiceStartFailed);
            return false;
        }
        if (!programChecked) {
            if (!checkAutomationProgram(program))
                return false;
            programChecked = true;
        }
        if (!startProtocol(protocol, program, initialPool, additionalPool, idleMsecs, logFolder))
            return false;
    }
    return true;
}

bool ExchangeService::startProtocol(const Protocol &protocol, const QString &program, int initialPool,
                                    int additionalPool, int idleMsecs, const QString &logFolder)
{
    const QStringList arguments = workerArguments(serviceId(), settingsDir(), protocol) + scriptDebugArguments();
    // The comparison is case-sensitive: only "http" in lower case selects the HTTP proxy, and
    // every other value gives a raw socket proxy.
    const bool http = protocol.transferType == QLatin1String("http");
    // The same proxy is held under two pointers: the base one for the shared set-up, and one of
    // the two typed ones for what differs. The other typed pointer stays null, which the test
    // further down relies on.
    ProxyServerBase *proxy = nullptr;
    HttpProxyServer *httpProxy = nullptr;
    SocketProxyServer *socketProxy = nullptr;
    if (http) {
        proxy = httpProxy = new HttpProxyServer(this);
        // This has to be connected before multiplexerStopped() below. Qt calls slots in the order
        // of connection, so this one handles the stop of an HTTP proxy and the other finds
        // m_poolStopHandled set.
        connect(httpProxy, &ProxyServerBase::stopped, this, &ExchangeService::httpProxyStopped);
    } else {
        proxy = socketProxy = new SocketProxyServer(this);
    }
    proxy->setInitialPoolSize(initialPool);
    proxy->setAdditionalPoolSize(additionalPool);
    proxy->setProgram(program, arguments, QStringLiteral("-exchangeserver"));
    if (idleMsecs > 0)
        proxy->setAdditionalPoolArguments({QStringLiteral("-quitidletime"), QString::number(idleMsecs)});
    // The folder and the .log ending match what start() gives to addDeleteLogDir(). If either
    // changes here, the clean-up no longer finds the workers' logs.
    proxy->addGeneratedArgument(QStringLiteral("-log"), logFolder + QStringLiteral("automation_exchangeserver_")
                                                            + protocol.name + QStringLiteral("_$TIMESTAMP_$PID.log"));
    // A client that takes nothing holds only its own connection, and that not for good.
    const int clientIdle = clientIdleMsecs(QString::number(numberSetting(QStringLiteral("clientIdleTimeout"), 120, 120)));
    if (socketProxy) {
        socketProxy->setPort(protocol.port, QHostAddress::Any);
        socketProxy->setIdleTimeout(clientIdle);
    } else {
        httpProxy->setIdleTimeout(clientIdle);
    }
    // The signals are connected before the proxy listens and fills its pool, so that no early stop
    // or worker start is missed.
    connect(proxy, &ProxyServerBase::stopped, this, &ExchangeService::multiplexerStopped);
    connect(proxy, &ProxyServerBase::processStarted, this,
            [this](quint64 id, const QString &name, qint64 pid) { processStarted(qint64(id), name, pid); });
    connect(proxy, &ProxyServerBase::processFinished, this,
            [this](quint64 id, qint64 pid) { processFinished(qint64(id), pid); });

    QString error;
    // The HTTP proxy takes its port and address here, while the socket proxy already got them
    // through setPort().
    const bool listening = http ? httpProxy->startListen(protocol.port, QHostAddress::Any, false, &error)
                                : socketProxy->startListen(&error);
    if (!listening) {
        // Worded as the mobile gateway words it: the administrator learns which port is taken.
        error = QStringLiteral("Failed to bind to port %1! %2").arg(protocol.port).arg(error);
        qWarning().noquote() << "ExchangeService::start: listen failed: " + error;
        // This proxy is in neither list yet, so the stopProxies() in failStart() does not reach it
        // and it has to be disposed of here.
        proxy->deleteLater();
        failStart(QStringLiteral("Exchange server multiplexer failed to start! %1").arg(error),
                  QStringLiteral("Multiplexer failed to start! %1").arg(error), ServiceError::PortListenFailed);
        return false;
    }
    qInfo().noquote() << "ExchangeService::start: protocol " + protocol.name + " listening on "
                             + QString(http ? "http" : "raw") + " port " + QString::number(protocol.port);
    // The pool is filled only once the port is bound, so a port that is taken leaves no initial
    // workers to clear away.
    proxy->fillInitialProcessPool();
    ++m_iServeMultiplexerCount;
    if (http)
        m_httpProxyServers.append(httpProxy);
    else
        m_socketProxyServers.append(socketProxy);
    // The tester is optional and learns of a port only after listening has succeeded.
    if (m_exchangeTester)
        m_exchangeTester->addPort(protocol.port);
    return true;
}

// Stops the proxies but neither deletes them nor takes them off the lists, which keep their
// entries until the destructor.
void ExchangeService::stopProxies()
{
    if (m_multiSocketProxyServer)
        m_multiSocketProxyServer->stop();
    for (SocketProxyServer *proxy : qAsConst(m_socketProxyServers))
        proxy->stop();
    for (HttpProxyServer *proxy : qAsConst(m_httpProxyServers))
        proxy->stop();
}

void ExchangeService::stop()
{
    // Both stop slots and the framework may ask; one stop sends one ServiceStop notice.
    if (m_stopped) {
        qDebug("ExchangeService::stop: stopped already");
        return;
    }
    // Set before the proxies are stopped: a stopped signal sent meanwhile may lead back into this
    // method, which then returns at once.
    m_stopped = true;
    qDebug("ExchangeService::stop: begin");
    stopProxies();
    removeOwnRows();
    QUVServiceBase::stop();
}

QString ExchangeService::poolStopMessage(int code) const
{
    // Only 101 has a text of its own; every other code, 100 included, is reported as having no
    // scripts to run.
    if (code == 101)
        return QStringLiteral("Service '%1' stopped because login failed! Please check application log %2!")
            .arg(serviceName(), QDir::toNativeSeparators(loggingFile()));
    return QStringLiteral("Service '%1' stopped because there isn't any exchange scripts to run!").arg(serviceName());
}

void ExchangeService::httpProxyStopped(int code)
{
    qInfo("ExchangeService::httpProxyStopped: code=%d", code);
    // An HTTP proxy reaches both stop slots with one stop; the first one handles it.
    if (m_poolStopHandled)
        return;
    m_poolStopHandled = true;
    const QString message = poolStopMessage(code);
    qWarning().noquote() << "ExchangeService::httpProxyStopped: " + message;
    logMessage(message, code == 101 ? Error : Information);
    // This message and the stop error text below are what this slot does beyond
    // multiplexerStopped().
    serviceMessage(ServiceError::ServiceStartFailed, message);
    setStopErrorText(message);
    stop();
    quitAfterPoolStop(code);
}

// With several proxies, the first pool that gives up ends the whole service. The flag is set
// before stop(), so signals from the other proxies as they are stopped are ignored.
void ExchangeService::multiplexerStopped(int code)
{
    qInfo("ExchangeService::multiplexerStopped: code=%d", code);
    if (m_poolStopHandled)
        return;
    m_poolStopHandled = true;
    const QString message = poolStopMessage(code);
    qWarning().noquote() << "ExchangeService::multiplexerStopped: " + message;
    logMessage(message, code == 101 ? Error : Information);
    stop();
    quitAfterPoolStop(code);
}

// Codes from 1 to 255 are kept and the rest become 1: 101 stays 101, while 0 and 300 give 1. Unix
// keeps only the low eight bits of a status, so 256 would otherwise read as success.
void ExchangeService::quitAfterPoolStop(int code)
{
    // A pool that gave up leaves the service unable to serve: a supervisor must not read its
    // end as a clean stop. The pool's code (101 login, 100 nothing to serve) is the status.
    const int status = code > 0 && code < 256 ? code : 1;
    // Put off to the event loop, so that the slot and the proxy that sent the signal return first.
    // An exit() called before the loop runs would have no effect.
    QTimer::singleShot(0, qApp, [status] { QCoreApplication::exit(status); });
}

void ExchangeService::serveMultiplexerStopped()
{
    qDebug("ExchangeService::serveMultiplexerStopped: m_iServeMultiplexerCount=%d", m_iServeMultiplexerCount);
    // Takes back the count made in startProtocol(). With two proxies the first call leaves 1 and
    // the service runs on; the second reaches 0 and asks for the exit.
    if (--m_iServeMultiplexerCount <= 0)
        exitApplicationDelayed(1066);
}

void ExchangeService::exitWithError()
{
    // Only this proxy is stopped here, if there is one; the proxies in the two lists are not
    // touched.
    if (m_multiSocketProxyServer)
        m_multiSocketProxyServer->stop();
    serviceMessage(ServiceError::ExchangePersistentServerDown,
                   QStringLiteral("Port check failed! Stop service. System should restart the service."));
    exitApplicationDelayed(1066);
}
