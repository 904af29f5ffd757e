#ifndef HTTPPROXYSERVER_H
#define HTTPPROXYSERVER_H

#include "proxyserverbase.h"
#include "proxyserverevent.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QHash>
#include <QHostAddress>
#include <QList>

class HttpServer;

// A pool of HTTP back ends behind our own listeners: each request goes to a ready back end
// and its answer to the connection that asked. A connection that does not take its answers
// holds back only itself: it reads no further request (HttpSocket), the back ends serve the
// other connections meanwhile, and once it has taken nothing for the idle time it is closed.
class HttpProxyServer : public ProxyServerBase
{
    Q_OBJECT
public:
    // Requests that wait for a ready back end; more are answered 503.
    static constexpr int MaxWaitingRequests = 1000;

    explicit HttpProxyServer(QObject *parent = nullptr);
    ~HttpProxyServer() override;

    ProxyServerProcess *createProcess() override;
    // Every request; the base forwards it whole.
    virtual void newRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId);
    // Hands the request to the ready back end with the fewest open requests, among the
    // processIds when that set is not empty; waits for one when none is ready.
    virtual bool forwardRequest(const QString &connectionId, const QHttpRequestHeader &header, const QByteArray &body,
                                const QString &socketId, const QSet<qint64> &processIds);
    // The same for a request given as header text.
    bool forwardRequest(const QString &connectionId, const QString &headerText, const QByteArray &body,
                        const QString &socketId, const QSet<qint64> &processIds);

    bool startListen(int port, const QHostAddress &address, bool tls, QString *errorString = nullptr);
    bool setServerCertificate(const QByteArray &pem, const QString &password, const QByteArray &chain);
    // Ends every running back end; the pool starts fresh ones at once.
    void stopExistingProcesses();
    // Closes the listeners and ends the pool.
    void stop();
    bool sendResponse(const QHttpResponseHeader &header, const QByteArray &body, const QString &socketId);
    HttpServer *httpServer() const;
    // For connections accepted from now on: how long one may take none of its answers, or
    // stay without a request, before it is closed (HttpServer::setIdleTimeout).
    void setIdleTimeout(int msecs);

    // Installs the first certificate of pem and its RSA key (pass phrase in UTF-8), the chain
    // when given, no client certificates, TLS mode. True when both certificate and key were read;
    // certificateRead tells whether the certificate was, description names it (for a log line).
    static bool installIdentity(HttpServer *server, const QByteArray &pem, const QString &password,
                                const QByteArray &chain, QString *description = nullptr, bool *certificateRead = nullptr);

protected:
    void customEvent(QEvent *event) override;

private:
    struct Waiting
    {
        QHttpRequestHeader header;
        QByteArray body;
        QString socketId;
        QSet<qint64> processIds;
    };
    bool dispatch(const Waiting &request);
    void dispatchWaiting();
    void refuseWaiting();
    void answerStatus(int status, const QString &socketId);
    void connectionGone(const QString &socketId);

    HttpServer *m_http;
    QList<Waiting> m_waiting;
};

#endif
