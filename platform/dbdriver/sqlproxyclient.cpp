/*
 * Gets a database connection through an SQL proxy: it reaches the proxy, agrees on the target
 * database and returns a loopback URL to open instead. newConnection runs the steps in order and
 * blocks its caller meanwhile: address check, connection, set-up as JSON lines or WebSocket
 * messages, loopback listener, then a SqlProxyChannel that takes over socket and listener. A
 * single clock, started before connecting, bounds the waits for the proxy's answers. The channel
 * works on a relay thread from a list kept under a lock, whose channel counts rise in relayThread
 * and fall again when a channel is destroyed.
 */
#include "sqlproxyclient.h"

#include "databaseconnectionparams.h"
#include "productdomain.h"
#include "qhttpresponseheader.h"
#include "quvsymetriccrypt.h"
#include "sqlproxychannel.h"
#include "websocketframe.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDateTime>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <memory>

namespace {
const int MaxLine = 64 * 1024;

// One set-up line ("...\n") within the time left; false on timeout, oversize or a closed socket.
bool readLine(QTcpSocket &socket, const QElapsedTimer &clock, int timeout, QByteArray *line)
{
    // A wake-up may bring only part of a line, so the buffer is tested again after each wait.
    // Bytes behind the newline stay in the socket for the next reader.
    for (;;) {
        if (socket.canReadLine()) {
            *line = socket.readLine(MaxLine + 1).trimmed();
            return true;
        }
        // This much data without a newline cannot become an acceptable line, and waiting on would
        // only let the buffer grow.
        if (socket.bytesAvailable() > MaxLine)
            return false;
        // What is left of the whole set-up's time, not a fresh timeout: with 10000 ms allowed and
        // 9400 gone, this wait gets 600. The test for zero or less matters because Qt takes a wait
        // of -1 as unlimited.
        const qint64 left = timeout - clock.elapsed();
        if (left <= 0 || !socket.waitForReadyRead(int(left)))
            return false;
    }
}

// Anything but a JSON object, broken text included, becomes an empty object. Its keys then read as
// empty strings or false, so a garbled reply ends in newConnection as a refusal with no reason
// given.
QJsonObject parseObject(const QByteArray &line)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    return doc.isObject() ? doc.object() : QJsonObject();
}

// The line protocol of the plain TCP transport: greeting with the challenge, request, reply.
bool lineSetup(QTcpSocket &socket, const DatabaseConnectionParams &params, const QString &connection,
               const QString &where, const QElapsedTimer &clock, int timeout, QJsonObject *reply, QString *error)
{
    QByteArray line;
    // The proxy speaks first here: the request cannot be built before the greeting, since the
    // password digest needs its challenge.
    if (!readLine(socket, clock, timeout, &line)) {
        *error = QStringLiteral("the SQL proxy at %1 sent no greeting").arg(where);
        return false;
    }
    const QString challenge = parseObject(line).value(QStringLiteral("challenge")).toString();
    QJsonObject request;
    request.insert(QStringLiteral("connection"), connection);
    request.insert(QStringLiteral("database"), params.databaseName());
    request.insert(QStringLiteral("type"), params.databaseType());
    // The password travels only as a digest bound to this channel's challenge.
    request.insert(QStringLiteral("proxypassword"),
                   QString::fromLatin1(QCryptographicHash::hash((params.proxyPassword() + challenge).toUtf8(),
                                                                QCryptographicHash::Sha256).toHex()));
    // Compact JSON holds no raw newline (one inside a string is escaped), so the appended one
    // marks the end of the request unambiguously.
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(timeout)) {
        *error = QStringLiteral("cannot write to the SQL proxy at %1: %2").arg(where, socket.errorString());
        return false;
    }
    if (!readLine(socket, clock, timeout, &line)) {
        *error = QStringLiteral("the SQL proxy at %1 did not answer").arg(where);
        return false;
    }
    *reply = parseObject(line);
    // True says only that a line came back. Whether the proxy accepted is decided by newConnection
    // from the status in the reply.
    return true;
}

// The WebSocket transport: the upgrade with the cipher-key proof, one set-up message, its
// reply. Only the answer's head and the reply's frame are read, so the relay finds the bytes
// that follow in the socket.
// Waits for more bytes of the proxy's answer until the set-up's time is up.
bool waitForMore(QTcpSocket &socket, const QElapsedTimer &clock, int timeout)
{
    const qint64 left = timeout - clock.elapsed();
    return left > 0 && socket.waitForReadyRead(int(left));
}

// The upgrade request and its answer; the challenge the proxy sends with its acceptance.
bool upgradeToWebSocket(QTcpSocket &socket, const DatabaseConnectionParams &params, const QString &where,
                        const QElapsedTimer &clock, int timeout, QString *challenge, QString *error)
{
    // The WebSocket standard asks for a random 16-byte key, filled here as four 32-bit words; in
    // Base64 it is 24 characters long.
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(nonce.data()), 4);
    const QByteArray key = nonce.toBase64();
    const QString proof = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QStringLiteral("2.0");
    // The path is percent-encoded below except for the characters / ? & =, so a query in it keeps
    // its meaning: "/my db?x=1" is sent as "/my%20db?x=1".
    const QString path = params.proxyPath().isEmpty() ? QStringLiteral("/") : params.proxyPath();
    socket.write("GET " + QUrl::toPercentEncoding(path, "/?&=") + " HTTP/1.1\r\n"
                 "Host: " + params.proxyHost().toUtf8() + ':' + QByteArray::number(params.proxyPort()) + "\r\n"
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: " + key + "\r\n"
                 "Sec-WebSocket-Protocol: sqlproxy." + QuvProductDomain().toLatin1() + "\r\n"
                 "QUVZARNSqlProxy: " + QUVSymetricCrypt::encrypt(proof.toUtf8()).toHex() + "\r\n\r\n");
    QByteArray head;
    // The head can arrive in pieces, even with the closing blank line split between two reads, so
    // the end is looked for in the collected bytes and not in the latest piece.
    while (!head.endsWith("\r\n\r\n")) {
        // Waits only when the buffer is empty: waitForReadyRead reports new arrivals, so calling
        // it with bytes still unread could block although the answer is already here.
        if (head.size() > MaxLine || (socket.bytesAvailable() == 0 && !waitForMore(socket, clock, timeout))) {
            *error = QStringLiteral("the SQL proxy at %1 did not answer the upgrade").arg(where);
            return false;
        }
        char c;
        // Single characters are taken so that reading stops right behind the blank line; a readAll
        // could swallow the start of the first frame, which readSetupReply expects in the socket.
        while (!head.endsWith("\r\n\r\n") && socket.getChar(&c))
            head += c;
    }
    const QHttpResponseHeader answer(QString::fromLatin1(head));
    // The WebSocket standard's proof that the peer handled this very request: the key sent, joined
    // to a fixed GUID, hashed with SHA-1 and put in Base64.
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    // A 101 answer with a wrong proof is turned down as well, and the error text then names status
    // 101.
    if (answer.statusCode() != 101 || answer.value(QStringLiteral("Sec-WebSocket-Accept")).toLatin1() != accept) {
        *error = QStringLiteral("the SQL proxy at %1 refused the upgrade with status %2").arg(where).arg(answer.statusCode());
        return false;
    }
    *challenge = answer.value(QStringLiteral("QUVZARNSqlProxy-Challenge"));
    return true;
}

// The first text or binary message of the proxy; control frames before it are passed over.
bool readSetupReply(QTcpSocket &socket, const QString &where, const QElapsedTimer &clock, int timeout,
                    QJsonObject *reply, QString *error)
{
    WebSocketFrameReader reader(false, MaxLine);
    for (;;) {
        char c;
        // Fed byte by byte until one message is complete. This reader is gone when the function
        // returns and the channel starts with its own, so bytes fed beyond the reply would be lost
        // to the relay.
        while (!reader.hasItem() && !reader.hasError() && socket.getChar(&c))
            reader.feed(&c, 1);
        if (reader.hasError()) {
            *error = QStringLiteral("the SQL proxy at %1 broke the WebSocket framing").arg(where);
            return false;
        }
        if (reader.hasItem()) {
            const WebSocketFrameReader::Item item = reader.takeItem();
            if (item.opcode == WebSocketFrameReader::OpClose) {
                *error = QStringLiteral("the SQL proxy at %1 closed the WebSocket").arg(where);
                return false;
            }
            if (item.opcode == WebSocketFrameReader::OpText || item.opcode == WebSocketFrameReader::OpBinary) {
                *reply = parseObject(item.payload);
                return true;
            }
            // Straight back to the buffer without waiting, because the frame after a skipped one
            // may have arrived together with it.
            continue;
        }
        // Reached only when the buffered bytes are used up and do not yet complete a message.
        if (!waitForMore(socket, clock, timeout)) {
            *error = QStringLiteral("the SQL proxy at %1 did not answer the set-up").arg(where);
            return false;
        }
    }
}

// Sends the same four fields as lineSetup, but the challenge comes from a header of the upgrade
// answer, so the upgrade has to succeed before the digest can be made.
bool webSocketSetup(QTcpSocket &socket, const DatabaseConnectionParams &params, const QString &connection,
                    const QString &where, const QElapsedTimer &clock, int timeout, QJsonObject *reply, QString *error)
{
    QString challenge;
    if (!upgradeToWebSocket(socket, params, where, clock, timeout, &challenge, error))
        return false;
    QJsonObject setup;
    setup.insert(QStringLiteral("connection"), connection);
    setup.insert(QStringLiteral("database"), params.databaseName());
    setup.insert(QStringLiteral("type"), params.databaseType());
    setup.insert(QStringLiteral("proxypassword"),
                 QString::fromLatin1(QCryptographicHash::hash((params.proxyPassword() + challenge).toUtf8(),
                                                              QCryptographicHash::Sha256).toHex()));
    socket.write(SqlProxyChannel::clientFrame(QJsonDocument(setup).toJson(QJsonDocument::Compact)));
    return readSetupReply(socket, where, clock, timeout, reply, error);
}

// The proxy named by the connection URL, checked before anything is sent to it.
bool checkProxyAddress(const DatabaseConnectionParams &params, const QString &connectionName, QString *error)
{
    // An empty protocol is accepted and means plain TCP with the line set-up, as newConnection
    // tests only for "ws" and "wss".
    const QString protocol = params.proxyProtocol().toLower();
    if (!protocol.isEmpty() && protocol != QLatin1String("tcp") && protocol != QLatin1String("ws")
        && protocol != QLatin1String("wss")) {
        *error = QStringLiteral("SQL proxy protocol \"%1\" is not supported").arg(params.proxyProtocol());
        return false;
    }
    // The upper bound protects the quint16 casts in connectToProxy, where 65537 would silently
    // turn into port 1.
    if (params.proxyHost().isEmpty() || params.proxyPort() <= 0 || params.proxyPort() > 65535) {
        *error = QStringLiteral("no SQL proxy address for connection \"%1\"").arg(connectionName);
        return false;
    }
    return true;
}

// A socket connected to the proxy (encrypted for "wss"), or null with the reason.
QTcpSocket *connectToProxy(const DatabaseConnectionParams &params, bool tls, const QString &where, int timeout,
                           QString *error)
{
    // The pointer frees the socket on the failure returns; on success release passes ownership to
    // newConnection.
    std::unique_ptr<QTcpSocket> socket(tls ? new QSslSocket : new QTcpSocket);
    if (tls) {
        auto *ssl = static_cast<QSslSocket *>(socket.get());
        // A proxy certificate the connection names is trusted besides the system's authorities.
        if (!params.proxyServerCert().isEmpty()) {
            // sslConfiguration returns a copy, so the change counts only once it is set back, and
            // that has to happen before the handshake starts.
            QSslConfiguration config = ssl->sslConfiguration();
            config.addCaCertificates(QSslCertificate::fromData(params.proxyServerCert().toUtf8(), QSsl::Pem));
            ssl->setSslConfiguration(config);
        }
        ssl->connectToHostEncrypted(params.proxyHost(), quint16(params.proxyPort()));
        // Covers the TCP connection and the TLS handshake together, so nothing is sent to the
        // proxy before encryption stands.
        if (!ssl->waitForEncrypted(timeout)) {
            *error = QStringLiteral("cannot reach the SQL proxy at %1: %2").arg(where, socket->errorString());
            return nullptr;
        }
    } else {
        socket->connectToHost(params.proxyHost(), quint16(params.proxyPort()));
        if (!socket->waitForConnected(timeout)) {
            *error = QStringLiteral("cannot reach the SQL proxy at %1: %2").arg(where, socket->errorString());
            return nullptr;
        }
    }
    return socket.release();
}

// The URL the database layer opens instead: the local end of the channel, with the database,
// type and user the proxy answered (the connection's type when it named none).
QUrl proxiedTarget(const QJsonObject &reply, const DatabaseConnectionParams &params, quint16 localPort)
{
    QUrl target;
    const QString type = reply.value(QStringLiteral("type")).toString();
    target.setScheme(type.isEmpty() ? params.databaseType() : type.toLower());
    // A numeric address, matching the listener. With "localhost" the MySQL client library would
    // pick a Unix socket and miss the channel.
    target.setHost(QStringLiteral("127.0.0.1"));
    target.setPort(localPort);
    const QString database = reply.value(QStringLiteral("database")).toString();
    if (!database.isEmpty())
        target.setPath(QLatin1Char('/') + database, QUrl::DecodedMode);
    const QString user = reply.value(QStringLiteral("user")).toString();
    if (!user.isEmpty())
        target.setUserName(user, QUrl::DecodedMode);
    // Encoded as a whole so the options stay one query value: "A=1;B=2" becomes "A%3D1%3BB%3D2",
    // and an & inside cannot start another item.
    const QString options = reply.value(QStringLiteral("connectOptions")).toString();
    if (!options.isEmpty())
        target.setQuery(QStringLiteral("ConnectOptions=") + QString::fromUtf8(QUrl::toPercentEncoding(options)));
    return target;
}
}

SqlProxyClient *SqlProxyClient::instance()
{
    // Built on the first call, which C++ makes safe from several threads at once, and destroyed at
    // program exit.
    static SqlProxyClient client;
    return &client;
}

SqlProxyClient::SqlProxyClient() = default;

SqlProxyClient::~SqlProxyClient()
{
    // The order matters: quit ends the event loop, wait lets the thread finish, and only then may
    // it be deleted, since Qt aborts when a running QThread is destroyed.
    for (const RelayThread &relay : qAsConst(m_threads)) {
        relay.thread->quit();
        relay.thread->wait();
        delete relay.thread;
    }
}

// Every relayed message is one round trip of its database connection. Two channels on one
// thread wait for each other whenever that thread is off its core (a write that wakes the
// peer often hands the core over), so a channel gets a thread of its own while there are
// cores for them; past that they share, the least loaded thread first.
QThread *SqlProxyClient::relayThread()
{
    // Choice and count happen under one lock, so two callers cannot both take the same idle thread
    // as theirs alone.
    std::lock_guard<std::mutex> locker(m_threadsLock);
    int best = -1;
    for (int i = 0; i < m_threads.size(); ++i) {
        if (best < 0 || m_threads.at(i).channels < m_threads.at(best).channels)
            best = i;
    }
    // A thread is added only if none is idle and the limit allows it. With 8 cores, eight busy
    // channels have eight threads and the ninth joins the first of the least loaded; with 2 cores
    // the limit is still 4.
    if ((best < 0 || m_threads.at(best).channels > 0) && m_threads.size() < qMax(4, QThread::idealThreadCount())) {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("SqlProxyClient"));
        thread->start();
        m_threads.append({thread, 0});
        best = m_threads.size() - 1;
    }
    ++m_threads[best].channels;
    return m_threads.at(best).thread;
}

// Gives back the count taken in relayThread. The thread itself keeps running with its entry in the
// list, and at zero channels it is the first choice for the next connection.
void SqlProxyClient::channelGone(QThread *thread)
{
    std::lock_guard<std::mutex> locker(m_threadsLock);
    for (RelayThread &relay : m_threads) {
        if (relay.thread == thread) {
            --relay.channels;
            return;
        }
    }
}

// On failure it returns false with the reason in error, a null proxyObject and proxiedUrl
// untouched. On success the caller holds a channel living on another thread and must call its
// release when done, as the channel deletes itself only after that.
bool SqlProxyClient::newConnection(const QString &connectionName, const QUrl &connectionUrl, QUrl &proxiedUrl,
                                   QString &error, QObject *&proxyObject)
{
    proxyObject = nullptr;
    DatabaseConnectionParams params;
    if (!params.readFromUrl(connectionUrl)) {
        error = QStringLiteral("the connection URL is not valid");
        return false;
    }
    if (!checkProxyAddress(params, connectionName, &error))
        return false;
    const QString protocol = params.proxyProtocol().toLower();
    const bool webSocket = protocol == QLatin1String("ws") || protocol == QLatin1String("wss");
    const QString where = QStringLiteral("%1:%2").arg(params.proxyHost()).arg(params.proxyPort());

    // Started before connecting, so a slow connection shortens the set-up: 3000 ms spent of 10000
    // leave 7000 for the proxy's answers.
    QElapsedTimer clock;
    clock.start();
    QTcpSocket *socket = connectToProxy(params, protocol == QLatin1String("wss"), where, m_timeout, &error);
    if (!socket)
        return false;
    // Until the channel is built the socket belongs to this function, so failures after the
    // connection go through here to delete it.
    auto fail = [&](const QString &text) {
        error = text;
        delete socket;
        return false;
    };
    const QString connection = params.proxyConnection().isEmpty() ? connectionName : params.proxyConnection();
    QJsonObject reply;
    QString text;
    const bool answered = webSocket ? webSocketSetup(*socket, params, connection, where, clock, m_timeout, &reply, &text)
                                    : lineSetup(*socket, params, connection, where, clock, m_timeout, &reply, &text);
    if (!answered)
        return fail(text);
    // toBool yields false for a missing status and for one that is not a JSON boolean, such as 1
    // or "true". It must be read before the WebSocket reply is narrowed to its nested entry below.
    if (!reply.value(QStringLiteral("status")).toBool()) {
        const QString reason = reply.value(QStringLiteral("error")).toString();
        return fail(QStringLiteral("the SQL proxy refused the connection: %1")
                        .arg(reason.isEmpty() ? QStringLiteral("no reason given") : reason));
    }
    // The WebSocket proxy names database, type and user in the entry it sends.
    if (webSocket)
        reply = reply.value(QStringLiteral("connection")).toObject();

    auto listener = new QTcpServer;
    // Port 0 lets the system pick a free one. Listening starts before the URL is returned, so a
    // driver that connects before the channel has started waits in the backlog.
    if (!listener->listen(QHostAddress::LocalHost, 0)) {
        const QString listenError = listener->errorString();
        delete listener;
        return fail(QStringLiteral("cannot listen on the loopback address: %1").arg(listenError));
    }
    // The port is read while the listener is still this thread's; once started, the channel may
    // close it at any moment.
    const QUrl target = proxiedTarget(reply, params, listener->serverPort());

    // The channel becomes parent of socket and listener, so both move with it and must not be
    // deleted here any more. It gets no parent itself, because Qt refuses to move an object that
    // has one.
    auto channel = new SqlProxyChannel(socket, listener, webSocket);
    QThread *thread = relayThread();
    // Direct, so the count drops at once on the thread destroying the channel; a queued call would
    // depend on the event loop of the client's own thread.
    connect(channel, &QObject::destroyed, this, [this, thread] { channelGone(thread); }, Qt::DirectConnection);
    channel->moveToThread(thread);
    // Queued, so that start runs on the relay thread and uses the sockets there. From here on this
    // thread leaves them alone; localPort below is a stored value.
    QMetaObject::invokeMethod(channel, "start", Qt::QueuedConnection);
    qDebug() << "SqlProxyClient::newConnection: channel for" << connectionName << "through" << where
             << "on local port" << channel->localPort();
    proxiedUrl = target;
    proxyObject = channel;
    return true;
}
