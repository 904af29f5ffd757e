#ifndef HTTPCLIENT_H
#define HTTPCLIENT_H

#include "httpmessageparser.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QObject>
#include <QScopedPointer>
#include <QUrl>

class QIODevice;
class HttpClientPrivate;

// A blocking HTTP client: request() sends one request and waits for its answer, each step
// bounded by its time-out, over TCP, TLS or a local socket. A kept connection is used again
// for the next request.
class HttpClient : public QObject
{
    Q_OBJECT
public:
    // 0 TCP, 1 TLS, 2 local socket (the host is the socket's name); as HttpSocket::ConnectionMode.
    enum ConnectionMode { ConnectionTcp = 0, ConnectionTls = 1, ConnectionLocal = 2 };

    explicit HttpClient(QObject *parent = nullptr);
    HttpClient(const QString &host, quint16 port, QObject *parent = nullptr);
    ~HttpClient() override;

    // Port 0 means 80 for TCP and 443 for TLS.
    void setHost(const QString &host, int connectionMode = ConnectionTcp, quint16 port = 0);
    // "http" or "https", host and port of the URL.
    void setHost(const QUrl &url);
    QString host() const;
    quint16 port() const;
    int connectionMode() const;

    // Kept for callers that choose the platform's own network interface; this client always
    // speaks through its one socket layer, so the choice changes nothing on the wire.
    void setUseNativeApi(bool useNativeApi);
    bool useNativeApi() const;

    void setConnectTimeout(int msecs);
    // The longest wait for the next bytes of the answer.
    void setReadTimeout(int msecs);
    // The longest wait for the request's bytes to leave.
    void setWriteTimeout(int msecs);
    void setLimits(const HttpLimits &limits);

    // True when a complete response arrived. Its body goes to responseDevice when given,
    // otherwise readAll() returns it.
    bool request(const QHttpRequestHeader &header, QIODevice *bodyDevice = nullptr, QIODevice *responseDevice = nullptr);
    bool request(const QHttpRequestHeader &header, const QByteArray &body, QIODevice *responseDevice = nullptr);

    QHttpResponseHeader lastResponse() const;
    QByteArray readAll();
    QString errorString() const;
    void close();

private:
    QScopedPointer<HttpClientPrivate> d;
};

#endif
