// The answering side of TLS connections on one shared context: bytes both ways (also written
// before the handshake ended), the bound of the read buffer, ending at once while the peer
// takes nothing, a peer that speaks no TLS, identities that cannot be used, full handshakes only.
#include "httpserver.h"
#include "rawclient.h"
#include "testpki.h"
#include "tlsserversocket.h"

#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The chain starts with the leaf, whose key is the private key set below, and the CA that issued
// it follows. VerifyNone means the server asks its clients for no certificate. Keys are parsed as
// RSA, so an identity passed in must hold an RSA key.
QSslConfiguration serverConfiguration(const TestPki::Identity &leaf, const TestPki::Identity &ca)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain({QSslCertificate(leaf.certPem, QSsl::Pem), QSslCertificate(ca.certPem, QSsl::Pem)});
    config.setPrivateKey(QSslKey(leaf.keyPem, QSsl::Rsa, QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

// Accepts every connection as a TlsServerSocket on one context.
class Listener : public QTcpServer
{
public:
    explicit Listener(std::shared_ptr<TlsServerContext> context)
        : context(std::move(context))
    {
        // Port 0 lets the system pick a free port; tests read it back with serverPort().
        listen(QHostAddress::LocalHost, 0);
    }
    // Runs the event loop while waiting, which is also what lets incomingConnection() be called.
    // It counts connections accepted so far: an entry whose socket has been deleted turns null but
    // stays in the list.
    bool waitAccepted(int n = 1) { return QTest::qWaitFor([&] { return accepted.size() >= n; }, 10000); }

    std::shared_ptr<TlsServerContext> context;
    QList<QPointer<TlsServerSocket>> accepted;
    // Set this before the event loop first turns after the client was started, or the connection
    // is accepted without it. It may stay empty.
    std::function<void(TlsServerSocket *)> onAccept;

protected:
    // onAccept is called directly from here, so signals it connects and limits it sets are in
    // place before the event loop brings in data from the peer. A failing QVERIFY only returns
    // from this function, leaving the socket out of the list, and waitAccepted() then times out.
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new TlsServerSocket(context, this);
        QVERIFY(socket->setSocketDescriptor(descriptor));
        accepted.append(socket);
        if (onAccept)
            onAccept(socket);
    }
};

// The order of the members matters: ca is initialised first because the initialiser of leaf signs
// with it. The name "localhost" has to match the one client() verifies.
struct Pki
{
    TestPki::Identity ca = TestPki::makeCa("Socket Root");
    TestPki::Identity leaf = TestPki::issue(ca, "localhost", 3);
};

// Only starts the connection; the caller waits for isEncrypted() and owns the returned socket,
// which has no parent. The test CA is the sole root it accepts, and the configuration must be set
// before connecting to count for the handshake.
QSslSocket *client(quint16 port, const Pki &pki)
{
    auto *ssl = new QSslSocket;
    QSslConfiguration config = ssl->sslConfiguration();
    config.setCaCertificates({QSslCertificate(pki.ca.certPem, QSsl::Pem)});
    ssl->setSslConfiguration(config);
    ssl->setPeerVerifyName(QStringLiteral("localhost"));
    ssl->connectToHostEncrypted(QStringLiteral("localhost"), port);
    return ssl;
}

// A plain i * 7 would repeat every 256 bytes and hide a lost or swapped block of that length.
// Adding i / 251 shifts the sequence: byte 0 is 0, but byte 256 is (1792 + 1) & 0xff = 1. The
// product stays within int for the sizes used here, at most 32 MiB.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

} // namespace

class tst_TlsServerSocket : public QObject
{
    Q_OBJECT

private slots:
    void bytesBothWays_data();
    void bytesBothWays();
    void readBufferBoundsWhatIsTaken();
    void endsAtOnceWhilePeerTakesNothing_data();
    void endsAtOnceWhilePeerTakesNothing();
    void peerWithoutTlsIsDropped();
    void unusableIdentity_data();
    void unusableIdentity();
    void serverTakesANewIdentity();
    void everyHandshakeIsFull();

private:
    Pki pki;
};

// The server echoes what it receives; a greeting written right after the accept, before the
// handshake, reaches the client first; a client that ends after writing still has it all taken.
void tst_TlsServerSocket::bytesBothWays_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("greet");
    QTest::addColumn<bool>("clientEnds");
    QTest::newRow("small") << 10 << false << false;
    QTest::newRow("greeting first") << 100 << true << false;
    QTest::newRow("4 MiB") << (4 << 20) << false << false;
    QTest::newRow("client ends after 1 MiB") << (1 << 20) << false << true;
}

void tst_TlsServerSocket::bytesBothWays()
{
    QFETCH(int, size);
    QFETCH(bool, greet);
    QFETCH(bool, clientEnds);
    std::shared_ptr<TlsServerContext> context = TlsServerContext::create(serverConfiguration(pki.leaf, pki.ca));
    QVERIFY(context);
    Listener listener(context);
    QByteArray taken;
    bool serverSawEnd = false;
    listener.onAccept = [&](TlsServerSocket *s) {
        if (greet)
            s->write("hello");
        // s is captured by value because it is a parameter of the enclosing lambda and is gone
        // when readyRead fires; the rest are locals of the test and can be captured by reference.
        connect(s, &QIODevice::readyRead, s, [&, s] {
            const QByteArray chunk = s->readAll();
            taken += chunk;
            if (!clientEnds)
                s->write(chunk);
        });
        connect(s, &QAbstractSocket::disconnected, s, [&] { serverSawEnd = true; });
    };
    QScopedPointer<QSslSocket> ssl(client(listener.serverPort(), pki));
    QVERIFY(QTest::qWaitFor([&] { return ssl->isEncrypted(); }, 10000));
    QVERIFY(listener.waitAccepted());
    // The two ends finish the handshake at different moments, so an encrypted client does not yet
    // mean an encrypted server.
    QTRY_VERIFY(listener.accepted.first()->isEncrypted());
    QCOMPARE(TlsServerSocket::localCertificateOf(listener.accepted.first()).toDer(), pki.leaf.certDer);
    QVERIFY(TlsServerSocket::isTls(listener.accepted.first()));

    const QByteArray sent = pattern(size);
    ssl->write(sent);
    // disconnectFromHost() follows the write at once, while most of the 1 MiB is still queued in
    // the client. The server must get all of it before it reports the end, so taken is compared
    // only after serverSawEnd.
    if (clientEnds) {
        ssl->disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] { return serverSawEnd; }, 20000));
        QCOMPARE(taken.size(), sent.size());
        QVERIFY(taken == sent);
        return;
    }
    // With the greeting the client expects 5 + 100 = 105 bytes, "hello" first.
    const QByteArray expected = (greet ? QByteArray("hello") : QByteArray()) + sent;
    QByteArray echoed;
    // readAll() empties the socket's buffer on each pass, so the pieces are added up here. Sizes
    // are compared before contents to give a readable failure instead of megabytes of bytes.
    QVERIFY(QTest::qWaitFor([&] { echoed += ssl->readAll(); return echoed.size() >= expected.size(); }, 20000));
    QCOMPARE(echoed.size(), expected.size());
    QVERIFY(echoed == expected);
}

// While the owner reads nothing, no more than about its read buffer is taken off the peer;
// the rest stays with TCP and arrives once reading goes on.
void tst_TlsServerSocket::readBufferBoundsWhatIsTaken()
{
    Listener listener(TlsServerContext::create(serverConfiguration(pki.leaf, pki.ca)));
    listener.onAccept = [](TlsServerSocket *s) { s->setReadBufferSize(64 * 1024); };
    QScopedPointer<QSslSocket> ssl(client(listener.serverPort(), pki));
    QVERIFY(QTest::qWaitFor([&] { return ssl->isEncrypted(); }, 10000));
    QVERIFY(listener.waitAccepted());
    TlsServerSocket *server = listener.accepted.first();
    const QByteArray sent = pattern(16 << 20);
    ssl->write(sent);
    QVERIFY(QTest::qWaitFor([&] { return server->bytesAvailable() >= 64 * 1024; }, 10000));
    // Time for more to arrive if nothing held it back.
    QTest::qWait(300);
    // The margin is one TLS record, which holds at most 16384 bytes of plaintext and can only be
    // decrypted whole. A record taken just below the limit may thus overshoot it, up to 65536 +
    // 16384 = 81920 bytes out of the 16 MiB sent.
    QVERIFY2(server->bytesAvailable() <= 64 * 1024 + 16384, QByteArray::number(server->bytesAvailable()).constData());

    QByteArray taken;
    // Each readAll() makes room in the buffer, so the server has to go back to the peer for more;
    // without that this loop would stall near the bound.
    QVERIFY(QTest::qWaitFor([&] { taken += server->readAll(); return taken.size() >= sent.size(); }, 30000));
    QVERIFY(taken == sent);
}

// A peer that takes nothing never lets the rest of a large answer out; abort(), and close()
// after disconnectFromHost(), end the connection there and then.
void tst_TlsServerSocket::endsAtOnceWhilePeerTakesNothing_data()
{
    QTest::addColumn<bool>("abort");
    QTest::newRow("abort") << true;
    QTest::newRow("close after disconnectFromHost") << false;
}

void tst_TlsServerSocket::endsAtOnceWhilePeerTakesNothing()
{
    QFETCH(bool, abort);
    Listener listener(TlsServerContext::create(serverConfiguration(pki.leaf, pki.ca)));
    QScopedPointer<QSslSocket> ssl(client(listener.serverPort(), pki));
    // The client never reads in this phase, so with this small limit it soon stops taking data
    // from TCP and the server's writes back up.
    ssl->setReadBufferSize(1024);
    QVERIFY(QTest::qWaitFor([&] { return ssl->isEncrypted(); }, 10000));
    QVERIFY(listener.waitAccepted());
    TlsServerSocket *server = listener.accepted.first();
    QTRY_VERIFY(server->isEncrypted());
    QSignalSpy gone(server, &QAbstractSocket::disconnected);
    // 32 MiB is meant to exceed what the system's socket buffers on both sides hold. The check on
    // bytesToWrite() confirms that data is really stuck, since the rest of the test means nothing
    // otherwise.
    server->write(pattern(32 << 20));
    QTest::qWait(200);
    QVERIFY(server->bytesToWrite() > 0);
    if (!abort) {
        server->disconnectFromHost();
        // With unsent bytes left, disconnectFromHost() only begins the closing and emits nothing
        // yet; it is close() that must cut it short.
        QCOMPARE(server->state(), QAbstractSocket::ClosingState);
        QCOMPARE(gone.count(), 0);
        server->close();
    } else {
        server->abort();
    }
    // No event loop turn lies between the call and these checks, so the state change and the
    // single disconnected signal must both happen inside abort() or close().
    QCOMPARE(server->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(gone.count(), 1);
    // 0 lifts the limit, letting the client drain what had already reached it and then notice the
    // end of the connection.
    ssl->setReadBufferSize(0);
    QVERIFY(QTest::qWaitFor([&] { ssl->readAll(); return ssl->state() == QAbstractSocket::UnconnectedState; }, 20000));
}

// Plain HTTP on a TLS port ends that connection without a request; the next client is served.
void tst_TlsServerSocket::peerWithoutTlsIsDropped()
{
    HttpServer server;
    server.setServerCertificate(QSslCertificate(pki.leaf.certPem, QSsl::Pem));
    server.setServerPrivateKey(QSslKey(pki.leaf.keyPem, QSsl::Rsa, QSsl::Pem));
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, HttpServer::ModeTls));
    const quint16 port = server.serverPort(QHostAddress::LocalHost, HttpServer::ModeTls);
    QStringList paths;
    connect(&server, &HttpServer::newRequest, &server,
            [&](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                paths << header.path();
                server.sendResponse(QHttpResponseHeader(200, "OK"), header.path().toLatin1(), id);
            });
    QSignalSpy gone(&server, &HttpServer::disconnected);

    RawClient plain;
    QVERIFY(plain.connectTo(port));
    plain.send("GET /plain HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(plain.waitClosed(10000));
    // An answer would carry the request path as its body, so the path's absence shows that none
    // was sent.
    QVERIFY(!plain.raw.contains("/plain"));
    QTRY_COMPARE(gone.count(), 1);

    RawClient tls(new QSslSocket);
    QVERIFY(tls.connectTls(port, {QSslCertificate(pki.ca.certPem, QSsl::Pem)}));
    tls.send("GET /tls HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(tls.waitResponses(1, 10000));
    QCOMPARE(tls.bodies.at(0), QByteArray("/tls"));
    // Both clients used the same server, so this list also proves that the plain request never
    // reached newRequest.
    QCOMPARE(paths, QStringList{"/tls"});
}

void tst_TlsServerSocket::unusableIdentity_data()
{
    QTest::addColumn<QByteArray>("certificate");
    QTest::addColumn<QByteArray>("key");
    const TestPki::Identity other = TestPki::issue(pki.ca, "other", 4);
    QTest::newRow("no certificate") << QByteArray() << pki.leaf.keyPem;
    QTest::newRow("key of another certificate") << pki.leaf.certPem << other.keyPem;
    QTest::newRow("no key") << pki.leaf.certPem << QByteArray();
}

void tst_TlsServerSocket::unusableIdentity()
{
    QFETCH(QByteArray, certificate);
    QFETCH(QByteArray, key);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // An empty column means the setter is not called at all, which leaves that part of the
    // identity missing from the configuration.
    if (!certificate.isEmpty())
        config.setLocalCertificateChain({QSslCertificate(certificate, QSsl::Pem)});
    if (!key.isEmpty())
        config.setPrivateKey(QSslKey(key, QSsl::Rsa, QSsl::Pem));
    QString error;
    QVERIFY(!TlsServerContext::create(config, &error));
    QVERIFY(!error.isEmpty());
    // The message may end up in a log, so it must not quote the key's PEM text.
    QVERIFY(!error.contains("PRIVATE KEY"));
}

// A server whose key does not fit its certificate drops each connection; once it is given a
// fitting identity, the next connections are served with it.
void tst_TlsServerSocket::serverTakesANewIdentity()
{
    const TestPki::Identity other = TestPki::issue(pki.ca, "other", 5);
    HttpServer server;
    server.setServerCertificate(QSslCertificate(pki.leaf.certPem, QSsl::Pem));
    // The mismatch does not stop listen() from succeeding; it shows only when a client connects.
    server.setServerPrivateKey(QSslKey(other.keyPem, QSsl::Rsa, QSsl::Pem));
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, HttpServer::ModeTls));
    const quint16 port = server.serverPort(QHostAddress::LocalHost, HttpServer::ModeTls);
    connect(&server, &HttpServer::newRequest, &server,
            [&](const QHttpRequestHeader &header, const QByteArray &, const QString &id) {
                server.sendResponse(QHttpResponseHeader(200, "OK"), header.path().toLatin1(), id);
            });
    {
        QScopedPointer<QSslSocket> refused(client(port, pki));
        QVERIFY(QTest::qWaitFor([&] { return refused->state() == QAbstractSocket::UnconnectedState; }, 10000));
        QVERIFY(!refused->isEncrypted());
    }
    // Replacing the certificate alone is enough, because the key already set belongs to other. The
    // server goes on listening on the same port.
    server.setServerCertificate(QSslCertificate(other.certPem, QSsl::Pem));
    RawClient tls(new QSslSocket);
    auto *ssl = qobject_cast<QSslSocket *>(tls.socket);
    // The new certificate is issued to "other" while the client connects to "localhost", so
    // verification would fail. The comparison with other.certDer below establishes which identity
    // was served instead.
    ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
    ssl->connectToHostEncrypted(QStringLiteral("localhost"), port);
    QVERIFY(QTest::qWaitFor([ssl] { return ssl->isEncrypted(); }, 10000));
    QCOMPARE(ssl->peerCertificate().toDer(), other.certDer);
    tls.send("GET /again HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(tls.waitResponses(1, 10000));
    QCOMPARE(tls.bodies.at(0), QByteArray("/again"));
}

// No session is resumed, neither by its id nor by a ticket: every connection makes a full
// handshake, as it did when each connection had a context of its own.
void tst_TlsServerSocket::everyHandshakeIsFull()
{
    HttpServer server;
    server.setServerCertificate(QSslCertificate(pki.leaf.certPem, QSsl::Pem));
    server.setServerPrivateKey(QSslKey(pki.leaf.keyPem, QSsl::Rsa, QSsl::Pem));
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, HttpServer::ModeTls));
    const QString address = QStringLiteral("127.0.0.1:") + QString::number(server.serverPort(QHostAddress::LocalHost));
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // With -reconnect, s_client connects once and then five more times offering the same session,
    // hence the 6 "New" lines expected below. Fixing the version at TLS 1.2 also fixes the text to
    // search for.
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("s_client"), QStringLiteral("-connect"), address,
                                              QStringLiteral("-tls1_2"), QStringLiteral("-reconnect")});
    QVERIFY(openssl.waitForStarted());
    // End of input makes s_client quit once it is done, instead of waiting for something to send.
    openssl.closeWriteChannel();
    // The server runs on this thread's event loop, so a blocking waitForFinished() would keep it
    // from answering the very handshakes openssl is waiting for.
    QVERIFY(QTest::qWaitFor([&] { return openssl.state() == QProcess::NotRunning; }, 30000));
    const QByteArray out = openssl.readAll();
    QVERIFY2(out.count("New, TLSv1.2") >= 6, out.constData());
    QVERIFY2(!out.contains("Reused,"), out.constData());
}

QTEST_MAIN(tst_TlsServerSocket)
#include "tst_tlsserversocket.moc"
