/*
 * Holds the state of one application run and ties its parts together: the database session, the
 * authorization model, scripting, the script servers and the send/receive run. The ways to connect
 * load the settings, pick a row and meet in connectRow, which can take over the connection that
 * openConnectionAhead left in m_session. Scripting needs initScripting first; exchange plug-ins
 * then arrive through registerScriptPlugin and fill the lists per company that sendReceiveBegin
 * and servingExchangePlugin read. Starting a script server replaces the one before it, and a
 * server behind a proxy client gets that client as its listener before the client reports ready.
 */
#include "capplicationbase.h"

#include "scriptdatabaseeventserver.h"
#include "scriptexchangepluginlist.h"
#include "scriptexchangeserver.h"
#include "socketproxyclient.h"

#include <QCoreApplication>
#include <QTimer>
#include "scriptsoapserver.h"

#include "authenticationmanagerbase.h"
#include "authorizationmodel.h"
#include "ccommunicator.h"
#include "ccriteria.h"
#include "clightlist.h"
#include "cobjectlight.h"
#include "cscriptmanager.h"
#include "cscriptobject.h"
#include "cscriptobjectapplicationbase.h"
#include "csession.h"
#include "database.h"
#include "databasedriver.h"
#include "databaseentry.h"
#include "databaseeventproxyclient.h"
#include "databasesettingsmodel.h"
#include "httpproxyclient.h"
#include "inisettings.h"
#include "messengerobject.h"
#include "reportlogger.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSqlError>
#include <QSqlQuery>
#include <QSslCertificate>
#include <QSslKey>
#include <QtDebug>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The model reads the process-wide settings, which it must not delete.
QSharedPointer<IniSettings> processSettings()
{
    // The empty deleter lets each settings model hold a shared pointer of its own, while the
    // instance outlives them.
    return QSharedPointer<IniSettings>(IniSettings::instance(), [](IniSettings *) {});
}

// For log lines: the list a, b becomes [a,b], and an empty list becomes [], so that it still shows
// as a list.
QString joined(const QStringList &list)
{
    return QLatin1Char('[') + list.join(QLatin1Char(',')) + QLatin1Char(']');
}

// A job whose engine this system does not have must not end a run as a success.
void reportNotAvailable(const char *job)
{
    const QString text = QStringLiteral("%1 is not available in this build").arg(QLatin1String(job));
    qWarning().noquote() << "CApplicationBase: " + text;
    ReportLogger::log(ReportLogger::Warning, text);
}

// Whether the wait socket may be made at `name`: in a folder of this user, with nothing there.
// Listening would put a new socket in place of whatever is at the name; a socket that nobody
// answers on is what an ended run leaves behind, and only that one goes, so that a second
// preparation can listen. A live listener and any other file stay.
bool isFreeWaitSocketName(const QString &name)
{
    // The folder is taken from the absolute path, so a name without a folder is judged by the
    // current directory.
    const QFileInfo socketInfo(name);
    const QString folder = socketInfo.absolutePath();
    if (name.isEmpty() || !QFileInfo(folder).isDir() || QFileInfo(folder).ownerId() != ::geteuid()) {
        qWarning().noquote() << "CApplicationBase::prepareToListenScriptSOAPServer: " + name
                                    + " is not in a folder of this user";
        return false;
    }
    // lstat looks at the entry itself and does not follow a symbolic link. A link at the name
    // therefore counts as taken, even when its target is gone.
    struct stat st;
    if (::lstat(QFile::encodeName(name).constData(), &st) != 0)
        return true;
    // Both conditions are needed before anything may be removed: the entry is a socket, and it
    // belongs to the effective user. A regular file, a link or another user's socket goes to the
    // last branch and stays.
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
        QLocalSocket probe;
        probe.connectToServer(name);
        // The connection only finds out whether somebody listens, for at most one second, and is
        // dropped at once. A live listener sees it as a caller that comes and goes.
        if (probe.waitForConnected(1000)) {
            probe.abort();
            qWarning().noquote() << "CApplicationBase::prepareToListenScriptSOAPServer: " + name
                                        + " is served by another process";
        } else if (QFile::remove(name)) {
            qWarning().noquote() << "CApplicationBase::prepareToListenScriptSOAPServer: removed the stale socket " + name;
        }
    } else {
        qWarning().noquote() << "CApplicationBase::prepareToListenScriptSOAPServer: " + name
                                    + " is taken by a file that is no socket of this user";
    }
    // Whatever was found at the name, this call answers false, even after it removed a stale
    // socket. The next call then finds nothing there and answers true.
    return false;
}

} // namespace

// The four helpers are children of the application and need no delete of their own. The script
// manager is not among them: it comes with initScripting.
CApplicationBase::CApplicationBase(QObject *parent)
    : QObject(parent),
      m_session(new CSession(this)),
      m_authorizationModel(new AuthorizationModel(this)),
      m_communicator(new CCommunicator(this)),
      m_messengerObject(new MessengerObject(this))
{
    // Before the script manager makes its first engine: exchange plug-ins come from projects.
    ScriptExchangePlugin::registerScriptClass();
}

CApplicationBase::~CApplicationBase()
{
    // The roots have no parent: scripts may hold them beyond any one engine.
    for (const CScriptObjectSet &set : qAsConst(m_scriptObjects))
        delete set.value(0);
    // Emptied before the manager goes, because a lookup made while the engines end would otherwise
    // return pointers to roots that are already deleted.
    m_scriptObjects.clear();
    // Engines reach back into the application while they go, so they go first.
    delete m_scriptManager;
    // QObject deletes the children only after this body, so the session, the model and the
    // communicator were still there while the manager went.
    m_scriptManager = nullptr;
}

CSession *CApplicationBase::session() const { return m_session; }
AuthorizationModel *CApplicationBase::authorizationModel() const { return m_authorizationModel; }
CCommunicator *CApplicationBase::communicator() const { return m_communicator; }
MessengerObject *CApplicationBase::messengerObject() const { return m_messengerObject; }
// Null until initScripting has run, so callers have to check it, as the methods below do.
CScriptManager *CApplicationBase::scriptManager() const { return m_scriptManager; }
AuthenticationManagerBase *CApplicationBase::authenticationManager() const { return m_authenticationManager; }
// The pointer is only stored: the destructor does not delete the manager, which stays the caller's
// to manage.
void CApplicationBase::setAuthenticationManager(AuthenticationManagerBase *manager) { m_authenticationManager = manager; }
bool CApplicationBase::isLoggedIn() const { return m_loggedIn; }
// This flag is what sendReceiveBegin and sendReceiveTask test. Setting it starts nothing and does
// not touch the database connection.
void CApplicationBase::setLoggedIn(bool loggedIn) { m_loggedIn = loggedIn; }
void CApplicationBase::setClientType(int type) { m_clientType = type; }
int CApplicationBase::clientType() const { return m_clientType; }

// ---- connections --------------------------------------------------------------------------

bool CApplicationBase::dbConnect(const QString &connectionName, bool showErrors, QString *error)
{
    // showErrors has no effect in the three ways to connect; a failure is told by the return
    // value, the log and the optional error text, which stays untouched on success.
    Q_UNUSED(showErrors)
    return connectMatching(Match::ByName, connectionName, Qt::CaseSensitive, error);
}

// Connects to the first connection in the settings, the same row that openConnectionAhead opens,
// so a stand-by connection normally fits this call.
bool CApplicationBase::dbConnect(bool showErrors, QString *error)
{
    Q_UNUSED(showErrors)
    DatabaseSettingsModel model(processSettings());
    model.setPasswordEncrypted(true);
    model.load();
    // The count is tested first, so row 0 is read only when it exists. An empty url counts as no
    // connection at all.
    if (model.connectionsCount() == 0 || model.connectionUrl(0).isEmpty()) {
        const QString reason = QStringLiteral("no database connection in the settings");
        qDebug().noquote() << "CApplicationBase::dbConnect: " + reason;
        ReportLogger::log(ReportLogger::Warning, QStringLiteral("Database connection failed: ") + reason);
        if (error)
            *error = reason;
        return false;
    }
    return connectRow(model, 0, error);
}

bool CApplicationBase::dbConnectById(const QString &connectionId, Qt::CaseSensitivity cs, bool showErrors,
                                     QString *error)
{
    Q_UNUSED(showErrors)
    return connectMatching(Match::ById, connectionId, cs, error);
}

// Compares the key with the name or the id of each row, in the order of the settings, and connects
// to the first that fits. With two rows named "Main" the second is never tried, even when the
// first fails to open.
bool CApplicationBase::connectMatching(Match match, const QString &key, Qt::CaseSensitivity cs, QString *error)
{
    DatabaseSettingsModel model(processSettings());
    model.setPasswordEncrypted(true);
    model.load();
    for (int row = 0; row < model.connectionsCount(); ++row) {
        const QString candidate = match == Match::ByName ? model.connectionName(row) : model.connectionId(row);
        if (candidate.compare(key, cs) == 0)
            return connectRow(model, row, error);
    }
    // Both places are filled by a single arg call, so a key that itself contains "%1" appears as
    // it is and is not replaced a second time.
    const QString reason = QStringLiteral("no connection %1 \"%2\" in the settings")
                               .arg(match == Match::ByName ? QStringLiteral("named") : QStringLiteral("of id"), key);
    qDebug().noquote() << "CApplicationBase::dbConnect: " + reason;
    if (error)
        *error = reason;
    return false;
}

// Common end of the ways to connect. It first tries to keep the stand-by connection and otherwise
// closes what is open, points the session at the row and opens it.
bool CApplicationBase::connectRow(const DatabaseSettingsModel &model, int row, QString *error)
{
    const QString url = model.connectionUrl(row);
    // The url can carry the password, so it goes into the log only through urlHidePassword.
    qDebug().noquote() << "CApplicationBase::dbConnect: connection " + model.connectionName(row) + ", url "
                              + Database::urlHidePassword(url);
    // The url is the same in this branch and needs no setting, but two rows may share one url. The
    // name and the id are therefore taken from the row that was asked for.
    if (keepConnectionAhead(url)) {
        m_session->setConnectionName(model.connectionName(row));
        m_session->setConnectionId(model.connectionId(row));
        return true;
    }
    if (m_session->isConnected())
        m_session->dbDisconnect();
    // Cleared before the attempt, so that the reason read below belongs to this connection and not
    // to an earlier one.
    m_session->clearLastError();
    m_session->setConnectionUrl(url);
    m_session->setConnectionName(model.connectionName(row));
    m_session->setConnectionId(model.connectionId(row));
    const bool ok = m_session->dbConnect();
    if (!ok) {
        // A driver may fail without a text; the caller and the report still get a reason then.
        const QString reason = m_session->lastError().isEmpty() ? QStringLiteral("the database did not open")
                                                                 : m_session->lastError();
        ReportLogger::log(ReportLogger::Warning,
                          QStringLiteral("Database connection %1 failed: %2").arg(model.connectionName(row), reason));
        if (error)
            *error = reason;
    }
    return ok;
}

// Opens the first connection before it is asked for and remembers its url in m_aheadUrl, which the
// next connectRow uses to recognise it. Meant for the time before a dbConnect: that call clears
// m_aheadUrl, so a later call here closes the session's connection and opens it again.
bool CApplicationBase::openConnectionAhead()
{
    DatabaseSettingsModel model(processSettings());
    model.setPasswordEncrypted(true);
    model.load();
    if (model.connectionsCount() == 0 || model.connectionUrl(0).isEmpty())
        return false;
    const QString url = model.connectionUrl(0);
    // A repeated call with unchanged settings keeps the open connection. A changed url falls
    // through, and the old connection is closed first.
    if (url == m_aheadUrl && m_session->isConnected())
        return true;
    if (m_session->isConnected())
        m_session->dbDisconnect();
    m_session->setConnectionUrl(url);
    m_session->setConnectionName(model.connectionName(0));
    m_session->setConnectionId(model.connectionId(0));
    const bool ok = m_session->dbConnect();
    qDebug().noquote() << "CApplicationBase::openConnectionAhead: " + model.connectionName(0) + " "
                              + (ok ? QStringLiteral("true") : QStringLiteral("false"));
    if (ok) {
        m_aheadUrl = url;
    } else {
        // A failed attempt leaves no trace in the session: the later dbConnect starts afresh and
        // reports its own error, not this one.
        m_session->dbDisconnect();
        m_session->clearLastError();
    }
    return ok;
}

// Decides whether connectRow may use the connection opened ahead. The offer holds once: m_aheadUrl
// is cleared whatever the outcome. If url A was opened ahead and B is asked for, the answer is
// false and connectRow closes A; a second request for A then opens it in the normal way.
bool CApplicationBase::keepConnectionAhead(const QString &url)
{
    if (m_aheadUrl.isEmpty())
        return false;
    const bool same = m_aheadUrl == url;
    m_aheadUrl.clear();
    if (!same || !m_session->isConnected())
        return false;
    // A stand-by may last for hours; the server may have ended the idle session meanwhile.
    QSqlQuery probe(m_session->database());
    // isConnected only tells the session's own view, so a real round trip has to prove that the
    // server still answers. On false, connectRow disconnects and opens anew; the query is local
    // and gone by then.
    const bool answers = probe.exec(QStringLiteral("SELECT 1")) && probe.next();
    qDebug().noquote() << QStringLiteral("CApplicationBase::dbConnect: connection opened ahead ")
                              + (answers ? QStringLiteral("kept") : QStringLiteral("lost, opened again"));
    return answers;
}

// ---- scripting ----------------------------------------------------------------------------

void CApplicationBase::initScripting()
{
    qDebug() << "CApplicationBase::initScripting";
    // A second call keeps the existing manager, and with it the engines and what the scripts have
    // registered.
    if (!m_scriptManager)
        m_scriptManager = new CScriptManager(this, nullptr);
}

void CApplicationBase::reloadAuthenticationPlugins()
{
    qDebug() << "CApplicationBase::reloadAuthenticationPlugins";
    if (m_scriptManager)
        m_scriptManager->loadAuthenticationPlugins();
}

void CApplicationBase::reloadSavingRules() { qDebug() << "CApplicationBase::reloadSavingRules"; }

void CApplicationBase::reloadSendReceiveRules() { qDebug() << "CApplicationBase::reloadSendReceiveRules"; }

void CApplicationBase::registerScriptMessagingPlugin(const QString &companyId, QObject *plugin, QScriptEngine *engine)
{
    Q_UNUSED(engine)
    qDebug().noquote() << "CApplicationBase::registerScriptMessagingPlugin: company=" + companyId;
    // One plug-in per company: a later registration replaces the earlier one. The map does not own
    // the plug-in.
    m_messagingPlugins.insert(companyId, plugin);
}

QObject *CApplicationBase::scriptMessagingPlugin(const QString &companyId) const
{
    return m_messagingPlugins.value(companyId);
}

void CApplicationBase::runScriptProjectFromDisk(const QString &path)
{
    if (path.isEmpty())
        return;
    qDebug().noquote() << "CApplicationBase::runScriptProjectFromDisk: " + path;
    // Before initScripting there is no manager, and the path is only logged. The same order holds
    // for reloadAuthenticationPlugins.
    if (m_scriptManager)
        m_scriptManager->runScriptProjectFromDisk(path);
}

void CApplicationBase::setScriptDebug(bool debug, quint16 port)
{
    // The values are not remembered here: a call before initScripting has no effect on the manager
    // made later.
    if (m_scriptManager)
        m_scriptManager->setScriptDebug(debug, port);
}

CScriptObjectSet CApplicationBase::scriptObjects(const QString &companyId) const
{
    auto it = m_scriptObjects.find(companyId);
    if (it != m_scriptObjects.end())
        return it.value();
    // Built on the first request of a company, which comes from a non-const path of the
    // manager; the set is a cache of what these virtual operations make.
    auto *self = const_cast<CApplicationBase *>(this);
    // A subclass decides through createScriptObjectApplication which root a company gets. When it
    // gives none, the empty set is not cached, and the next request tries again.
    CScriptObject *root = self->createScriptObjectApplication();
    if (!root)
        return CScriptObjectSet();
    // The company id is set before the sub-objects are added, so that addSubScriptObjects can
    // already read it from the root.
    root->setCompanyId(companyId);
    CScriptObjectSet set{root};
    // The set enters the cache only afterwards. An override that asks for the script objects of
    // the same company here would not find them and would build a second root.
    addSubScriptObjects(set);
    m_scriptObjects.insert(companyId, set);
    return set;
}

CScriptObject *CApplicationBase::createScriptObjectApplication()
{
    // Made without a parent, because scriptObjects keeps the root in its cache and the destructor
    // of the application deletes it from there.
    return new CScriptObjectApplicationBase(this, nullptr);
}

void CApplicationBase::addSubScriptObjects(const CScriptObjectSet &set) const
{
    Q_UNUSED(set)
}

// The base has no user interface, so callers must cope with null.
QObject *CApplicationBase::createProgressWidget() const { return nullptr; }

// ---- statistics ---------------------------------------------------------------------------

void CApplicationBase::setServiceStatistics(const QSqlDatabase &db, DatabaseDriver *driver, const QString &serviceId,
                                            const QString &processMonitorId, const QVariant &parameters)
{
    qDebug().noquote() << "CApplicationBase::setServiceStatistics: service=" + serviceId
                              + ", process=" + processMonitorId;
    // Kept for whoever asks later, under two sets of names: serviceId and serviceName return the
    // same text, as do processMonitorId and processIdText, and statisticsDatabase and
    // monitorDatabase the same handle. A QSqlDatabase copy refers to the same connection, and the
    // driver is not owned.
    m_statsDb = db;
    m_statsDriver = driver;
    m_serviceId = serviceId;
    m_processMonitorId = processMonitorId;
    m_statsParameters = parameters;
}

QSqlDatabase CApplicationBase::statisticsDatabase() const { return m_statsDb; }
DatabaseDriver *CApplicationBase::statisticsDriver() const { return m_statsDriver; }
QString CApplicationBase::serviceId() const { return m_serviceId; }
QString CApplicationBase::processMonitorId() const { return m_processMonitorId; }
QVariant CApplicationBase::statisticsParameters() const { return m_statsParameters; }

// ---- jobs of the modes --------------------------------------------------------------------

int CApplicationBase::runSupervisorRules(const QStringList &rules)
{
    qDebug().noquote() << "CApplicationBase::runSupervisorRules: rules=" + joined(rules);
    reportNotAvailable("runSupervisorRules");
    return 0;
}

void CApplicationBase::runExternArchiveRules(const QString &companyId, const QStringList &rules)
{
    qDebug().noquote() << "CApplicationBase::runExternArchiveRules: company=" + companyId + ", rules=" + joined(rules);
    reportNotAvailable("runExternArchiveRules");
}

void CApplicationBase::updateSearchIndex(CSessionBase *session, int maxCount)
{
    qDebug().noquote() << "CApplicationBase::updateSearchIndex: session=" + QString(session ? "yes" : "no")
                              + ", maxCount=" + QString::number(maxCount);
    reportNotAvailable("updateSearchIndex");
}

void CApplicationBase::recreateSearchIndex(int maxCount)
{
    qDebug().noquote() << "CApplicationBase::recreateSearchIndex: maxCount=" + QString::number(maxCount);
    reportNotAvailable("recreateSearchIndex");
}

void CApplicationBase::updateTableContextual(int count)
{
    qDebug().noquote() << "CApplicationBase::updateTableContextual: count=" + QString::number(count);
    reportNotAvailable("updateTableContextual");
}

void CApplicationBase::renewSupportingData(int count)
{
    qDebug().noquote() << "CApplicationBase::renewSupportingData: count=" + QString::number(count);
    reportNotAvailable("renewSupportingData");
}

void CApplicationBase::updateAllDocumentsSignatureData()
{
    qDebug().noquote() << "CApplicationBase::updateAllDocumentsSignatureData";
    reportNotAvailable("updateAllDocumentsSignatureData");
}

// Reports the certificates in the store whose validity has ended, one warning each, the longest
// expired first. It changes no row and needs an open session database; without one the query fails
// and an error is reported.
void CApplicationBase::checkCertValidity()
{
    qDebug().noquote() << "CApplicationBase::checkCertValidity";
    QSqlQuery query(m_session->database());
    // The comparison is strict, and a row whose valid_to is NULL does not satisfy it, so a
    // certificate without an end date is never reported. Equal times are ordered by id, which
    // keeps the report stable between runs.
    query.prepare(QStringLiteral("SELECT id, subject_name, valid_to FROM quv_certificate_store WHERE valid_to < ?"
                                 " ORDER BY valid_to, id"));
    query.addBindValue(QDateTime::currentDateTime());
    if (!query.exec()) {
        ReportLogger::log(ReportLogger::Error,
                          QStringLiteral("Certificate validity check failed: %1").arg(query.lastError().text()));
        return;
    }
    int expired = 0;
    while (query.next()) {
        ++expired;
        // The subject name (column 1) comes first and the id (column 0) in brackets. All three
        // values go in with one arg call, so a percent sign in a subject name cannot disturb the
        // text.
        ReportLogger::log(ReportLogger::Warning, QStringLiteral("Certificate %1 (%2) expired on %3.")
                                                     .arg(query.value(1).toString(), query.value(0).toString(),
                                                          query.value(2).toDateTime().toString(Qt::ISODate)));
    }
    qDebug().noquote() << "CApplicationBase::checkCertValidity: expired " + QString::number(expired);
}

ScriptExchangePluginList *CApplicationBase::exchangePluginList(const QString &companyId) const
{
    // The reference points into the map: operator[] enters a null for an unknown company, and the
    // assignment below fills that same entry. The result is therefore never null, and a company
    // without plug-ins gets an empty list.
    ScriptExchangePluginList *&list = m_exchangePlugins[companyId];
    if (!list)
        list = new ScriptExchangePluginList(const_cast<CApplicationBase *>(this));
    return list;
}

bool CApplicationBase::initScriptSOAPServer(bool useSsl, int maxServeCount, int quitAfterIdle)
{
    qDebug() << "CApplicationBase::initScriptSOAPServer:" << useSsl << maxServeCount << quitAfterIdle;
    // Each call starts with a new server, so that limits and counts of an earlier one do not carry
    // over. Pointers to the old server, taken from outside, are invalid from here on.
    delete m_soapServer;
    m_soapServer = new ScriptSOAPServer(this);
    m_soapServer->setServiceServer(scriptServiceServer());
    m_soapServer->setMaxServeCount(maxServeCount);
    m_soapServer->setQuitAfterIdleTime(quitAfterIdle);
    // The certificate is handed over only here, so setScriptSOAPCertificate must come before the
    // server is started; a later change counts from the next start.
    if (m_soapCertificate && m_soapKey)
        m_soapServer->setCertificate(*m_soapCertificate, *m_soapKey);
    return true;
}

void CApplicationBase::setScriptSOAPCertificate(const QSslCertificate &certificate, const QSslKey &key)
{
    m_soapCertificate.reset(new QSslCertificate(certificate));
    m_soapKey.reset(new QSslKey(key));
}

bool CApplicationBase::startScriptSOAPServer(int port, bool useSsl, int maxServeCount)
{
    qDebug() << "CApplicationBase::startScriptSOAPServer:" << port << useSsl << maxServeCount;
    // Tested before the old server is replaced, so a bad port leaves a running one alone. The
    // upper bound matters for the cast below: 70000 would turn into port 4464 as a quint16.
    if (port <= 0 || port > 65535) {
        qWarning() << "CApplicationBase::startScriptSOAPServer: no port";
        return false;
    }
    initScriptSOAPServer(useSsl, maxServeCount, 0);
    // Without TLS the callers' Basic passwords travel in the clear: such a server listens on
    // loopback unless the setting "scriptSoapListenAddress" names another address.
    const QString setting = IniSettings::instance()->value(QStringLiteral("scriptSoapListenAddress")).trimmed();
    // The default address stays when the setting is empty. Otherwise setAddress overwrites it as
    // part of the test; it parses IP addresses and looks up no host names, so "localhost" is
    // refused.
    QHostAddress address = useSsl ? QHostAddress(QHostAddress::Any) : QHostAddress(QHostAddress::LocalHost);
    if (!setting.isEmpty() && !address.setAddress(setting)) {
        qWarning().noquote() << "CApplicationBase::startScriptSOAPServer: scriptSoapListenAddress is no address: " + setting;
        return false;
    }
    QString error;
    if (!m_soapServer->listen(address, quint16(port), useSsl, &error)) {
        qWarning().noquote() << "CApplicationBase::startScriptSOAPServer: " + error;
        return false;
    }
    return true;
}

bool CApplicationBase::startToListenScriptSOAPServer(const QString &spawner, bool useSsl, int maxServeCount,
                                                     int quitAfterIdle)
{
    qDebug() << "CApplicationBase::startToListenScriptSOAPServer:" << spawner << useSsl << maxServeCount << quitAfterIdle;
    // The server has to exist before the client, which is made for it. No port is opened in this
    // mode: requests come over the channel to the spawner.
    initScriptSOAPServer(useSsl, maxServeCount, quitAfterIdle);
    auto *client = new HttpProxyClient(m_soapServer);
    if (!client->connectToParent(spawner))
        return false;
    // Set before setReady, so that the server already has its channel when the client reports that
    // it can take work.
    m_soapServer->setListener(client);
    return client->setReady();
}

bool CApplicationBase::initScriptDatabaseEventServer(int maxServeCount, int quitAfterIdle)
{
    qDebug() << "CApplicationBase::initScriptDatabaseEventServer:" << maxServeCount << quitAfterIdle;
    // Same course as for the SOAP server: replace the old server, set the limits, and leave the
    // listener to startToListenScriptDatabaseEventServer.
    delete m_dbEventServer;
    m_dbEventServer = new ScriptDatabaseEventServer(this);
    m_dbEventServer->setMaxServeCount(maxServeCount);
    m_dbEventServer->setQuitAfterIdleTime(quitAfterIdle);
    return true;
}

bool CApplicationBase::startToListenScriptDatabaseEventServer(const QString &name, int maxServeCount, int quitAfterIdle)
{
    qDebug() << "CApplicationBase::startToListenScriptDatabaseEventServer:" << name << maxServeCount << quitAfterIdle;
    initScriptDatabaseEventServer(maxServeCount, quitAfterIdle);
    auto *client = new DatabaseEventProxyClient(this, m_dbEventServer);
    if (!client->connectToParent(name))
        return false;
    m_dbEventServer->setListener(client);
    return client->setReady();
}

bool CApplicationBase::serveScriptSOAPServer(bool useSsl, int maxServeCount)
{
    // The port comes from m_scriptSoapPort; a value outside 1 to 65535 makes the start fail.
    return startScriptSOAPServer(m_scriptSoapPort, useSsl, maxServeCount);
}

// Prepares a SOAP server that waits on a local socket for its parent to connect, the reverse of
// startToListenScriptSOAPServer, which connects to the spawner itself. With a port above 0 it also
// listens on the network.
bool CApplicationBase::prepareToListenScriptSOAPServer(const QString &name, int port, bool useSsl, int maxServeCount)
{
    qDebug() << "CApplicationBase::prepareToListenScriptSOAPServer:" << name << port << useSsl << maxServeCount;
    // The old wait server goes first. QLocalServer removes its socket file when it closes, so a
    // new preparation under the same name finds the name free.
    delete m_scriptWaitServer;
    m_scriptWaitServer = nullptr;
    if (port > 0) {
        if (!startScriptSOAPServer(port, useSsl, maxServeCount))
            return false;
    } else {
        initScriptSOAPServer(useSsl, maxServeCount, 0);
    }
    if (!isFreeWaitSocketName(name))
        return false;
    m_scriptWaitServer = new QLocalServer(this);
    // Must be set before listen, since it decides the access rights with which the socket is made:
    // only the same user may connect.
    m_scriptWaitServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_scriptWaitServer->listen(name)) {
        qWarning().noquote() << "CApplicationBase::prepareToListenScriptSOAPServer: " + m_scriptWaitServer->errorString();
        delete m_scriptWaitServer;
        m_scriptWaitServer = nullptr;
        return false;
    }
    // The lambda holds the server whose signal it serves, not the member, which a later
    // preparation sets to another server.
    QLocalServer *server = m_scriptWaitServer;
    connect(server, &QLocalServer::newConnection, this, [this, server] { acceptWaitConnections(server); });
    return true;
}

void CApplicationBase::acceptWaitConnections(QLocalServer *server)
{
    // One signal can stand for several waiting connections, so the loop takes them until none is
    // left. If two parents wait, the first becomes the listener, and the second is turned away as
    // long as the first is connected.
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        // One parent at a time: a second would see answers to requests it never sent.
        if (m_soapServer->listener() && m_soapServer->listener()->isConnected()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto *client = new HttpProxyClient(m_soapServer);
        if (!client->acceptConnection(socket)) {
            delete client;
            continue;
        }
        // A listener whose parent has gone fails the test above, so a new parent can take its
        // place and the server lives on between parents.
        m_soapServer->setListener(client);
        client->setReady();
    }
}

bool CApplicationBase::runScriptExchangePluginServer(const QString &server, const QString &project,
                                                     const QString &protocol, const QString &companyId,
                                                     const QString &transferType, int maxServeCount, int quitAfterIdle)
{
    qDebug().noquote() << "CApplicationBase::runScriptExchangePluginServer: server=" + server + " project=" + project
                              + " protocol=" + protocol + " company=" + companyId + " transfer=" + transferType
                              + " max=" + QString::number(maxServeCount) + " idle=" + QString::number(quitAfterIdle);
    // Looked up before the channel is joined, so that the pool never gets a client for which no
    // plug-in could answer.
    ScriptExchangePlugin *plugin = servingExchangePlugin(protocol, project, companyId);
    if (!plugin) {
        qWarning().noquote() << "CApplicationBase::runScriptExchangePluginServer: no plug-in serves " + protocol;
        return false;
    }
    // The pool tells by its kind what comes on the channel; the client only carries it.
    ProxyClientBase *client = transferType == QLatin1String("http") ? static_cast<ProxyClientBase *>(new HttpProxyClient(this))
                                                                    : new SocketProxyClient(this);
    if (!client->connectToParent(server)) {
        qWarning().noquote() << "CApplicationBase::runScriptExchangePluginServer: cannot join the pool's channel " + server;
        // No server knows the client yet, so it is deleted here. After startScriptExchangeServer
        // it serves as the listener of m_exchangeServer.
        delete client;
        return false;
    }
    startScriptExchangeServer(plugin, protocol, client, maxServeCount, quitAfterIdle);
    return client->setReady();
}

// Finds the plug-in that can act as server for the protocol. The project is a preference, not a
// condition: if plug-in A of the first company and B of the second both serve it, project "B"
// gives B, while an unknown project "C" gives A, the first found.
ScriptExchangePlugin *CApplicationBase::servingExchangePlugin(const QString &protocol, const QString &project,
                                                              const QString &companyId) const
{
    // Without a company id all companies of the model are searched in their order; an empty model
    // gives null.
    const QStringList companies = companyId.isEmpty() ? m_authorizationModel->companies() : QStringList{companyId};
    ScriptExchangePlugin *found = nullptr;
    for (const QString &company : companies) {
        for (ScriptExchangePlugin *plugin : exchangePluginList(company)->toList()) {
            for (const ScriptExchangeProtocol &p : plugin->protocols()) {
                if (p.name != protocol || !p.hasCapability(ScriptExchangeProtocol::CapabilityServer))
                    continue;
                // Ends the search at once, even when a plug-in of another project was noted
                // before. An empty project accepts the first that serves.
                if (project.isEmpty() || plugin->objectName() == project)
                    return plugin;
                if (!found)
                    found = plugin;
            }
        }
    }
    return found;
}

ScriptExchangeServer *CApplicationBase::startScriptExchangeServer(ScriptExchangePlugin *plugin, const QString &protocol,
                                                                  ProxyClientBase *client, int maxServeCount,
                                                                  int quitAfterIdle)
{
    qDebug().noquote() << "CApplicationBase::startScriptExchangeServer: " + plugin->objectName() + " serves " + protocol;
    // Only one exchange server exists at a time. The returned pointer is the one kept in
    // m_exchangeServer and is valid until the next call.
    delete m_exchangeServer;
    m_exchangeServer = new ScriptExchangeServer(plugin, protocol, this);
    m_exchangeServer->setMaxServeCount(maxServeCount);
    m_exchangeServer->setQuitAfterIdleTime(quitAfterIdle);
    m_exchangeServer->setListener(client);
    return m_exchangeServer;
}

void CApplicationBase::runAllCompaniesExternArchiveRules(const QStringList &rules)
{
    for (const QString &companyId : m_authorizationModel->companies())
        runExternArchiveRules(companyId, rules);
}

// Hands the communicator one plug-in list per company, in the order of the model. True means that
// the run was handed over, not that the exchange succeeded; without a login nothing starts.
bool CApplicationBase::sendReceiveBegin()
{
    qDebug() << "CApplicationBase::sendReceiveBegin: begin";
    if (!m_loggedIn) {
        qWarning() << "CApplicationBase::sendReceiveBegin: not logged in";
        return false;
    }
    QList<ScriptExchangePluginList *> lists;
    for (const QString &companyId : m_authorizationModel->companies())
        lists << exchangePluginList(companyId);
    m_communicator->sendReceiveBegin(lists);
    return true;
}

void CApplicationBase::sendEnvelope(const QByteArray &content)
{
    // The content is signed documents: only its size goes into the log.
    qDebug().noquote() << "CApplicationBase::sendEnvelope: bytes=" + QString::number(content.size());
    reportNotAvailable("sendEnvelope");
    // Whoever waits for the end of the sending must not wait for ever.
    sendReceiveFinishedInternal(0);
}

void CApplicationBase::sendReceiveTask(const QByteArray &task)
{
    // The content is not read, only measured. Without a login the task ends here, before
    // sendReceiveBegin could warn about it.
    qDebug().noquote() << "CApplicationBase::sendReceiveTask: bytes=" + QString::number(task.size());
    // The task names what the plug-ins exchange; the run over them is the same one, and only its
    // end tells the program that waits for it to finish.
    if (m_loggedIn)
        sendReceiveBegin();
}

void CApplicationBase::sendReceiveEnd(int status)
{
    qDebug().noquote() << "CApplicationBase::sendReceiveEnd: status=" + QString::number(status);
}

void CApplicationBase::sendReceiveFinishedInternal(int code)
{
    qDebug().noquote() << "CApplicationBase::sendReceiveFinishedInternal: code=" + QString::number(code);
}

void CApplicationBase::logout(bool force)
{
    qDebug() << "CApplicationBase::logout: force=" << force;
    // Only the flag falls: the database connection, the script objects and the plug-in lists stay
    // as they are, while sendReceiveBegin refuses from now on.
    m_loggedIn = false;
}

// ---- host of the script manager -----------------------------------------------------------

QString CApplicationBase::textByKey(const QString &key) const
{
    Q_UNUSED(key)
    return QString();
}

CScriptObject *CApplicationBase::topObject(const QString &companyId) const
{
    // scriptObjects puts the root at index 0. value(0) also covers the empty set of a company
    // without a root, and then gives null.
    return scriptObjects(companyId).value(0);
}

QSqlDatabase CApplicationBase::sessionDatabase() const { return m_session->database(); }

bool CApplicationBase::sessionFindEntries(const QString &table, const CCriteria &condition, CLightList *list)
{
    // Without a connection the list stays untouched, so callers should go by the result and not by
    // an empty list.
    if (!m_session->isConnected())
        return false;
    return DatabaseEntry::findEntries(m_session->database(), table, condition, list);
}

bool CApplicationBase::findEntries(const CObjectLight *prototype, const QStringList &fields,
                                   const QStringList &conditions, CLightList *list)
{
    Q_UNUSED(fields) Q_UNUSED(conditions)
    if (!prototype || !m_session->isConnected())
        return false;
    return DatabaseEntry::findEntries(m_session->database(), prototype->tableName(), CCriteria(), list);
}

void CApplicationBase::registerScriptPlugin(const QString &owner, QObject *plugin, QScriptEngine *engine)
{
    qDebug().noquote() << "CApplicationBase::registerScriptPlugin: owner=" + owner;
    // The cast gives null for a null pointer and for plug-ins of other kinds, which are only
    // logged here.
    auto *exchange = qobject_cast<ScriptExchangePlugin *>(plugin);
    if (!exchange)
        return;
    // Engine and application are set before the plug-in enters the list, from where a run can pick
    // it up.
    exchange->setEngine(engine);
    exchange->setApplication(this);
    ScriptExchangePluginList *list = exchangePluginList(owner);
    // The owner serves as the company id. A plug-in registered again gets its new engine above but
    // stays in the list once, so that it is not run twice.
    if (!list->toList().contains(exchange))
        list->append(exchange);
    qDebug().noquote() << "CApplicationBase::registerScriptPlugin: exchange plug-in " + exchange->objectName();
}

// The names under which the script manager's side reads what setServiceStatistics stored; the
// texts are empty before that call.
QString CApplicationBase::serviceName() const { return m_serviceId; }
QString CApplicationBase::processIdText() const { return m_processMonitorId; }
QSqlDatabase CApplicationBase::monitorDatabase() const { return m_statsDb; }
