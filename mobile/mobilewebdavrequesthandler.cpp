/*
 * Passes WebDAV calls and session downloads on to the worker process that holds the session.
 * canHandleRequest claims a request by its path or query; handleRequest then extracts the session
 * id, asks the server for the matching process and posts the whole request to it. Nothing is
 * remembered between requests, so each one has to name its session itself.
 */
#include "mobilewebdavrequesthandler.h"

#include "mobilelog.h"
#include "mobileproxyprocess.h"
#include "mobileproxyserver.h"
#include "proxyserverevent.h"

#include <QCoreApplication>
#include <QDebug>
#include <QUrl>
#include <QUrlQuery>

MobileWebDAVRequestHandler::MobileWebDAVRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("webdav");
}

namespace {

QUrl requestUrl(const QHttpRequestHeader &header)
{
    QString target = header.path();
    // The slash makes QUrl read the target as an absolute path; without it, text before a colon
    // could be taken for a scheme.
    if (!target.startsWith(QLatin1Char('/')))
        target.prepend(QLatin1Char('/'));
    return QUrl(target);
}

} // namespace

QString MobileWebDAVRequestHandler::sessionId(const QHttpRequestHeader &header)
{
    const QUrl url = requestUrl(header);
    if (header.path().startsWith(QLatin1String("/webdav"))) {
        QString name = url.fileName(QUrl::FullyDecoded);
        // For "/webdav/doc-abc-7.docx" the name is cut to "doc-abc-7" and piece 1, "abc", is the
        // session. A name without a dot stays whole, because left(-1) returns the full string; one
        // without a dash yields an empty id.
        name = name.left(name.indexOf(QLatin1Char('.')));
        const QStringList pieces = name.split(QLatin1Char('-'));
        return pieces.size() < 2 ? QString() : pieces.at(1);
    }
    return QUrlQuery(url).queryItemValue(QStringLiteral("sessionId"), QUrl::FullyDecoded);
}

bool MobileWebDAVRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &)
{
    if (header.path().startsWith(QLatin1String("/webdav"))) {
        qCDebug(lcGateway) << "MobileWebDAVRequestHandler::canHandleRequest: webdav path";
        return true;
    }
    if (header.method().compare(QLatin1String("GET"), Qt::CaseInsensitive) != 0)
        return false;
    const QUrlQuery query(requestUrl(header));
    // Both items must be non-empty, so a GET carrying only one of them is not claimed here.
    const bool taken = !query.queryItemValue(QStringLiteral("action")).isEmpty()
        && !query.queryItemValue(QStringLiteral("sessionId")).isEmpty();
    qCDebug(lcGateway) << "MobileWebDAVRequestHandler::canHandleRequest: action request" << taken;
    return taken;
}

void MobileWebDAVRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &body,
                                               const QString &httpSocketId, MobileRequestPath)
{
    const QString session = sessionId(header);
    // An empty id is never looked up; it ends in the same not-found answer as an unknown session.
    MobileProxyProcess *process = session.isEmpty() ? nullptr : server()->findProcessBySessionId(session);
    if (!process) {
        server()->notFoundResponse(httpSocketId, true);
        return;
    }
    process->postRequest(ProxyServerEvent::Call{header, body, httpSocketId});
}
