#ifndef HTTPSOCKET_H
#define HTTPSOCKET_H

#include "httpmessageparser.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QObject>
#include <QScopedPointer>

#include <functional>

class QTcpSocket;
class HttpSocketPrivate;

// One HTTP connection over TCP (or TLS). The asking side (mode 0) writes requests and reads
// responses; the answering side (mode 1) reads requests and writes responses. Each complete
// message arrives as one signal, also when several follow on one kept connection.
class HttpSocket : public QObject
{
    Q_OBJECT
public:
    enum Mode { ModeClient = 0, ModeServer = 1 };
    enum ConnectionMode { ConnectionTcp = 0, ConnectionTls = 1, ConnectionLocal = 2 };
    // What happens to the connection after an answer (answering side) or a request (asking side):
    // 0 the HTTP rules (close when the request or the answer asks for it);
    // 1 close after every answer, one request per connection;
    // 2 keep it open whatever the request says: answers and pushed responses go out as they
    //   are written, no request has to wait for them; only an answer saying "Connection:
    //   close", the peer or close() ends it;
    // 3 the HTTP rules, and an answer with no request waiting for it is not written.
    enum KeepAlive { KeepAliveDefault = 0, KeepAliveClose = 1, KeepAliveOpen = 2, KeepAliveAnswersOnly = 3 };
    // Answering side: above this many unsent answer bytes no further request is read (a peer
    // that sends and never reads is held back by TCP), and backlogChanged tells whoever
    // writes the answers; reading goes on once no more than the low mark is left.
    static constexpr qint64 UnsentHighWater = 1024 * 1024;
    static constexpr qint64 UnsentLowWater = 256 * 1024;

    explicit HttpSocket(int mode = ModeClient, int connectionMode = ConnectionTcp, QObject *parent = nullptr);
    // The answering side of an accepted connection; the object becomes the socket's parent.
    HttpSocket(QTcpSocket *socket, int mode, QObject *parent = nullptr);
    // The answering side of an accepted plain TCP connection, whose descriptor it takes over
    // and reads and writes itself; socket() is null, takeSocket() makes a socket of it.
    HttpSocket(qintptr descriptor, QObject *parent = nullptr);
    ~HttpSocket() override;

    int mode() const;
    int connectionMode() const;
    void setKeepAlive(int keepAlive);
    int keepAlive() const;

    void setLimits(const HttpLimits &limits);
    // Answering side: the bodies this connection receives count against that budget until the
    // answer to their request has been written (or, when answers are not paired with requests,
    // keep-alive 2, until newRequest hands them on) or the connection ends; a body that does not
    // fit is refused with 503.
    void setBodyBudget(const std::shared_ptr<HttpBodyBudget> &budget);
    // Answering side: a connection with no request in progress and nothing to answer is
    // closed after idleMsecs without traffic; a request must complete its header block within
    // requestMsecs of its first byte and may not pause longer than that in its body (answer 408),
    // and a TLS connection must complete its handshake within requestMsecs of being opened
    // (else it is closed). 0 switches a limit off.
    void setIdleTimeout(int idleMsecs);
    void setRequestTimeout(int requestMsecs);
    // Answering side: beyond requestMsecs from a request's first byte, its body must have come
    // at this many bytes a second on average, or the request is answered 408; 0 for no bound
    // but the pause.
    void setMinBodyRate(int bytesPerSecond);
    // Answering side: how many received requests may wait for their answers before reading
    // pauses (answers leave in the order of the requests).
    void setMaxPendingRequests(int count);
    // Answering side: a request is handed on through newRequest only once the answer to the one
    // before it was written; those behind it wait here (reading goes on, so a peer's end is
    // seen). For whoever answers out of order: answers are paired with requests in turn.
    void setRequestsInTurn(bool inTurn);
    // Answering side: each request goes to this call instead of newRequest, for the server that
    // owns the connection, which a call per request costs less than a signal. The call stays
    // until the object goes (it may be running when the server lets go of the connection);
    // muteRequestSink sends the requests from then on to newRequest again.
    using RequestSink = std::function<void(const QHttpRequestHeader &, const QByteArray &)>;
    void setRequestSink(const RequestSink &sink);
    void muteRequestSink();
    // Answering side: requests handed on and not answered yet (0 when answers are not matched
    // to requests, keep-alive 2).
    int answersOwed() const;

    // Asking side: connects and waits at most msecs.
    bool connectToHostAndWait(const QString &host, quint16 port, int msecs = 30000, QString *errorString = nullptr);
    bool waitForBytesWritten(int msecs = 30000);
    bool flush();

    bool isConnected() const;
    bool isEncrypted() const;
    QString peerAddress() const;
    QString errorString() const;
    QTcpSocket *socket() const;
    // Hands the connection over: this object lets go of it (it keeps the bytes it has not read)
    // and stops reading and answering; null when there is no connection.
    QTcpSocket *takeSocket();

public slots:
    bool sendRequest(const QHttpRequestHeader &header, const QByteArray &body = QByteArray());
    bool sendResponse(const QHttpResponseHeader &header, const QByteArray &body = QByteArray());
    // Closes after what has been written is sent.
    void close();

signals:
    void newRequest(const QHttpRequestHeader &header, const QByteArray &body);
    void newResponse(const QHttpResponseHeader &header, const QByteArray &body);
    void disconnected();
    // Answering side: the unsent answer bytes rose above the high mark (true) or fell to the
    // low mark again (false).
    void backlogChanged(bool backlogged);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    friend class HttpSocketPrivate;
    QScopedPointer<HttpSocketPrivate> d;
};

#endif
