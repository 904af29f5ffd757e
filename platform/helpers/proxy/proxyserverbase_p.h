#ifndef PROXYSERVERBASE_P_H
#define PROXYSERVERBASE_P_H

#include "proxyserverbase.h"
#include "proxyserverthreadpool.h"

#include <QSet>

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <mutex>

class ProxyServerBase;

// The pool's channel: accepts the connection on the raw descriptor, so that the peer is
// checked before anything is read from it.
class ProxyChannelServer : public QLocalServer
{
public:
    explicit ProxyChannelServer(std::function<void(qintptr)> accept, QObject *parent)
        : QLocalServer(parent), m_accept(std::move(accept))
    {
    }

protected:
    void incomingConnection(quintptr descriptor) override { m_accept(qintptr(descriptor)); }

private:
    std::function<void(qintptr)> m_accept;
};

// The base's record; subclasses derive their own from it.
class ProxyServerBasePrivate
{
public:
    virtual ~ProxyServerBasePrivate();

    QString program;
    QStringList arguments;
    QString keyArgument;
    QList<QStringList> generatedArguments;
    int initialPoolSize = 3;
    int additionalPoolSize = 3;
    QStringList additionalPoolArguments;
    int maxPoolSize = 1000;
    int connectTimeout = 30000;
    QSet<int> exitCodes{100, 101};

    // The pool, oldest first; changed on the server's thread only, always under the lock.
    // A mutex of the standard library, whose order ThreadSanitizer sees (Qt's it does not).
    mutable std::recursive_mutex poolLock;
    QList<QPointer<ProxyServerProcess>> pool;
    // Every worker object not yet deleted, in the pool or not, for the destructor.
    // Each entry is only looked at on its own thread, which is where the object may be deleted.
    struct Living
    {
        QPointer<ProxyServerProcess> process;
        ProxyServerThread *thread = nullptr;
    };
    QList<Living> living;
    // Workers started outside the pool counts (addExtraProcess); server thread only.
    QSet<quint64> extra;
    ProxyServerThreadPool *threads = nullptr;
    bool stopping = false;
    // Set on the server's thread, read by the worker objects' threads before they post to it.
    std::atomic<bool> destroying{false};
    bool gaveUp = false;
    QAtomicInt failedStarts{0};
    QAtomicInt consecutiveFailedStarts{0};

    QString channelFolder;
    ProxyChannelServer *channel = nullptr;
    struct PendingChannel
    {
        qintptr descriptor;
        qint64 pid;
        QElapsedTimer since;
    };
    QList<PendingChannel> pendingChannels;
    QTimer *pendingTimer = nullptr;
};

#endif
