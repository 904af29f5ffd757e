/*
 * Starts and stops the service that owns the mobile gateway, a MobileProxyServer with its pool of
 * worker processes. start() works in a fixed order: base service, ports, certificate, gateway,
 * secrets, companies, listeners. The steps share the settings file through setting() and
 * settingInt(), and m_proxyServer once createGateway() has made it. A step that cannot go on calls
 * failStart() and returns false, and start() then just returns. stop() lets waiting API calls go,
 * removes this service's monitor rows and leaves the rest to the base class.
 */
#include "mobileservice.h"

#include "quvsqlproxysocket.h"
#include "sqlproxywebsocket.h"

#include "ccertificateentry.h"
#include "ccriteria.h"
#include "certificate.h"
#include "database.h"
#include "databaseentry.h"
#include "rpcprocessor.h"
#include "inisettingscheck.h"
#include "inisettingsex.h"
#include "mobileapirequesthandler.h"
#include "mobileconnectorrequesthandler.h"
#include "mobileoptionsrequesthandler.h"
#include "mobileproxyserver.h"
#include "mobilerpcrequesthandler.h"
#include "mobilewebsocketrequesthandler.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QTimer>
#include <QtDebug>

#include <climits>

// Both switches are read once, while the program loads, so a change in the environment needs a
// restart. Nothing but the exact text "true" turns them on.
bool s_bDebugProxyServer = qgetenv("QUV_DEBUG_PROXYSERVER") == "true";
bool s_bDebugSqlProxySocket = qgetenv("QUV_DEBUG_SQLPROXY_SOCKET") == "true";
const QDateTime m_qdtStartTime = QDateTime::currentDateTimeUtc();

namespace {

// The constructor registers these with the framework under the names QUVServices::table() gives
// them; stop() clears this service's rows from the first two.
const char *const OwnTables[] = {"quv_cc_processes_monitor", "quv_cc_scripts_monitor", "quv_cc_script_exceptions",
                                 "quv_cc_firewall_monitor"};
// Bound as unit_type in readCompanies(), which takes the matching rows as companies.
constexpr int CompanyUnitType = 5;

// Ciphers that the listeners must never negotiate: RC4 and the finite-field Diffie-Hellman
// suites (whose parameters clients cannot judge).
bool refusedCipher(const QString &name)
{
    // RC4 is looked for anywhere in the name, but the Diffie-Hellman prefixes only at its start:
    // "DHE-RSA-AES256-SHA" is refused, while "ECDHE-RSA-AES256-GCM-SHA384", which also contains
    // "DHE-", stays.
    return name.contains(QLatin1String("RC4")) || name.startsWith(QLatin1String("DHE-"))
        || name.startsWith(QLatin1String("DH-"));
}

void filterDefaultCiphers()
{
    // Changes the default TLS configuration of the whole process, so start() calls it before the
    // gateway exists; a configuration copied from the default earlier would keep the old ciphers.
    // The supported ciphers are only logged; the list kept is drawn from the ones active in the
    // default.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QStringList names;
    for (const QSslCipher &c : QSslConfiguration::supportedCiphers())
        names << c.name();
    qDebug().noquote() << "MobileService::start(): supportedCiphers=" + names.join(QLatin1Char(':'));
    QList<QSslCipher> kept;
    for (const QSslCipher &c : config.ciphers()) {
        if (!refusedCipher(c.name()))
            kept.append(c);
    }
    config.setCiphers(kept);
    QSslConfiguration::setDefaultConfiguration(config);
}

// The alias of a company from its extra data: a qCompress stream of a text-to-text map.
QString companyAlias(const QByteArray &extraData)
{
    // A company without extra data simply has no alias. Damaged data ends the same way:
    // qUncompress() then returns an empty array, the map cannot be read from it, and the stream
    // status is no longer Ok.
    if (extraData.isEmpty())
        return QString();
    const QByteArray plain = qUncompress(extraData);
    QDataStream in(plain);
    QMap<QString, QString> map;
    in >> map;
    return in.status() == QDataStream::Ok ? map.value(QStringLiteral("aliasId")) : QString();
}

} // namespace

// Prepares what is known before the settings are read: the crypt functions for settings, the
// service id and the settings file named after it, the tables and the renewal timer. Nothing
// listens and no worker is started until start().
MobileService::MobileService(int argc, char **argv, const QString &name)
    : QUVServiceBase(argc, argv, QUVServices::baseName(QUVServices::SvcMobile), name)
{
    setServiceDescription(QStringLiteral("The service is serving mobile content."));
    IniSettings::setCryptFunctions(
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::encrypt(data, key); },
        [](const QByteArray &data, const QByteArray &key) { return QUVSymetricCrypt::decrypt(data, key); });
    setServiceId(QUVServices::id(QUVServices::SvcMobile));
    setSpecialIni(serviceId() + QStringLiteral(".ini"));
    setRegistersDependentCompanies(true);
    for (const char *table : OwnTables)
        frameworkTables().append(QUVServices::table(QLatin1String(table)));
    setMobileProxyTracing(s_bDebugProxyServer);
    // One day is 86,400,000 ms, which fits an int. The timer stays idle here;
    // readServerCertificate() starts it when automatic certificates are switched on.
    m_renewTimer = new QTimer(this);
    m_renewTimer->setInterval(24 * 60 * 60 * 1000);
    connect(m_renewTimer, &QTimer::timeout, this, &MobileService::renewCertificate);
}

MobileService::~MobileService()
{
    qDebug("MobileService::~MobileService");
}

// Reads a comma-separated list. An entry that is no address is logged and left out, so a typing
// error shortens the list instead of failing the start: of three entries with one misspelt, two
// are returned.
QList<QHostAddress> MobileService::addressSetting(const QString &key) const
{
    QList<QHostAddress> addresses;
    for (const QString &text : setting(key).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QHostAddress address(text.trimmed());
        if (address.isNull())
            qWarning().noquote() << "MobileService::start: " + key + ": not an address: " + text.trimmed();
        else
            addresses.append(address);
    }
    return addresses;
}

// Hands the settings to the handlers, which it finds by name. qobject_cast gives null for a
// handler that is absent or of another type, and its settings are then skipped. It must run after
// the gateway is constructed and before it listens, so that no request meets the defaults.
void MobileService::applyEntryPointSettings(MobileProxyServer *gateway) const
{
    // Reverse proxies in front of the gateway whose X-Forwarded-For names the client; none
    // unless listed, so that no caller can choose the address the firewall sees.
    gateway->setTrustedProxies(addressSetting(QStringLiteral("trustedProxies")));
    // The key the desktop connectors share for the password exchange (Base64; none: the
    // installation's own key, which never leaves the machine, so connectors elsewhere need one).
    if (auto *connectors = qobject_cast<MobileConnectorRequestHandler *>(gateway->handler(QStringLiteral("worker")))) {
        // fromBase64() passes over characters it cannot decode, so a malformed key is not noticed
        // here. checkSecretSettings() checks the same setting strictly and ends the start before a
        // port is opened.
        connectors->setConnectorKey(QByteArray::fromBase64(setting(QStringLiteral("connectorKey")).toLatin1()));
        // Without a setting the handler keeps the clock skew it was built with.
        const QString skew = setting(QStringLiteral("connectorClockSkew"));
        if (!skew.isEmpty())
            connectors->setAllowedClockSkew(skew.toInt());
    }
    // Who besides loopback may rewrite the common "endpoint" setting of every service.
    if (auto *options = qobject_cast<MobileOptionsRequestHandler *>(gateway->handler(QStringLiteral("options")))) {
        options->setRegisterEndpointPeers(addressSetting(QStringLiteral("registerEndpointPeers")));
    }
    // Seconds a web API call or socket waits for a free worker before it is turned away.
    if (auto *api = qobject_cast<MobileApiRequestHandler *>(gateway->handler(QStringLiteral("api"))))
        api->setQueueTimeout(settingInt(QStringLiteral("apiQueueTimeout")) * 1000);
    if (auto *rpc = qobject_cast<MobileRpcRequestHandler *>(gateway->handler(QStringLiteral("rpc")))) {
        // Given in seconds, kept in milliseconds: 45 becomes 45000. A missing, zero or negative
        // value, or a text that is no number, leaves the handler's own 30 seconds.
        const QString seconds = setting(QStringLiteral("cgiTimeout"));
        if (!seconds.isEmpty() && seconds.toInt() > 0)
            rpc->setCgiTimeLimit(seconds.toInt() * 1000);
        // Zero and negative values mean the default of 16 here, not "no CGI" and not "no limit".
        const int runs = settingInt(QStringLiteral("maxCgiRuns"));
        rpc->setMaxCgiRuns(runs > 0 ? runs : MobileRpcRequestHandler::DefaultMaxCgiRuns);
        const int deferred = settingInt(QStringLiteral("rpcDeferredTimeout"));
        if (deferred > 0)
            rpc->setDeferredTimeout(deferred * 1000);
    }
    // Services named by clients: only those listed are loaded from files, and the test
    // service only when switched on.
    if (RpcProcessor *processor = gateway->rpcProcessor()) {
        // "shareportal" is added after the listed names, so it can be loaded even when rpcServices
        // is empty or does not mention it.
        QStringList services;
        for (const QString &name : setting(QStringLiteral("rpcServices")).split(QLatin1Char(','), Qt::SkipEmptyParts))
            services << name.trimmed();
        services << QStringLiteral("shareportal");
        processor->setFileServices(services);
        processor->setTestServiceEnabled(setting(QStringLiteral("enableRpcTestService")) == QLatin1String("true"));
    }
    // Code sent by a browser runs only when allowed, within its size limit, and signed by an
    // authority stored in this service's database.
    gateway->setBrowserProjectsAllowed(setting(QStringLiteral("allowBrowserScriptProjects")) == QLatin1String("true"));
    // toLongLong() returns 0 for a missing value or one that is no number, so in both cases the
    // gateway keeps its own size limit.
    const qint64 size = setting(QStringLiteral("maxBrowserScriptProjectSize")).toLongLong();
    if (size > 0)
        gateway->setMaxBrowserProjectSize(size);
    gateway->setScriptDebugAllowed(setting(QStringLiteral("allowScriptDebug")) == QLatin1String("true"));
    gateway->setAuthorityDatabaseUrl(mainConnectionUrl());
    applySqlProxySettings();
}

// The setters are called on the classes, not on an object, so these values hold for every SQL
// proxy socket in the process and not just for one gateway.
void MobileService::applySqlProxySettings() const
{
    // Reverse mode binds ports of this machine for a remote client: off unless switched on.
    SqlProxyWebSocket::setReverseModeAllowed(setting(QStringLiteral("sqlProxyReverseMode")) == QLatin1String("true"));
    // Expects "lowest-highest", such as "20000-20100". An empty setting splits into a single part,
    // so the default range of 16383 to 65534 stays without a warning.
    const QStringList ports = setting(QStringLiteral("sqlProxyReversePorts")).split(QLatin1Char('-'));
    quint16 lowest = 16383;
    quint16 highest = 65534;
    if (ports.size() == 2) {
        bool lowOk = false;
        bool highOk = false;
        const uint low = ports.at(0).trimmed().toUInt(&lowOk);
        const uint high = ports.at(1).trimmed().toUInt(&highOk);
        // The bounds are checked as uint before the casts below: 70000 forced into 16 bits would
        // turn into 4464 and pass for a port. A range that fails the check is logged and the
        // default is used whole, never half of each.
        if (lowOk && highOk && low >= 1 && low <= high && high <= 65535) {
            lowest = quint16(low);
            highest = quint16(high);
        } else {
            qWarning().noquote() << "MobileService::start: sqlProxyReversePorts: not a range of ports:" << ports.join('-');
        }
    }
    SqlProxyWebSocket::setReversePortRange(lowest, highest);
    const int sockets = settingInt(QStringLiteral("sqlProxyMaxReverseSockets"));
    SqlProxyWebSocket::setMaxReverseSockets(sockets > 0 ? sockets : 256);
    bool keywordOk = false;
    // Base 0 lets the prefix choose the notation: "16" and "0x10" both give 16, while "010" is
    // read as octal and gives 8. A text that is no number, an empty one included, selects the
    // default keyword.
    const qint32 keyword = setting(QStringLiteral("sqlProxyAddressKeyword")).trimmed().toInt(&keywordOk, 0);
    QUVSqlProxySocket::setAddressKeyword(keywordOk ? keyword : QUVSqlProxySocket::DefaultAddressKeyword);
}

QString MobileService::setting(const QString &key) const
{
    // A missing settings object reads like a missing key, so callers need no null check of their
    // own.
    return specialIni() ? specialIni()->value(key) : QString();
}

int MobileService::settingInt(const QString &key, int fallback) const
{
    // Each caller has its own rule for what is too small; a text that is no number is told.
    return IniSettingsCheck(specialIni().data()).integerOr(key, INT_MIN, INT_MAX, fallback);
}

// Logs the failure, records it as the start error, sends a service message and asks for the stop.
// It returns normally, so the caller must leave right after it. The notification may word the
// message differently; without one the text serves for both.
void MobileService::failStart(const QString &text, const QString &notification, ServiceError::ErrorType type)
{
    qWarning().noquote() << "MobileService::start: " + text;
    startError(text);
    serviceMessage(type, notification.isEmpty() ? text : notification);
    stopInStart();
}

QString MobileService::workerLogDir() const
{
    // cleanPath() removes a trailing slash, so one is put back: createGateway() appends the log
    // file name directly to this path.
    return QDir::cleanPath(dataDir() + QStringLiteral("/mobilelog")) + QLatin1Char('/');
}

// Builds the fixed part of the worker's command line from its parameters alone. Optional parts are
// left out completely when empty or not positive, so the worker does not see an option with an
// empty value.
QStringList MobileService::workerArguments(const QString &settingsDir, const QString &serviceId,
                                           const QStringList &scriptDebugArguments, const QString &developerForm,
                                           int loggingDeleteCount)
{
    QStringList args{QStringLiteral("-ini"), settingsDir + QStringLiteral("/quvautomation.ini"), QStringLiteral("-serviceid"),
                     serviceId};
    args += scriptDebugArguments;
    if (!developerForm.isEmpty())
        args << QStringLiteral("-loaddeveloperform") << developerForm;
    if (loggingDeleteCount > 0) {
        // Base64 keeps the quotes and braces of the JSON out of the command line, so the argument
        // needs no escaping.
        const QJsonObject diagnostics{{QStringLiteral("loggingDeleteCount"), loggingDeleteCount}};
        args << QStringLiteral("-diagnosticsparameters")
             << QString::fromLatin1(QJsonDocument(diagnostics).toJson(QJsonDocument::Compact).toBase64());
    }
    return args;
}

// Starts with the four functions on and takes away those whose setting is exactly "false". A
// missing setting or another text leaves its function on; with "false" for the portal alone, the
// other three bits remain.
int MobileService::functionBits(const QString &edgeApps, const QString &webApi, const QString &webApp, const QString &portal)
{
    int bits = MobileProxyServer::FunctionEdgeApps | MobileProxyServer::FunctionWebApi | MobileProxyServer::FunctionWebApp
        | MobileProxyServer::FunctionPortal;
    const QPair<QString, int> switches[] = {{edgeApps, MobileProxyServer::FunctionEdgeApps},
                                            {webApi, MobileProxyServer::FunctionWebApi},
                                            {webApp, MobileProxyServer::FunctionWebApp},
                                            {portal, MobileProxyServer::FunctionPortal}};
    for (const auto &s : switches) {
        if (s.first == QLatin1String("false"))
            bits &= ~s.second;
    }
    return bits;
}

// Adds to the caller's lists. If the query fails they stay as they were and only a warning is
// logged, so the start goes on without companies.
void MobileService::readCompanies(QSqlDatabase db, QStringList *ids, QMap<QString, QString> *aliases)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("select id, extra_data from quv_organizationschema where unit_type = ?"));
    query.addBindValue(CompanyUnitType);
    if (!query.exec()) {
        qWarning().noquote() << "MobileService::readCompanies: the companies cannot be read: " + Database::queryError(query).text();
        return;
    }
    while (query.next()) {
        const QString id = query.value(0).toString();
        ids->append(id);
        const QString alias = companyAlias(query.value(1).toByteArray());
        // Read in query order, a later company with the same alias takes it over.
        if (!alias.isEmpty())
            aliases->insert(alias, id);
    }
    qDebug() << "MobileService::readCompanies: companies" << *ids << "aliases" << *aliases;
}

void MobileService::start()
{
    // The base class comes first: the steps below use what it provides, and its failure ends the
    // start here without a second message.
    QUVServiceBase::start();
    if (!isStartSucceeded()) {
        qWarning("MobileService::start: failed");
        return;
    }
    // The internal server is optional: if it does not start, the service goes on and merely logs
    // no internal port.
    int internalPort = 0;
    if (startInternalHttpServer(internalPort))
        qInfo().noquote() << "MobileService::start: listening on internal port " + QString::number(internalPort);
    // A settings file that is not there holds no ports either.
    if (!specialIni() || !QFileInfo::exists(specialIni()->filename())) {
        failStart(QStringLiteral("Mobile port is not defined in settings for service %1!").arg(serviceName()));
        return;
    }
    filterDefaultCiphers();
    qInfo().noquote() << "MobileService::start: gateway tracing " + QString(s_bDebugProxyServer ? "on" : "off")
            + ", SQL-proxy socket tracing " + (s_bDebugSqlProxySocket ? "on" : "off");

    ListenSettings listen;
    QByteArray certificate;
    // The order within the condition matters: readListenSettings() fills listen.acme, which is
    // then passed on. A failing step has already reported itself through failStart(), so a plain
    // return is enough.
    if (!readListenSettings(&listen) || !readServerCertificate(listen.acme, &certificate))
        return;
    const QString logDir = workerLogDir();
    // Evaluated from left to right: createGateway() makes the server that startGatewayListening()
    // opens, and the secrets are checked in between, so that a bad key stops the start while no
    // gateway port is open.
    if (!createGateway(listen.tls, certificate, logDir) || !checkSecretSettings()
        || !startGatewayListening(listen, certificate))
        return;

    // The pattern covers the worker logs that createGateway() directs into this folder. They are
    // kept for 7 days when logDeleteDays is not set.
    addDeleteLogDir(QDir(logDir), QStringLiteral("*.log"),
                   IniSettingsCheck(specialIni().data()).integerOr(QStringLiteral("logDeleteDays"), INT_MIN, INT_MAX, 7, 0));
    addDeleteTableEntries(QStringLiteral("quv_cc_script_exceptions"), QStringLiteral("time"), 7, serviceId());
    // The timer's first tick comes only after 24 hours, so a service that still has no certificate
    // asks for one now.
    if (listen.tls && listen.acme && certificate.isEmpty())
        renewCertificate();
    afterStart();
    qInfo("MobileService::start: end");
}

// Collects the ports and the certificate mode into the struct that the later steps share. A port
// of 0 means that this listener is not wanted; at least one of the two must be set.
bool MobileService::readListenSettings(ListenSettings *listen)
{
    IniSettingsCheck check(specialIni().data());
    int httpPort = 0;
    if (!check.port(QStringLiteral("mobileHttpPort"), 0, &httpPort)
        || !check.port(QStringLiteral("mobileHttpsPort"), 0, &listen->httpsPort)) {
        failStart(check.errorString());
        return false;
    }
    // Only too large a value is an error. Below 1 the option counts as not given, and the port
    // from the settings is used.
    if (m_portOption > 65535) {
        failStart(QStringLiteral("Invalid option -port %1 (a port number from 1 to 65535)").arg(m_portOption));
        return false;
    }
    // The option replaces the HTTP port only: with -port 8080 and mobileHttpPort 80 the gateway
    // listens on 8080, and the HTTPS port still comes from the settings.
    listen->httpPort = m_portOption >= 1 ? m_portOption : httpPort;
    listen->acme = setting(QStringLiteral("useLetsEncryptCertificate")) == QLatin1String("true");
    listen->tls = listen->httpsPort > 0;
    if (listen->httpPort == 0 && listen->httpsPort == 0) {
        failStart(QStringLiteral("Set listening ports in settings!"),
                  QStringLiteral("Set listening ports in settings for service %1!").arg(serviceName()));
        return false;
    }
    // When no server is named, the public address falls back to this machine, with HTTPS preferred
    // if both ports are set: with 8080 and 8443 the address uses https and 8443.
    QString server = setting(QStringLiteral("mobileServer"));
    if (server.isEmpty())
        server = listen->tls ? QStringLiteral("https://localhost:%1").arg(listen->httpsPort)
                             : QStringLiteral("http://localhost:%1").arg(listen->httpPort);
    setGlobalSettingsValue(QStringLiteral("MobileServer"), server);
    qDebug().noquote() << "MobileService::start: http port " + QString::number(listen->httpPort) + ", https port "
                              + QString::number(listen->httpsPort) + ", acme " + (listen->acme ? "on" : "off")
                              + ", server " + server;
    return true;
}

// The keys are read again where they are used; here only whether they can be, so that a start
// with a key that cannot be decoded fails instead of using bytes nobody meant.
bool MobileService::checkSecretSettings()
{
    IniSettingsCheck check(specialIni().data());
    QByteArray password;
    QByteArray connectorKey;
    if (!check.base64(QStringLiteral("proxyPassword"), &password)
        || !check.base64(QStringLiteral("connectorKey"), &connectorKey)) {
        failStart(check.errorString());
        return false;
    }
    // Only whether there is a password is logged, never the password itself.
    qDebug().noquote() << "MobileService::start: proxyPassword " + QString(password.isEmpty() ? "missing" : "present");
    if (password.isEmpty()) {
        failStart(QStringLiteral("Value for proxyPassword must be set in quvmobileservice.ini!"));
        return false;
    }
    return true;
}

// Loads the configured certificate, if there is one. An empty result with a return of true is a
// normal outcome: the gateway is then built without an identity, and the HTTPS listener stays
// closed.
bool MobileService::readServerCertificate(bool acme, QByteArray *certificate)
{
    // The setting may carry more text after a bar; only the part before the first one is the id,
    // so "17|main" gives "17".
    const QString certificateId = setting(QStringLiteral("sslCertificate")).section(QLatin1Char('|'), 0, 0);
    if (acme)
        m_renewTimer->start();
    DatabaseEntry::setCompressBlobs(true);
    if (!certificateId.isEmpty()) {
        CCertificateEntry entry;
        entry.setId(certificateId);
        // With automatic certificates a missing entry is no error, because start() then requests a
        // certificate. Without them nothing would ever supply one, so the start fails.
        if (DatabaseEntry::findEntry(globalDatabase(), &entry, QStringList{QStringLiteral("id")})) {
            *certificate = entry.certificate();
        } else if (!acme) {
            failStart(QStringLiteral("Ssl certificate not found in database for service %1!").arg(serviceName()));
            return false;
        }
    }
    qDebug() << "MobileService::start: certificate bytes" << certificate->size();
    return true;
}

// Makes the gateway and configures it completely, but opens no port; that is left to
// startGatewayListening(). Returns false only when the certificate cannot be loaded.
bool MobileService::createGateway(bool tls, const QByteArray &certificate, const QString &logDir)
{
    // A pool size given as an option wins over the setting, and a result below 1 falls back to 3:
    // option 0 and setting -2 give 3, option 5 gives 5 whatever the setting says.
    int initialPool = m_poolSizeOption >= 1 ? m_poolSizeOption : settingInt(QStringLiteral("initialPoolSize"), 3);
    if (initialPool < 1)
        initialPool = 3;
    int additionalPool = settingInt(QStringLiteral("additionalPoolSize"), 3);
    if (additionalPool < 1)
        additionalPool = 3;
    int maxPool = settingInt(QStringLiteral("maxPoolSize"), 1000);
    if (maxPool < 1)
        maxPool = 1000;

    // Started from the application folder by its absolute path, never looked up on PATH.
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/quvmobile");
    // A log folder that cannot be made is only warned about; serving requests does not depend on
    // it here.
    if (!QDir().mkpath(logDir))
        qWarning().noquote() << "MobileService::start: cannot make " + logDir;
    const QStringList arguments = workerArguments(settingsDir(), serviceId(), scriptDebugArguments(), m_qsDeveloperForm,
                                                  settingInt(QStringLiteral("loggingDeleteCount")));
    const int functions = functionBits(setting(QStringLiteral("enableEdgeApps")), setting(QStringLiteral("enableWebAPI")),
                                       setting(QStringLiteral("enableWebApp")), setting(QStringLiteral("enablePortal")));
    qInfo().noquote() << "MobileService::start: pool " + QString::number(initialPool) + " + " + QString::number(additionalPool)
                             + " up to " + QString::number(maxPool) + ", functions " + QString::number(functions)
                             + ", worker " + program;

    m_proxyServer = new MobileProxyServer(this, functions);
    m_proxyServer->setInitialPoolSize(initialPool);
    m_proxyServer->setAdditionalPoolSize(additionalPool);
    m_proxyServer->setMaxPoolSize(maxPool);
    m_proxyServer->setProgram(program, arguments, QStringLiteral("-messagesocket"));
    // The placeholders are filled in for each process, so that workers do not share one log file.
    // For CGI runs, cgiArguments() in the RPC handler puts in the time stamp.
    m_proxyServer->addGeneratedArgument(QStringLiteral("-log"), logDir + QStringLiteral("quvmobile_$TIMESTAMP_$PID.log"));
    m_proxyServer->setRootPath(setting(QStringLiteral("rootPath")));
    // Empty for now; startGatewayListening() sets the real ids just before the ports open.
    m_proxyServer->setConnectionIds(QStringList());
    m_proxyServer->setDefaultLanguage(setting(QStringLiteral("defaultLanguage")));
    applyEntryPointSettings(m_proxyServer);
    registerSharePortal(m_proxyServer);
    if (!applyGatewayCertificate(tls, certificate))
        return false;

    // Connected before the first port opens, so that workers started for requests are reported to
    // the service. The lambdas only convert the gateway's unsigned id to the signed one used here.
    connect(m_proxyServer, &MobileProxyServer::processStarted, this,
            [this](quint64 id, const QString &name, qint64 pid) { processStarted(qint64(id), name, pid); });
    connect(m_proxyServer, &MobileProxyServer::processFinished, this,
            [this](quint64 id, qint64 pid) { processFinished(qint64(id), pid); });
    connect(m_proxyServer, &MobileProxyServer::fillFirewallSettings, this, &MobileService::fillFirewallSettings);
    return true;
}

// Installs the certificate in two roles. As the listener's identity it is needed only with TLS,
// and a failure there ends the start; as the proxy certificate it is set without TLS too, whenever
// there is one.
bool MobileService::applyGatewayCertificate(bool tls, const QByteArray &certificate)
{
    if (tls) {
        if (!certificate.isEmpty()) {
            if (!m_proxyServer->setServerCertificate(certificate, QString(), getCertificateChain(certificate))) {
                failStart(QStringLiteral("Failed to load ssl certificate for service %1!").arg(serviceName()));
                return false;
            }
        } else {
            // Until a certificate is installed every request is answered as unhandled.
            qWarning("MobileService::start: no server certificate; every handler is off");
            m_proxyServer->disableAllHandlers();
        }
    }
    if (!certificate.isEmpty()) {
        // The proxy certificate is handed over in DER form, converted from the stored PEM. If the
        // conversion fails, it is left unset and the start continues.
        QByteArray der;
        if (Certificate::loadFromMemory(certificate, Certificate::FormatPem | Certificate::ContentCertificate)
                .saveToMemory(der, Certificate::FormatDer | Certificate::ContentCertificate))
            m_proxyServer->setProxyCertificate(der);
    }
    return true;
}

bool MobileService::startGatewayListening(const ListenSettings &listen, const QByteArray &certificate)
{
    // The companies are known before the first request can arrive, so that no request is routed
    // without its company.
    QStringList companies;
    QMap<QString, QString> aliases;
    readCompanies(globalDatabase(), &companies, &aliases);
    m_proxyServer->setConnectionIds(companies);
    m_proxyServer->setCompanyIdAliasMapping(aliases);

    QString error;
    // HTTP is opened before HTTPS, and a port of 0 is passed over. If the second listener fails,
    // the first is already open; failStart() then asks for the stop of the whole service.
    for (const bool secure : {false, true}) {
        const int port = secure ? listen.httpsPort : listen.httpPort;
        if (port <= 0)
            continue;
        // A TLS listener without an identity could not finish a single handshake (the HTTP
        // server refuses to open one): it opens once a certificate is installed.
        if (secure && certificate.isEmpty()) {
            qWarning().noquote() << "MobileService::start: no HTTPS listener on port " + QString::number(port)
                    + " until a server certificate is installed";
            continue;
        }
        if (!m_proxyServer->startListen(port, QHostAddress::Any, secure, &error)) {
            qWarning("MobileService::start: Multiplexer start failed!");
            failStart(QStringLiteral("Multiplexer failed to start! %1").arg(error), QString(), ServiceError::PortListenFailed);
            return false;
        }
        qInfo().noquote() << "MobileService::start: listening on " + QString(secure ? "https" : "http") + " port "
                                 + QString::number(port);
    }
    return true;
}

void MobileService::stop()
{
    qDebug("MobileService::stop: begin");
    // The pointer is null when the start failed before createGateway(), and stop() must cope with
    // that too.
    if (m_proxyServer) {
        if (auto *api = qobject_cast<MobileApiRequestHandler *>(m_proxyServer->handler(QStringLiteral("api"))))
            api->releasePending();
    }
    // Only rows that carry this service's id are removed, so other services sharing the tables
    // keep theirs. After a failed start the database may not be open, and the step is skipped.
    if (globalDatabase().isOpen()) {
        for (const char *table : {"quv_cc_processes_monitor", "quv_cc_scripts_monitor"})
            DatabaseEntry::removeEntries(globalDatabase(), QLatin1String(table),
                                         CCriteria(QStringLiteral("service"), CCriteria::Equal, serviceId()));
    }
    QUVServiceBase::stop();
    qDebug("MobileService::stop: end");
}
