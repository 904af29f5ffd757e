#ifndef MOBILEPROXYHTTPSERVER_H
#define MOBILEPROXYHTTPSERVER_H

#include "httpserver.h"

#include <QHostAddress>

#include <functional>

// The gateway's HTTP server: listeners are opened and closed by queued calls from the gateway,
// which learns the outcome of an opening through started; answers come through sendResponse
// or as posted events (kind 17).
class MobileProxyHttpServer : public HttpServer
{
    Q_OBJECT
public:
    explicit MobileProxyHttpServer(QObject *parent = nullptr);

    // Offered every request first, on the thread serving its connection; true when it took
    // the request there. What it leaves comes through newRequest on the server's thread.
    // Set before the first listener opens.
    using ConnectionRouter = std::function<bool(const QHttpRequestHeader &, const QByteArray &, const QString &)>;
    void setConnectionRouter(const ConnectionRouter &router);

signals:
    void started(int port, QHostAddress address, bool listening, QString errorString);
    void stopped(int port, QHostAddress address);

public slots:
    void start(int port, QHostAddress address, bool tls);
    void stop(int port, QHostAddress address);
    void stop();

protected:
    void customEvent(QEvent *event) override;
    void onNewRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId) override;

private:
    ConnectionRouter m_router;
};

#endif
