/*
 * Accepts plain and TLS connections, hands them round robin to a set of connection threads and
 * carries requests, answers and closing between those threads and the server's own. An accepted
 * descriptor travels with a snapshot of the settings to one thread, which builds the socket there
 * and enters it in a table under a lock. Its requests come back through a sink, either posted to
 * the server's thread or handled in place. Calls that name a connection by id look it up in the
 * table, then act on the socket only on the thread that owns it.
 */
#include "httpserver.h"

#include "httpbodybudget.h"
#include "httplistener.h"
#include "httpserverthread.h"
#include "httpsocket.h"
#include "tlsserversocket.h"

#include <QAtomicInteger>
#include <QHash>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <memory>
#include <mutex>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace {

// Ids are unique in the process, so an id handed to the wrong server finds nothing there.
QString nextSocketId()
{
    // Atomic because servers living on different threads draw from the same counter. The increment
    // comes first, so the first id is "1".
    static QAtomicInteger<quint64> counter;
    return QString::number(++counter);
}

} // namespace

// Holds the settings, the listeners and the connection table. The settings are copied into
// Accepted for each new connection, and the table is the part that several threads read and write,
// under the lock.
class HttpServerPrivate
{
public:
    explicit HttpServerPrivate(HttpServer *q)
        : q(q)
        , home(new HttpServerThread(QString(), q))
    {
    }

    // Tests presence only. Whether the key belongs to the certificate comes out later, when the
    // TLS context is made or a handshake runs.
    bool hasIdentity() const { return !certificate.isNull() && !key.isNull(); }

    // Builds the configuration on first use after a setter marked it dirty and returns the cached
    // copy otherwise, so several setters in a row cost one rebuild.
    QSslConfiguration tlsConfiguration()
    {
        if (!configDirty)
            return config;
        config = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> local{certificate};
        for (const QSslCertificate &c : qAsConst(chain)) {
            // The server's own certificate goes first and is skipped if the chain repeats it:
            // certificate A with chain A, B gives A, B.
            if (c != certificate)
                local.append(c);
        }
        config.setLocalCertificateChain(local);
        config.setPrivateKey(key);
        config.setPeerVerifyMode(peerVerifyMode);
        config.setProtocol(minimumTls);
        // A server that verifies no peer has no use for the system's authorities, which a
        // QSslSocket would copy into the TLS context it builds for each connection.
        if (peerVerifyMode == QSslSocket::VerifyNone)
            config.setCaCertificates(QList<QSslCertificate>());
        configDirty = false;
        // A context made from the former identity must not serve new connections, and a former
        // failure must not keep a corrected identity from being tried. Connections being opened
        // hold their own reference to the old context.
        context.reset();
        contextFailed = false;
        return config;
    }

    // The context all TLS connections share while the identity stays; null when these settings
    // need a QSslSocket per connection or OpenSSL refused them (said once).
    std::shared_ptr<TlsServerContext> sharedContext()
    {
        // Has to run before the members below are read, since a rebuild in here resets both
        // context and contextFailed.
        const QSslConfiguration configuration = tlsConfiguration();
        if (context || contextFailed || !TlsServerContext::suits(configuration))
            return context;
        QString error;
        context = TlsServerContext::create(configuration, &error);
        if (!context) {
            // Without this flag every further TLS connection would try the same identity again and
            // repeat the warning. The next rebuild of the configuration clears it.
            contextFailed = true;
            qWarning().noquote() << "HttpServer: the TLS identity cannot be used:" << error;
        }
        return context;
    }

    // The connection and its thread, with what other threads may ask about it: the socket
    // itself may only be used on its own thread, which takes it out of the table under the
    // lock before it deletes it.
    struct Connection {
        // A null socket and a null io are what a lookup of an unknown id yields, so callers test
        // one of them before going on.
        HttpSocket *socket = nullptr;
        HttpServerThread *io = nullptr;
        // Copied when the connection is opened, so that other threads can read it without touching
        // the socket.
        bool tls = false;
        QString peer;
    };

    // The connection whose request its thread hands to onNewRequest: what the handler asks
    // about it or sends to it meanwhile finds it without taking the table's lock, which all
    // threads share. Cleared when the connection leaves the table.
    struct Current {
        // Null while no request is being handed over on this thread; the other two fields mean
        // nothing then.
        const HttpServerPrivate *server = nullptr;
        // Borrowed from the caller of deliver, so it is good only while onNewRequest runs.
        const QString *id = nullptr;
        Connection connection;
    };
    // One slot per thread, shared by all servers whose handlers run there, which is why the server
    // is compared as well as the id.
    static thread_local Current t_current;

    // The server is compared first because id is still null on a thread that has delivered
    // nothing.
    bool isCurrent(const QString &id) const { return t_current.server == this && *t_current.id == id; }
    void forgetCurrent(const HttpSocket *socket)
    {
        // Compares the socket so that removing some other connection during a handler leaves the
        // shortcut in place.
        if (t_current.server == this && t_current.connection.socket == socket)
            t_current.server = nullptr;
    }

    // What a connection is opened with, taken on the server's thread when it is accepted, so
    // that the thread serving it reads none of the server's settings.
    struct Accepted {
        qintptr descriptor = -1;
        bool tls = false;
        // For a TLS connection either this or sslConfiguration is filled, and openSocket picks the
        // kind of socket by which one it is. A plain connection leaves both at their defaults.
        std::shared_ptr<TlsServerContext> context;
        QSslConfiguration sslConfiguration;
        HttpServer::ConnectionMode connectionMode = HttpServer::ConnectionDefault;
        HttpLimits limits;
        std::shared_ptr<HttpBodyBudget> bodyBudget;
        int idleTimeout = 0;
        int requestTimeout = 0;
        int minBodyRate = 0;
        bool requestsInTurn = false;
    };

    // The connections' own threads, made when the first connection comes.
    void startThreads()
    {
        // The threads stay until the server is destroyed, so a filled vector also tells
        // setThreadCount that it is too late for a change.
        if (!threads.empty())
            return;
        // A single thread is made with the same arguments as home, so connections are then served
        // on the server's own thread. With a count of 4 the loop below makes HttpServer-0 to
        // HttpServer-3 instead.
        if (threadCount <= 1) {
            threads.emplace_back(new HttpServerThread(QString(), q));
            return;
        }
        for (int i = 0; i < threadCount; ++i)
            threads.emplace_back(new HttpServerThread(QStringLiteral("HttpServer-%1").arg(i), nullptr));
    }

    // Runs for each descriptor a listener takes in. Everything the connection needs is gathered
    // here, before the work moves to another thread.
    void accept(qintptr descriptor, HttpListener *listener)
    {
        Accepted accepted;
        accepted.descriptor = descriptor;
        if (listener->mode() == HttpServer::ModeTls) {
            accepted.tls = true;
            // Tells settings that need a QSslSocket per connection from a shared context that
            // could not be made: only the second ends the connection here.
            if (TlsServerContext::suits(tlsConfiguration())) {
                accepted.context = sharedContext();
                if (!accepted.context) {
                    // The handshake could only fail; the client learns it from the closed connection.
                    ::close(int(descriptor));
                    return;
                }
            } else {
                accepted.sslConfiguration = tlsConfiguration();
            }
        }
        accepted.connectionMode = connectionMode;
        accepted.limits = limits;
        accepted.bodyBudget = bodyBudget;
        accepted.idleTimeout = idleTimeout;
        accepted.requestTimeout = requestTimeout;
        accepted.minBodyRate = minBodyRate;
        accepted.requestsInTurn = requestsInTurn;
        // Must come before the choice of a thread, since both at() and the modulo below need a
        // vector that is not empty.
        startThreads();
        HttpServerThread *io = threads.at(nextThread).get();
        // With three threads the connections go to 0, 1, 2 and then 0 again, whatever load each
        // thread has.
        nextThread = (nextThread + 1) % threads.size();
        const QString id = nextSocketId();
        // The snapshot is captured by value because it has to outlive this call. The descriptor
        // belongs to the task from here on.
        io->post([this, io, accepted, id] { open(io, accepted, id); });
    }

    // The socket of a TLS connection.
    static QTcpSocket *openSocket(const Accepted &accepted)
    {
        // Null means that no connection comes about, and open then returns without entering
        // anything in the table, so no disconnected signal follows either.
        if (accepted.tls && accepted.context) {
            auto *tls = new TlsServerSocket(accepted.context);
            if (!tls->setSocketDescriptor(accepted.descriptor)) {
                delete tls;
                ::close(int(accepted.descriptor));
                return nullptr;
            }
            return tls;
        }
        if (accepted.tls) {
            auto *ssl = new QSslSocket;
            if (!ssl->setSocketDescriptor(accepted.descriptor)) {
                delete ssl;
                return nullptr;
            }
            // Has to be set before the encryption starts, because the handshake takes its
            // certificate, key and protocol from it.
            ssl->setSslConfiguration(accepted.sslConfiguration);
            // Only logs. Nothing here ignores the errors, so the peer verify mode decides whether
            // the handshake goes on. With the socket as context the captured pointer cannot
            // outlive it.
            QObject::connect(ssl, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), ssl,
                             [ssl](const QList<QSslError> &errors) {
                                 for (const QSslError &e : errors)
                                     qWarning().noquote() << "HttpServer::accept: TLS error from"
                                                          << ssl->peerAddress().toString() << e.errorString();
                             });
            // Returns before the handshake is done; the rest of it runs from this thread's event
            // loop.
            ssl->startServerEncryption();
            return ssl;
        }
        return nullptr;
    }

    // On the connection's thread.
    void open(HttpServerThread *io, const Accepted &accepted, const QString &id)
    {
        // Builds the connection on the thread that will serve it, because a Qt socket belongs to
        // the thread that creates it.
        HttpSocket *connection = nullptr;
        if (accepted.tls) {
            QTcpSocket *socket = openSocket(accepted);
            if (!socket)
                return;
            // Answers are small and one per request: sending them at once beats coalescing.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connection = new HttpSocket(socket, HttpSocket::ModeServer, io->context());
        } else {
            connection = new HttpSocket(accepted.descriptor, io->context());
        }
        connection->setKeepAlive(accepted.connectionMode);
        connection->setLimits(accepted.limits);
        connection->setBodyBudget(accepted.bodyBudget);
        connection->setIdleTimeout(accepted.idleTimeout);
        connection->setRequestTimeout(accepted.requestTimeout);
        connection->setMinBodyRate(accepted.minBodyRate);
        connection->setRequestsInTurn(accepted.requestsInTurn);
        // Asked from other threads while this one may be closing the socket, so taken here, once.
        const Connection entry{connection, io, connection->connectionMode() == HttpSocket::ConnectionTls,
                               connection->peerAddress()};
        // The sink carries its own copy of the entry, so delivering a request needs no lookup in
        // the table.
        connection->setRequestSink([this, id, entry](const QHttpRequestHeader &header, const QByteArray &body) {
            deliver(header, body, id, entry);
        });
        // With the thread's context object as receiver, takeLocal and closeLocal can cut these
        // connections in one call before they give the socket away.
        QObject::connect(connection, &HttpSocket::disconnected, io->context(), [this, id] { drop(id); });
        // Posted so that the signal is emitted on the server's thread, although the backlog
        // changes on this one.
        QObject::connect(connection, &HttpSocket::backlogChanged, io->context(), [this, id](bool backlogged) {
            home->post([this, id, backlogged] { emit q->backlogChanged(id, backlogged); });
        });
        // Entered last, so that other threads find only connections that are fully set up.
        std::lock_guard<std::mutex> guard(lock);
        connections.insert(id, entry);
    }

    // Handlers run on the server's thread unless the owner said they may run where the
    // connection lives; the requests of one connection keep their order either way.
    void deliver(const QHttpRequestHeader &header, const QByteArray &body, const QString &id, const Connection &connection)
    {
        if (requestThread == HttpServer::RequestsOnConnectionThread) {
            // Kept and put back because a handler that runs an event loop can let another request
            // be delivered on this thread inside the first one.
            const Current outer = t_current;
            t_current = {this, &id, connection};
            q->onNewRequest(header, body, id);
            t_current = outer;
        } else
            home->post([this, header, body, id] { q->onNewRequest(header, body, id); });
    }

    void reportGone(const QString &id)
    {
        // Only the id travels, since the socket may be deleted before the server's thread gets to
        // it.
        home->post([this, id] { emit q->disconnected(id); });
    }

    // On the connection's thread.
    void drop(const QString &id)
    {
        // Null when takeSocket or closeLocal removed the connection first; the end is then not
        // reported here a second time.
        HttpSocket *connection = takeLocal(id);
        if (!connection)
            return;
        // Deleted later because this runs from a signal of that very object.
        connection->deleteLater();
        reportGone(id);
    }

    // Returns a copy, which is an empty Connection for an unknown id. On another thread than the
    // connection's, its socket pointer may be tested for null but not followed, since the object
    // can vanish once the lock is released.
    Connection find(const QString &id) const
    {
        if (isCurrent(id))
            return t_current.connection;
        std::lock_guard<std::mutex> guard(lock);
        return connections.value(id);
    }

    // The connection of this id when it lives on the calling thread, else null.
    HttpSocket *local(const QString &id) const
    {
        // On the owning thread the pointer stays good for the caller, because removal from the
        // table and deletion happen on that same thread.
        const Connection c = find(id);
        return c.io && c.io->isCurrent() ? c.socket : nullptr;
    }

    // Removes the connection from the table when it lives on the calling thread; the caller
    // then owns it.
    HttpSocket *takeLocal(const QString &id)
    {
        // Held from the search to the erase, so that no other thread can see the entry once the
        // connection has an owner outside the table.
        std::lock_guard<std::mutex> guard(lock);
        auto it = connections.find(id);
        if (it == connections.end() || !it->io->isCurrent())
            return nullptr;
        HttpSocket *connection = it->socket;
        // Without this the later end of the socket would still call drop and report changes of the
        // backlog for an id that is gone.
        QObject::disconnect(connection, nullptr, it->io->context(), nullptr);
        connection->muteRequestSink();
        connections.erase(it);
        // Otherwise find would go on returning this connection through the shortcut for the rest
        // of the running handler.
        forgetCurrent(connection);
        return connection;
    }

    // On each connection's thread: what was written still leaves; a peer that does not take it
    // is cut off later. Returns the ids closed.
    QStringList closeLocal(HttpServerThread *io)
    {
        // Collected under the lock and closed after it is released: closing can emit signals at
        // once, and a slot that asked the table would wait forever on a mutex that is not
        // recursive.
        QList<QPair<QString, HttpSocket *>> closing;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto it = connections.begin(); it != connections.end();) {
                if (it->io == io) {
                    forgetCurrent(it->socket);
                    closing.append({it.key(), it->socket});
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        QStringList ids;
        for (const auto &entry : qAsConst(closing)) {
            HttpSocket *connection = entry.second;
            QObject::disconnect(connection, nullptr, io->context(), nullptr);
            connection->muteRequestSink();
            // Taken out of the HttpSocket so that the bytes still to be sent do not go down with
            // it.
            if (QTcpSocket *socket = connection->takeSocket()) {
                // Connected before disconnectFromHost, which emits disconnected right away when
                // nothing is left to write.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                // Gives a slow peer five seconds. The timer has the socket as its context, so it
                // does nothing if the socket is deleted earlier.
                QTimer::singleShot(5000, socket, [socket] {
                    socket->abort();
                    socket->deleteLater();
                });
                socket->disconnectFromHost();
            }
            connection->deleteLater();
            ids.append(entry.first);
        }
        return ids;
    }

    HttpServer *q;
    // The server's own thread, wherever the server lives.
    std::unique_ptr<HttpServerThread> home;
    QList<HttpListener *> listeners;
    // Read once when the server is made; a later change of the process default does not reach it.
    int threadCount = HttpServer::defaultThreadCount();
    HttpServer::RequestThread requestThread = HttpServer::RequestsOnServerThread;
    // Empty until the first connection is accepted.
    std::vector<std::unique_ptr<HttpServerThread>> threads;
    // Index of the thread that gets the next connection, used only by accept.
    size_t nextThread = 0;
    // Guards the connections table and nothing else; mutable so that const lookups can take it.
    mutable std::mutex lock;
    QHash<QString, Connection> connections;
    HttpServer::ConnectionMode connectionMode = HttpServer::ConnectionDefault;
    HttpServer::Mode defaultMode = HttpServer::ModePlain;
    HttpLimits limits;
    // Shared by the connections of this server, so the bound applies to their sum. Must be
    // declared after limits, as members are initialised in order of declaration.
    std::shared_ptr<HttpBodyBudget> bodyBudget = std::make_shared<HttpBodyBudget>(limits.maxHeldBodies);
    int idleTimeout = 120000;
    // One copy of the process-wide bounds, so that the three members below come from the same
    // state. They read it while being initialised, so it has to stay above them.
    const HttpServer::Bounds bounds = HttpServer::defaultBounds();
    int requestTimeout = bounds.requestTimeout;
    int minBodyRate = bounds.minBodyRate;
    QSsl::SslProtocol minimumTls = bounds.minimumTls;
    bool requestsInTurn = false;

    QSslCertificate certificate;
    QSslKey key;
    QList<QSslCertificate> chain;
    QSslSocket::PeerVerifyMode peerVerifyMode = QSslSocket::VerifyNone;
    QSslConfiguration config;
    // Starts true so that the first TLS connection builds the configuration.
    bool configDirty = true;
    std::shared_ptr<TlsServerContext> context;
    bool contextFailed = false;
};

thread_local HttpServerPrivate::Current HttpServerPrivate::t_current;

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
    , d(new HttpServerPrivate(this))
{
    // Qt needs both types registered to carry them in signals queued from one thread to another.
    qRegisterMetaType<QHttpRequestHeader>();
    qRegisterMetaType<QHttpResponseHeader>();
}

HttpServer::~HttpServer()
{
    // Each thread deletes its connections, whose signals go to its context only, and ends;
    // nobody is told any more.
    d->threads.clear();
    // The sockets are gone with their threads by now; the table holds plain pointers and frees
    // nothing.
    d->connections.clear();
}

namespace {

// A bare server serves on its own thread; a program's settings give its servers more.
QAtomicInt processThreadCount{1};

// The cores this process may run on: a program pinned to one core serves on one thread, as a
// server with a worker per core would.
int usableCores()
{
    // Counts the cores in the affinity mask: a process bound to cores 2 and 3 gets 2. If the call
    // fails, Qt's own count is used, and the result is at least 1 in both cases.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return qMax(1, CPU_COUNT(&set));
    return qMax(1, QThread::idealThreadCount());
}

} // namespace

namespace {

std::mutex boundsLock;
// Gives out a reference to shared state, so callers hold boundsLock for as long as they use it.
HttpServer::Bounds &processBounds()
{
    static HttpServer::Bounds bounds;
    return bounds;
}

// "1.0" to "1.3", also written "TLS1.2" or "tls 1.2"; false for anything else.
bool tlsVersionFromText(const QString &text, QSsl::SslProtocol *protocol)
{
    // Each name stands for that version or later, so "1.2" also admits 1.3.
    static const QList<QPair<QString, QSsl::SslProtocol>> names{
        {QStringLiteral("1.0"), QSsl::TlsV1_0OrLater},
        {QStringLiteral("1.1"), QSsl::TlsV1_1OrLater},
        {QStringLiteral("1.2"), QSsl::TlsV1_2OrLater},
        {QStringLiteral("1.3"), QSsl::TlsV1_3OrLater}};
    // " TLS 1.2 " is trimmed, loses its prefix and is trimmed again to "1.2". "TLSv1.2" leaves
    // "v1.2", which matches nothing, and the target is then left as it was.
    QString version = text.trimmed();
    if (version.startsWith(QLatin1String("tls"), Qt::CaseInsensitive))
        version = version.mid(3).trimmed();
    for (const auto &name : names) {
        if (version == name.first) {
            *protocol = name.second;
            return true;
        }
    }
    return false;
}

} // namespace

HttpServer::Bounds HttpServer::defaultBounds()
{
    std::lock_guard<std::mutex> guard(boundsLock);
    return processBounds();
}

void HttpServer::setDefaultBounds(const Bounds &bounds)
{
    // Reaches servers made afterwards; existing ones keep the copy they took.
    std::lock_guard<std::mutex> guard(boundsLock);
    processBounds() = bounds;
}

HttpServer::Bounds HttpServer::boundsFromSettings(const std::function<QString(const QString &)> &value,
                                                  QStringList *errors)
{
    // Starts from the built-in values of the type, not from the current process-wide bounds, and
    // only returns the result: the caller has to pass it to setDefaultBounds.
    Bounds bounds;
    // An absent or blank setting keeps the default silently. Text that is no int, or a number
    // below least, keeps it too but is reported: with least 0, "-1" is refused and "0" is taken.
    const auto number = [&](const char *key, int *target, int least) {
        const QString text = value(QLatin1String(key)).trimmed();
        if (text.isEmpty())
            return;
        bool ok = false;
        const int n = text.toInt(&ok);
        if (ok && n >= least)
            *target = n;
        else if (errors)
            errors->append(QStringLiteral("%1 = \"%2\" is no number from %3 up; %4 stays")
                               .arg(QLatin1String(key), text).arg(least).arg(*target));
    };
    number("httpRequestTimeout", &bounds.requestTimeout, 0);
    number("httpBodyMinRate", &bounds.minBodyRate, 0);
    const QString tls = value(QStringLiteral("tlsMinimumVersion")).trimmed();
    // The parsing happens inside this condition and stores the version, so it has to stand before
    // the test of errors; otherwise a caller that passes no list would lose the setting.
    if (!tls.isEmpty() && !tlsVersionFromText(tls, &bounds.minimumTls) && errors)
        errors->append(QStringLiteral("tlsMinimumVersion = \"%1\" names no TLS version (1.0 to 1.3); 1.2 stays").arg(tls));
    return bounds;
}

int HttpServer::defaultThreadCount()
{
    return processThreadCount.loadRelaxed();
}

void HttpServer::setDefaultThreadCount(int count)
{
    // Zero or less asks for one thread per usable core.
    processThreadCount.storeRelaxed(count > 0 ? count : usableCores());
}

void HttpServer::setThreadCount(int count)
{
    // Connections are bound to their threads and the round robin counts on a fixed vector, so the
    // number is settled once the first connection has come.
    if (!d->threads.empty()) {
        qWarning() << "HttpServer::setThreadCount: connections are served already; the count stays" << d->threadCount;
        return;
    }
    d->threadCount = count > 0 ? count : usableCores();
}

int HttpServer::threadCount() const
{
    return d->threadCount;
}

void HttpServer::setRequestThread(RequestThread where)
{
    d->requestThread = where;
}

HttpServer::RequestThread HttpServer::requestThread() const
{
    return d->requestThread;
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return listen(address, port, d->defaultMode, nullptr);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port, Mode mode, QString *errorString)
{
    // Asking again for the same address, port and mode succeeds without a second listener. Port 0
    // is exempt, because the system picks a new free port each time.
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
    // The identity must be set before a TLS port is opened; it can still be replaced later, for
    // the connections that follow.
    if (mode == ModeTls && !d->hasIdentity()) {
        if (errorString)
            *errorString = QStringLiteral("no TLS certificate and private key set");
        qWarning() << "HttpServer::listen: no TLS certificate and private key for port" << port;
        return false;
    }
    auto *listener = new HttpListener(
        mode, [this](qintptr descriptor, HttpListener *l) { d->accept(descriptor, l); }, this);
    // Kept as the caller wrote it, since the lookups and close compare against it.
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
    // The address has to equal the one asked for in listen: a listener on all interfaces is not
    // found under the loopback address.
    for (HttpListener *listener : qAsConst(d->listeners)) {
        if (listener->requestedAddress() == address && listener->isListening())
            return true;
    }
    return false;
}

bool HttpServer::isListening() const
{
    // True as soon as one listener is registered, without asking for its state as the other two
    // forms do.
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
    // With several listeners on the address, the port of the one opened first is returned; 0 means
    // there is none.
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
    // Goes backwards because removeAt shifts the later entries down. Connections accepted through
    // the listener stay open.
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
    // Listeners go first so that no new connection arrives while the existing ones are being
    // closed.
    for (HttpListener *listener : qAsConst(d->listeners)) {
        listener->close();
        listener->deleteLater();
    }
    d->listeners.clear();
    for (const std::unique_ptr<HttpServerThread> &io : d->threads) {
        QStringList closed;
        HttpServerThread *thread = io.get();
        // Waits for the thread to finish, which is what allows the result to be captured by
        // reference. The signals are then emitted on the calling thread, outside the table's lock.
        io->run([this, thread, &closed] { closed = d->closeLocal(thread); });
        for (const QString &id : qAsConst(closed))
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
    // Certificate and key may be set in either order, because nothing is built from them until a
    // TLS connection is accepted.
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
    // Stored after the comparison above, which needs the old value. If that bound is unchanged,
    // the budget and its running count stay in use.
    d->limits = limits;
}

qint64 HttpServer::heldBodyBytes() const
{
    // Covers the current budget only: after a change of maxHeldBodies, bodies held by older
    // connections are not in this sum.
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

void HttpServer::setMinBodyRate(int bytesPerSecond)
{
    d->minBodyRate = bytesPerSecond;
}

void HttpServer::setMinimumTlsVersion(QSsl::SslProtocol protocol)
{
    d->minimumTls = protocol;
    d->configDirty = true;
}

void HttpServer::setRequestsInTurn(bool inTurn)
{
    d->requestsInTurn = inTurn;
}

bool HttpServer::haveSocket(const QString &socketId) const
{
    // A snapshot: the connection can end on its own thread right after the answer.
    return d->find(socketId).socket;
}

bool HttpServer::isSslConnection(const QString &socketId) const
{
    return d->find(socketId).tls;
}

QString HttpServer::peerAddress(const QString &socketId) const
{
    // Comes from the table's copy, so it can be asked from any thread; empty for an unknown id.
    return d->find(socketId).peer;
}

bool HttpServer::flushSocket(const QString &socketId)
{
    HttpServerThread *io = d->find(socketId).io;
    if (!io)
        return false;
    bool flushed = false;
    // Looks the id up again on the connection's thread, since the connection may have ended in
    // between; the result is then false.
    io->run([this, &socketId, &flushed] {
        HttpSocket *connection = d->local(socketId);
        flushed = connection && connection->flush();
    });
    return flushed;
}

QTcpSocket *HttpServer::takeSocket(const QString &socketId)
{
    HttpServerThread *io = d->find(socketId).io;
    if (!io)
        return nullptr;
    // Has to be read out here, because inside the task the current thread is the connection's.
    QThread *caller = QThread::currentThread();
    QTcpSocket *socket = nullptr;
    io->run([this, &socketId, &socket, caller] {
        // Takes the connection off the table and cuts its signals, so no disconnected is emitted
        // for a socket taken this way. The caller owns the result.
        HttpSocket *connection = d->takeLocal(socketId);
        if (!connection)
            return;
        socket = connection->takeSocket();
        connection->deleteLater();
        // Only the thread it lives on can hand it to the caller's.
        if (socket && socket->thread() != caller)
            socket->moveToThread(caller);
    });
    return socket;
}

QStringList HttpServer::socketIds() const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return d->connections.keys();
}

void HttpServer::closeConnection(const QString &socketId)
{
    const HttpServerPrivate::Connection connection = d->find(socketId);
    if (!connection.socket)
        return;
    if (connection.io->isCurrent()) {
        // The entry is not removed here; that follows in drop when the socket reports its end.
        connection.socket->close();
        return;
    }
    // Closed on its own thread; a connection gone meanwhile needs no closing.
    connection.io->post([this, socketId] {
        if (HttpSocket *local = d->local(socketId))
            local->close();
    });
}

int HttpServer::answersOwed(const QString &socketId) const
{
    // Answers only on the connection's own thread. On any other thread the result is -1, the same
    // as for an unknown id.
    HttpSocket *connection = d->local(socketId);
    return connection ? connection->answersOwed() : -1;
}

bool HttpServer::sendResponse(const QHttpResponseHeader &header, const QByteArray &body, const QString &socketId)
{
    const HttpServerPrivate::Connection connection = d->find(socketId);
    if (!connection.socket) {
        qWarning().noquote() << "HttpServer::sendResponse: no connection" << socketId;
        return false;
    }
    // Here the caller gets the real outcome of sending. From another thread, true means only that
    // the answer was passed on.
    if (connection.io->isCurrent())
        return connection.socket->sendResponse(header, body);
    // The connection may end before the answer gets there; then nobody waits for it.
    connection.io->post([this, header, body, socketId] {
        if (HttpSocket *local = d->local(socketId))
            local->sendResponse(header, body);
    });
    return true;
}

bool HttpServer::sendResponse(const QHttpResponseHeader &header, const QString &socketId)
{
    return sendResponse(header, QByteArray(), socketId);
}

void HttpServer::onNewRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId)
{
    // Emitted on the thread that delivers the request, which is the connection's when the owner
    // asked for that.
    emit newRequest(header, body, socketId);
}

void HttpServer::passToServerThread(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId)
{
    // Lets a handler on a connection's thread pass a request on. It emits the signal directly
    // instead of calling onNewRequest, which would run the same handler again.
    d->home->post([this, header, body, socketId] { emit newRequest(header, body, socketId); });
}
