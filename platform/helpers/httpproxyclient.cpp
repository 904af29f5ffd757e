#include "httpproxyclient.h"

#include <QDebug>
#include <QLocalSocket>

HttpProxyClient::HttpProxyClient(QObject *parent)
    : QObject(parent)
{
}

HttpProxyClient::~HttpProxyClient() = default;

QString HttpProxyClient::channelAddress(const QStringList &arguments, const QString &keyArgument)
{
    const int at = arguments.indexOf(keyArgument);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

bool HttpProxyClient::connectToProxy(const QString &address, int msecs)
{
    delete m_socket;
    m_socket = new QLocalSocket(this);
    connect(m_socket, &QLocalSocket::readyRead, this, &HttpProxyClient::readChannel);
    connect(m_socket, &QLocalSocket::disconnected, this, &HttpProxyClient::disconnected);
    m_socket->connectToServer(address);
    if (!m_socket->waitForConnected(msecs)) {
        qWarning().noquote() << "HttpProxyClient::connectToProxy: cannot connect:" << m_socket->errorString();
        return false;
    }
    return true;
}

bool HttpProxyClient::isConnected() const
{
    return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

void HttpProxyClient::setProtocol(int protocol)
{
    m_protocol = protocol;
}

bool HttpProxyClient::sendMessage(const QVariantMap &header, const QByteArray &payload)
{
    if (!isConnected())
        return false;
    return m_socket->write(ProxyChannelCodec::encode(header, payload)) >= 0;
}

bool HttpProxyClient::waitForBytesWritten(int msecs)
{
    if (!isConnected())
        return false;
    while (m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(msecs))
            return false;
    }
    return true;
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

void HttpProxyClient::readChannel()
{
    m_codec.append(m_socket->readAll());
    QByteArray frame;
    while (m_codec.next(&frame)) {
        QVariantMap header;
        QByteArray payload;
        if (!ProxyChannelCodec::decode(frame, &header, &payload)) {
            m_socket->abort();
            return;
        }
        if (header.value(QStringLiteral("Action")).toString() == QLatin1String("HttpRequest"))
            emit httpRequest(header.value(QStringLiteral("RequestId")).toString(),
                             header.value(QStringLiteral("RequestHeader")).toByteArray(), payload);
        emit messageReceived(header, payload);
    }
    if (m_codec.hasError()) {
        qWarning() << "HttpProxyClient: message over the channel's limit; closing";
        m_socket->abort();
    }
}
