#ifndef QUV_TEST_RESETPROXY_H
#define QUV_TEST_RESETPROXY_H

// A TCP relay on loopback, on a thread of its own, between a client and a database server. From
// a chosen point it swallows what the server sends, so that the client never reads the answers
// of work the server did, and then resets both sides: what a server that goes away with input
// still unread does to the answers it had written.

#include <QAtomicInteger>
#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <sys/socket.h>

class ResetProxy : public QObject
{
public:
    ResetProxy(const QString &host, quint16 port)
        : m_host(host)
        , m_port(port)
    {
        m_thread.start();
        moveToThread(&m_thread);
        QMetaObject::invokeMethod(this, [this] { listen(); }, Qt::BlockingQueuedConnection);
    }
    ~ResetProxy() override
    {
        QMetaObject::invokeMethod(this, [this] { reset(); m_server.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    quint16 port() const { return m_listenPort; }

    // After the client sent `bytes` more, nothing the server sends reaches it any more.
    void swallowAfter(qint64 bytes) { m_armedAfter.storeRelease(bytes); }
    // Whether the server's answers are being swallowed and every byte the client sent is with
    // the server.
    bool swallowing() const { return m_swallowing.loadAcquire() && m_pendingToServer.loadAcquire() == 0; }
    // Resets both connections; the relay goes on taking new ones, passing everything.
    void resetAll()
    {
        QMetaObject::invokeMethod(this, [this] { reset(); }, Qt::BlockingQueuedConnection);
    }

private:
    void listen()
    {
        m_server.reset(new QTcpServer);
        m_server->listen(QHostAddress::LocalHost, 0);
        m_listenPort = m_server->serverPort();
        connect(m_server.data(), &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server->nextPendingConnection())
                relay(client);
        });
    }

    void relay(QTcpSocket *client)
    {
        auto *server = new QTcpSocket(client);
        m_pairs.append(qMakePair(QPointer<QTcpSocket>(client), QPointer<QTcpSocket>(server)));
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, server, [this, client, server] {
            const QByteArray data = client->readAll();
            const qint64 armed = m_armedAfter.loadAcquire();
            if (armed >= 0) {
                if (data.size() >= armed) {
                    m_armedAfter.storeRelease(-1);
                    m_swallowing.storeRelease(true);
                } else {
                    m_armedAfter.storeRelease(armed - data.size());
                }
            }
            server->write(data);
            m_pendingToServer.storeRelease(server->bytesToWrite());
        });
        connect(server, &QTcpSocket::bytesWritten, this, [this, server] { m_pendingToServer.storeRelease(server->bytesToWrite()); });
        connect(server, &QTcpSocket::readyRead, client, [this, client, server] {
            const QByteArray data = server->readAll();
            if (!m_swallowing.loadAcquire())
                client->write(data);
        });
        connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
        server->connectToHost(m_host, m_port);
    }

    // An abort with unsent or unread data closes with a reset, as the server's own exit does.
    void reset()
    {
        for (const auto &pair : qAsConst(m_pairs)) {
            for (QTcpSocket *socket : {pair.second.data(), pair.first.data()}) {
                if (socket) {
                    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 0);
                    ::linger off{1, 0};
                    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &off, sizeof off);
                    socket->abort();
                }
            }
            delete pair.first.data();
        }
        m_pairs.clear();
        m_swallowing.storeRelease(false);
        m_pendingToServer.storeRelease(0);
    }

    QString m_host;
    quint16 m_port;
    quint16 m_listenPort = 0;
    QThread m_thread;
    QScopedPointer<QTcpServer> m_server;
    QList<QPair<QPointer<QTcpSocket>, QPointer<QTcpSocket>>> m_pairs;
    QAtomicInteger<qint64> m_armedAfter{-1};
    QAtomicInteger<bool> m_swallowing{false};
    QAtomicInteger<qint64> m_pendingToServer{0};
};

#endif
