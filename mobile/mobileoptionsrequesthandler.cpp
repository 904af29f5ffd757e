/*
 * Answers OPTIONS requests with a permissive cross-origin header and takes POSTs that register an
 * endpoint word for this machine. canHandleRequest picks the requests, and handleRequest separates
 * the two kinds again through isRegistration. A registration has to pass mayRegister before its
 * body is looked at; only then does the word go to MobileService for storing.
 */
#include "mobileoptionsrequesthandler.h"

#include "httpserver.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "mobileservice.h"

#include <QDebug>

MobileOptionsRequestHandler::MobileOptionsRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("options");
}

// Matches with or without the leading slash, and by prefix, so a query after the name does not
// matter.
bool MobileOptionsRequestHandler::isRegistration(const QHttpRequestHeader &header)
{
    return header.path().startsWith(QLatin1String("registerEndpoint"))
        || header.path().startsWith(QLatin1String("/registerEndpoint"));
}

// OPTIONS is taken for any path, POST only for a registration; other POSTs are left to other
// handlers.
bool MobileOptionsRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &)
{
    if (header.method().compare(QLatin1String("OPTIONS"), Qt::CaseInsensitive) == 0)
        return true;
    return isRegistration(header) && header.method().compare(QLatin1String("POST"), Qt::CaseInsensitive) == 0;
}

// With an empty m_registerPeers only loopback clients may register.
bool MobileOptionsRequestHandler::mayRegister(const QString &httpSocketId, const QHttpRequestHeader &header) const
{
    // The word lands in the common settings of every service on this machine.
    const QHostAddress peer = server()->clientAddress(httpSocketId, header);
    if (peer.isLoopback())
        return true;
    for (const QHostAddress &allowed : m_registerPeers) {
        // The tolerant comparison lets an IPv4 entry match a peer whose address arrives in
        // IPv6-mapped form.
        if (peer.isEqual(allowed, QHostAddress::TolerantConversion))
            return true;
    }
    return false;
}

void MobileOptionsRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &body,
                                                const QString &httpSocketId, MobileRequestPath)
{
    if (!isRegistration(header)) {
        QHttpResponseHeader response(200, QString(), 1, 1);
        response.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
        response.setValue(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
        emit sendResponse(response, QByteArray(), httpSocketId);
        return;
    }
    qCDebug(lcGateway) << "MobileOptionsRequestHandler::handleRequest: register endpoint";
    if (!mayRegister(httpSocketId, header)) {
        qCWarning(lcGateway) << "MobileOptionsRequestHandler::handleRequest: register endpoint refused for this peer";
        emit sendResponse(QHttpResponseHeader(403, QString(), 1, 1), QByteArray(), httpSocketId);
        return;
    }
    // The word ends at the first NUL byte, if there is one, and case is ignored: "Test" followed
    // by NUL and more bytes gives "test". Spaces and line ends are not trimmed, so "test" with a
    // newline is refused.
    const int end = body.indexOf('\0');
    const QString word = QString::fromUtf8(end < 0 ? body : body.left(end)).toLower();
    // The status tells the outcomes apart: 404 for an unknown word, 200 once the word is stored,
    // 300 when there is no service or storing fails.
    int status = 404;
    if (word != QLatin1String("test") && word != QLatin1String("production")) {
        qCWarning(lcGateway).noquote()
            << "MobileOptionsRequestHandler::handleRequest: invalid value. Expecting 'test' or 'production', got =" + word;
    } else {
        MobileService *service = server()->mobileService();
        status = service && service->storeAgencyEndpoint(word) ? 200 : 300;
    }
    emit sendResponse(QHttpResponseHeader(status, QString(), 1, 1), QByteArray(), httpSocketId);
}
