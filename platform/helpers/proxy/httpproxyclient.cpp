/*
 * Receives requests from a proxy as signals and sends the answers back as "HttpResponse" messages.
 * handleMessage serves the text form and handleCall the typed one. sendResponse pairs an answer
 * with its request through the "RequestId" property.
 */
#include "httpproxyclient.h"

#include <QDebug>
#include <QMetaMethod>

HttpProxyClient::HttpProxyClient(QObject *parent)
    : ProxyClientBase(parent)
{
}

HttpProxyClient::~HttpProxyClient() = default;

QString HttpProxyClient::channelAddress(const QStringList &arguments, const QString &keyArgument)
{
    // Only the first occurrence of the key counts; a key that is the last argument gives an empty
    // string.
    const int at = arguments.indexOf(keyArgument);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

QVariantMap HttpProxyClient::responseMessage(const QString &requestId, const QHttpResponseHeader &header)
{
    return {{QStringLiteral("Action"), QStringLiteral("HttpResponse")},
            {QStringLiteral("RequestId"), requestId},
            {QStringLiteral("ResponseHeader"), ProxyChannelCodec::encodeAnswerHeader(header.toString().toUtf8())}};
}

bool HttpProxyClient::sendResponse(const QHttpResponseHeader &header, const QByteArray &body)
{
    if (!isConnected()) {
        qWarning().noquote() << "HttpProxyClient::sendResponse: no connection to a proxy; answer of"
                             << body.size() << "bytes with status" << header.statusCode() << "dropped";
        return false;
    }
    // The property is read at the moment of sending, so it must still name the request that this
    // answer belongs to.
    return sendMessage(responseMessage(property("RequestId").toString(), header), body);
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

bool HttpProxyClient::handleCall(const ProxyHttpMessage &call)
{
    // The signal's meta method does not change, so it is looked up once and kept for later calls.
    static const QMetaMethod typed = QMetaMethod::fromSignal(&HttpProxyClient::httpCall);
    // False tells the caller that nobody listens for the typed form and the call was not taken.
    if (!isSignalConnected(typed))
        return false;
    emit httpCall(call);
    return true;
}
