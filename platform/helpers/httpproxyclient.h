#ifndef HTTPPROXYCLIENT_H
#define HTTPPROXYCLIENT_H

#include "proxychannel.h"
#include "qhttpresponseheader.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class QLocalSocket;

// The worker side of a front-end proxy: a process that the proxy started serves requests the
// proxy hands it and answers through this client. The request being served is named by the
// dynamic property "RequestId", which the client's owner keeps current; answers carry it back.
// The proxy's message channel is a local socket whose address follows the key argument on the
// worker's command line; connectToProxy joins it.
class HttpProxyClient : public QObject
{
    Q_OBJECT
public:
    explicit HttpProxyClient(QObject *parent = nullptr);
    ~HttpProxyClient() override;

    // The value after keyArgument in the arguments; empty when it is missing.
    static QString channelAddress(const QStringList &arguments, const QString &keyArgument);
    bool connectToProxy(const QString &address, int msecs = 30000);
    bool isConnected() const;
    // 0: answer headers travel Base64-encoded; 1 (the default): as text. The pool's setting.
    void setProtocol(int protocol);
    bool sendMessage(const QVariantMap &header, const QByteArray &payload = QByteArray());
    bool waitForBytesWritten(int msecs = 30000);

public slots:
    // Hands an answer to the proxy; false when it cannot leave (no connection to a proxy).
    virtual bool sendResponse(const QHttpResponseHeader &header, const QByteArray &body);

signals:
    // One message from the proxy. An "HttpRequest" also comes as httpRequest.
    void messageReceived(const QVariantMap &header, const QByteArray &payload);
    void httpRequest(const QString &requestId, const QByteArray &header, const QByteArray &body);
    void disconnected();

private:
    void readChannel();

    QLocalSocket *m_socket = nullptr;
    ProxyChannelCodec m_codec;
    int m_protocol = 1;
};

#endif
