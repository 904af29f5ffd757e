/*
 * Runs the web-services front end as a service: it reads ports and certificate from the ini file,
 * builds the command line of the back ends, opens the listeners and fills the process pool.
 * start() drives these steps in order, passing a BackendSettings along; a step that fails reports
 * through failStart and returns false, which ends the start. m_wsProxyServer is made midway, so
 * stop() and reloadWS() test it before use. When the proxy stops by itself, httpProxyStopped
 * reports the reason, stops the service and quits the application.
 */
#include "wsservice.h"

#include "ccertificateentry.h"
#include "ccriteria.h"
#include "cpluginresult.h"
#include "databaseentry.h"
#include "inisettings.h"
#include "inisettingscheck.h"
#include "inisettingsex.h"
#include "logging.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"
#include "servercertificatechain.h"
#include "wsproxyserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QHostInfo>
#include <QJsonDocument>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

#include <climits>
#include <cstdio>

namespace {

// Tables whose rows for this service are cleared at both start and stop. Script exceptions and
// logged requests are left out, as they outlive a run and are deleted by age instead.
const char *const OwnTables[] = {"quv_cc_processes_monitor", "quv_cc_scripts_monitor", "quv_cc_ws_monitor"};

} // namespace

WSService::WSService(int argc, char **argv, const QString &name)
    : QUVServiceBase(argc, argv, QUVServices::baseName(QUVServices::SvcWS), name)
{
    setServiceDescription(QStringLiteral("The service is running scripts for WS servers."));
    IniSettings::setCryptFunctions(
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::encrypt(data, key); },
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::decrypt(data, key); });
    // The id has to be set before the next line, which reads it back to name the ini file.
    setServiceId(QUVServices::id(QUVServices::SvcWS));
    setSpecialIni(serviceId() + QStringLiteral(".ini"));
    // Covers each table this service deletes from, whether at start and stop or by age; a table
    // added to either place belongs here too.
    for (const char *table : {"quv_cc_processes_monitor", "quv_cc_scripts_monitor", "quv_cc_script_exceptions",
                              "quv_cc_ws_monitor", "quv_cc_ws_requests"})
        frameworkTables().append(QUVServices::table(QLatin1String(table)));
}

WSService::~WSService()
{
    qDebug("WSService::~WSService");
}

QJsonObject WSService::diagnostics(const BackendSettings &settings)
{
    QJsonObject map;
    const int deleteCount = settings.loggingDeleteCount.toInt();
    const bool binary = settings.loggingBinaryData == QLatin1String("true");
    // The two logging keys appear together or not at all: binary logging alone also sends a delete
    // count of 0.
    if (deleteCount > 0 || binary) {
        map.insert(QStringLiteral("loggingDeleteCount"), deleteCount);
        map.insert(QStringLiteral("loggingBinaryData"), binary);
    }
    const QUrl url(settings.wsServer);
    QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        host = settings.wsServer.section(QLatin1Char(':'), 0, 0);
    // Reached when wsServer is empty, so the machine's own name is used.
    if (host.isEmpty())
        host = QHostInfo::localHostName();
    int port = url.port(-1);
    if (port < 0)
        port = settings.wsServer.section(QLatin1Char(':'), 1, 1).toInt();
    if (port == 0)
        port = settings.httpPort;
    map.insert(QStringLiteral("hostName"), host);
    map.insert(QStringLiteral("port"), port);
    map.insert(QStringLiteral("ssl"), settings.httpsPort > 0);
    return map;
}

QStringList WSService::leadingArguments(const QString &iniPath, const BackendSettings &settings)
{
    QStringList args{QStringLiteral("-ini"), iniPath, QStringLiteral("-scriptsoapskipssl")};
    // Text that is no number becomes 0, and then the option is left out instead of being passed as
    // a limit of 0.
    const int maxServe = settings.maxServeCount.toInt();
    if (maxServe > 0)
        args << QStringLiteral("-scriptsoapmaxservecount") << QString::number(maxServe);
    return args;
}

QStringList WSService::trailingArguments(const QString &serviceId, const BackendSettings &settings)
{
    // Base64 turns the JSON into one argument without quotes, braces or spaces, so it needs no
    // quoting on the command line.
    const QByteArray json = QJsonDocument(diagnostics(settings)).toJson(QJsonDocument::Compact);
    return {QStringLiteral("-serviceid"), serviceId, QStringLiteral("-diagnosticsparameters"),
            QString::fromLatin1(json.toBase64())};
}

// Reads through specialIni(), so it may be called only after start() has made sure that the ini
// exists.
int WSService::settingInt(const QString &key, int fallback) const
{
    // Each caller has its own rule for what is too small; a text that is no number is told.
    return IniSettingsCheck(specialIni().data()).integerOr(key, INT_MIN, INT_MAX, fallback);
}

// Logs the text, records it as the start error, sends the notification (or the text when there is
// none) and stops the start. It does not leave the caller, which must return right after it.
void WSService::failStart(const QString &text, const QString &notification, ServiceError::ErrorType type)
{
    qWarning().noquote() << "WSService::start: " + text;
    startError(text);
    serviceMessage(type, notification.isEmpty() ? text : notification);
    stopInStart();
}

// The criterion on the service id leaves the rows of other services in the same tables alone. With
// the database closed nothing is removed.
void WSService::removeOwnRows()
{
    if (!globalDatabase().isOpen())
        return;
    for (const char *table : OwnTables)
        DatabaseEntry::removeEntries(globalDatabase(), QLatin1String(table),
                                     CCriteria(QStringLiteral("service"), CCriteria::Equal, serviceId()));
}

void WSService::start()
{
    QUVServiceBase::start();
    // The base class must have started first: the steps below use the global database and the
    // settings.
    if (!isStartSucceeded()) {
        qWarning("WSService::start: failed");
        return;
    }
    int internalPort = 0;
    // A failure here is logged but does not end the start; the service then runs without its
    // internal port.
    if (startInternalHttpServer(internalPort))
        qInfo().noquote() << "WSService::start: listening on internal port " + QString::number(internalPort);
    else
        logMessage(QStringLiteral("Server port is not defined for service %1!").arg(serviceName()), Error);

    // Clears what a run that ended without stop() may have left behind, before new back ends are
    // started.
    removeOwnRows();

    // The object can exist while its file does not, so both are tested before any setting is read.
    if (!specialIni() || !QFileInfo::exists(specialIni()->filename())) {
        failStart(QStringLiteral("WebService ini is not defined in settings for service %1!").arg(serviceName()));
        return;
    }
    BackendSettings settings;
    QByteArray certificate;
    // The ports come first because the certificate is mandatory only when an HTTPS port is set.
    if (!readListenSettings(&settings) || !readCertificate(settings.httpsPort > 0, &certificate))
        return;
    DatabaseEntry::setCompressBlobs(true);
    // cleanPath removes a trailing slash, so one is added back; startFrontEnd appends the log file
    // name directly to this folder.
    const QString logFolder = QDir::cleanPath(dataDir() + QStringLiteral("/wslog")) + QLatin1Char('/');
    if (!startFrontEnd(settings, certificate, logFolder) || !startListening(settings))
        return;
    // The pool is filled only after the ports are bound, so a port in use ends the start before
    // this step.
    m_wsProxyServer->fillInitialProcessPool();

    addDeleteLogDir(QDir(logFolder), QStringLiteral("*.log"), settingInt(QStringLiteral("logDeleteDays"), 7));
    const int rowDays = settingInt(QStringLiteral("loggingDeleteDays"), 7);
    // Script exceptions are kept for a fixed 7 days; loggingDeleteDays governs the two tables
    // below.
    addDeleteTableEntries(QStringLiteral("quv_cc_script_exceptions"), QStringLiteral("time"), 7, serviceId());
    addDeleteTableEntries(QStringLiteral("quv_cc_ws_monitor"), QStringLiteral("time"), rowDays, serviceId());
    addDeleteTableEntries(QStringLiteral("quv_cc_ws_requests"), QStringLiteral("time"), rowDays, serviceId());
    afterStart();
    qInfo("WSService::start: end");
}

bool WSService::readListenSettings(BackendSettings *settings)
{
    IniSettingsCheck check(specialIni().data());
    // The fallback 0 means "no listener", so leaving out one of the two ports switches off that
    // protocol.
    if (!check.port(QStringLiteral("wsHttpPort"), 0, &settings->httpPort)
        || !check.port(QStringLiteral("wsHttpsPort"), 0, &settings->httpsPort)) {
        failStart(check.errorString());
        return false;
    }
    if (m_portOption > 65535) {
        failStart(QStringLiteral("Invalid option -port %1 (a port number from 1 to 65535)").arg(m_portOption));
        return false;
    }
    // The option replaces the HTTP port only: with 8080 in the ini and -port 9000 the service
    // listens on 9000, and HTTPS keeps its own setting. A value of 0 or less leaves the ini in
    // charge.
    if (m_portOption > 0)
        settings->httpPort = m_portOption;
    // These are kept as text; diagnostics() and leadingArguments() convert them and decide what an
    // unusable value means.
    settings->maxServeCount = specialIni()->value(QStringLiteral("maxServeCount"));
    settings->wsServer = specialIni()->value(QStringLiteral("wsServer"));
    settings->loggingDeleteCount = specialIni()->value(QStringLiteral("loggingDeleteCount"));
    settings->loggingBinaryData = specialIni()->value(QStringLiteral("loggingBinaryData"));
    // Tested after the option is applied, so -port alone is enough to start without ports in the
    // ini.
    if (settings->httpPort <= 0 && settings->httpsPort <= 0) {
        failStart(QStringLiteral("Set listening ports in settings!"),
                  QStringLiteral("Set listening ports in settings for service %1!").arg(serviceName()));
        return false;
    }
    return true;
}

bool WSService::readCertificate(bool ssl, QByteArray *certificate)
{
    // Only the part before the first bar is the id: "42|Main" gives "42".
    const QString certificateId = specialIni()->value(QStringLiteral("sslCertificate")).section(QLatin1Char('|'), 0, 0);
    qInfo().noquote() << "WSService::start: certificate id " + certificateId + ", ssl " + (ssl ? "on" : "off");
    // A configured id is looked up even with HTTPS off, so a failed lookup ends the start in that
    // case as well.
    if (!certificateId.isEmpty()) {
        CCertificateEntry entry;
        entry.setId(certificateId);
        bool notFound = false;
        if (!DatabaseEntry::findEntry(globalDatabase(), &entry, QStringList{QStringLiteral("id")}, &notFound)) {
            failStart(QStringLiteral("Ssl certificate not found in database for service %1!").arg(serviceName()));
            return false;
        }
        *certificate = entry.certificate();
    }
    // A TLS listener without an identity fails every handshake while the service looks started.
    if (ssl && certificate->isEmpty()) {
        failStart(QStringLiteral("Ssl certificate is not defined for service %1!").arg(serviceName()));
        return false;
    }
    return true;
}

bool WSService::startFrontEnd(const BackendSettings &settings, const QByteArray &certificate, const QString &logFolder)
{
    QString program = commonIni()->value(QStringLiteral("automationPath"));
    if (program.isEmpty())
        program = QCoreApplication::applicationDirPath() + QStringLiteral("/quvautomation4");
    // The diagnostics go last, behind the debug arguments, and the ini path leads the list.
    const QStringList arguments = leadingArguments(settingsDir() + QStringLiteral("/quvautomation.ini"), settings)
        + scriptDebugArguments() + trailingArguments(serviceId(), settings);
    // Not fatal: the service can answer requests without the folder, so this is only a warning.
    if (!QDir().mkpath(logFolder))
        qWarning().noquote() << "WSService::start: cannot make " + logFolder;
    const QString logValue = logFolder + QStringLiteral("automation_ws_$TIMESTAMP_$PID.log");

    // The command-line option goes before the ini value. Zero or a negative number counts as unset
    // in both places, which leaves the default of 3.
    int initialPool = m_poolSizeOption;
    if (initialPool <= 0)
        initialPool = settingInt(QStringLiteral("initialPoolSize"), 3);
    if (initialPool <= 0)
        initialPool = 3;
    int additionalPool = settingInt(QStringLiteral("additionalPoolSize"), 3);
    if (additionalPool <= 0)
        additionalPool = 3;
    qInfo().noquote() << "WSService::start: pool " + QString::number(initialPool) + " + "
                             + QString::number(additionalPool) + ", back end " + program;

    // The service is the QObject parent and so deletes the proxy. From here on the pointer is set,
    // even if the certificate below is refused.
    m_wsProxyServer = new WSProxyServer(this);
    m_wsProxyServer->setTranslationsDir(specialIni()->value(QStringLiteral("translationsPath"),
                                                            QStringLiteral("/usr/local/lib64/quv/translations")));
    m_wsProxyServer->setInitialPoolSize(initialPool);
    m_wsProxyServer->setAdditionalPoolSize(additionalPool);
    m_wsProxyServer->setProgram(program, arguments, QStringLiteral("-servescriptspawner"));
    m_wsProxyServer->addGeneratedArgument(QStringLiteral("-log"), logValue);
    m_wsProxyServer->setConnectionIds(QStringList());

    if (settings.httpsPort > 0
        && !m_wsProxyServer->setServerCertificate(certificate, QString(), getCertificateChain(certificate))) {
        failStart(QStringLiteral("Failed to load ssl certificate for service %1!").arg(serviceName()));
        return false;
    }
    // Connected before start() fills the pool, so the first back ends are reported too.
    connect(m_wsProxyServer, &WSProxyServer::stopped, this, &WSService::httpProxyStopped);
    connect(m_wsProxyServer, &WSProxyServer::processStarted, this,
            [this](quint64 id, const QString &name, qint64 pid) { processStarted(qint64(id), name, pid); });
    connect(m_wsProxyServer, &WSProxyServer::processFinished, this,
            [this](quint64 id, qint64 pid) { processFinished(qint64(id), pid); });
    return true;
}

bool WSService::startListening(const BackendSettings &settings)
{
    QString error;
    // One proxy object serves both protocols, HTTP first. A port of 0 skips its protocol;
    // readListenSettings has made sure that at least one is left.
    for (const bool tls : {false, true}) {
        const int port = tls ? settings.httpsPort : settings.httpPort;
        if (port <= 0)
            continue;
        if (!m_wsProxyServer->startListen(port, QHostAddress::Any, tls, &error)) {
            qWarning("WSService::start: Multiplexer start failed!");
            // Worded as the mobile gateway words it: the administrator learns which port is taken.
            failStart(QStringLiteral("Multiplexer failed to start! Failed to bind to port %1! %2").arg(port).arg(error),
                      QString(), ServiceError::PortListenFailed);
            return false;
        }
        qInfo().noquote() << "WSService::start: listening on " + QString(tls ? "https" : "http") + " port "
                                 + QString::number(port);
    }
    return true;
}

QByteArray WSService::getCertificateChain(const QByteArray &qbaCert)
{
    return certificateChain(globalDatabase(), qbaCert);
}

QByteArray WSService::certificateChain(QSqlDatabase db, const QByteArray &qbaCert)
{
    return serverCertificateChain(db, qbaCert);
}

// Only code 101 is told apart, as a failed login logged as an error; any other code gets the "no
// scripts" text as information.
void WSService::httpProxyStopped(int code)
{
    qInfo("WSService::httpProxyStopped: code=%d", code);
    QString message;
    MessageType type = Information;
    if (code == 101) {
        message = QStringLiteral("Service '%1' stopped because login failed! Please check application log %2!")
                      .arg(serviceName(), QDir::toNativeSeparators(loggingFile()));
        type = Error;
    } else {
        message = QStringLiteral("Service '%1' stopped because there isn't any ws scripts to run!").arg(serviceName());
    }
    qWarning().noquote() << "WSService::httpProxyStopped: " + message;
    logMessage(message, type);
    serviceMessage(ServiceError::ServiceStartFailed, message);
    // Set before stop(), so the reason is already in place while the service shuts down.
    setStopErrorText(message);
    stop();
    // Runs from the event loop after this slot has returned, so the proxy that emitted the signal
    // can finish its own call first.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void WSService::dbEvenProxyStopped(int code)
{
    httpProxyStopped(code);
}

// Acts on the existing back end processes only; the front end object and its listeners are not
// touched here. Before the proxy is made it does nothing.
void WSService::reloadWS()
{
    qInfo("WSService::reloadWS");
    if (m_wsProxyServer)
        m_wsProxyServer->stopExistingProcesses();
}

// The command is taken from a request header of that name and the body is ignored. For an unknown
// command both response parameters stay as the caller passed them.
void WSService::processInternalCommand(const QHttpRequestHeader &header, const QByteArray &,
                                       QHttpResponseHeader &responseHeader, QByteArray &responseData)
{
    const QString command = header.value(QStringLiteral("command"));
    qInfo().noquote() << "WSService::processInternalCommand: command=" + command;
    if (command != QLatin1String("ReloadWS")) {
        qWarning("WSService::processInternalCommand: unknown command");
        return;
    }
    reloadWS();
    CPluginResult result;
    result.addResult(QStringLiteral("command"), command);
    responseData = result.serialize();
    responseHeader.setStatusLine(200, QStringLiteral("OK"), 1, 1);
    // Needs the serialized data, so it has to follow the assignment above.
    responseHeader.setContentLength(responseData.size());
}

// The proxy goes first so that the rows are cleared after its back ends were told to stop. The
// base class goes last, because removeOwnRows needs the database still open.
void WSService::stop()
{
    if (m_wsProxyServer) {
        qDebug() << "WSService::stop: stop HttpProxyServer " << QThread::currentThread();
        m_wsProxyServer->stop();
    }
    removeOwnRows();
    QUVServiceBase::stop();
}
