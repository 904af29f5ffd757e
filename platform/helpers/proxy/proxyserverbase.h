#ifndef PROXYSERVERBASE_H
#define PROXYSERVERBASE_H

#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QSet>
#include <QStringList>

#include <functional>

class ProxyServerBasePrivate;
class ProxyServerProcess;
class ProxyServerThreadPool;

// A front end with a pool of worker processes. Workers come from createProcess(), live on the
// threads of the pool's thread pool and connect back over a local socket that only the
// children this pool started may use. The server object lives on the thread that made it; the
// pool list may be read from any thread through the lookups below, which hold the pool lock.
class ProxyServerBase : public QObject
{
    Q_OBJECT
public:
    explicit ProxyServerBase(QObject *parent = nullptr);
    ~ProxyServerBase() override;

    virtual ProxyServerProcess *createProcess() = 0;

    void setProgram(const QString &program, const QStringList &arguments, const QString &keyArgument);
    void addGeneratedArgument(const QString &name, const QString &valueTemplate);
    void setInitialPoolSize(int size);
    void setAdditionalPoolSize(int size);
    // Arguments after the program's arguments for the workers fillAdditionalProcessPool starts
    // (a time limit for helpers that only cover a rush, say); refills to the initial size and
    // the initial workers never get them.
    void setAdditionalPoolArguments(const QStringList &arguments);
    void setMaxPoolSize(int size);
    // How long a started worker has to connect its channel before it is ended as a failed start.
    void setConnectTimeout(int msecs);

    QString program() const;
    QStringList arguments() const;
    QString keyArgument() const;
    QList<QStringList> generatedArguments() const;
    int initialPoolSize() const;
    int additionalPoolSize() const;
    QStringList additionalPoolArguments() const;
    int maxPoolSize() const;
    // The pool protocol of every pool and worker (ProxyChannelCodec::Protocol); no setting.
    int protocol() const;
    int connectTimeout() const;
    QSet<int> exitCodes() const;
    // The channel's address handed to each worker after the key argument; empty until the
    // first worker starts.
    QString channelAddress() const;

    // Both return at once; the workers start on their threads.
    void fillInitialProcessPool();
    void fillAdditionalProcessPool();
    bool isMaxProcessCountReached() const;
    // Workers whose channel has not connected yet.
    int startingProcessCount() const;
    int processCount() const;
    int failedStartCount() const;
    ProxyServerProcess *findProcess(qint64 pid) const;
    // Takes the worker out of the pool; the object is deleted on its thread.
    void removeProcessFromPool(qint64 pid);
    // A copy of the pool, oldest first (for the server's own thread).
    QList<QPointer<ProxyServerProcess>> processes() const;
    // Visits the pool, oldest first, under the pool lock, until visit returns false. Safe from
    // any thread: no worker leaves the pool (and so none is deleted) during the visit.
    void forEachProcess(const std::function<bool(ProxyServerProcess *)> &visit) const;
    ProxyServerThreadPool *threadPool() const;
    bool isStopping() const;

signals:
    void processStarted(quint64 id, const QString &program, qint64 pid);
    void processFinished(quint64 id, qint64 pid);
    void stopped(int code);

protected:
    ProxyServerBase(ProxyServerBasePrivate &dd, QObject *parent);
    // Kinds 2, 5 and 8 (started, finished, state).
    void customEvent(QEvent *event) override;
    // What follows a worker's end: out of the pool, then a stop code gives the pool up and any
    // other end refills it to the initial size; processFinished last.
    void processEnded(quint64 id, qint64 pid, int exitCode, int exitStatus);
    void setStopping();
    void setDestroying();
    // Emits stopped(code) the first time only; no refill afterwards.
    void giveUp(int code);
    // Asks every worker to quit ("Quit") and ends those that still run after a grace time;
    // they leave the pool at once.
    void endAllProcesses();
    // Starts one worker outside the pool's counts (the sizes neither hold it back nor count
    // it), with extraArguments after the program's arguments; null when none can start.
    ProxyServerProcess *addExtraProcess(const QStringList &extraArguments);
    // The worker of that identity (ProxyServerProcess::id) while it is in the pool.
    ProxyServerProcess *processById(quint64 id) const;

    QScopedPointer<ProxyServerBasePrivate> d_ptr;

private:
    Q_DECLARE_PRIVATE(ProxyServerBase)
    friend class ProxyServerProcess;
    void addProcesses(int count, const QStringList &extraArguments);
    bool ensureChannel();
    // The workers the pool's sizes count: all but the extra ones.
    int pooledCount() const;
    ProxyServerProcess *startProcess(const QStringList &extraArguments);
    void acceptChannel(qintptr descriptor);
    void retryPendingChannels();
    void noteFailedStart();
    void noteConnected();
};

#endif
