#ifndef HTTPSERVER_H
#define HTTPSERVER_H

#include "httpmessageparser.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QScopedPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QStringList>

#include <functional>

class QTcpSocket;
class HttpServerPrivate;

// An HTTP server with any number of listeners, plain or TLS. Every complete request arrives
// through newRequest with the text id of its connection; answers are written by that id, in
// the order of the requests of a connection.
// Connections are handed round to threadCount() event-loop threads, which read, parse and write
// them; newRequest and disconnected come on the server's own thread (where its handlers and
// their objects live) unless setRequestThread lets the handlers run on the connection's
// thread. Every function may be called from any thread; a handler on a connection's thread
// touches only its own connection through them.
class HttpServer : public QObject
{
    Q_OBJECT
public:
    enum Mode { ModePlain = 0, ModeTls = 1 };
    Q_ENUM(Mode)
    // What happens to a connection after an answer; the values of HttpSocket::KeepAlive:
    // 0 the HTTP rules, 1 close after every answer, 2 keep it open for further answers and
    // pushed responses, 3 the HTTP rules and nothing is written when no request waits.
    enum ConnectionMode { ConnectionDefault = 0, ConnectionClose = 1, ConnectionKeepOpen = 2, ConnectionAnswersOnly = 3 };
    Q_ENUM(ConnectionMode)
    // Where onNewRequest runs: on the server's thread (handlers that touch its objects), or on
    // the thread serving the connection (handlers that are thread-safe; the answer then leaves
    // without a hop between threads).
    enum RequestThread { RequestsOnServerThread = 0, RequestsOnConnectionThread = 1 };
    Q_ENUM(RequestThread)

    // The deadlines and the TLS floor a server starts with.
    struct Bounds
    {
        // Milliseconds: a request's header block (and a TLS handshake) must be complete within
        // this of its first byte (of the connection), and its body may pause no longer (408).
        int requestTimeout = 30000;
        // Bytes a second a body must average beyond requestTimeout from its request's first
        // byte (408 when it falls behind); 0 for no bound but the pause.
        int minBodyRate = 500;
        // The oldest TLS version a listener accepts.
        QSsl::SslProtocol minimumTls = QSsl::TlsV1_2OrLater;
    };
    // The bounds of servers made from now on; a program sets them once from its settings.
    static Bounds defaultBounds();
    static void setDefaultBounds(const Bounds &bounds);
    // From "httpRequestTimeout" (ms), "httpBodyMinRate" (bytes a second) and
    // "tlsMinimumVersion" ("1.0" to "1.3") as value gives them; empty or unusable values keep
    // their default (an unusable one is named in errors).
    static Bounds boundsFromSettings(const std::function<QString(const QString &)> &value,
                                     QStringList *errors = nullptr);

    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;

    // Listens in the mode set by setMode (plain unless changed).
    bool listen(const QHostAddress &address, quint16 port);
    // TLS needs certificate and private key. Listening again where the server already listens
    // in the same mode succeeds without change.
    bool listen(const QHostAddress &address, quint16 port, Mode mode, QString *errorString = nullptr);
    bool isListening(const QHostAddress &address) const;
    bool isListening() const;
    // Whether a listener of that mode is open on exactly that port and address.
    bool isListening(quint16 port, const QHostAddress &address, Mode mode) const;
    // The port of the first listener on that address (of any mode, or of that mode); 0 if none.
    quint16 serverPort(const QHostAddress &address) const;
    quint16 serverPort(const QHostAddress &address, Mode mode) const;
    // Closes that listener; its connections stay.
    void close(int port, const QHostAddress &address);
    // Closes every listener and every connection (each one reported by disconnected).
    void closeAll();

    // Threads serving the connections; set before the first connection comes, 0 for the cores
    // the process may run on. 1 serves them on the server's own thread.
    void setThreadCount(int count);
    int threadCount() const;
    // The count a server starts with: 1 unless the process set another (a program from its
    // settings; 0 for the cores the process may run on).
    static int defaultThreadCount();
    static void setDefaultThreadCount(int count);
    void setRequestThread(RequestThread where);
    RequestThread requestThread() const;

    void setConnectionMode(ConnectionMode mode);
    ConnectionMode connectionMode() const;
    void setMode(Mode mode);
    Mode mode() const;

    void setServerCertificate(const QSslCertificate &certificate);
    void setServerPrivateKey(const QSslKey &key);
    void setServerCertificateChain(const QList<QSslCertificate> &chain);
    void setPeerVerifyMode(QSslSocket::PeerVerifyMode mode);

    // Bounds and time-outs for connections accepted from now on (see HttpSocket).
    void setLimits(const HttpLimits &limits);
    HttpLimits limits() const;
    // Bytes of request bodies that connections hold now, read or handed on and not answered.
    qint64 heldBodyBytes() const;
    void setIdleTimeout(int msecs);
    void setRequestTimeout(int msecs);
    void setMinBodyRate(int bytesPerSecond);
    // TLS listeners accept this version and later ones (Bounds::minimumTls unless set).
    void setMinimumTlsVersion(QSsl::SslProtocol protocol);
    // Answers are paired with a connection's requests in the order they are sent: a server whose
    // answers can be given out of order (on several threads, or some later than others) hands
    // on each request of a connection only once the one before it was answered (see HttpSocket).
    void setRequestsInTurn(bool inTurn);

    bool haveSocket(const QString &socketId) const;
    bool isSslConnection(const QString &socketId) const;
    QString peerAddress(const QString &socketId) const;
    // Sends what was written to the connection now, without waiting for the event loop.
    bool flushSocket(const QString &socketId);
    // Removes the connection from the server and hands over its socket (with the bytes that
    // follow the last request read); the caller owns it. Null when the connection is gone.
    QTcpSocket *takeSocket(const QString &socketId);
    QStringList socketIds() const;
    // Closes the connection after what has been written to it (reported by disconnected).
    void closeConnection(const QString &socketId);
    // On the connection's thread: its requests not answered yet, the one being handed to
    // onNewRequest included; -1 on any other thread or when the connection is gone. Answers
    // leave in the order they are written, so only a request that waits for no earlier answer
    // may be answered ahead of those queued elsewhere.
    int answersOwed(const QString &socketId) const;

public slots:
    // False when the connection is gone. Called on another thread than the connection's, true
    // means the answer went to its thread, which decides whether it is written (an answer
    // nobody waits for in ConnectionAnswersOnly is dropped there).
    bool sendResponse(const QHttpResponseHeader &header, const QByteArray &body, const QString &socketId);
    // An answer of its header alone.
    bool sendResponse(const QHttpResponseHeader &header, const QString &socketId);

signals:
    void newRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId);
    void disconnected(const QString &socketId);
    // On the server's thread: the connection holds more unsent answer bytes than its bound
    // (HttpSocket::UnsentHighWater; it reads no further request meanwhile), or has taken them.
    void backlogChanged(const QString &socketId, bool backlogged);

protected:
    // Called for every complete request, on the thread requestThread() names; emits newRequest.
    virtual void onNewRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId);
    // From onNewRequest on a connection's thread: newRequest comes on the server's thread, as
    // for a server whose requests stay there.
    void passToServerThread(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId);

private:
    friend class HttpServerPrivate;
    QScopedPointer<HttpServerPrivate> d;
};

#endif
