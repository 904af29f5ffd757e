#ifndef HTTPSOCKETSERVER_H
#define HTTPSOCKETSERVER_H

#include "httpmessageparser.h"
#include "httpserver.h"
#include "qhttpresponseheader.h"

#include <QHostAddress>
#include <QList>
#include <QObject>

#include <memory>

class HttpBodyBudget;
class HttpListener;
class HttpSocket;

// Listens for HTTP connections and hands each one out as an HttpSocket of the answering side,
// which then reports every request by itself. The connections stay open after answers and
// take responses at any time (no request has to wait for them); a connection object deletes
// itself once its peer has gone. Its connections are bounded as those of an HttpServer made at
// the same time: header and body sizes, one budget for the bodies they hold together, and the
// program's request time and body rate (HttpServer::defaultBounds).
class HttpSocketServer : public QObject
{
    Q_OBJECT
public:
    enum Mode { ModePlain = 0 };

    explicit HttpSocketServer(int mode = ModePlain, QObject *parent = nullptr);
    ~HttpSocketServer() override;

    int mode() const;
    bool listen(const QHostAddress &address, quint16 port);
    bool isListening(const QHostAddress &address) const;
    quint16 serverPort(const QHostAddress &address) const;
    void close(const QHostAddress &address);
    QString errorString() const;

    // Writes a response of its header alone on the connection.
    bool sendResponse(const QHttpResponseHeader &header, HttpSocket *socket);
    bool sendResponse(const QHttpResponseHeader &header, const QByteArray &body, HttpSocket *socket);

signals:
    void newConnection(HttpSocket *socket);

private:
    void accept(qintptr descriptor);

    int m_mode;
    const HttpLimits m_limits;
    const std::shared_ptr<HttpBodyBudget> m_bodyBudget;
    const HttpServer::Bounds m_bounds;
    QList<HttpListener *> m_listeners;
    QString m_errorString;
};

#endif
