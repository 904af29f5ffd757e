/*
 * Takes each HTTP request of the web-services front end and decides who answers it. The request
 * path is split into a connection id and a remaining path, and the registered handlers are then
 * asked in turn. The resource handler comes first and answers what the front end holds itself; the
 * main handler passes the request on to a back-end process. Back ends also announce the paths they
 * serve, and the server merges these into one list, from which a process's entries drop out when
 * it ends.
 */
#include "wsproxyserver.h"

#include "logging.h"
#include "wsresourcerequesthandler.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

WSRequestHandler::WSRequestHandler(WSProxyServer *server, const QString &name)
    : QObject(server)
    , m_server(server)
    , m_name(name)
{
}

WSMainRequestHandler::WSMainRequestHandler(WSProxyServer *server)
    : WSRequestHandler(server)
{
}

// Passes on the header as it came, so the back end sees the full original path. The shortened path
// from routePath is not used here; the connection id goes along as a separate argument.
void WSMainRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &body,
                                         const QString &httpSocketId, QString, const QString &,
                                         const QString &connectionId)
{
    qDebug("WSMainRequestHandler::handleRequest: begin");
    server()->forwardRequest(connectionId, header, body, httpSocketId, {});
    qDebug("WSMainRequestHandler::handleRequest: end");
}

WSProxyProcess::WSProxyProcess(ProxyServerBase *server, QObject *parent)
    : HttpProxyProcess(server, parent)
{
}

// Picks out the path announcements and leaves every other action to the base class.
void WSProxyProcess::handleProcessMessage(const QVariantMap &header, const QByteArray &payload)
{
    const QString action = header.value(QStringLiteral("Action")).toString();
    qDebug().noquote() << "HttpProxyProcess::handleProcessMessage: action=" + action;
    if (action != QLatin1String("Paths")) {
        HttpProxyProcess::handleProcessMessage(header, payload);
        return;
    }
    // Text that is not valid JSON gives a null document, which is no array either, so the check
    // below covers both cases.
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    // What is no list of entries says nothing about the paths; the last good list stays.
    if (!doc.isArray())
        return;
    const QVariantList paths = doc.array().toVariantList();
    qDebug() << "HttpProxyProcess::handleProcessMessage: Paths=" << paths;
    // An empty list reads as "finished announcing"; the back end's paths stay until it ends.
    if (paths.isEmpty())
        return;
    m_paths = paths;
    emit wsPaths(id(), m_paths);
}

// The empty list tells addWsPaths to forget this process. It is sent before the base class deals
// with the end of the process.
void WSProxyProcess::slotProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // Back ends restart every few hundred requests; their paths go with them, or the list and
    // the scan of every GET would grow for the life of the service.
    m_paths.clear();
    emit wsPaths(id(), QVariantList());
    HttpProxyProcess::slotProcessFinished(exitCode, exitStatus);
}

WSProxyServer::WSProxyServer(QObject *parent)
    : HttpProxyServer(parent)
    , m_translationsDir(QStringLiteral("/usr/local/lib64/quv/translations"))
{
    // Registers the compiled-in pages by hand, which Qt needs when the resources are linked from a
    // static library.
    Q_INIT_RESOURCE(wsservice);
    qDebug() << "WSProxyServer::WSProxyServer: begin, this=" << this;
    // The order of these two calls is the order in which handlers are asked. The resource handler
    // must come first, or a page could be sent to a back end.
    registerRequestHandler(new WSResourceRequestHandler(this));
    registerRequestHandler(new WSMainRequestHandler(this));
    qDebug("WSProxyServer::WSProxyServer: end");
}

WSProxyServer::~WSProxyServer()
{
    qDebug() << "WSProxyServer::~WSProxyServer: begin, this=" << this;
    qDebug("WSProxyServer::~WSProxyServer: end");
}

// The connection is made before the process is handed out, so no announcement of paths is missed.
ProxyServerProcess *WSProxyServer::createProcess()
{
    auto *process = new WSProxyProcess(this);
    connect(process, &WSProxyProcess::wsPaths, this, &WSProxyServer::addWsPaths);
    return process;
}

// The direct connection runs sendResponse inside the handler's emit, so the response is passed on
// before the handler continues.
void WSProxyServer::registerRequestHandler(WSRequestHandler *handler)
{
    m_handlers.append(handler);
    connect(handler, &WSRequestHandler::sendResponse, this,
            [this](const QHttpResponseHeader &header, const QByteArray &data, const QString &socketId) {
                sendResponse(header, data, socketId);
            },
            Qt::DirectConnection);
}

void WSProxyServer::setConnectionIds(const QStringList &ids)
{
    qDebug() << "WSProxyServer::setConnectionIds: " << ids;
    m_qslConnectionIds = ids;
}

void WSProxyServer::setCompanyIdMapping(const QMap<QString, QString> &mapping)
{
    qDebug() << "WSProxyServer::setCompanyIdMapping: " << mapping;
    m_companyIdMapping = mapping;
}

// Turns a path into a Qt resource name: "/doc/index.html" becomes ":/doc/index.html".
void WSProxyServer::resolvePath(QString &path, const QString &)
{
    path.prepend(QLatin1Char(':'));
}

// Splits the path into connection id and rest. With "demo" as a known id, "/cgi-bin/demo/doc/?x=1"
// first loses its query and then the prefix, which leaves "/demo/doc/". The second slash is at 5,
// so the id is "demo", the path becomes "/doc/" and the base URL "../".
void WSProxyServer::routePath(const QString &requestPath, QString *path, QString *connectionId, QString *baseUrl) const
{
    QString text = requestPath;
    if (!text.startsWith(QLatin1Char('/')))
        text.prepend(QLatin1Char('/'));
    // Tested first so that the text is not put together for each request while debug output is
    // off.
    if (logPasses(QtDebugMsg))
        qDebug().noquote() << "WSProxyServer::newRequest: path=" + text;
    *path = QUrl(text).path(QUrl::FullyDecoded);
    // Cleared up front, so that the early returns leave both results empty and not with the
    // caller's old values.
    connectionId->clear();
    baseUrl->clear();
    if (!path->startsWith(QLatin1Char('/')))
        return;
    if (path->startsWith(QLatin1String("/cgi-bin")))
        path->remove(0, 8);
    // The search starts at 1 to pass over the leading slash. A path such as "/index.html" has no
    // second slash, so it has no connection id and stays whole.
    const int at = path->indexOf(QLatin1Char('/'), 1);
    if (at < 0)
        return;
    *connectionId = path->mid(1, at - 1);
    // The mapping comes before the check against the known ids, so a company id counts as known
    // when its mapped id is. An unknown id is still returned, but the path then keeps it as its
    // first part.
    if (m_companyIdMapping.contains(*connectionId))
        *connectionId = m_companyIdMapping.value(*connectionId);
    if (m_qslConnectionIds.contains(*connectionId)) {
        qDebug("WSProxyServer::newRequest: match!");
        *baseUrl = QStringLiteral("../");
        *path = path->mid(at);
    }
}

// The first handler that accepts the request gets it, and the search stops there, so a request is
// not answered twice. If none accepts it, the answer is an empty 403.
void WSProxyServer::newRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId)
{
    const bool debug = logPasses(QtDebugMsg);
    if (debug)
        qDebug("WSProxyServer::newRequest: begin");
    QString path, connectionId, baseUrl;
    routePath(header.path(), &path, &connectionId, &baseUrl);
    bool handled = false;
    for (WSRequestHandler *handler : qAsConst(m_handlers)) {
        if (handler->canHandleRequest(header, path, baseUrl, connectionId)) {
            handler->handleRequest(header, body, socketId, path, baseUrl, connectionId);
            handled = true;
            break;
        }
    }
    if (!handled) {
        QHttpResponseHeader response(403, QString(), 1, 1);
        response.setValue(QStringLiteral("Server"), QStringLiteral("WSService"));
        response.setValue(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
        sendResponse(response, QByteArray(), socketId);
    }
    if (debug) {
        qDebug("WSProxyServer::newRequest: handled=%d", handled);
        qDebug("WSProxyServer::newRequest: end");
    }
}

// If the page cannot be opened, the 404 still goes out, with an empty body and a content length of
// 0.
void WSProxyServer::notFoundResponse(const QString &httpSocketId)
{
    QHttpResponseHeader response(404, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("WSService"));
    response.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    QByteArray body;
    QFile page(QStringLiteral(":/notfound.html"));
    if (page.open(QIODevice::ReadOnly))
        body = page.readAll().replace("ROOT_LINK", "/index.html");
    response.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/html"));
    response.setContentLength(body.size());
    sendResponse(response, body, httpSocketId);
}

// A 303 makes the client fetch the new location with GET, whatever the method of its first request
// was.
void WSProxyServer::redirectResponse(const QString &qsLocation, const QString &httpSocketId)
{
    QHttpResponseHeader response(303, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("WSService"));
    response.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    response.setValue(QStringLiteral("Location"), qsLocation);
    response.setContentLength(0);
    sendResponse(response, QByteArray(), httpSocketId);
}

// An empty list removes the process, any other replaces its earlier list.
void WSProxyServer::addWsPaths(quint64 processId, const QVariantList &paths)
{
    qDebug() << "WSProxyServer::addWsPaths: " << paths;
    if (paths.isEmpty())
        m_pathsByProcess.remove(processId);
    else
        m_pathsByProcess.insert(processId, paths);
    // Rebuilt from all processes each time instead of being edited. If two back ends announce the
    // same path and one ends, the path stays in the list because of the other, and while both run
    // it appears once.
    QVariantList all;
    for (const QVariantList &list : qAsConst(m_pathsByProcess)) {
        for (const QVariant &entry : list) {
            if (!all.contains(entry))
                all.append(entry);
        }
    }
    m_wsPaths = all;
}
