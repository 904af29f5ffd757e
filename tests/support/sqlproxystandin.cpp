/*
 * Accepts clients on a loopback port, has each one answer a challenge, and then copies bytes both
 * ways between it and the target server. accept() sends the greeting and waits for one request
 * line, handleRequest() decides on it and opens the upstream socket, and signals do the relaying
 * from there. The sockets live on the proxy's own thread. Settings and counters are shared under a
 * lock, while calls that touch sockets run blocking on that thread and so must come from another
 * one, or they would wait for themselves.
 */
#include "sqlproxystandin.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <memory>

namespace QuvTest {

struct SqlProxyStandIn::Private
{
    QString targetHost;
    quint16 targetPort = 0;
    QThread thread;
    QObject *home = nullptr;           // lives on the thread; parent of every socket
    QTcpServer *server = nullptr;
    int port = 0;

    // Guards the fields from password to lastConnection, which the test's thread and the proxy
    // thread both use.
    mutable QMutex lock;
    QString password;
    QString replyType;
    QString replyDatabase;
    QString refusal;
    int granted = 0;
    QString lastConnection;
    QList<QPair<QPointer<QTcpSocket>, QPointer<QTcpSocket>>> channels;   // thread only

    void accept();
    void handleRequest(QTcpSocket *client, const QString &challenge);
    static void reply(QTcpSocket *socket, const QJsonObject &object)
    {
        // Compact JSON holds no line break, so the newline marks the end of the message.
        socket->write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    }
    static void refuse(QTcpSocket *socket, const QString &reason)
    {
        QJsonObject o;
        o.insert(QStringLiteral("status"), false);
        o.insert(QStringLiteral("error"), reason);
        reply(socket, o);
        socket->disconnectFromHost();
    }
};

void SqlProxyStandIn::Private::accept()
{
    while (QTcpSocket *client = server->nextPendingConnection()) {
        client->setParent(home);
        const QString challenge = QString::number(QRandomGenerator::global()->generate64(), 16);
        QJsonObject greeting;
        greeting.insert(QStringLiteral("challenge"), challenge);
        reply(client, greeting);
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        // The connection's handle is shared with its own lambda so that the handler can cut itself
        // off: after the request line, further bytes belong to the relay and must not be read as
        // another request.
        auto conn = std::make_shared<QMetaObject::Connection>();
        *conn = QObject::connect(client, &QTcpSocket::readyRead, home, [this, client, challenge, conn]() {
            // A request split over several packets stays in the buffer until its line end arrives.
            if (!client->canReadLine())
                return;
            QObject::disconnect(*conn);
            handleRequest(client, challenge);
        });
    }
}

void SqlProxyStandIn::Private::handleRequest(QTcpSocket *client, const QString &challenge)
{
    const QJsonObject request = QJsonDocument::fromJson(client->readLine().trimmed()).object();
    QString expectedPassword, type, database, refusalText;
    {
        QMutexLocker locker(&lock);
        // Recorded before any check, so a refused request shows up in lastConnection() as well.
        lastConnection = request.value(QStringLiteral("connection")).toString();
        expectedPassword = password;
        type = replyType;
        database = replyDatabase;
        refusalText = refusal;
    }
    if (!refusalText.isEmpty())
        return refuse(client, refusalText);
    // The client proves the password with the hex SHA-256 of password and challenge joined. A line
    // that is not JSON gives an empty object, whose missing digest cannot match, so it is refused
    // too.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash((expectedPassword + challenge).toUtf8(), QCryptographicHash::Sha256).toHex());
    if (request.value(QStringLiteral("proxypassword")).toString() != digest)
        return refuse(client, QStringLiteral("proxy authentication failed"));

    auto upstream = new QTcpSocket(home);
    // Tells a failed connect from an error during relaying: once true, a JSON refusal would land
    // in the middle of the database's bytes.
    auto relaying = std::make_shared<bool>(false);
    QObject::connect(upstream, &QTcpSocket::connected, client, [=]() {
        *relaying = true;
        QJsonObject o;
        o.insert(QStringLiteral("status"), true);
        if (!type.isEmpty())
            o.insert(QStringLiteral("type"), type);
        if (!database.isEmpty())
            o.insert(QStringLiteral("database"), database);
        reply(client, o);
        {
            QMutexLocker locker(&lock);
            ++granted;
        }
        channels << qMakePair(QPointer<QTcpSocket>(client), QPointer<QTcpSocket>(upstream));
        QObject::connect(client, &QTcpSocket::readyRead, upstream, [=]() { upstream->write(client->readAll()); });
        QObject::connect(upstream, &QTcpSocket::readyRead, client, [=]() { client->write(upstream->readAll()); });
        QObject::connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
        QObject::connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        // Bytes the client sent while the upstream socket was still connecting arrived before the
        // relay handlers existed, so they are passed on here.
        upstream->write(client->readAll());
    });
    QObject::connect(upstream, &QTcpSocket::disconnected, upstream, &QObject::deleteLater);
    QObject::connect(upstream, &QAbstractSocket::errorOccurred, client, [=]() {
        if (!*relaying && client->state() == QAbstractSocket::ConnectedState)
            refuse(client, QStringLiteral("cannot reach the database: ") + upstream->errorString());
    });
    upstream->connectToHost(targetHost, targetPort);
}

SqlProxyStandIn::SqlProxyStandIn(const QString &targetHost, int targetPort)
    : d(new Private)
{
    d->targetHost = targetHost;
    d->targetPort = quint16(targetPort);
    d->thread.setObjectName(QStringLiteral("SqlProxyStandIn"));
    d->thread.start();
    d->home = new QObject;
    d->home->moveToThread(&d->thread);
    // The server is created on the thread that will serve it. Blocking until this is done means
    // port() has its final value when the constructor returns.
    QMetaObject::invokeMethod(d->home, [this]() {
        d->server = new QTcpServer(d->home);
        QObject::connect(d->server, &QTcpServer::newConnection, d->home, [this]() { d->accept(); });
        if (d->server->listen(QHostAddress::LocalHost, 0))
            d->port = d->server->serverPort();
    }, Qt::BlockingQueuedConnection);
}

SqlProxyStandIn::~SqlProxyStandIn()
{
    // The server and the sockets are children of home and must go on their own thread while its
    // event loop still runs; the loop is ended after that.
    QMetaObject::invokeMethod(d->home, [this]() { delete d->home; }, Qt::BlockingQueuedConnection);
    d->thread.quit();
    d->thread.wait();
}

int SqlProxyStandIn::port() const { return d->port; }

void SqlProxyStandIn::setPassword(const QString &password)
{
    QMutexLocker locker(&d->lock);
    d->password = password;
}

void SqlProxyStandIn::setReplyType(const QString &type)
{
    QMutexLocker locker(&d->lock);
    d->replyType = type;
}

void SqlProxyStandIn::setReplyDatabase(const QString &database)
{
    QMutexLocker locker(&d->lock);
    d->replyDatabase = database;
}

void SqlProxyStandIn::setRefusal(const QString &reason)
{
    QMutexLocker locker(&d->lock);
    d->refusal = reason;
}

int SqlProxyStandIn::grantedCount() const
{
    QMutexLocker locker(&d->lock);
    return d->granted;
}

QString SqlProxyStandIn::lastConnection() const
{
    QMutexLocker locker(&d->lock);
    return d->lastConnection;
}

int SqlProxyStandIn::openChannels() const
{
    int count = 0;
    QMetaObject::invokeMethod(d->home, [this, &count]() {
        // Closed channels stay in the list until dropChannels(); their cleared pointers or their
        // state keep them out of the count.
        for (const auto &c : qAsConst(d->channels))
            count += c.first && c.second && c.first->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    }, Qt::BlockingQueuedConnection);
    return count;
}

void SqlProxyStandIn::dropChannels()
{
    QMetaObject::invokeMethod(d->home, [this]() {
        // abort() can emit disconnected, but deleteLater() waits for the event loop, so the
        // sockets outlive this loop.
        for (const auto &c : qAsConst(d->channels)) {
            if (c.first)
                c.first->abort();
            if (c.second)
                c.second->abort();
        }
        d->channels.clear();
    }, Qt::BlockingQueuedConnection);
}

} // namespace QuvTest
