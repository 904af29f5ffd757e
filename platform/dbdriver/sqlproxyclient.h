#ifndef QUV_SQLPROXYCLIENT_H
#define QUV_SQLPROXYCLIENT_H

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include <mutex>

class QThread;

// The process-wide client of the SQL proxy (the database firewall). newConnection asks the
// proxy named by a connection URL's proxy fields for a channel to that connection and
// returns where the Qt connection must go instead: a loopback port of ours whose bytes are
// relayed to the proxy on a thread of the client (see SqlProxyChannel). The set-up is the
// line protocol written down in docs/architecture.md ("SQL proxy channel").
class SqlProxyClient : public QObject
{
    Q_OBJECT
public:
    static SqlProxyClient *instance();

    // On true, proxiedUrl holds the scheme, loopback host and port (and, when the proxy names
    // them, the database, user and connect options) for the Qt connection, and proxyObject the
    // channel (a SqlProxyChannel, owned by this client: it ends itself when either side
    // closes, signalling disconnected). On false, error says why; the password never appears.
    bool newConnection(const QString &connectionName, const QUrl &connectionUrl, QUrl &proxiedUrl,
                       QString &error, QObject *&proxyObject);

    // Milliseconds allowed for reaching the proxy and for each set-up line (default 5000).
    void setTimeout(int ms) { m_timeout = ms; }
    int timeout() const { return m_timeout; }

private:
    SqlProxyClient();
    ~SqlProxyClient() override;

    // The relay thread of a new channel: one carrying no channel while there are fewer threads
    // than cores (at least four), else the one carrying the fewest.
    QThread *relayThread();
    void channelGone(QThread *thread);

    struct RelayThread
    {
        QThread *thread;
        int channels;
    };
    // A standard lock, whose order ThreadSanitizer sees (a waiting QMutex waits in Qt's code).
    std::mutex m_threadsLock;
    QVector<RelayThread> m_threads;
    int m_timeout = 5000;
};

#endif
