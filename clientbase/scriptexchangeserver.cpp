#include "scriptexchangeserver.h"

#include "httpproxyclient.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "scriptexchangepluginlist.h"
#include "socketproxyclient.h"

#include <QtDebug>

ScriptExchangeServer::ScriptExchangeServer(ScriptExchangePlugin *plugin, const QString &protocol, QObject *parent)
    : ScriptServerBase(parent), m_plugin(plugin), m_protocol(protocol)
{
}

void ScriptExchangeServer::setListener(ProxyClientBase *client)
{
    if (m_client)
        disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    connect(client, &ProxyClientBase::messageReceived, this, &ScriptExchangeServer::handleMessage);
    watchPool(client);
    startIdleTimer();
}

void ScriptExchangeServer::handleMessage(const QVariantMap &header, const QByteArray &payload)
{
    const QString action = header.value(QStringLiteral("Action")).toString();
    qDebug().noquote() << "ScriptExchangeServer::handleMessage: " + action + " of " + QString::number(payload.size())
                              + " bytes for " + m_protocol;
    if (action == QLatin1String("HttpRequest"))
        serveRequest(header.value(QStringLiteral("RequestId")).toString(),
                     header.value(QStringLiteral("RequestHeader")).toByteArray(), payload);
    else if (action == QLatin1String("SocketData"))
        serveData(header.value(QStringLiteral("SocketId")).toString(), payload);
    else if (action == QLatin1String("SocketClosed"))
        served(); // a relayed connection counts as served when it ends
}

void ScriptExchangeServer::serveRequest(const QString &requestId, const QByteArray &headerText, const QByteArray &body)
{
    const QHttpRequestHeader request(QString::fromUtf8(headerText));
    QVariantMap headers;
    for (const auto &value : request.values())
        headers.insert(value.first, value.second);
    const QVariantMap call{{QStringLiteral("protocol"), m_protocol},
                           {QStringLiteral("method"), request.method()},
                           {QStringLiteral("path"), request.path()},
                           {QStringLiteral("headers"), headers},
                           {QStringLiteral("body"), QString::fromUtf8(body)}};
    QVariant result;
    const bool answered = m_plugin && m_plugin->callServe(QStringLiteral("serveRequest"), call, &result);
    if (!answered)
        qWarning().noquote() << "ScriptExchangeServer::serveRequest: the plug-in gave no answer for " + m_protocol;
    const QVariantMap reply = result.toMap();
    const int status = answered ? reply.value(QStringLiteral("status"), 200).toInt() : 500;
    QHttpResponseHeader header(status >= 100 && status <= 999 ? status : 500, QString(), 1, 1);
    const QVariantMap replyHeaders = reply.value(QStringLiteral("headers")).toMap();
    for (auto it = replyHeaders.cbegin(); it != replyHeaders.cend(); ++it) {
        // A line break would let a value that came from the request start header lines of its own.
        const QString value = it.value().toString();
        if (it.key().isEmpty() || it.key().contains(QLatin1Char('\n')) || it.key().contains(QLatin1Char('\r'))
            || it.key().contains(QLatin1Char(':')) || value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'))) {
            qWarning().noquote() << "ScriptExchangeServer::serveRequest: header " + it.key().left(64) + " dropped";
            continue;
        }
        header.setValue(it.key(), value);
    }
    const QByteArray replyBody = answered ? reply.value(QStringLiteral("body")).toString().toUtf8() : QByteArray();
    header.setContentLength(replyBody.size());
    if (m_client)
        m_client->sendMessage(HttpProxyClient::responseMessage(requestId, header), replyBody);
    served();
}

void ScriptExchangeServer::serveData(const QString &socketId, const QByteArray &data)
{
    const QVariantMap call{{QStringLiteral("protocol"), m_protocol},
                           {QStringLiteral("socketId"), socketId},
                           {QStringLiteral("data"), QString::fromUtf8(data)}};
    QVariant result;
    if (!m_plugin || !m_plugin->callServe(QStringLiteral("serveData"), call, &result)) {
        qWarning().noquote() << "ScriptExchangeServer::serveData: the plug-in gave no answer for " + m_protocol;
    } else {
        const QByteArray reply = result.toString().toUtf8();
        if (!reply.isEmpty() && m_client)
            m_client->sendMessage(SocketProxyClient::dataMessage(socketId), reply);
    }
    startIdleTimer();
}
