#ifndef MOBILEPROXYHTTPSERVER_H
#define MOBILEPROXYHTTPSERVER_H

#include "httpserver.h"
#include "postedqueue.h"

#include <QHostAddress>

#include <functional>
#include <optional>

// The gateway's HTTP server: listeners are opened and closed by queued calls from the gateway,
// which learns the outcome of an opening through started; answers come through sendResponse
// or as posted events (kind 17).
class MobileProxyHttpServer : public HttpServer
{
    Q_OBJECT
public:
    explicit MobileProxyHttpServer(QObject *parent = nullptr);

    // Offered every request first, on the thread serving its connection; true when it took
    // the request there. What it leaves comes through newRequest on the server's thread, in a
    // later turn of its event loop, never inside the read of a connection.
    // Set before the first listener opens.
    using ConnectionRouter = std::function<bool(const QHttpRequestHeader &, const QByteArray &, const QString &)>;
    void setConnectionRouter(const ConnectionRouter &router);

    // On the server's thread: sends the answer in a later turn, in one queue with the requests
    // passed to newRequest, so that it leaves before the answers to requests queued after it.
    void sendResponseLater(const QHttpResponseHeader &header, const QByteArray &body, const QString &socketId);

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
    // A request for newRequest, or an answer to send (answer set). Only the header it carries
    // is made: an empty header allocates, and an entry is made and taken for every request.
    struct Queued
    {
        std::optional<QHttpRequestHeader> request;
        std::optional<QHttpResponseHeader> answer;
        QByteArray body;
        QString socketId;
    };
    void enqueue(Queued &&entry);
    void runQueued();

    ConnectionRouter m_router;
    // Filled on the threads serving connections and here, emptied here: one posted event
    // carries all that came while it waited, instead of an event and a wake-up each.
    PostedQueue<Queued> m_queue;
};

#endif
