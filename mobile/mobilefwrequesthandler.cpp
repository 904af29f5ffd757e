/*
 * Decides from method, path and upgrade headers whether a request belongs to the firewall channel.
 * The request handler itself has an empty body, so a request given to it gets no response from
 * here.
 */
#include "mobilefwrequesthandler.h"

#include "httpheader.h"
#include "mobilelog.h"
#include "productdomain.h"

#include <QDebug>

MobileFwRequestHandler::MobileFwRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("fw");
}

// The path test is a plain prefix, so GET /fwabc is taken as well as GET /fw. On other paths all
// three upgrade headers have to match, and a POST is refused whatever its path.
bool MobileFwRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &)
{
    bool taken = false;
    if (header.method().compare(QLatin1String("get"), Qt::CaseInsensitive) == 0) {
        const HttpHeader headers(header);
        taken = header.path().startsWith(QLatin1String("/fw"))
            || (headers.hasValue(QStringLiteral("Connection"), QStringLiteral("Upgrade"))
                && headers.hasValue(QStringLiteral("Upgrade"), QStringLiteral("websocket"))
                && headers.hasValue(QStringLiteral("Sec-WebSocket-Protocol"), QStringLiteral("fw.") + QuvProductDomain()));
    }
    qCDebug(lcGateway).noquote() << QStringLiteral("MobileFwRequestHandler::canHandleRequest: ")
            + (taken ? QStringLiteral("true") : QStringLiteral("false"));
    return taken;
}

void MobileFwRequestHandler::handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &, MobileRequestPath)
{
}
