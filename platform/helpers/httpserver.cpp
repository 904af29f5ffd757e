#include "httpserver.h"

#include "httpbodybudget.h"
#include "httplistener.h"
#include "httpsocket.h"
#include "tlsserversocket.h"

#include <QAtomicInteger>
#include <QHash>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

namespace {

// Ids are unique in the process, so an id handed to the wrong server finds nothing there.
QString nextSocketId()
{
    static QAtomicInteger<quint64> counter;
    return QString::number(++counter);
}

} // namespace

class HttpServerPrivate
{
public:
    explicit HttpServerPrivate(HttpServer *q)
        : q(q)
    {
    }

    bool hasIdentity() const { return !certificate.isNull() && !key.isNull(); }

    QSslConfiguration tlsConfiguration()
    {
        if (!configDirty)
            return config;
        config = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> local{certificate};
        for (const QSslCertificate &c : qAsConst(chain)) {
            if (c != certificate)
                local.append(c);
        }
        config.setLocalCertificateChain(local);
        config.setPrivateKey(key);
        config.setPeerVerifyMode(peerVerifyMode);
        // A server that verifies no peer has no use for the system's authorities, which a
        // QSslSocket would copy into the TLS context it builds for each connection.
        if (peerVerifyMode == QSslSocket::VerifyNone)
            config.setCaCertificates(QList<QSslCertificate>());
        configDirty = false;
        context.reset();
        contextFailed = false;
        return config;
    }

    // The context all TLS connections share while the identity stays; null when these settings
    // need a QSslSocket per connection or OpenSSL refused them (said once).
    std::shared_ptr<TlsServerContext> sharedContext()
    {
        const QSslConfiguration configuration = tlsConfiguration();
        if (context || contextFailed || !TlsServerContext::suits(configuration))
            return context;
        QString error;
        context = TlsServerContext::create(configuration, &error);
        if (!context) {
            contextFailed = true;
            qWarning().noquote() << "HttpServer: the TLS identity cannot be used:" << error;
        }
        return context;
    }

    void accept(qintptr descriptor, HttpListener *listener)
    {
        QTcpSocket *socket = nullptr;
        if (listener->mode() == HttpServer::ModeTls && TlsServerContext::suits(tlsConfiguration())) {
            const std::shared_ptr<TlsServerContext> shared = sharedContext();
            if (!shared) {
                // The handshake could only fail; the client learns it from the closed connection.
                ::close(int(descriptor));
                return;
            }
            auto *tls = new TlsServerSocket(shared);
            if (!tls->setSocketDescriptor(descriptor)) {
                delete tls;
                ::close(int(descriptor));
                return;
            }
            socket = tls;
        } else if (listener->mode() == HttpServer::ModeTls) {
            auto *ssl = new QSslSocket;
            if (!ssl->setSocketDescriptor(descriptor)) {
                delete ssl;
                return;
            }
            ssl->setSslConfiguration(tlsConfiguration());
            QObject::connect(ssl, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), ssl,
                             [ssl](const QList<QSslError> &errors) {
                                 for (const QSslError &e : errors)
                                     qWarning().noquote() << "HttpServer::accept: TLS error from"
                                                          << ssl->peerAddress().toString() << e.errorString();
                             });
            ssl->startServerEncryption();
            socket = ssl;
        } else {
            socket = new QTcpSocket;
            if (!socket->setSocketDescriptor(descriptor)) {
                delete socket;
                return;
            }
        }
        // Answers are small and one per request: sending them at once beats coalescing.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const QString id = nextSocketId();
        auto *connection = new HttpSocket(socket, HttpSocket::ModeServer, q);
        connection->setKeepAlive(connectionMode);
        connection->setLimits(limits);
        connection->setBodyBudget(bodyBudget);
        connection->setIdleTimeout(idleTimeout);
        connection->setRequestTimeout(requestTimeout);
        QObject::connect(connection, &HttpSocket::newRequest, q,
                         [this, id](const QHttpRequestHeader &header, const QByteArray &body) {
                             q->onNewRequest(header, body, id);
                         });
        QObject::connect(connection, &HttpSocket::disconnected, q, [this, id] { drop(id); });
        connections.insert(id, connection);
    }

    void drop(const QString &id)
    {
        HttpSocket *connection = connections.take(id);
        if (!connection)
            return;
        connection->deleteLater();
        emit q->disconnected(id);
    }

    HttpServer *q;
    QList<HttpListener *> listeners;
    QHash<QString, HttpSocket *> connections;
    HttpServer::ConnectionMode connectionMode = HttpServer::ConnectionDefault;
    HttpServer::Mode defaultMode = HttpServer::ModePlain;
    HttpLimits limits;
    std::shared_ptr<HttpBodyBudget> bodyBudget = std::make_shared<HttpBodyBudget>(limits.maxHeldBodies);
    int idleTimeout = 120000;
    int requestTimeout = 30000;

    QSslCertificate certificate;
    QSslKey key;
    QList<QSslCertificate> chain;
    QSslSocket::PeerVerifyMode peerVerifyMode = QSslSocket::VerifyNone;
    QSslConfiguration config;
    bool configDirty = true;
    std::shared_ptr<TlsServerContext> context;
    bool contextFailed = false;
};

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
    , d(new HttpServerPrivate(this))
{
    qRegisterMetaType<QHttpRequestHeader>();
    qRegisterMetaType<QHttpResponseHeader>();
}

HttpServer::~HttpServer()
{
    // Connections go with the object as its children; nobody is told any more.
    for (HttpSocket *connection : qAsConst(d->connections))
        QObject::disconnect(connection, nullptr, this, nullptr);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return listen(address, port, d->defaultMode, nullptr);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port, Mode mode, QString *errorString)
{
    for (HttpListener *listener : qAsConst(d->listeners)) {
        if (port != 0 && listener->serverPort() == port && listener->requestedAddress() == address
            && listener->mode() == mode)
            return true;
    }
    if (mode != ModePlain && mode != ModeTls) {
        if (errorString)
            *errorString = QStringLiteral("unknown listening mode %1").arg(int(mode));
        return false;
    }
    if (mode == ModeTls && !d->hasIdentity()) {
        if (errorString)
            *errorString = QStringLiteral("no TLS certificate and private key set");
        qWarning() << "HttpServer::listen: no TLS certificate and private key for port" << port;
        return false;
    }
    auto *listener = new HttpListener(
        mode, [this](qintptr descriptor, HttpListener *l) { d->accept(descriptor, l); }, this);
    listener->setRequestedAddress(address);
    if (!listener->listen(address, port)) {
        if (errorString)
            *errorString = listener->errorString();
        // Callers often walk up a range of ports; each taken one is no fault of its own.
        qDebug().noquote() << "HttpServer::listen: cannot listen on" << address.toString() << port
                           << listener->errorString();
        delete listener;
        return false;
    }
    d->listeners.append(listener);
    return true;
}

bool HttpServer::isListening(const QHostAddress &address) const
{
    for (HttpListener *listener : qAsConst(d->listeners)) {
        if (listener->requestedAddress() == address && listener->isListening())
            return true;
    }
    return false;
}

bool HttpServer::isListening() const
{
    return !d->listeners.isEmpty();
}

bool HttpServer::isListening(quint16 port, const QHostAddress &address, Mode mode) const
{
    for (HttpListener *listener : qAsConst(d->listeners)) {
        if (listener->serverPort() == port && listener->requestedAddress() == address && listener->mode() == mode
            && listener->isListening())
            return true;
    }
    return false;
}

quint16 HttpServer::serverPort(const QHostAddress &address) const
{
    for (HttpListener *listener : qAsConst(d->listeners)) {
        if (listener->requestedAddress() == address)
            return listener->serverPort();
    }
    return 0;
}

quint16 HttpServer::serverPort(const QHostAddress &address, Mode mode) const
{
    for (HttpListener *listener : qAsConst(d->listeners)) {
        if (listener->requestedAddress() == address && listener->mode() == mode)
            return listener->serverPort();
    }
    return 0;
}

void HttpServer::close(int port, const QHostAddress &address)
{
    for (int i = d->listeners.size() - 1; i >= 0; --i) {
        HttpListener *listener = d->listeners.at(i);
        if (listener->serverPort() == port && listener->requestedAddress() == address) {
            d->listeners.removeAt(i);
            listener->close();
            listener->deleteLater();
        }
    }
}

void HttpServer::closeAll()
{
    for (HttpListener *listener : qAsConst(d->listeners)) {
        listener->close();
        listener->deleteLater();
    }
    d->listeners.clear();
    const QStringList ids = d->connections.keys();
    for (const QString &id : ids) {
        HttpSocket *connection = d->connections.take(id);
        if (!connection)
            continue;
        QObject::disconnect(connection, nullptr, this, nullptr);
        // What was written still leaves; a peer that does not take it is cut off later.
        if (QTcpSocket *socket = connection->takeSocket()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(5000, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            socket->disconnectFromHost();
        }
        connection->deleteLater();
        emit disconnected(id);
    }
}

void HttpServer::setConnectionMode(ConnectionMode mode)
{
    d->connectionMode = mode;
}

HttpServer::ConnectionMode HttpServer::connectionMode() const
{
    return d->connectionMode;
}

void HttpServer::setMode(Mode mode)
{
    d->defaultMode = mode;
}

HttpServer::Mode HttpServer::mode() const
{
    return d->defaultMode;
}

void HttpServer::setServerCertificate(const QSslCertificate &certificate)
{
    d->certificate = certificate;
    d->configDirty = true;
}

void HttpServer::setServerPrivateKey(const QSslKey &key)
{
    d->key = key;
    d->configDirty = true;
}

void HttpServer::setServerCertificateChain(const QList<QSslCertificate> &chain)
{
    d->chain = chain;
    d->configDirty = true;
}

void HttpServer::setPeerVerifyMode(QSslSocket::PeerVerifyMode mode)
{
    d->peerVerifyMode = mode;
    d->configDirty = true;
}

void HttpServer::setLimits(const HttpLimits &limits)
{
    // Connections already open keep counting against the budget they started with.
    if (limits.maxHeldBodies != d->limits.maxHeldBodies)
        d->bodyBudget = std::make_shared<HttpBodyBudget>(limits.maxHeldBodies);
    d->limits = limits;
}

qint64 HttpServer::heldBodyBytes() const
{
    return d->bodyBudget->held();
}

HttpLimits HttpServer::limits() const
{
    return d->limits;
}

void HttpServer::setIdleTimeout(int msecs)
{
    d->idleTimeout = msecs;
}

void HttpServer::setRequestTimeout(int msecs)
{
    d->requestTimeout = msecs;
}

bool HttpServer::haveSocket(const QString &socketId) const
{
    return d->connections.contains(socketId);
}

bool HttpServer::isSslConnection(const QString &socketId) const
{
    HttpSocket *connection = d->connections.value(socketId);
    return connection && connection->connectionMode() == HttpSocket::ConnectionTls;
}

QString HttpServer::peerAddress(const QString &socketId) const
{
    HttpSocket *connection = d->connections.value(socketId);
    return connection ? connection->peerAddress() : QString();
}

bool HttpServer::flushSocket(const QString &socketId)
{
    HttpSocket *connection = d->connections.value(socketId);
    return connection && connection->flush();
}

QTcpSocket *HttpServer::takeSocket(const QString &socketId)
{
    HttpSocket *connection = d->connections.take(socketId);
    if (!connection)
        return nullptr;
    QObject::disconnect(connection, nullptr, this, nullptr);
    QTcpSocket *socket = connection->takeSocket();
    connection->deleteLater();
    return socket;
}

QStringList HttpServer::socketIds() const
{
    return d->connections.keys();
}

void HttpServer::closeConnection(const QString &socketId)
{
    if (HttpSocket *connection = d->connections.value(socketId))
        connection->close();
}

bool HttpServer::sendResponse(const QHttpResponseHeader &header, const QByteArray &body, const QString &socketId)
{
    HttpSocket *connection = d->connections.value(socketId);
    if (!connection) {
        qWarning().noquote() << "HttpServer::sendResponse: no connection" << socketId;
        return false;
    }
    return connection->sendResponse(header, body);
}

bool HttpServer::sendResponse(const QHttpResponseHeader &header, const QString &socketId)
{
    return sendResponse(header, QByteArray(), socketId);
}

void HttpServer::onNewRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId)
{
    emit newRequest(header, body, socketId);
}
