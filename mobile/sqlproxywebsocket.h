#ifndef SQLPROXYWEBSOCKET_H
#define SQLPROXYWEBSOCKET_H

#include "websocket.h"

#include <QPair>

#include <QAtomicInteger>
#include <QMap>
#include <QPointer>

class QTcpServer;
class QTcpSocket;

// The WebSocket of one SQL proxy client: its handshake proves the client knows the cipher key
// and hands it a password challenge; with the "reverse" feature the gateway listens on a TCP
// port for the client and relays the connections accepted there as reverse frames. Every other
// message goes to the ordinary delivery (newMessage).
class SqlProxyWebSocket : public WebSocket
{
    Q_OBJECT
public:
    // Where a port search starts while no search has bound one.
    static constexpr quint16 FirstSearchPort = 51000;

    explicit SqlProxyWebSocket(QObject *parent = nullptr);
    ~SqlProxyWebSocket() override;

    // Reverse mode binds ports for a remote client: off unless the gateway's settings allow it.
    static void setReverseModeAllowed(bool allowed);
    static bool reverseModeAllowed();
    // The ports "g" and "s" may bind (the search's own range by default: 16383 to 65534).
    static void setReversePortRange(quint16 lowest, quint16 highest);
    // The most reverse sockets one WebSocket holds; further connections are refused.
    static void setMaxReverseSockets(int count);
    static int maxReverseSockets();
    static QPair<quint16, quint16> reversePortRange();
    static quint16 lastReversePort();
    static void setLastReversePort(quint16 port);
    static QByteArray reversePrefix();
    // The handshake's proof header: hexadecimal of the enciphered client time (ISO with
    // milliseconds, 24 characters) followed by the client's version; false when it is none.
    static bool readProof(const QString &proof, QString *clientVersion);

    bool handshakeSubprotocol(const HttpHeader &request, QHttpResponseHeader &answer, int &status) override;
    void incomingMessage(const QByteArray &data, bool binary) override;

    QString passwordChallenge() const;
    bool reverseEnabled() const;
    quint16 reversePort() const;
    int reverseSocketCount() const;
    void writeReverseMessage(char command, quint16 socketId, const QByteArray &data = QByteArray());
    void clearRevereseSockets();

public slots:
    void newReverseConnection();
    void readReverseSocket();
    void reverseSocketClosed();

private:
    void handleReverseFrame(char command, quint16 port, quint16 socketId, const QByteArray &data);
    void ensureServer();
    bool bind(quint16 port);
    void searchPort();
    void listenOn(quint16 port);
    QTcpSocket *reverseSocket(quint16 socketId) const;

    QString m_challenge;
    bool m_reverseEnabled = false;
    QTcpServer *m_reverseServer = nullptr;
    quint16 m_lastSocketId = 0;
    QMap<quint16, QPointer<QTcpSocket>> m_reverseSockets;
    quint16 m_reversePort = 0;

    // Where the next search of any connection starts: the port the last search bound, or the
    // first search port again after a search that bound none.
    static QAtomicInteger<quint16> m_iLastReversePort;
};

#endif
