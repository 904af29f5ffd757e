/*
 * Serves the answering side of TLS over a plain TCP socket, with OpenSSL working on memory buffers
 * instead of the descriptor. TlsServerContext turns a Qt configuration into one SSL_CTX that
 * connections share, and each TlsServerSocket has its own SSL. Incoming bytes go from m_plain
 * through m_rbio and SSL_read into m_in, where readData() takes them; outgoing bytes go through
 * SSL_write into m_wbio, and sendOut() moves them to m_plain. transmit() drives the handshake and
 * the incoming side once setSocketDescriptor() has succeeded. Receivers of signals may delete the
 * socket, so several methods watch it with a QPointer.
 */
#include "tlsserversocket.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSslCipher>
#include <QSslEllipticCurve>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// Drains the thread's OpenSSL error queue, oldest first, into a text of the form "what: first;
// second". Emptying the queue also keeps these errors from being blamed on a later call. With an
// empty queue the text is just what was passed in.
QString openSslError(const char *what)
{
    QString text = QString::fromLatin1(what);
    unsigned long code;
    bool first = true;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += QLatin1String(first ? ": " : "; ") + QString::fromLatin1(buffer);
        first = false;
    }
    return text;
}

// Returns a certificate the caller must free, or null if the bytes do not parse. d2i_X509 advances
// the pointer it is given, so it gets the separate variable p.
X509 *toX509(const QSslCertificate &certificate)
{
    const QByteArray der = certificate.toDer();
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    return d2i_X509(nullptr, &p, long(der.size()));
}

// Returns a key reference the caller must free, or null. An opaque key cannot be written as PEM,
// so its handle is used directly; raising the reference count lets the caller free the result
// without taking the key away from the QSslKey.
EVP_PKEY *toPkey(const QSslKey &key)
{
    if (key.algorithm() == QSsl::Opaque) {
        auto *pkey = reinterpret_cast<EVP_PKEY *>(key.handle());
        if (pkey)
            EVP_PKEY_up_ref(pkey);
        return pkey;
    }
    const QByteArray pem = key.toPem();
    // The BIO reads the bytes of pem in place without copying them, so pem has to live until the
    // key is parsed.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return pkey;
}

// The protocol range of each choice. What is secure now begins at TLS 1.2; older versions
// only when a choice names them.
bool protocolRange(QSsl::SslProtocol protocol, int *min, int *max)
{
    *max = 0;
    // Where *max stays 0, OpenSSL takes it as the highest version it supports, so the open-ended
    // choices need only a minimum.
    switch (protocol) {
    case QSsl::SecureProtocols: *min = TLS1_2_VERSION; return true;
    case QSsl::AnyProtocol:
    case QSsl::TlsV1SslV3:
    case QSsl::TlsV1_0OrLater: *min = TLS1_VERSION; return true;
    case QSsl::TlsV1_1OrLater: *min = TLS1_1_VERSION; return true;
    case QSsl::TlsV1_2OrLater: *min = TLS1_2_VERSION; return true;
    case QSsl::TlsV1_3OrLater: *min = TLS1_3_VERSION; return true;
    case QSsl::TlsV1_0: *min = *max = TLS1_VERSION; return true;
    case QSsl::TlsV1_1: *min = *max = TLS1_1_VERSION; return true;
    case QSsl::TlsV1_2: *min = *max = TLS1_2_VERSION; return true;
    case QSsl::TlsV1_3: *min = *max = TLS1_3_VERSION; return true;
    default: return false;
    }
}

// Qt names several options by what they disable, so the tests for renegotiation and cipher
// preference are negated: leaving the Qt option unset turns the OpenSSL flag on. SSL_OP_ALL
// already contains the empty-fragments flag, which is why that one has to be cleared explicitly
// when its option is unset.
long contextOptions(const QSslConfiguration &configuration)
{
    long options = SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TICKET;
    if (configuration.testSslOption(QSsl::SslOptionDisableEmptyFragments))
        options |= SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;
    else
        options &= ~long(SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    if (!configuration.testSslOption(QSsl::SslOptionDisableLegacyRenegotiation))
        options |= SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION;
    if (configuration.testSslOption(QSsl::SslOptionDisableCompression))
        options |= SSL_OP_NO_COMPRESSION;
    if (!configuration.testSslOption(QSsl::SslOptionDisableServerCipherPreference))
        options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
    return options;
}

// The most clear data a TLS record carries, so one SSL_read into a chunk of this size can take a
// whole record.
const int kChunk = 16384;

void applyOptions(SSL_CTX *ctx, const QSslConfiguration &configuration, int minVersion, int maxVersion)
{
    SSL_CTX_set_options(ctx, contextOptions(configuration));
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    // Like-for-like with one context per connection, where nothing could be resumed: every
    // connection makes a full handshake and no ticket is computed for it.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Under TLS 1.3 SSL_OP_NO_TICKET alone still lets stateful tickets go out; a count of 0 stops
    // them.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Finite-field Diffie-Hellman, where the cipher list allows it, with the standard groups
    // sized to the key.
    SSL_CTX_set_dh_auto(ctx, 1);
}

// The ciphers and curves the configuration names, if any: empty, or why OpenSSL refused them.
QString chooseAlgorithms(SSL_CTX *ctx, const QSslConfiguration &configuration)
{
    QStringList names;
    for (const QSslCipher &cipher : configuration.ciphers())
        names << cipher.name();
    // An empty list keeps OpenSSL's defaults. This call governs the ciphers up to TLS 1.2; the TLS
    // 1.3 suites are configured separately in OpenSSL.
    if (!names.isEmpty() && !SSL_CTX_set_cipher_list(ctx, names.join(QLatin1Char(':')).toLatin1().constData()))
        return openSslError("no usable cipher");
    QStringList curves;
    for (const QSslEllipticCurve &curve : configuration.ellipticCurves())
        curves << curve.shortName();
    if (!curves.isEmpty() && !SSL_CTX_set1_groups_list(ctx, curves.join(QLatin1Char(':')).toLatin1().constData()))
        return openSslError("no usable elliptic curve");
    return QString();
}

// The chain (the server's own certificate first) and its key: empty, or why OpenSSL refused one.
QString useCertificate(SSL_CTX *ctx, const QList<QSslCertificate> &chain, const QSslKey &key)
{
    X509 *leaf = toX509(chain.first());
    const bool leafUsed = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
    // The context took its own reference if it accepted the certificate, so this one is released
    // either way; X509_free accepts null.
    X509_free(leaf);
    if (!leafUsed)
        return openSslError("cannot use the server certificate");
    for (int i = 1; i < chain.size(); ++i) {
        X509 *extra = toX509(chain.at(i));
        // Unlike the leaf, an extra certificate belongs to the context once it is added, so it is
        // freed here only on failure.
        if (!extra || SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
            X509_free(extra);
            return openSslError("cannot use a chain certificate");
        }
    }
    EVP_PKEY *pkey = toPkey(key);
    const bool keyUsed = pkey && SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
    EVP_PKEY_free(pkey);
    if (!keyUsed)
        return openSslError("cannot use the private key");
    if (SSL_CTX_check_private_key(ctx) != 1)
        return openSslError("the private key does not belong to the certificate");
    return QString();
}

} // namespace

// Only an explicit VerifyNone passes: QueryPeer and Qt's default AutoVerifyPeer give false, just
// as VerifyPeer does.
bool TlsServerContext::suits(const QSslConfiguration &configuration)
{
    return configuration.peerVerifyMode() == QSslSocket::VerifyNone
        && configuration.allowedNextProtocols().isEmpty();
}

std::shared_ptr<TlsServerContext> TlsServerContext::create(const QSslConfiguration &configuration,
                                                           QString *errorString)
{
    // Errors left behind by earlier OpenSSL calls on this thread would otherwise turn up in the
    // reason given to the caller.
    ERR_clear_error();
    std::shared_ptr<TlsServerContext> context(new TlsServerContext);
    const QString error = context->setUp(configuration);
    if (error.isEmpty())
        return context;
    if (errorString)
        *errorString = error;
    return std::shared_ptr<TlsServerContext>();
}

// The chain and protocol are checked before a context is allocated. On a later failure m_ctx stays
// set and is freed by the destructor when create() drops the object.
QString TlsServerContext::setUp(const QSslConfiguration &configuration)
{
    const QList<QSslCertificate> chain = configuration.localCertificateChain();
    if (chain.isEmpty() || chain.first().isNull())
        return QStringLiteral("no server certificate");
    int minVersion = 0;
    int maxVersion = 0;
    if (!protocolRange(configuration.protocol(), &minVersion, &maxVersion))
        return QStringLiteral("unsupported protocol choice %1").arg(int(configuration.protocol()));
    m_certificate = chain.first();
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx)
        return openSslError("cannot make a TLS context");
    applyOptions(m_ctx, configuration, minVersion, maxVersion);
    QString error = chooseAlgorithms(m_ctx, configuration);
    if (error.isEmpty())
        error = useCertificate(m_ctx, chain, configuration.privateKey());
    return error;
}

TlsServerContext::~TlsServerContext()
{
    SSL_CTX_free(m_ctx);
}

TlsServerSocket::TlsServerSocket(std::shared_ptr<TlsServerContext> context, QObject *parent)
    : QTcpSocket(parent)
    , m_context(std::move(context))
{
}

TlsServerSocket::~TlsServerSocket()
{
    // m_plain is a child and is deleted only after this destructor has run, so its signals must be
    // cut off now or they could reach a half-destroyed object.
    if (m_plain)
        QObject::disconnect(m_plain, nullptr, this, nullptr);
    // The base class would otherwise report a disconnection from its destructor.
    setSocketState(UnconnectedState);
    // Also frees both BIOs, which SSL_set_bio() handed over to m_ssl.
    SSL_free(m_ssl);
}

// Builds the SSL with its two memory BIOs, then opens the plain socket on the descriptor and
// copies its addresses and state, so that users see an ordinary connected socket. The handshake
// itself runs later, in transmit(). A socket that already has m_plain refuses a second descriptor.
bool TlsServerSocket::setSocketDescriptor(qintptr descriptor, SocketState state, OpenMode openMode)
{
    if (m_plain || !m_context) {
        setErrorString(QStringLiteral("the connection already has a descriptor or no TLS context"));
        return false;
    }
    m_ssl = SSL_new(m_context->handle());
    m_rbio = BIO_new(BIO_s_mem());
    m_wbio = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_rbio || !m_wbio) {
        // The SSL does not own the BIOs until SSL_set_bio(), so here they are freed by hand and
        // the pointers cleared.
        BIO_free(m_rbio);
        BIO_free(m_wbio);
        m_rbio = m_wbio = nullptr;
        setErrorString(openSslError("cannot start TLS"));
        return false;
    }
    // With -1 an empty BIO asks for a retry instead of reporting the end of the data, so OpenSSL
    // answers SSL_ERROR_WANT_READ until more ciphertext is put in.
    BIO_set_mem_eof_return(m_rbio, -1);
    SSL_set_bio(m_ssl, m_rbio, m_wbio);
    SSL_set_accept_state(m_ssl);

    m_plain = new QTcpSocket(this);
    if (!m_plain->setSocketDescriptor(descriptor, state, openMode)) {
        setErrorString(m_plain->errorString());
        delete m_plain;
        m_plain = nullptr;
        return false;
    }
    setPeerAddress(m_plain->peerAddress());
    setPeerPort(m_plain->peerPort());
    setLocalAddress(m_plain->localAddress());
    setLocalPort(m_plain->localPort());
    setSocketState(m_plain->state());
    QIODevice::open(openMode);
    connect(m_plain, &QIODevice::readyRead, this, &TlsServerSocket::transmit);
    // Users count clear bytes, not ciphertext. After a write of 100 clear bytes the next report
    // says 100, however much ciphertext went out; with no clear bytes pending, as for handshake
    // records, the raw count is passed on. The counter is reset before the signal because a
    // receiver may write again from it.
    connect(m_plain, &QIODevice::bytesWritten, this, [this](qint64 written) {
        const qint64 clear = m_clearWritten;
        m_clearWritten = 0;
        emit bytesWritten(clear > 0 ? clear : written);
    });
    connect(m_plain, &QAbstractSocket::disconnected, this, &TlsServerSocket::onPlainDisconnected);
    connect(m_plain, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        setSocketError(error);
        setErrorString(m_plain->errorString());
        emit errorOccurred(error);
    });
    // Bytes that arrived before the connections above were made may bring no further readyRead, so
    // a queued pass picks them up, after the caller has had time to connect its own slots.
    if (m_plain->bytesAvailable() > 0)
        scheduleTransmit();
    return true;
}

QSslCertificate TlsServerSocket::localCertificate() const
{
    return m_context ? m_context->localCertificate() : QSslCertificate();
}

bool TlsServerSocket::flush()
{
    return m_plain && m_plain->flush();
}

// Clear bytes can sit in two places: QIODevice's own read buffer and the unread part of m_in.
// Ciphertext still held by m_plain is not counted.
qint64 TlsServerSocket::bytesAvailable() const
{
    return QIODevice::bytesAvailable() + clearAvailable();
}

qint64 TlsServerSocket::bytesToWrite() const
{
    // Adds clear bytes waiting for the handshake to ciphertext queued in the plain socket, so the
    // sum tells that output is pending rather than how many clear bytes remain.
    return m_waiting.size() + (m_plain ? m_plain->bytesToWrite() : 0);
}

bool TlsServerSocket::canReadLine() const
{
    return QIODevice::canReadLine() || m_in.indexOf('\n', int(m_inPos)) >= 0;
}

void TlsServerSocket::close()
{
    // abort() lets go of the write channel before it closes; a close after disconnectFromHost()
    // comes from an owner who no longer waits for the peer to take the rest.
    const bool now = writeChannelCount() == 0 || state() == ClosingState;
    QIODevice::close();
    m_in.clear();
    m_inPos = 0;
    if (now)
        endNow();
    else
        disconnectFromHost();
}

void TlsServerSocket::disconnectFromHost()
{
    // A socket that is already closing is left alone, so a repeated call has no effect.
    if (!m_plain || state() == UnconnectedState || state() == ClosingState)
        return;
    setSocketState(ClosingState);
    emit stateChanged(ClosingState);
    if (!m_encrypted && !m_waiting.isEmpty()) {
        // What was written waits for the handshake; the connection ends after it went out.
        m_closeAfterHandshake = true;
        return;
    }
    // The closing alert is sent at most once, and not after the peer has sent its own.
    if (m_encrypted && !m_shutdownSent && !m_peerShutdown) {
        m_shutdownSent = true;
        SSL_shutdown(m_ssl);
        sendOut();
    }
    // The plain socket still writes out what it has buffered before it closes, so the last data
    // and the alert can leave.
    m_plain->disconnectFromHost();
}

// The same bound applies separately to the ciphertext in m_plain and to the clear bytes here; 0
// means no bound. A larger size may make room for input that was held back, hence the queued pass.
void TlsServerSocket::setReadBufferSize(qint64 size)
{
    QTcpSocket::setReadBufferSize(size);
    m_readLimit = qMax<qint64>(0, size);
    if (m_plain)
        m_plain->setReadBufferSize(m_readLimit);
    if (!inputFull())
        scheduleTransmit();
}

void TlsServerSocket::setSocketOption(QAbstractSocket::SocketOption option, const QVariant &value)
{
    if (m_plain)
        m_plain->setSocketOption(option, value);
}

QVariant TlsServerSocket::socketOption(QAbstractSocket::SocketOption option)
{
    return m_plain ? m_plain->socketOption(option) : QVariant();
}

bool TlsServerSocket::waitForConnected(int)
{
    // An accepted descriptor is connected from the start, so there is nothing to wait for.
    return state() == ConnectedState;
}

// Succeeds only when there are more clear bytes than at the start. Handshake messages or part of a
// record keep the loop waiting, since they give the reader nothing. Slots run inside the loop and
// may delete the socket, so the guard is checked before members are used again.
bool TlsServerSocket::waitForReadyRead(int msecs)
{
    QPointer<TlsServerSocket> guard(this);
    const QDeadlineTimer deadline(msecs);
    const qint64 before = clearAvailable();
    while (guard && m_plain && state() != UnconnectedState) {
        transmit();
        if (!guard)
            return false;
        if (clearAvailable() > before)
            return true;
        if (!m_plain->waitForReadyRead(int(qMax<qint64>(0, deadline.remainingTime()))))
            break;
        if (deadline.hasExpired() && m_plain->bytesAvailable() == 0)
            break;
    }
    // The last wait may have brought ciphertext just as the time ran out, so it is decrypted
    // before the answer is given.
    if (guard && m_plain && m_plain->bytesAvailable() > 0)
        transmit();
    return guard && clearAvailable() > before;
}

// Before the handshake ends, waiting clear bytes can only leave once the peer's handshake messages
// have come in, so this first waits for reading and then uses the remaining time to wait for
// writing. With nothing queued in the plain socket it returns false.
bool TlsServerSocket::waitForBytesWritten(int msecs)
{
    const QDeadlineTimer deadline(msecs);
    QPointer<TlsServerSocket> guard(this);
    while (guard && m_plain && !m_encrypted && !m_waiting.isEmpty() && !deadline.hasExpired()) {
        if (!m_plain->waitForReadyRead(int(qMax<qint64>(0, deadline.remainingTime()))))
            return false;
        transmit();
    }
    if (!guard || !m_plain || m_plain->bytesToWrite() == 0)
        return false;
    return m_plain->waitForBytesWritten(int(qMax<qint64>(0, deadline.remainingTime())));
}

bool TlsServerSocket::waitForDisconnected(int msecs)
{
    if (!m_plain || state() == UnconnectedState)
        return false;
    return m_plain->waitForDisconnected(msecs);
}

bool TlsServerSocket::isTls(const QIODevice *socket)
{
    return qobject_cast<const TlsServerSocket *>(socket) || qobject_cast<const QSslSocket *>(socket);
}

bool TlsServerSocket::isEncryptedSocket(const QIODevice *socket)
{
    if (auto *own = qobject_cast<const TlsServerSocket *>(socket))
        return own->isEncrypted();
    auto *ssl = qobject_cast<const QSslSocket *>(socket);
    return ssl && ssl->isEncrypted();
}

QSslCertificate TlsServerSocket::localCertificateOf(const QIODevice *socket)
{
    if (auto *own = qobject_cast<const TlsServerSocket *>(socket))
        return own->isEncrypted() ? own->localCertificate() : QSslCertificate();
    auto *ssl = qobject_cast<const QSslSocket *>(socket);
    return ssl && ssl->isEncrypted() ? ssl->localCertificate() : QSslCertificate();
}

// flush() is not virtual, so the concrete type has to be found first; called through
// QAbstractSocket it would miss the plain socket underneath a TlsServerSocket.
bool TlsServerSocket::flushSocket(QIODevice *socket)
{
    if (auto *own = qobject_cast<TlsServerSocket *>(socket))
        return own->flush();
    if (auto *ssl = qobject_cast<QSslSocket *>(socket))
        return ssl->flush();
    auto *tcp = qobject_cast<QAbstractSocket *>(socket);
    return tcp && tcp->flush();
}

qint64 TlsServerSocket::readData(char *data, qint64 maxSize)
{
    const qint64 n = qMin(maxSize, clearAvailable());
    if (n > 0) {
        memcpy(data, m_in.constData() + m_inPos, size_t(n));
        // Reading moves m_inPos instead of shifting the buffer each time. The used front is cut
        // off only when it exceeds both kChunk and half the buffer: of 40000 bytes, 20000 read
        // leaves it in place, while 20001 read removes it and moves the other 19999.
        m_inPos += n;
        if (m_inPos == m_in.size()) {
            m_in.clear();
            m_inPos = 0;
        } else if (m_inPos > kChunk && m_inPos * 2 > m_in.size()) {
            m_in.remove(0, int(m_inPos));
            m_inPos = 0;
        }
        // Reading may have paused at the bound of the read buffer.
        if (m_readLimit > 0 && m_plain && m_plain->bytesAvailable() > 0)
            scheduleTransmit();
        return n;
    }
    // 0 tells QIODevice that nothing is there at the moment, -1 that nothing more will come.
    return state() == ConnectedState ? 0 : -1;
}

qint64 TlsServerSocket::writeData(const char *data, qint64 size)
{
    if (!m_plain || state() != ConnectedState || m_shutdownSent)
        return -1;
    if (size <= 0)
        return 0;
    // Before the handshake the data is only stored, yet reported as fully accepted; writeWaiting()
    // encrypts it later.
    if (!m_encrypted) {
        m_waiting.append(data, int(size));
        return size;
    }
    qint64 done = 0;
    while (done < size) {
        // SSL_write takes an int length, so a larger write goes in pieces of at most 1 GiB.
        const int part = int(qMin<qint64>(size - done, 1 << 30));
        const int written = SSL_write(m_ssl, data + done, part);
        if (written <= 0) {
            fail(QAbstractSocket::SslInternalError, openSslError("cannot encrypt"));
            return done > 0 ? done : -1;
        }
        done += written;
    }
    m_clearWritten += done;
    sendOut();
    return done;
}

// The bound is tested before a read and is not exact: with a limit of 10000 and 9999 bytes held
// there is still room, and the next SSL_read may add up to 16384 more.
bool TlsServerSocket::inputFull() const
{
    return m_readLimit > 0 && QIODevice::bytesAvailable() + clearAvailable() >= m_readLimit;
}

// Keeps at most one pass queued. The flag is cleared before the pass runs so that the pass can
// queue another, and Qt drops the queued call if the socket is destroyed first.
void TlsServerSocket::scheduleTransmit()
{
    if (m_transmitQueued)
        return;
    m_transmitQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        m_transmitQueued = false;
        transmit();
    }, Qt::QueuedConnection);
}

// OpenSSL writes only into m_wbio, so this has to follow the calls that can produce records:
// handshake, write and shutdown. Otherwise their output would stay in memory.
bool TlsServerSocket::sendOut()
{
    if (!m_plain)
        return false;
    char buffer[kChunk];
    int n;
    bool any = false;
    while ((n = BIO_read(m_wbio, buffer, sizeof buffer)) > 0) {
        m_plain->write(buffer, n);
        any = true;
    }
    return any;
}

// Repeats the steps of taking in ciphertext, advancing the handshake, decrypting and sending until
// input runs out, the read buffer is full or the peer has ended TLS. m_inTransmit turns away
// nested calls from slots that run during a pass. readyRead is left to the end, so it comes once
// per pass rather than once per record. After Gone no member may be touched.
void TlsServerSocket::transmit()
{
    if (!m_plain || !m_ssl || m_inTransmit)
        return;
    m_inTransmit = true;
    bool gotClear = false;
    forever {
        takeCiphertext();
        Pass pass = m_encrypted ? Pass::Go : handshake();
        if (pass == Pass::Again)
            continue;
        if (pass == Pass::Go)
            pass = decrypt(&gotClear);
        if (pass == Pass::Gone)
            return;
        if (pass == Pass::HandshakeFailed || pass == Pass::ReadFailed)
            return failTransmit(pass, gotClear);
        if (pass == Pass::Stop)
            break;
        sendOut();
        if (!m_plain || m_peerShutdown || inputFull() || m_plain->bytesAvailable() == 0)
            break;
    }
    endTransmit(gotClear);
}

void TlsServerSocket::takeCiphertext()
{
    char buffer[kChunk];
    // Take in ciphertext only as far as there is room for what it decrypts to.
    while (!inputFull() && m_plain->bytesAvailable() > 0) {
        const qint64 n = m_plain->read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        BIO_write(m_rbio, buffer, int(n));
    }
}

TlsServerSocket::Pass TlsServerSocket::handshake()
{
    const int r = SSL_do_handshake(m_ssl);
    // Sent before the result is examined, because a failed step may have left an alert here just
    // as a successful one leaves a reply.
    sendOut();
    if (r != 1) {
        if (SSL_get_error(m_ssl, r) != SSL_ERROR_WANT_READ)
            return Pass::HandshakeFailed;
        // The read bound may have left ciphertext in the plain socket, which is worth another
        // round; otherwise the pass ends until the peer sends more.
        return m_plain->bytesAvailable() > 0 ? Pass::Again : Pass::Stop;
    }
    QPointer<TlsServerSocket> guard(this);
    // Set before the signal so that receivers see the socket as encrypted.
    m_encrypted = true;
    emit encrypted();
    if (!guard)
        return Pass::Gone;
    if (m_waiting.isEmpty())
        return Pass::Go;
    writeWaiting();
    return m_plain ? Pass::Go : Pass::Stop;
}

void TlsServerSocket::writeWaiting()
{
    const QByteArray waiting = m_waiting;
    m_waiting.clear();
    const bool closeAfter = m_closeAfterHandshake;
    m_closeAfterHandshake = false;
    // writeData() refuses a closing socket and disconnectFromHost() ignores one, so the state goes
    // back to connected, without a signal, for the two calls below.
    if (closeAfter)
        setSocketState(ConnectedState);
    // Called directly because write() would refuse the data once close() has closed the device.
    writeData(waiting.constData(), waiting.size());
    if (closeAfter)
        disconnectFromHost();
}

// Reads records into m_in until OpenSSL needs more ciphertext, the read buffer is full or the peer
// ends TLS. Receiving the peer's closing alert counts as Go, not as a failure.
TlsServerSocket::Pass TlsServerSocket::decrypt(bool *gotClear)
{
    QPointer<TlsServerSocket> guard(this);
    while (!inputFull() && !m_peerShutdown) {
        // Decrypt straight into the buffer of clear bytes.
        const int old = m_in.size();
        m_in.resize(old + kChunk);
        const int r = SSL_read(m_ssl, m_in.data() + old, kChunk);
        if (r > 0) {
            // Trims the buffer to what arrived: 100 bytes held and 500 read leave 600.
            m_in.resize(old + r);
            *gotClear = true;
            continue;
        }
        m_in.resize(old);
        // SSL_get_error also looks at the thread's error queue, so no other OpenSSL call may come
        // between it and the SSL_read it explains.
        const int error = SSL_get_error(m_ssl, r);
        if (error == SSL_ERROR_WANT_READ)
            break;
        if (error != SSL_ERROR_ZERO_RETURN)
            return Pass::ReadFailed;
        // The peer ended TLS and reads nothing more, so no closing alert goes back.
        m_peerShutdown = true;
        sendOut();
        // This can lead to disconnected() through onPlainDisconnected(), where a receiver may
        // delete the socket; hence the check that follows.
        m_plain->disconnectFromHost();
        if (!guard)
            return Pass::Gone;
    }
    return Pass::Go;
}

void TlsServerSocket::endTransmit(bool gotClear)
{
    // Cleared before the signal, since a slot may wait for more data, which needs a new pass.
    m_inTransmit = false;
    if (gotClear)
        emit readyRead();
}

void TlsServerSocket::failTransmit(Pass pass, bool gotClear)
{
    QPointer<TlsServerSocket> guard(this);
    // What was decrypted before the failure still reaches the reader.
    endTransmit(gotClear);
    if (!guard)
        return;
    if (pass == Pass::HandshakeFailed)
        fail(QAbstractSocket::SslHandshakeFailedError, openSslError("TLS handshake failed"));
    else
        fail(QAbstractSocket::SslInternalError, openSslError("TLS read failed"));
}

// Ends the connection for good: the error is recorded, the alert goes out, errorOccurred is
// emitted and then endNow() reports the disconnection, unless a receiver has deleted the socket.
void TlsServerSocket::fail(QAbstractSocket::SocketError error, const QString &text)
{
    setSocketError(error);
    setErrorString(text);
    qDebug().noquote() << "TlsServerSocket:" << peerAddress().toString() << text;
    // The alert OpenSSL wrote (a refused hello, a bad record) goes to the system before the
    // close, which would drop it with the unsent rest; the peer then learns why.
    if (m_plain) {
        // From here on the plain socket's own signals must not report the end a second time or
        // ahead of the error.
        QObject::disconnect(m_plain, nullptr, this, nullptr);
        sendOut();
        m_plain->flush();
    }
    QPointer<TlsServerSocket> guard(this);
    emit errorOccurred(error);
    if (guard)
        endNow();
}

void TlsServerSocket::endNow()
{
    if (m_plain) {
        // With its signals cut off, abort() reports nothing here, so the end is announced by the
        // direct call below.
        QObject::disconnect(m_plain, nullptr, this, nullptr);
        m_plain->abort();
    }
    onPlainDisconnected();
}

void TlsServerSocket::onPlainDisconnected()
{
    // Whatever arrived before the end still counts.
    if (m_plain && m_plain->bytesAvailable() > 0 && m_encrypted)
        transmit();
    // Both the plain socket's signal and endNow() lead here, and the pass above may come back here
    // as well; the flag lets only the first one report the end.
    if (m_disconnectedSent)
        return;
    m_disconnectedSent = true;
    const SocketState previous = state();
    // The state changes before the signals so that slots already see the socket as unconnected; if
    // it was so before, nothing is emitted.
    setSocketState(UnconnectedState);
    if (previous != UnconnectedState) {
        emit stateChanged(UnconnectedState);
        emit readChannelFinished();
        emit disconnected();
    }
}
