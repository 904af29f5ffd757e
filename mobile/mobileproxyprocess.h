#ifndef MOBILEPROXYPROCESS_H
#define MOBILEPROXYPROCESS_H

#include "postedqueue.h"
#include "proxyserverevent.h"
#include "proxyserverprocess.h"
#include "qhttpresponseheader.h"

#include <QBasicTimer>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <mutex>
#include <vector>

class MobileWebSocket;

// The gateway's object for one running mobile worker: the browser and connector sockets
// attached to it, the login its worker reported, and the shut-down once its last browser left.
// It lives on a pool thread; everything below runs there except the locked accessors.
class MobileProxyProcess : public ProxyServerProcess
{
    Q_OBJECT
public:
    static constexpr int DefaultDeleteInterval = 15000;
    static constexpr int DefaultKillInterval = 5000;
    // The longest a peer's frames are held back after failed logins.
    static constexpr int DefaultFailedLoginDelayLimit = 60000;

    explicit MobileProxyProcess(ProxyServerBase *server, QObject *parent = nullptr);
    ~MobileProxyProcess() override;

    // Thread-safe.
    QString sessionId() const;
    QString userId() const;
    QString key() const;
    QStringList signaturePins() const;
    QString logFile() const;
    void setDeleteInterval(int msecs);
    void setKillInterval(int msecs);
    void setFailedLoginDelayLimit(int msecs);

    void forwardSocket(MobileWebSocket *socket, const QString &key, const QString &locale, const QString &protocol);
    void forwardRequest(const QString &header, const QByteArray &body, const QString &httpSocketId);
    void forwardRequest(const ProxyServerEvent::Call &call);
    // Thread-safe: the request goes to the worker from this object's thread, after those posted
    // before it. Requests posted while the object's thread has not yet taken them share one event.
    void postRequest(ProxyServerEvent::Call call);
    void postRequest(const ProxyServerEvent::Request &request);
    // While one lives on a thread, the requests that thread posts wake their workers' threads
    // when it ends instead of at once: a turn's requests then reach a worker's thread as one
    // batch, and the thread that routes them is not put aside for that thread after each one
    // (on a shared core the woken thread runs first). Held ones nest; the outermost posts.
    class WakeUpHold
    {
    public:
        WakeUpHold();
        ~WakeUpHold();
        WakeUpHold(const WakeUpHold &) = delete;
        WakeUpHold &operator=(const WakeUpHold &) = delete;

    private:
        friend class MobileProxyProcess;
        WakeUpHold *m_outer;
        std::vector<QPointer<MobileProxyProcess>> m_held;
    };
    void redirectToProcess(MobileProxyProcess *other, const QString &clientKey, const QString &socketId,
                           const QString &requestId);
    void redirectSocket(MobileWebSocket *socket, const QString &clientKey, const QString &socketId,
                        const QString &requestId);
    void sendFrontendEvent(const QString &event, const QVariantMap &values = QVariantMap(),
                           const QString &socketId = QString());
    // Safe from any thread: the message goes out on this worker object's own thread.
    void sendConnectorMessage(const QString &status);

signals:
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &data, const QString &httpSocketId);

public slots:
    void setProxyCertificate(const QByteArray &certificate);
    void handleNewMessage(const QByteArray &data, bool binary, const QString &peerAddress = QString(),
                          const QString &socketId = QString());
    void handleDisconnected();
    void onDeleteTimeout();
    void slotProcessError(QProcess::ProcessError error) override;
    void slotProcessFinished(int exitCode, QProcess::ExitStatus exitStatus) override;
    void handleProcessMessage(const QVariantMap &header, const QByteArray &payload) override;
    void handleProcessAnswer(const ProxyHttpMessage &answer) override;

protected:
    void customEvent(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    using SocketEntry = QPair<QString, QPointer<MobileWebSocket>>;
    struct DelayedFrame
    {
        QString peer;
        QString socketId;
        QByteArray data;
        bool binary;
        qint64 due;
    };
    // The worker's messages, one handler per kind.
    void onStateChange(const QVariantMap &header, const QByteArray &payload);
    void onData(const QVariantMap &header, const QByteArray &payload);
    void onSessionFacts(const QVariantMap &header, const QByteArray &payload);
    void onSessionId(const QVariantMap &header, const QByteArray &payload);
    void onLoginOutcome(const QVariantMap &header, const QByteArray &payload);
    void onHttpResponse(const QVariantMap &header, const QByteArray &payload);
    void onResources(const QVariantMap &header, const QByteArray &payload);
    void onRedirectLogin(const QVariantMap &header, const QByteArray &payload);
    void onWorkerMessage(const QVariantMap &header, const QByteArray &payload);
    void onSessionList(const QVariantMap &header, const QByteArray &payload);
    void sendData(const QByteArray &data, bool binary, const QString &socketId);
    void releaseDelayedFrames();
    void connectSocket(MobileWebSocket *socket);
    void postToWorker(MobileProxyProcess *worker, const QVariantMap &header, const QByteArray &payload);
    QString makeSocketId() const;
    QString makeTransferId();
    MobileWebSocket *socketForId(const QString &id) const;
    // To the front-end socket of that id, or to every front-end socket when the id is empty.
    void toFrontend(const QString &socketId, const char *caller, const std::function<void(MobileWebSocket *)> &send);
    QString idForSocket(MobileWebSocket *socket) const;
    void removeSocket(MobileWebSocket *socket);
    void closeAll();
    // Answers the calls this worker was handed and never answered: its program has ended.
    void answerOpenRequests();
    // The header telling the worker where a socket comes from: host, port, peer, certificate hash.
    QVariantMap hostHeader(const QString &action, MobileWebSocket *socket) const;
    QString certHash(MobileWebSocket *socket) const;
    // Gives a socket that reached this object too late (it is being deleted) back to the server.
    void handBack(const QVariantMap &event);
    void forwardPostedRequests();

    QList<SocketEntry> m_frontend;
    QList<SocketEntry> m_connectors;
    // Standard locks, whose order ThreadSanitizer sees (a waiting QMutex waits in Qt's own code).
    mutable std::mutex m_lock;
    QString m_sessionId;
    QString m_userId;
    QString m_userName;
    QString m_clientKey;
    QString m_companyName;
    QString m_socketId;
    QStringList m_signaturePins;
    QString m_key;
    QString m_logFile;
    QByteArray m_proxyCertificate;
    QBasicTimer m_deleteTimer;
    QBasicTimer m_killTimer;
    int m_deleteInterval = DefaultDeleteInterval;
    int m_killInterval = DefaultKillInterval;
    qint64 m_transferCounter = 0;
    bool m_crashReported = false;
    bool m_dying = false;
    QMap<QString, QString> m_pendingRequests;
    // Requests posted from other threads, not yet taken.
    PostedQueue<ProxyServerEvent::Call> m_postedRequests;
    QVariantMap m_pluginResources;
    QVariantMap m_scriptProjectResources;
    mutable std::mutex m_failedLoginLock;
    QMap<QString, quint64> m_failedLogins;
    QList<DelayedFrame> m_delayed;
    QBasicTimer m_delayTimer;
    int m_failedLoginDelayLimit = DefaultFailedLoginDelayLimit;
};

// The peer address as the worker takes it: IPv4 form "|" IPv6 form, "|127.0.0.1" for loopback.
QString workerPeerAddress(const QString &address);

#endif
