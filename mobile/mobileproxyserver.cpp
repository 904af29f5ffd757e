#include "mobileproxyserver.h"

#include "fileio.h"
#include "httpproxyserver.h"
#include "mobile2farequesthandler.h"
#include "mobileacmerequesthandler.h"
#include "mobileapirequesthandler.h"
#include "mobileconnectorrequesthandler.h"
#include "mobiledebugsocket.h"
#include "mobilelog.h"
#include "mobileoptionsrequesthandler.h"
#include "mobileproxyprocess.h"
#include "mobilewebsocket.h"
#include "bsonwrapper.h"
#include "rpcprocessor.h"
#include "rpcresponse.h"
#include "mobileproxyhttpserver.h"
#include "mobileproxyserver_p.h"
#include "mobilerequesthandler.h"
#include "mobileresourcerequesthandler.h"
#include "mobilerpcrequesthandler.h"
#include "mobileservice.h"
#include "mobilewebdavrequesthandler.h"
#include "mobilewebsocketrequesthandler.h"
#include "proxyserverevent.h"
#include "proxyserverprocess.h"
#include "csignature.h"
#include "database.h"
#include "privatetempdir.h"
#include "scriptprojectziploader.h"

#include <QAtomicInt>
#include <QThread>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

namespace {

QAtomicInt tracing{0};

QHttpResponseHeader ownAnswer(int status)
{
    QHttpResponseHeader header(status, QString(), 1, 1);
    header.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    return header;
}

// A path as a log line may show it: the token of an enrolment link ("/twofa/<token>") opens
// that enrolment, so it is masked; the page's own calls and files are not tokens.
QString pathForLog(const QString &path)
{
    static const QString link = QStringLiteral("/twofa/");
    const int at = path.indexOf(link);
    if (at < 0)
        return path;
    const int start = at + link.size();
    const QString rest = path.mid(start);
    static const QStringList known{QStringLiteral("getTwoFAExpire"), QStringLiteral("getTwoFAQrCode"),
                                   QStringLiteral("checkTwoFaConfirmation"), QStringLiteral("index.html"),
                                   QStringLiteral("twofa.js"), QStringLiteral("twofa.css")};
    if (rest.isEmpty() || known.contains(rest))
        return path;
    return path.left(start) + maskedSecret(rest);
}

// The request target as a log line may show it: query values that could be a session id, a
// key or a token are masked, and so is an enrolment link's token.
QString targetForLog(const QString &target)
{
    const int q = target.indexOf(QLatin1Char('?'));
    if (q < 0)
        return pathForLog(target);
    QUrlQuery query(target.mid(q + 1));
    QList<QPair<QString, QString>> items = query.queryItems(QUrl::FullyDecoded);
    for (QPair<QString, QString> &item : items) {
        const QString key = item.first.toLower();
        if (key.contains(QLatin1String("session")) || key.contains(QLatin1String("token")) || key.contains(QLatin1String("key"))
            || key.contains(QLatin1String("pass")) || key.contains(QLatin1String("secret")))
            item.second = maskedSecret(item.second);
    }
    query.setQueryItems(items);
    return pathForLog(target.left(q)) + QLatin1Char('?') + query.toString();
}

// Whether candidate, with its links and "." and ".." resolved, lies inside root; only
// existing names resolve. canonicalRoot: root resolved at start, empty when it did not exist then.
bool insideRoot(const QString &root, const QString &candidate, QString canonicalRoot)
{
    if (canonicalRoot.isEmpty())
        canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonical = QFileInfo(candidate).canonicalFilePath();
    if (canonicalRoot.isEmpty() || canonical.isEmpty())
        return false;
    return canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/'))
        || canonicalRoot == QLatin1String("/");
}

} // namespace

// The gateway's pages live in this static library; its resources must be registered by hand.
static void initMobileResources()
{
    Q_INIT_RESOURCE(mobile);
}

bool mobileProxyTracing()
{
    return tracing.loadRelaxed();
}

void setMobileProxyTracing(bool on)
{
    tracing.storeRelaxed(on);
}

QString maskedSecret(const QString &secret)
{
    if (secret.isEmpty())
        return secret;
    const QByteArray hash = QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex().left(8);
    return secret.left(qMin(4, secret.size() / 2)) + QStringLiteral("...#") + QString::fromLatin1(hash);
}

namespace {

// Each thread that routes keeps its own copy of what routing reads, refreshed when the stamp
// moved; copies of its own (not shared with the gateway's) so that the threads touch no common
// reference count on every request.
struct RoutingCopy
{
    const MobileProxyServerPrivate *owner = nullptr;
    quint64 stamp = 0;
    QString rootPath;
    QStringList connectionIds;
    QMap<QString, QString> aliases;
    QList<MobileRequestHandler *> connectionThreadHandlers;
};
thread_local RoutingCopy t_routing;

// Set while a request is routed on the thread that read it, inside that read.
thread_local bool t_routingInRead = false;
struct RoutingInRead
{
    RoutingInRead() : before(t_routingInRead) { t_routingInRead = true; }
    ~RoutingInRead() { t_routingInRead = before; }
    const bool before;
};
std::atomic<quint64> g_routingStamps{0};

QString ownCopy(const QString &text)
{
    return QString(text.constData(), text.size());
}

const RoutingCopy &routingOf(const MobileProxyServerPrivate *d)
{
    RoutingCopy &copy = t_routing;
    if (copy.owner == d && copy.stamp == d->routingStamp.load(std::memory_order_acquire))
        return copy;
    std::lock_guard<std::mutex> guard(d->routingLock);
    copy.owner = d;
    copy.stamp = d->routingStamp.load(std::memory_order_relaxed);
    copy.rootPath = ownCopy(d->rootPath);
    copy.connectionIds.clear();
    for (const QString &id : d->connectionIds)
        copy.connectionIds.append(ownCopy(id));
    copy.aliases.clear();
    for (auto it = d->companyAliases.cbegin(); it != d->companyAliases.cend(); ++it)
        copy.aliases.insert(ownCopy(it.key()), ownCopy(it.value()));
    copy.connectionThreadHandlers.clear();
    for (MobileRequestHandler *h : d->connectionThreadHandlers)
        copy.connectionThreadHandlers.append(h);
    return copy;
}

// Under routingLock, after a change.
void restampRouting(MobileProxyServerPrivate *d)
{
    d->routingStamp.store(++g_routingStamps, std::memory_order_release);
}

} // namespace

MobileProxyServer::MobileProxyServer(MobileService *service, int functions)
    : ProxyServerBase(*new MobileProxyServerPrivate, service)
{
    Q_D(MobileProxyServer);
    d->service = service;
    restampRouting(d);
    qCDebug(lcGateway) << "MobileProxyServer::MobileProxyServer: begin";
    setMobileProxyTracing(qgetenv("QUV_DEBUG_PROXYSERVER") == "true");
    qRegisterMetaType<QHttpRequestHeader>("QHttpRequestHeader");
    qRegisterMetaType<QHttpResponseHeader>("QHttpResponseHeader");
    qRegisterMetaType<QHostAddress>("QHostAddress");
    static const bool resources = (initMobileResources(), true);
    Q_UNUSED(resources);
    d->functions = functions;
    d->http = new MobileProxyHttpServer;
    // A connection's answers are paired with its requests in the order they are written, while
    // here they are given on several threads and some late (a call waits for its worker): the
    // next request of a connection is handed on once the answer before it has gone.
    d->http->setRequestsInTurn(true);
    // Handlers that answer where the connection is served take their requests there; the
    // rest come through newRequest to this thread.
    d->http->setConnectionRouter([this](const QHttpRequestHeader &header, const QByteArray &body, const QString &id) {
        return routeOnConnectionThread(header, body, id);
    });
    // The server queues what it passes here already (one turn for all that came meanwhile).
    connect(d->http, &HttpServer::newRequest, this, &MobileProxyServer::newRequest, Qt::DirectConnection);
    // Answers given here go to the server at once: it takes them on any thread and hands each
    // to its connection's thread, and requests reach this thread queued, so no handler runs
    // inside a connection's read and no answer of this thread waits behind another turn.
    connect(this, &MobileProxyServer::sendResponse, d->http,
            qOverload<const QHttpResponseHeader &, const QByteArray &, const QString &>(&HttpServer::sendResponse),
            Qt::DirectConnection);
    // Before the handlers: the RPC handler takes its deferred answers from it.
    d->rpc = new RpcProcessor(this);
    createHandlers();
    readDiskRoots();
    qCDebug(lcGateway) << "MobileProxyServer::MobileProxyServer: end";
}

MobileProxyServer::~MobileProxyServer()
{
    Q_D(MobileProxyServer);
    qCDebug(lcGateway) << "MobileProxyServer::~MobileProxyServer";
    setDestroying();
    for (const QString &folder : qAsConst(d->projectFolders))
        QDir(folder).removeRecursively();
    // Calls still waiting for a worker are answered while their connections are there.
    if (auto *api = qobject_cast<MobileApiRequestHandler *>(handler(QStringLiteral("api"))))
        api->releasePending();
    // The HTTP server object outlives the gateway by design; its listeners do not. Once its
    // connections are closed on their threads no request is routed there any more.
    {
        std::lock_guard<std::mutex> guard(d->routingLock);
        d->connectionThreadHandlers.clear();
        restampRouting(d);
    }
    d->http->closeAll();
    d->http->setConnectionRouter({});
}

void MobileProxyServer::createHandlers()
{
    Q_D(MobileProxyServer);
    registerRequestHandler(new Mobile2FARequestHandler(this, this));
    registerRequestHandler(new MobileApiRequestHandler(this, this));
    registerRequestHandler(new MobileWebDAVRequestHandler(this, this));
    registerRequestHandler(new MobileOptionsRequestHandler(this, this));
    if (d->functions & FunctionPortal)
        registerRequestHandler(new MobileRpcRequestHandler(this, this));
    d->connector = new MobileConnectorRequestHandler(this, this);
    registerRequestHandler(d->connector);
    registerRequestHandler(new MobileWebSocketRequestHandler(this, this));
    d->acme = new MobileAcmeRequestHandler(this, this);
    registerRequestHandler(d->acme);
    // Challenge files are served only while a renewal runs, which switches the handler on for
    // plain connections; until then a token left from an earlier run stays unpublished.
    d->acme->setEnabled(false);
    d->resource = new MobileResourceRequestHandler(this, this);
    registerRequestHandler(d->resource);
}

void MobileProxyServer::releaseSessionResources(quint64 processId)
{
    Q_D(MobileProxyServer);
    if (!d->resource)
        return;
    // What an ended worker registered would otherwise stay until the gateway stops; a session
    // that another worker still holds keeps its resources.
    QString session;
    bool heldElsewhere = false;
    forEachProcess([&](ProxyServerProcess *p) {
        if (auto *worker = qobject_cast<MobileProxyProcess *>(p)) {
            if (p->id() == processId)
                session = worker->sessionId();
        }
        return true;
    });
    if (session.isEmpty())
        return;
    forEachProcess([&](ProxyServerProcess *p) {
        auto *worker = qobject_cast<MobileProxyProcess *>(p);
        heldElsewhere = worker && p->id() != processId && worker->sessionId() == session;
        return !heldElsewhere;
    });
    if (!heldElsewhere)
        d->resource->releaseSession(session);
}

void MobileProxyServer::readDiskRoots()
{
    Q_D(MobileProxyServer);
    d->diskRoots = QString::fromLatin1(qgetenv("QUV_MOBILE_DISK_ROOT_PATH")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // Resolved once: every page request would otherwise resolve each root again.
    d->canonicalDiskRoots.clear();
    for (const QString &root : qAsConst(d->diskRoots))
        d->canonicalDiskRoots.append(QFileInfo(root).canonicalFilePath());
    d->diskRootPeerFilter.clear();
    const QStringList filters = QString::fromLatin1(qgetenv("QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &f : filters)
        d->diskRootPeerFilter.append(QRegExp(f, Qt::CaseSensitive, QRegExp::Wildcard));
    // Disk roots replace the shipped pages; without a peer list anyone could be handed them.
    if (!d->diskRoots.isEmpty() && d->diskRootPeerFilter.isEmpty())
        qCWarning(lcGateway) << "MobileProxyServer: QUV_MOBILE_DISK_ROOT_PATH is ignored, "
                                "QUV_MOBILE_DISK_ROOT_PATH_IP_FILTER is empty";
}

ProxyServerProcess *MobileProxyServer::createProcess()
{
    auto *process = new MobileProxyProcess(this);
    // Still on this thread: the process moves to its own thread, and starts there, only later.
    Q_D(MobileProxyServer);
    if (d->nextWorkerEnvironment) {
        process->setProcessEnvironment(*d->nextWorkerEnvironment);
        d->nextWorkerEnvironment.reset();
    }
    process->setProxyCertificate(proxyCertificate());
    process->setDeleteInterval(d_func()->workerDeleteInterval);
    process->setKillInterval(d_func()->workerKillInterval);
    // Straight to the HTTP server from the worker's thread: it takes answers on any thread and
    // hands each to its connection's thread, so a call's answer crosses one thread, not two
    // more queued turns of this one. The server object is never deleted, so it outlives the
    // worker objects that call it.
    connect(process, &MobileProxyProcess::sendResponse, d->http,
            qOverload<const QHttpResponseHeader &, const QByteArray &, const QString &>(&HttpServer::sendResponse),
            Qt::DirectConnection);
    return process;
}

void MobileProxyServer::setWorkerShutdownIntervals(int deleteMsecs, int killMsecs)
{
    Q_D(MobileProxyServer);
    d->workerDeleteInterval = deleteMsecs;
    d->workerKillInterval = killMsecs;
}

namespace {

MobileProxyProcess *findMobileProcess(const ProxyServerBase *server, const std::function<bool(MobileProxyProcess *)> &match)
{
    MobileProxyProcess *found = nullptr;
    server->forEachProcess([&](ProxyServerProcess *p) {
        auto *m = qobject_cast<MobileProxyProcess *>(p);
        if (m && match(m))
            found = m;
        return !found;
    });
    return found;
}

// A worker asked to quit gets no new session by key or session id: it is about to end.
bool quitting(const MobileProxyProcess *p)
{
    return p->proxyState() == ProxyServerProcess::StateWaitingForShutdown;
}

} // namespace

MobileProxyProcess *MobileProxyServer::findProcessByKey(const QString &key) const
{
    if (mobileProxyTracing())
        qCDebug(lcGateway).noquote() << "MobileProxyServer::findProcessByKey: begin, key=" + maskedSecret(key);
    return findMobileProcess(this, [&key](MobileProxyProcess *p) { return p->key() == key; });
}

MobileProxyProcess *MobileProxyServer::findProcessBySessionId(const QString &sessionId) const
{
    if (mobileProxyTracing())
        qCDebug(lcGateway).noquote() << "MobileProxyServer::findProcessBySessionId: begin, SessionId=" + maskedSecret(sessionId);
    return findMobileProcess(this, [&sessionId](MobileProxyProcess *p) { return p->sessionId() == sessionId; });
}

MobileProxyProcess *MobileProxyServer::findProcessByUserId(const QString &userId) const
{
    return findMobileProcess(this, [&userId](MobileProxyProcess *p) { return p->userId() == userId; });
}

MobileProxyProcess *MobileProxyServer::findReadyProcess() const
{
    return findMobileProcess(this, [](MobileProxyProcess *p) { return p->isReady(); });
}

bool MobileProxyServer::forwardSocket(MobileWebSocket *wsock, const ForwardData &data, const QSet<quintptr> &skip)
{
    if (processCount() == 0) {
        qCDebug(lcGateway) << "MobileProxyServer::forwardSocket: process pool is empty";
        fillInitialProcessPool();
    }
    qCDebug(lcGateway).noquote() << "MobileProxyServer::forwardSocket: count=" + QString::number(processCount())
            + ", SessionId=" + maskedSecret(data.qsSessionId) + ", key=" + maskedSecret(data.qsKey)
            + ", fixed=" + (data.bFixed ? "true" : "false");
    if (!data.qbaProjectData.isEmpty())
        return startProjectWorker(wsock, data);
    MobileProxyProcess *taker = findMobileProcess(this, [&](MobileProxyProcess *p) {
        if (skip.contains(quintptr(p->id())))
            return false;
        if (data.bFixed)
            return p->key() == data.qsKey && !quitting(p);
        if (!data.qsSessionId.isEmpty() && p->sessionId() == data.qsSessionId && !quitting(p))
            return true;
        if (!data.qsSignaturePin.isEmpty() && p->signaturePins().contains(data.qsSignaturePin) && !quitting(p))
            return true;
        return p->isReady();
    });
    if (taker) {
        // Owned by no object of this thread, so that it can follow the worker to its thread.
        wsock->setParent(nullptr);
        wsock->moveToThread(taker->thread());
        taker->setProxyState(ProxyServerProcess::StateReserved);
        QCoreApplication::postEvent(taker, new ProxyServerEvent(ProxyServerEvent::Socket, QVariantMap{
                                                                    {QStringLiteral("socket"), QVariant::fromValue<QObject *>(wsock)},
                                                                    {QStringLiteral("key"), data.qsKey},
                                                                    {QStringLiteral("locale"), data.qsLocale},
                                                                    {QStringLiteral("protocol"), data.qsProtocol},
                                                                }));
        qCDebug(lcGateway) << "MobileProxyServer::forwardSocket: FORWARD";
    } else if (data.bFixed) {
        qCDebug(lcGateway) << "MobileProxyServer::forwardSocket: close";
        wsock->closeAndDelete(WebSocketFrameReader::CloseGoingAway);
    }
    fillInitialProcessPool();
    qCDebug(lcGateway) << "MobileProxyServer::forwardSocket: end; forwarded=" << bool(taker);
    return taker;
}

namespace {

void refuseProject(MobileWebSocket *wsock, const QString &message)
{
    qCWarning(lcGateway).noquote() << "MobileProxyServer::forwardSocket: refused a project sent with the upgrade:" << message;
    RpcResponse response;
    response.setStatus(RpcResponse::Ok);
    response.setValue(QVariantMap{{QStringLiteral("event"), QStringLiteral("loginError")}, {QStringLiteral("message"), message}});
    wsock->sendBinaryMessage(BSonWrapper::stringify(response.toMap()));
    wsock->closeAndDelete(WebSocketFrameReader::CloseNormal);
}

// The file name part of a project name: an archive always lands directly in its folder.
QString plainFileName(const QString &name)
{
    return name.mid(qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
}

} // namespace

void MobileProxyServer::setBrowserProjectsAllowed(bool allowed) { d_func()->browserProjectsAllowed = allowed; }
bool MobileProxyServer::browserProjectsAllowed() const { return d_func()->browserProjectsAllowed; }
void MobileProxyServer::setMaxBrowserProjectSize(qint64 bytes) { d_func()->maxBrowserProjectSize = bytes; }
void MobileProxyServer::setScriptDebugAllowed(bool allowed) { d_func()->scriptDebugAllowed = allowed; }
bool MobileProxyServer::scriptDebugAllowed() const { return d_func()->scriptDebugAllowed; }
void MobileProxyServer::setAuthorityDatabaseUrl(const QString &url) { d_func()->authorityDatabaseUrl = url; }

bool MobileProxyServer::startProjectWorker(MobileWebSocket *wsock, const ForwardData &data)
{
    Q_D(MobileProxyServer);
    QVariantMap document;
    QString folder;
    QString archive;
    const QString refusal = acceptProject(data.qbaProjectData, &document, &folder, &archive);
    if (!refusal.isEmpty()) {
        refuseProject(wsock, refusal);
        return false;
    }
    QStringList arguments{QStringLiteral("-runscriptproject"), archive};
    if (document.value(QStringLiteral("debug")).toBool())
        addScriptDebugRelay(wsock, &arguments);
    ProxyServerProcess *process = addExtraProcess(arguments);
    d->nextWorkerEnvironment.reset();
    if (!process) {
        QDir(folder).removeRecursively();
        refuseProject(wsock, QStringLiteral("MAXIMUM_SYSTEM_CAPACITY_REACHED_PLEASE_TRY_AGAIN_LATER_OR_CONTACT_YOUR_SYSTEM_ADMINISTRATOR"));
        return false;
    }
    d->projectFolders.insert(process->id(), folder);
    process->setProxyState(ProxyServerProcess::StateReserved);
    // No socket: this one stays here; the worker only learns the key, so that the browser's
    // later sockets bound to that key reach it.
    QCoreApplication::postEvent(process, new ProxyServerEvent(ProxyServerEvent::Socket, QVariantMap{
                                                                  {QStringLiteral("key"), data.qsKey},
                                                                  {QStringLiteral("locale"), data.qsLocale},
                                                                  {QStringLiteral("protocol"), data.qsProtocol},
                                                              }));
    connect(wsock, &WebSocket::disconnected, wsock, &QObject::deleteLater, Qt::UniqueConnection);
    qCDebug(lcGateway) << "MobileProxyServer::forwardSocket: FORWARD";
    return true;
}

QString MobileProxyServer::acceptProject(const QByteArray &projectData, QVariantMap *document, QString *folder,
                                         QString *archive)
{
    Q_D(MobileProxyServer);
    if (!d->browserProjectsAllowed)
        return QStringLiteral("SCRIPT_PROJECTS_FROM_THE_BROWSER_ARE_NOT_ALLOWED");
    const qint64 limit = d->maxBrowserProjectSize > 0 ? d->maxBrowserProjectSize : DefaultMaxBrowserProjectSize;
    if (projectData.size() > limit)
        return QStringLiteral("SCRIPT_PROJECT_TOO_LARGE");
    const QVariant parsed = BSonWrapper::parse(projectData);
    *document = parsed.toMap();
    *archive = parsed.type() == QVariant::Map ? writeProjectArchive(*document, folder) : QString();
    if (archive->isEmpty())
        return QStringLiteral("SCRIPT_PROJECT_IS_NOT_VALID");
    if (!projectSignedByAuthority(*archive)) {
        QDir(*folder).removeRecursively();
        return QStringLiteral("SCRIPT_PROJECT_IS_NOT_SIGNED");
    }
    return QString();
}

void MobileProxyServer::addScriptDebugRelay(MobileWebSocket *wsock, QStringList *arguments)
{
    Q_D(MobileProxyServer);
    if (!d->scriptDebugAllowed) {
        qCWarning(lcGateway) << "MobileProxyServer::forwardSocket: script debugging is not allowed; the project runs without";
        return;
    }
    auto *relay = new MobileDebugSocket(this);
    if (!relay->startHttpServer()) {
        delete relay;
        return;
    }
    relay->setWebSocket(wsock);
    *arguments << QStringLiteral("-scriptdebug") << QStringLiteral("-debugport") << QString::number(relay->debugPort());
    // The script runtime takes QUV_DEBUG_PORT over its -debugport. Inherited from
    // here it names the relay's start value, not the port this relay found free,
    // and would hand this worker to another browser's relay listening there.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUV_DEBUG_PORT"), QString::number(relay->debugPort()));
    d->nextWorkerEnvironment = environment;
}

// Each archive gets a private folder of its own, so that two sessions sending a project of
// the same name never overwrite each other's file, and nobody else can swap it before the
// worker reads it. The file keeps the project's name: the loader finds the descriptor by it.
QString MobileProxyServer::writeProjectArchive(const QVariantMap &document, QString *folder)
{
    const QByteArray project = document.value(QStringLiteral("project")).toByteArray();
    const QString name = plainFileName(document.value(QStringLiteral("projectName")).toString());
    if (project.isEmpty() || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    *folder = makePrivateTempSubdir(QStringLiteral("project-"));
    if (folder->isEmpty())
        return QString();
    const QString path = *folder + QLatin1Char('/') + name + QStringLiteral(".zip");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(project) != project.size() || !file.flush()) {
        qCWarning(lcGateway).noquote() << "MobileProxyServer::forwardSocket: cannot write the project archive:" << file.errorString();
        QDir(*folder).removeRecursively();
        return QString();
    }
    return path;
}

bool MobileProxyServer::projectSignedByAuthority(const QString &archive)
{
    Q_D(MobileProxyServer);
    if (d->authorityDatabaseUrl.isEmpty()) {
        qCWarning(lcGateway) << "MobileProxyServer::forwardSocket: no database of authorities to check the project's signer";
        return false;
    }
    bool opened = false;
    QSqlDatabase db = Database::open(d->authorityDatabaseUrl, &opened);
    bool trusted = false;
    if (!opened) {
        qCWarning(lcGateway).noquote() << "MobileProxyServer::forwardSocket: authority database:" << Database::lastError();
    } else {
        ScriptProjectZipFileLoader loader(archive, db);
        const CSignature signature = loader.signature();
        trusted = !signature.isEmpty() && signature.validSig() && signature.validCert() == 1;
    }
    Database::close(db);
    return trusted;
}

void MobileProxyServer::removeProjectFolder(quint64 processId)
{
    Q_D(MobileProxyServer);
    const QString folder = d->projectFolders.take(processId);
    if (!folder.isEmpty())
        QDir(folder).removeRecursively();
}

MobileService *MobileProxyServer::mobileService() const { return d_func()->service; }
RpcProcessor *MobileProxyServer::rpcProcessor() const
{
    Q_D(const MobileProxyServer);
    return d->rpc;
}

HttpServer *MobileProxyServer::httpServer() const { return d_func()->http; }
int MobileProxyServer::functions() const { return d_func()->functions; }

QStringList MobileProxyServer::connectionIds() const
{
    return routingOf(d_func()).connectionIds;
}

QMap<QString, QString> MobileProxyServer::companyIdMapping() const
{
    return routingOf(d_func()).aliases;
}

QString MobileProxyServer::rootPath() const
{
    return routingOf(d_func()).rootPath;
}
QByteArray MobileProxyServer::proxyCertificate() const { return d_func()->proxyCertificate; }
QList<MobileRequestHandler *> MobileProxyServer::handlers() const { return d_func()->handlers; }

bool MobileProxyServer::clientSupported(const QHttpRequestHeader &)
{
    return true;
}

void MobileProxyServer::setTrustedProxies(const QList<QHostAddress> &proxies)
{
    d_func()->trustedProxies = proxies;
}

QList<QHostAddress> MobileProxyServer::trustedProxies() const
{
    return d_func()->trustedProxies;
}

QHostAddress MobileProxyServer::clientAddress(const QHostAddress &peer, const QString &forwardedFor,
                                              const QList<QHostAddress> &trusted)
{
    const QString forwarded = forwardedFor.trimmed();
    if (forwarded.isEmpty())
        return peer;
    bool fromProxy = false;
    for (const QHostAddress &proxy : trusted)
        fromProxy = fromProxy || proxy.isEqual(peer, QHostAddress::ConvertV4MappedToIPv4);
    if (!fromProxy) {
        qCWarning(lcGateway) << "MobileProxyServer: X-Forwarded-For from a peer that is no trusted proxy ignored";
        return peer;
    }
    // Earlier entries are what the client or proxies before ours claimed; only the last one
    // was written by the proxy we trust.
    const QHostAddress client(forwarded.section(QLatin1Char(','), -1).trimmed());
    return client.isNull() ? peer : client;
}

QHostAddress MobileProxyServer::clientAddress(const QString &httpSocketId, const QHttpRequestHeader &header) const
{
    Q_D(const MobileProxyServer);
    return clientAddress(QHostAddress(d->http->peerAddress(httpSocketId)), header.value(QStringLiteral("X-Forwarded-For")),
                         d->trustedProxies);
}

void MobileProxyServer::setRootPath(const QString &rootPath)
{
    std::lock_guard<std::mutex> guard(d_func()->routingLock);
    d_func()->rootPath = rootPath;
    restampRouting(d_func());
}

void MobileProxyServer::setConnectionIds(const QStringList &ids)
{
    qCDebug(lcGateway) << "MobileProxyServer::setConnectionIds: " << ids;
    std::lock_guard<std::mutex> guard(d_func()->routingLock);
    d_func()->connectionIds = ids;
    restampRouting(d_func());
}

void MobileProxyServer::setCompanyIdAliasMapping(const QMap<QString, QString> &aliases)
{
    qCDebug(lcGateway) << "MobileProxyServer::setCompanyIdMapping: " << aliases;
    std::lock_guard<std::mutex> guard(d_func()->routingLock);
    d_func()->companyAliases = aliases;
    restampRouting(d_func());
}

void MobileProxyServer::setDefaultLanguage(const QString &language)
{
    d_func()->resource->setDefaultLanguage(language);
}

void MobileProxyServer::setChallengeDirectory(const QString &directory)
{
    d_func()->acme->setChallengeDirectory(directory);
}

void MobileProxyServer::setProxyCertificate(const QByteArray &certificate)
{
    qCDebug(lcGateway) << "MobileProxyServer::setProxyCertificate: " << certificate.size();
    d_func()->proxyCertificate = certificate;
}

bool MobileProxyServer::setServerCertificate(const QByteArray &pem, const QString &password, const QByteArray &chain)
{
    Q_D(MobileProxyServer);
    qCDebug(lcGateway) << "MobileProxyServer::setServerCertificate(): begin";
    QString description;
    bool certificateRead = false;
    const bool ok = HttpProxyServer::installIdentity(d->http, pem, password, chain, &description, &certificateRead);
    qCDebug(lcGateway) << "MobileProxyServer::setServerCertificate(): cert.isNull=" << !certificateRead;
    if (certificateRead) {
        qCDebug(lcGateway).noquote() << "MobileProxyServer::setServerCertificate(): " + description;
        qCDebug(lcGateway) << "MobileProxyServer::setServerCertificate(): key.isNull=" << !ok;
    }
    qCDebug(lcGateway) << "MobileProxyServer::setServerCertificate(): end" << ok;
    return ok;
}

void MobileProxyServer::registerRequestHandler(MobileRequestHandler *handler, int index)
{
    Q_D(MobileProxyServer);
    if (index < 0 || index > d->handlers.size())
        d->handlers.append(handler);
    else
        d->handlers.insert(index, handler);
    if (handler->answersOnConnectionThread()) {
        // Given where the connection is served, the answer goes to the connection from there
        // (the server takes answers on any thread), except while a request is routed during
        // a read on the server's own thread: written there at once, answers cost more in
        // waking the clients than a queued turn does. The requests behind such a one reach the
        // router through the queue after it, so its answer still comes first.
        MobileProxyHttpServer *http = d->http;
        connect(handler, &MobileRequestHandler::sendResponse, handler,
                [http](const QHttpResponseHeader &header, const QByteArray &data, const QString &id) {
                    if (t_routingInRead && QThread::currentThread() == http->thread())
                        http->sendResponseLater(header, data, id);
                    else
                        http->sendResponse(header, data, id);
                },
                Qt::DirectConnection);
    } else {
        // At once, as the gateway's own answers: the answers given on this thread keep the
        // order in which they were given, which is the order of the requests.
        connect(handler, &MobileRequestHandler::sendResponse, d->http,
                qOverload<const QHttpResponseHeader &, const QByteArray &, const QString &>(&HttpServer::sendResponse),
                Qt::DirectConnection);
    }
    connect(handler, &MobileRequestHandler::fillFirewallSettings, this, &MobileProxyServer::fillFirewallSettings);
    updateConnectionRoutes();
}

void MobileProxyServer::updateConnectionRoutes()
{
    Q_D(MobileProxyServer);
    QList<MobileRequestHandler *> head;
    for (MobileRequestHandler *h : qAsConst(d->handlers)) {
        if (!h->answersOnConnectionThread())
            break;
        head.append(h);
    }
    std::lock_guard<std::mutex> guard(d->routingLock);
    d->connectionThreadHandlers = head;
    restampRouting(d);
}

MobileRequestHandler *MobileProxyServer::handler(const QString &name) const
{
    for (MobileRequestHandler *h : d_func()->handlers) {
        if (h->name() == name)
            return h;
    }
    return nullptr;
}

void MobileProxyServer::enableHandler(const QString &name)
{
    qCDebug(lcGateway).noquote() << "MobileProxyServer::enableHandler: name=" + name;
    if (MobileRequestHandler *h = handler(name))
        h->setEnabled(true);
}

void MobileProxyServer::enableHandler(bool tls, const QString &name)
{
    qCDebug(lcGateway).noquote() << "MobileProxyServer::enableHandler: ssl=" << tls << ", name=" + name;
    if (MobileRequestHandler *h = handler(name))
        h->setEnabled(tls, true);
}

void MobileProxyServer::disableHandler(const QString &name)
{
    qCDebug(lcGateway).noquote() << "MobileProxyServer::disableHandler: name=" + name;
    if (MobileRequestHandler *h = handler(name))
        h->setEnabled(false);
}

void MobileProxyServer::disableHandler(bool tls, const QString &name)
{
    qCDebug(lcGateway).noquote() << "MobileProxyServer::disableHandler: ssl=" << tls << ", name=" + name;
    if (MobileRequestHandler *h = handler(name))
        h->setEnabled(tls, false);
}

void MobileProxyServer::enableAllHandlers()
{
    qCDebug(lcGateway) << "MobileProxyServer::enableAllHandlers";
    for (MobileRequestHandler *h : d_func()->handlers)
        h->setEnabled(true);
}

void MobileProxyServer::enableAllHandlers(bool tls)
{
    qCDebug(lcGateway) << "MobileProxyServer::enableAllHandlers: ssl=" << tls;
    for (MobileRequestHandler *h : d_func()->handlers)
        h->setEnabled(tls, true);
}

void MobileProxyServer::disableAllHandlers()
{
    qCDebug(lcGateway) << "MobileProxyServer::disableAllHandlers";
    for (MobileRequestHandler *h : d_func()->handlers)
        h->setEnabled(false);
}

void MobileProxyServer::disableAllHandlers(bool tls)
{
    qCDebug(lcGateway) << "MobileProxyServer::disableAllHandlers: ssl=" << tls;
    for (MobileRequestHandler *h : d_func()->handlers)
        h->setEnabled(tls, false);
}

namespace {

QString rawTarget(const QHttpRequestHeader &header)
{
    QString target = header.path();
    if (!target.startsWith(QLatin1Char('/')))
        target.prepend(QLatin1Char('/'));
    return target;
}

// Made once, before routing: every handler, switch and cache after it sees only this form, so
// no spelling of a path reaches what another spelling of it is kept from. The header routed is
// header itself when it came in that form, else *rebuilt, header with the canonical target;
// null when the path is refused.
const QHttpRequestHeader *canonicalRequest(const QString &target, const QHttpRequestHeader &header,
                                           std::optional<QHttpRequestHeader> *rebuilt, QString *path)
{
    QString canonicalTarget;
    if (!MobileRequestPath::canonicalRequestTarget(target, path, &canonicalTarget))
        return nullptr;
    if (canonicalTarget == header.path() && header.isValid())
        return &header;
    rebuilt->emplace(header);
    (*rebuilt)->setRequest(header.method(), canonicalTarget, header.majorVersion(), header.minorVersion());
    return &**rebuilt;
}

} // namespace

void MobileProxyServer::newRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId)
{
    qCDebug(lcGateway) << "MobileProxyServer::newRequest: begin";
    const QString target = rawTarget(header);
    qCDebug(lcGateway).noquote() << "MobileProxyServer::newRequest: path=" + targetForLog(target);
    std::optional<QHttpRequestHeader> rebuilt;
    QString path;
    const QHttpRequestHeader *canonical = canonicalRequest(target, header, &rebuilt, &path);
    if (!canonical) {
        qCWarning(lcGateway).noquote() << "MobileProxyServer::newRequest: refused the path" << targetForLog(target);
        notFoundResponse(httpSocketId);
        return;
    }
    routeRequest(*canonical, body, httpSocketId, path);
    qCDebug(lcGateway) << "MobileProxyServer::newRequest: end";
}

bool MobileProxyServer::belowRootPath(QString *path) const
{
    const QString root = rootPath();
    if (root.isEmpty())
        return true;
    if (!path->startsWith(root))
        return false;
    path->remove(0, root.size());
    if (!path->startsWith(QLatin1Char('/')))
        path->prepend(QLatin1Char('/'));
    return true;
}

void MobileProxyServer::routeRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                                     QString path)
{
    Q_D(MobileProxyServer);
    if (!belowRootPath(&path)) {
        notFoundResponse(httpSocketId);
        return;
    }
    qCDebug(lcGateway) << "MobileProxyServer::newRequest: d->m_qslConnectionIds=" << d->connectionIds;
    const MobileRequestPath requestPath(path, this, header.path());
    qCDebug(lcGateway).noquote() << "MobileProxyServer::newRequest: path=" + pathForLog(requestPath.effectivePath())
                       << "connectionId=" + requestPath.connectionId() << "cgi=" << requestPath.cgi()
                       << "sharePortal=" << requestPath.sharePortal();
    const bool tls = d->http->isSslConnection(httpSocketId);
    qCDebug(lcGateway).noquote() << "MobileProxyServer::newRequest: bSsl=" + QString::fromLatin1(tls ? "true" : "false");
    // A copy: a handler may register another while it is asked.
    const QList<MobileRequestHandler *> handlers = d->handlers;
    const bool handled = offerRequest(handlers, header, body, httpSocketId, requestPath, tls);
    if (!handled) {
        QHttpResponseHeader answer = ownAnswer(403);
        answer.setValue(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
        emit sendResponse(answer, QByteArray(), httpSocketId);
    }
    qCDebug(lcGateway) << "MobileProxyServer::newRequest: handled=" << handled;
}

bool MobileProxyServer::offerRequest(const QList<MobileRequestHandler *> &handlers, const QHttpRequestHeader &header,
                                     const QByteArray &body, const QString &httpSocketId, const MobileRequestPath &path,
                                     bool tls)
{
    for (MobileRequestHandler *h : handlers) {
        if (!h->enabled(tls))
            continue;
        const bool claims = h->canHandleRequest(header, path);
        qCDebug(lcGateway).noquote() << "MobileProxyServer::newRequest:" << h << (claims ? "true" : "false");
        if (claims) {
            h->handleRequest(header, body, httpSocketId, path);
            return true;
        }
    }
    return false;
}

bool MobileProxyServer::routeOnConnectionThread(const QHttpRequestHeader &header, const QByteArray &body,
                                                const QString &httpSocketId)
{
    Q_D(MobileProxyServer);
    const QList<MobileRequestHandler *> handlers = routingOf(d).connectionThreadHandlers;
    // An answer written here would overtake one owed to an earlier request of the connection.
    const int owed = handlers.isEmpty() ? -1 : d->http->answersOwed(httpSocketId);
    if (owed < 0 || owed > 1)
        return false;
    std::optional<QHttpRequestHeader> rebuilt;
    QString path;
    const QHttpRequestHeader *canonical = canonicalRequest(rawTarget(header), header, &rebuilt, &path);
    if (!canonical || !belowRootPath(&path))
        return false;
    const MobileRequestPath requestPath(path, this, canonical->path());
    const RoutingInRead inRead;
    return offerRequest(handlers, *canonical, body, httpSocketId, requestPath, d->http->isSslConnection(httpSocketId));
}

void MobileProxyServer::notFoundResponse(const QString &httpSocketId, bool withPage)
{
    QHttpResponseHeader answer = ownAnswer(404);
    answer.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    QByteArray page;
    if (withPage) {
        page = fileReadAll(QStringLiteral(":/notfound.html"));
        page.replace("ROOT_LINK", d_func()->rootPath.toLatin1() + "/index.html");
        answer.setContentType(QStringLiteral("text/html; charset=utf-8"));
    }
    emit sendResponse(answer, page, httpSocketId);
}

void MobileProxyServer::redirectResponse(const QString &location, const QString &httpSocketId)
{
    QHttpResponseHeader answer = ownAnswer(303);
    answer.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    answer.setValue(QStringLiteral("Location"), location);
    emit sendResponse(answer, QByteArray(), httpSocketId);
}

QVariantList MobileProxyServer::liveSessions() const
{
    qCDebug(lcGateway) << "MobileProxyServer::liveSessions: begin";
    QVariantList sessions;
    forEachProcess([&](ProxyServerProcess *p) {
        auto *m = qobject_cast<MobileProxyProcess *>(p);
        if (m && (m->proxyState() == ProxyServerProcess::StateWorking || m->proxyState() == ProxyServerProcess::StateLive)) {
            // The session id is a credential: the user id alone names the entry in the log.
            qCDebug(lcGateway).noquote() << "MobileProxyServer::liveSessions: userId=" + m->userId();
            sessions.append(QVariantMap{{QStringLiteral("SessionId"), m->sessionId()}, {QStringLiteral("UserId"), m->userId()}});
        }
        return true;
    });
    qCDebug(lcGateway) << "MobileProxyServer::liveSessions: end" << sessions.size();
    return sessions;
}

void MobileProxyServer::resolvePath(MobileRequestPath &path, const QString &httpSocketId, const QHttpRequestHeader &header)
{
    Q_D(MobileProxyServer);
    static const QList<QPair<QString, QString>> versioned{
        {QStringLiteral("/quvmobile2.0.js"), QStringLiteral("/quvmobile.js")},
        {QStringLiteral("/WebComponents2.0.js"), QStringLiteral("/WebComponents.js")},
        {QStringLiteral("/scriptprojectfrontend2.0.js"), QStringLiteral("/scriptprojectfrontend.js")},
        {QStringLiteral("/ruletrace2.0.js"), QStringLiteral("/ruletrace.js")},
    };
    QString effective = path.effectivePath();
    for (const auto &v : versioned) {
        if (effective.endsWith(v.first)) {
            effective = effective.left(effective.size() - v.first.size()) + v.second;
            break;
        }
    }
    bool rootsApply = false;
    {
        const QString peer = clientAddress(httpSocketId, header).toString();
        qCDebug(lcGateway).noquote() << "MobileProxyServer::resolvePath: client=" + peer;
        for (const QRegExp &filter : qAsConst(d->diskRootPeerFilter)) {
            if (filter.exactMatch(peer)) {
                qCDebug(lcGateway).noquote() << "MobileProxyServer::resolvePath: match! " + filter.pattern();
                rootsApply = true;
                break;
            }
        }
    }
    if (rootsApply) {
        for (int i = 0; i < d->diskRoots.size(); ++i) {
            const QString &root = d->diskRoots.at(i);
            const QString candidate = root + effective;
            // Resolved through links as well: neither ".." nor a link may lead out of the root.
            if (insideRoot(root, candidate, d->canonicalDiskRoots.value(i))) {
                path.changeEffectivePath(candidate);
                return;
            }
        }
    }
    path.changeEffectivePath(QLatin1Char(':') + effective);
}

bool MobileProxyServer::startListen(int port, const QHostAddress &address, bool tls)
{
    return startListen(port, address, tls, nullptr);
}

bool MobileProxyServer::startListen(int port, const QHostAddress &address, bool tls, QString *errorString)
{
    Q_D(MobileProxyServer);
    if (address.isNull() || port < 1) {
        qWarning().noquote() << "MobileProxyServer::startListen: port is not defined!! " + QString::number(port);
        if (errorString)
            *errorString = QStringLiteral("Port is not defined!");
        return false;
    }
    QEventLoop loop;
    d->listenWaits.append({port, address, &loop});
    connect(d->http, &MobileProxyHttpServer::started, this, &MobileProxyServer::httpServerStarted, Qt::UniqueConnection);
    bool result = false;
    if (!QMetaObject::invokeMethod(d->http, "start", Qt::QueuedConnection, Q_ARG(int, port), Q_ARG(QHostAddress, address),
                                   Q_ARG(bool, tls))) {
        qWarning() << "MobileProxyServer::startListen: FAILED to START server on port" << port;
    } else if (loop.exec() == 1) {
        qCDebug(lcGateway) << "MobileProxyServer::startListen: fillInitialProcessPool";
        fillInitialProcessPool();
        result = true;
    } else {
        const QString error = loop.property("errorString").toString();
        qWarning().noquote() << "MobileProxyServer::startListen: FAILED to LISTEN on port " + QString::number(port) << error;
        if (errorString)
            *errorString = QStringLiteral("Failed to bind to port %1! %2").arg(port).arg(error);
    }
    for (int i = 0; i < d->listenWaits.size(); ++i) {
        if (d->listenWaits.at(i).loop == &loop) {
            d->listenWaits.removeAt(i);
            break;
        }
    }
    qCDebug(lcGateway) << "MobileProxyServer::startListen: " << result;
    return result;
}

void MobileProxyServer::httpServerStarted(int port, QHostAddress address, bool listening, QString errorString)
{
    Q_D(MobileProxyServer);
    // The oldest wait for this port and address: outcomes come in the order the starts were
    // queued.
    for (int i = 0; i < d->listenWaits.size(); ++i) {
        const MobileProxyServerPrivate::ListenWait w = d->listenWaits.at(i);
        if (w.port == port && w.address == address) {
            d->listenWaits.removeAt(i);
            w.loop->setProperty("errorString", errorString);
            w.loop->exit(listening ? 1 : 0);
            return;
        }
    }
}

bool MobileProxyServer::isListening(int port, const QHostAddress &address, bool tls) const
{
    return port > 0 && port <= 65535
        && d_func()->http->isListening(quint16(port), address, tls ? HttpServer::ModeTls : HttpServer::ModePlain);
}

bool MobileProxyServer::stopListen(int port, const QHostAddress &address)
{
    return stopListen(port, address, nullptr);
}

bool MobileProxyServer::stopListen(int port, const QHostAddress &address, QString *errorString)
{
    Q_D(MobileProxyServer);
    if (address.isNull() || port <= 0) {
        qWarning().noquote() << "MobileProxyServer::stopListen: port is not defined!! " + QString::number(port);
        if (errorString)
            *errorString = QStringLiteral("Port is not defined!");
        return false;
    }
    const bool queued = QMetaObject::invokeMethod(d->http, "stop", Qt::QueuedConnection, Q_ARG(int, port),
                                                  Q_ARG(QHostAddress, address));
    if (!queued)
        qWarning() << "MobileProxyServer::stopListen: FAILED to stop the listener on port" << port;
    qCDebug(lcGateway) << "MobileProxyServer::stopListen: " << queued;
    return queued;
}

void MobileProxyServer::start()
{
    qCDebug(lcGateway) << "MobileProxyServer::start: begin";
    fillInitialProcessPool();
    qCDebug(lcGateway) << "MobileProxyServer::start: end";
}

void MobileProxyServer::stop()
{
    qCDebug(lcGateway) << "MobileProxyServer::stop: begin";
    QMetaObject::invokeMethod(d_func()->http, "stop", Qt::QueuedConnection);
    setStopping();
    qCDebug(lcGateway) << "MobileProxyServer::stop: end";
}

void MobileProxyServer::stop(int code)
{
    qCDebug(lcGateway) << "MobileProxyServer::stop: code=" << code;
    QMetaObject::invokeMethod(d_func()->http, "stop", Qt::QueuedConnection);
    giveUp(code);
    qCDebug(lcGateway) << "MobileProxyServer::stop: end";
}

void MobileProxyServer::failedLoginAttempt(const QString &peerAddress)
{
    qCDebug(lcGateway).noquote() << "MobileProxyServer::failedLoginAttempt: " + peerAddress;
}

void MobileProxyServer::successfulLogin(const QString &peerAddress)
{
    qCDebug(lcGateway).noquote() << "MobileProxyServer::successfulLogin: " + peerAddress;
}

void MobileProxyServer::customEvent(QEvent *event)
{
    Q_D(MobileProxyServer);
    auto *e = ProxyServerEvent::from(event);
    if (!e)
        return;
    qCDebug(lcGateway) << "MobileProxyServer::customEvent: begin";
    qCDebug(lcGateway).noquote() << "MobileProxyServer::customEvent: " + QString::number(e->type()) + ", pid=" + QString::number(e->pid());
    switch (e->type()) {
    case ProxyServerEvent::Started:
        emit processStarted(e->id(), program(), e->pid());
        break;
    case ProxyServerEvent::Discard:
        for (MobileRequestHandler *h : QList<MobileRequestHandler *>(d->handlers))
            h->discardPendingConnections();
        break;
    case ProxyServerEvent::Finished:
        workerFinished(*e);
        break;
    case ProxyServerEvent::StateChanged:
        workerStateChanged(*e);
        break;
    case ProxyServerEvent::Session:
        if (d->connector)
            d->connector->registerProcess(e->id(), e->data());
        break;
    case ProxyServerEvent::ScriptProjectResources:
    case ProxyServerEvent::PluginResources:
    case ProxyServerEvent::ProcessResources:
        workerResources(*e);
        break;
    case ProxyServerEvent::SocketHandedBack:
        socketHandedBack(*e);
        break;
    case ProxyServerEvent::HttpResponse: {
        const ProxyServerEvent::Request r = e->request();
        d->http->sendResponse(QHttpResponseHeader(r.first), r.second, r.third);
        break;
    }
    default:
        break;
    }
    qCDebug(lcGateway) << "MobileProxyServer::customEvent: end";
}

void MobileProxyServer::workerFinished(const ProxyServerEvent &e)
{
    Q_D(MobileProxyServer);
    const int code = e.data().value(QStringLiteral("code")).toInt();
    const int status = e.data().value(QStringLiteral("status")).toInt();
    qCDebug(lcGateway).noquote() << "MobileProxyServer::processFinished: exitCode=" + QString::number(code)
                              + ", exitStatus=" + QString::number(status) + ", process=" + QString::number(e.id(), 16)
                              + ", pid=" + QString::number(e.pid());
    bool inPool = false;
    forEachProcess([&inPool, &e](ProxyServerProcess *p) {
        inPool = p->id() == e.id();
        return !inPool;
    });
    if (d->connector)
        d->connector->unregisterProcess(e.id());
    removeProjectFolder(e.id());
    releaseSessionResources(e.id());
    if (inPool && status == QProcess::NormalExit && exitCodes().contains(code)) {
        qCDebug(lcGateway) << "MobileProxyServer::processFinished: stop";
        stop(code);
    }
    // Out of the pool, then the refill (none once stopping) and processFinished.
    processEnded(e.id(), e.pid(), code, status);
}

void MobileProxyServer::workerStateChanged(const ProxyServerEvent &e)
{
    Q_D(MobileProxyServer);
    const int state = e.data().value(QStringLiteral("state")).toInt();
    qCDebug(lcGateway) << "MobileProxyServer::customEvent: state=" << state;
    if (state != ProxyServerProcess::StateReady)
        return;
    if (ProxyServerProcess *p = findProcess(e.pid())) {
        for (MobileRequestHandler *h : QList<MobileRequestHandler *>(d->handlers)) {
            if (h->useReadyProcess(p))
                break;
        }
    }
}

void MobileProxyServer::workerResources(const ProxyServerEvent &e)
{
    Q_D(MobileProxyServer);
    if (!d->resource)
        return;
    // One call per entry, in key order, as the resource handler keeps them.
    const QVariantMap m = e.data();
    for (auto it = m.cbegin(); it != m.cend(); ++it) {
        const QVariantMap entry{{it.key(), it.value()}};
        if (e.type() == ProxyServerEvent::ScriptProjectResources)
            d->resource->setScriptProjectResources(e.connectionId(), entry);
        else if (e.type() == ProxyServerEvent::PluginResources)
            d->resource->setPluginResources(e.connectionId(), entry);
        else
            d->resource->registerPocessResources(e.connectionId(), entry);
    }
}

void MobileProxyServer::socketHandedBack(const ProxyServerEvent &e)
{
    // Never to the same worker again: it gave the socket up.
    auto *socket = qobject_cast<MobileWebSocket *>(e.data().value(QStringLiteral("socket")).value<QObject *>());
    if (!socket)
        return;
    ForwardData data;
    data.qsKey = e.data().value(QStringLiteral("key")).toString();
    data.qsProtocol = e.data().value(QStringLiteral("protocol")).toString();
    data.qsLocale = e.data().value(QStringLiteral("locale")).toString();
    if (!forwardSocket(socket, data, {quintptr(e.id())}))
        socket->closeAndDelete(WebSocketFrameReader::CloseGoingAway);
}
