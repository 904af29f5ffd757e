#ifndef TLSSERVERSOCKET_H
#define TLSSERVERSOCKET_H

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// The TLS settings of a listener, built once and shared by all of its connections: the
// certificate chain and key are parsed and the cipher list is compiled a single time instead of
// for every handshake. Sessions are never resumed (no cache, no tickets), so each connection
// makes a full handshake, as before.
class TlsServerContext
{
public:
    // From the certificate chain (first the server's own), private key, protocol, cipher and
    // curve choices and options of a server configuration. Null, with the reason, when OpenSSL
    // refuses any of them (no certificate, a key that does not match it, no usable cipher).
    static std::shared_ptr<TlsServerContext> create(const QSslConfiguration &configuration,
                                                    QString *errorString = nullptr);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext &) = delete;
    TlsServerContext &operator=(const TlsServerContext &) = delete;

    SSL_CTX *handle() const { return m_ctx; }
    QSslCertificate localCertificate() const { return m_certificate; }

    // Whether these settings need nothing that only a QSslSocket provides (verifying peers,
    // choosing a next protocol).
    static bool suits(const QSslConfiguration &configuration);

private:
    TlsServerContext() = default;
    // Empty, or why OpenSSL refused a part of the configuration.
    QString setUp(const QSslConfiguration &configuration);
    SSL_CTX *m_ctx = nullptr;
    QSslCertificate m_certificate;
};

// The answering side of one TLS connection on an accepted descriptor, a QTcpSocket to whoever
// reads and writes it (HTTP, WebSocket, proxies), with OpenSSL working on memory buffers between
// the plain TCP socket it owns and the clear bytes it offers. Writes before the handshake ends
// wait for it; close() after disconnectFromHost() and abort() end the connection at once.
class TlsServerSocket : public QTcpSocket
{
    Q_OBJECT
public:
    explicit TlsServerSocket(std::shared_ptr<TlsServerContext> context, QObject *parent = nullptr);
    ~TlsServerSocket() override;

    bool setSocketDescriptor(qintptr descriptor, SocketState state = ConnectedState,
                             OpenMode openMode = ReadWrite) override;

    bool isEncrypted() const { return m_encrypted; }
    QSslCertificate localCertificate() const;
    // Hands what is written to the system now instead of on the next pass of the event loop.
    bool flush();

    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool canReadLine() const override;
    void close() override;
    void disconnectFromHost() override;
    void setReadBufferSize(qint64 size) override;
    void setSocketOption(QAbstractSocket::SocketOption option, const QVariant &value) override;
    QVariant socketOption(QAbstractSocket::SocketOption option) override;
    bool waitForConnected(int msecs = 30000) override;
    bool waitForReadyRead(int msecs = 30000) override;
    bool waitForBytesWritten(int msecs = 30000) override;
    bool waitForDisconnected(int msecs = 30000) override;

    // Either kind of TLS socket (this one or a QSslSocket), whether its handshake is done and
    // the certificate it showed its peer.
    static bool isTls(const QIODevice *socket);
    static bool isEncryptedSocket(const QIODevice *socket);
    static QSslCertificate localCertificateOf(const QIODevice *socket);
    static bool flushSocket(QIODevice *socket);

signals:
    void encrypted();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    // How a step of a transmit pass ended: go on to the next step, take in more ciphertext,
    // end the pass, or fail it; Gone when a receiver deleted the socket.
    enum class Pass { Go, Again, Stop, Gone, HandshakeFailed, ReadFailed };
    void transmit();
    void takeCiphertext();
    Pass handshake();
    void writeWaiting();
    Pass decrypt(bool *gotClear);
    void endTransmit(bool gotClear);
    void failTransmit(Pass pass, bool gotClear);
    void scheduleTransmit();
    bool sendOut();
    void fail(QAbstractSocket::SocketError error, const QString &text);
    void endNow();
    void onPlainDisconnected();
    qint64 clearAvailable() const { return m_in.size() - m_inPos; }
    bool inputFull() const;

    std::shared_ptr<TlsServerContext> m_context;
    QTcpSocket *m_plain = nullptr;
    SSL *m_ssl = nullptr;
    BIO *m_rbio = nullptr; // ciphertext from the peer, owned by m_ssl
    BIO *m_wbio = nullptr; // ciphertext for the peer, owned by m_ssl
    QByteArray m_in;       // clear bytes not read yet, from m_inPos
    qint64 m_inPos = 0;
    QByteArray m_waiting;  // clear bytes written before the handshake ended
    qint64 m_readLimit = 0;
    qint64 m_clearWritten = 0;
    bool m_encrypted = false;
    bool m_shutdownSent = false;
    bool m_peerShutdown = false;
    bool m_closeAfterHandshake = false;
    bool m_transmitQueued = false;
    bool m_inTransmit = false;
    bool m_disconnectedSent = false;
};

#endif
