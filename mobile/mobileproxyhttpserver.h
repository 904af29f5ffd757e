#ifndef MOBILEPROXYHTTPSERVER_H
#define MOBILEPROXYHTTPSERVER_H

#include "httpserver.h"

#include <QHostAddress>

// The gateway's HTTP server: listeners are opened and closed by queued calls from the gateway,
// which learns the outcome of an opening through started; answers come through sendResponse
// or as posted events (kind 17).
class MobileProxyHttpServer : public HttpServer
{
    Q_OBJECT
public:
    explicit MobileProxyHttpServer(QObject *parent = nullptr);

signals:
    void started(int port, QHostAddress address, bool listening, QString errorString);
    void stopped(int port, QHostAddress address);

public slots:
    void start(int port, QHostAddress address, bool tls);
    void stop(int port, QHostAddress address);
    void stop();

protected:
    void customEvent(QEvent *event) override;
};

#endif
