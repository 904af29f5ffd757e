/*
 * Passes HTTP requests and socket data from the pool's client to a plug-in's script functions and
 * sends the answers back. handleMessage chooses the path by the "Action" field: a request runs
 * through serveRequest to sendResponse, a piece of socket data through serveData. Incoming bytes
 * reach the script as a byte string and as text, and answerBytes accepts a reply in either form.
 * An HTTP response or a closed socket counts as served, a single piece of data does not.
 */
#include "scriptexchangeserver.h"

#include "httpproxyclient.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "scriptexchangepluginlist.h"
#include "socketproxyclient.h"

#include <QtDebug>

namespace {

// Undefined and null fields of a script's answer come back as these.
bool present(const QVariant &value)
{
    return value.isValid() && value.userType() != QMetaType::Nullptr && value.userType() != QMetaType::VoidStar;
}

// A line break would let a value that came from the request start header lines of its own, and
// a NUL byte ends the line early for some peers.
bool safeHeaderField(const QString &field)
{
    return !field.contains(QLatin1Char('\n')) && !field.contains(QLatin1Char('\r')) && !field.contains(QChar(0));
}

} // namespace

ScriptExchangeServer::ScriptExchangeServer(ScriptExchangePlugin *plugin, const QString &protocol, QObject *parent)
    : ScriptServerBase(parent), m_plugin(plugin), m_protocol(protocol)
{
}

void ScriptExchangeServer::setListener(ProxyClientBase *client)
{
    // Ends delivery from the former client, so that messages come from one client at a time.
    if (m_client)
        disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    connect(client, &ProxyClientBase::messageReceived, this, &ScriptExchangeServer::handleMessage);
    watchPool(client);
    startIdleTimer();
}

bool ScriptExchangeServer::fromByteString(const QVariant &value, QByteArray *bytes)
{
    if (value.userType() == QMetaType::QByteArray) {
        *bytes = value.toByteArray();
        return true;
    }
    const QString text = value.toString();
    for (const QChar c : text) {
        // Each character stands for one byte: U+00E9 becomes E9, while U+20AC fits no byte and
        // refuses the whole value, as toLatin1 would silently change it.
        if (c.unicode() > 0xff)
            return false;
    }
    *bytes = text.toLatin1();
    return true;
}

bool ScriptExchangeServer::answerBytes(const QVariant &bytesField, const QVariant &textField, QByteArray *bytes)
{
    // The byte field wins when both are given, even if it is an empty string; the text is then not
    // looked at.
    if (present(bytesField))
        return fromByteString(bytesField, bytes);
    // Taken as it is, because a detour through QString would alter bytes that are not valid UTF-8.
    if (textField.userType() == QMetaType::QByteArray)
        *bytes = textField.toByteArray();
    else
        *bytes = present(textField) ? textField.toString().toUtf8() : QByteArray();
    // An answer with neither field is valid and means no bytes; only a bad byte string gives
    // false.
    return true;
}

void ScriptExchangeServer::handleMessage(const QVariantMap &header, const QByteArray &payload)
{
    const QString action = header.value(QStringLiteral("Action")).toString();
    qDebug().noquote() << "ScriptExchangeServer::handleMessage: " + action + " of " + QString::number(payload.size())
                              + " bytes for " + m_protocol;
    // A message with another action is logged above and otherwise ignored.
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
    const QHttpRequestHeader request(QString::fromUtf8(headerText.constData(), headerText.size()));
    // The map holds one value per name, so a header repeated in the same spelling keeps its last
    // value.
    QVariantMap headers;
    for (const auto &value : request.values())
        headers.insert(value.first, value.second);
    // The text view is the whole body read as UTF-8; only the byte string is the body as sent.
    const QVariantMap call{{QStringLiteral("protocol"), m_protocol},
                           {QStringLiteral("method"), request.method()},
                           {QStringLiteral("path"), request.path()},
                           {QStringLiteral("headers"), headers}};
    const QList<ScriptExchangePlugin::ByteField> fields{{QStringLiteral("bodyBytes"), QStringLiteral("body"), body}};
    QVariant result;
    // False when the plug-in is gone, has no serveRequest function or threw; the request then
    // still gets a response, with status 500.
    const bool answered = m_plugin && m_plugin->callServe(QStringLiteral("serveRequest"), call, fields, &result);
    if (!answered) {
        qWarning().noquote() << "ScriptExchangeServer::serveRequest: the plug-in gave no answer for " + m_protocol;
        sendResponse(requestId, 500, QVariantMap(), QByteArray());
        return;
    }
    // A result that is not an object gives an empty map here, and so status 200 without script
    // headers or body.
    const QVariantMap reply = result.toMap();
    QByteArray replyBody;
    if (!answerBytes(reply.value(QStringLiteral("bodyBytes")), reply.value(QStringLiteral("body")), &replyBody)) {
        qWarning().noquote() << "ScriptExchangeServer::serveRequest: the plug-in's bodyBytes holds a character above 255 for "
                                    + m_protocol;
        sendResponse(requestId, 500, QVariantMap(), QByteArray());
        return;
    }
    // A missing status means 200. One that is not a number converts to 0, which sendResponse turns
    // into 500.
    sendResponse(requestId, reply.value(QStringLiteral("status"), 200).toInt(),
                 reply.value(QStringLiteral("headers")).toMap(), replyBody);
}

void ScriptExchangeServer::sendResponse(const QString &requestId, int status, const QVariantMap &headers,
                                        const QByteArray &body)
{
    // Only three-digit codes pass: 404 is kept, 99 and 1000 become 500.
    QHttpResponseHeader header(status >= 100 && status <= 999 ? status : 500, QString(), 1, 1);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        const QString value = it.value().toString();
        // A colon ends the name in a header line, so a name containing one would be read as a
        // shorter name. Just the offending header is dropped; the response still goes out.
        if (it.key().isEmpty() || it.key().contains(QLatin1Char(':')) || !safeHeaderField(it.key())
            || !safeHeaderField(value)) {
            qWarning().noquote() << "ScriptExchangeServer::serveRequest: header " + it.key().left(64) + " dropped";
            continue;
        }
        header.setValue(it.key(), value);
    }
    // Set after the script's headers, so the length comes from the actual body and not from a
    // value the script gave.
    header.setContentLength(body.size());
    if (m_client)
        m_client->sendMessage(HttpProxyClient::responseMessage(requestId, header), body);
    // Reached for the 500 answers too, and also when the client is gone and nothing could be sent.
    served();
}

void ScriptExchangeServer::serveData(const QString &socketId, const QByteArray &data)
{
    // A piece may end inside a UTF-8 sequence: a plug-in that reads the text view of pieces
    // sees a replacement character there, the byte string never does.
    const QVariantMap call{{QStringLiteral("protocol"), m_protocol}, {QStringLiteral("socketId"), socketId}};
    const QList<ScriptExchangePlugin::ByteField> fields{{QStringLiteral("dataBytes"), QStringLiteral("data"), data}};
    QVariant result;
    QByteArray reply;
    if (!m_plugin || !m_plugin->callServe(QStringLiteral("serveData"), call, fields, &result)) {
        qWarning().noquote() << "ScriptExchangeServer::serveData: the plug-in gave no answer for " + m_protocol;
    } else {
        // The script may return an object with "dataBytes" or "data", or a bare value. A bare "ok"
        // takes the place of the text field, with the byte field left invalid, and goes out as
        // UTF-8.
        const bool object = result.userType() == QMetaType::QVariantMap;
        const QVariantMap fields = result.toMap();
        if (!answerBytes(object ? fields.value(QStringLiteral("dataBytes")) : QVariant(),
                         object ? fields.value(QStringLiteral("data")) : result, &reply)) {
            qWarning().noquote() << "ScriptExchangeServer::serveData: the plug-in's dataBytes holds a character above 255 for "
                                        + m_protocol;
            reply.clear();
        }
    }
    // An empty reply sends nothing, so a plug-in can take a piece without answering. A failed call
    // ends here too: unlike serveRequest, no error goes to the peer.
    if (!reply.isEmpty() && m_client)
        m_client->sendMessage(SocketProxyClient::dataMessage(socketId), reply);
    // The connection is counted in handleMessage when it closes, so three pieces and a close make
    // one served connection; a piece just starts the idle timer again.
    startIdleTimer();
}
