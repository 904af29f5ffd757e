#include "httpproxyclient.h"

#include <QDebug>

HttpProxyClient::HttpProxyClient(QObject *parent)
    : ProxyClientBase(parent)
{
}

HttpProxyClient::~HttpProxyClient() = default;

QString HttpProxyClient::channelAddress(const QStringList &arguments, const QString &keyArgument)
{
    const int at = arguments.indexOf(keyArgument);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

void HttpProxyClient::setProtocol(int protocol)
{
    m_protocol = protocol;
}

bool HttpProxyClient::sendResponse(const QHttpResponseHeader &header, const QByteArray &body)
{
    if (!isConnected()) {
        qWarning().noquote() << "HttpProxyClient::sendResponse: no connection to a proxy; answer of"
                             << body.size() << "bytes with status" << header.statusCode() << "dropped";
        return false;
    }
    const QByteArray text = header.toString().toUtf8();
    return sendMessage({{QStringLiteral("Action"), QStringLiteral("HttpResponse")},
                        {QStringLiteral("RequestId"), property("RequestId").toString()},
                        {QStringLiteral("ResponseHeader"), m_protocol == 0 ? text.toBase64() : text}},
                       body);
}

void HttpProxyClient::handleMessage(const QVariantMap &header, const QByteArray &payload)
{
    const QString action = header.value(QStringLiteral("Action")).toString();
    if (action == QLatin1String("StartConnection"))
        emit startConnection(connectionId());
    else if (action == QLatin1String("HttpRequest"))
        emit httpRequest(header.value(QStringLiteral("RequestId")).toString(),
                         header.value(QStringLiteral("RequestHeader")).toByteArray(), payload);
}
