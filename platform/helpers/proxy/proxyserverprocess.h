#ifndef PROXYSERVERPROCESS_H
#define PROXYSERVERPROCESS_H

#include "proxychannel.h"

#include <QAtomicInteger>
#include <QBasicTimer>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class ProxyServerBase;
class ProxyServerEvent;
class QHttpRequestHeader;
class SocketStream;

// One worker of a pool: its program as a child process, and the message channel the program
// connects back to. The object lives on a thread of the pool; the server and it talk through
// posted events (ProxyServerEvent) only.
class ProxyServerProcess : public QProcess
{
    Q_OBJECT
public:
    enum ProxyState {
        StateStarting = 1,
        StateReady = 2,
        StateReserved = 3,
        StateHanded = 4,
        StateWorking = 5,
        StateLive = 6,
        StateStopped = 7,
        StateWaitingForShutdown = 8,
    };

    explicit ProxyServerProcess(ProxyServerBase *server, QObject *parent = nullptr);
    ~ProxyServerProcess() override;

    ProxyServerBase *server() const;

    // Back-pressure. Bytes on their way to the worker: counted by the server before it posts
    // them (addBytesToWorker) and while the channel holds what the kernel has not taken yet.
    qint64 bytesToWorker() const { return m_toWorker.loadAcquire(); }
    void addBytesToWorker(qint64 bytes) { m_toWorker.fetchAndAddOrdered(bytes); }
    // The identity the events carry: the object's address.
    quint64 id() const;

    // Starts the program with the arguments, the key argument followed by the channel's
    // address, and each generated argument (name, then the template with "$TIMESTAMP" and
    // "$PID" expanded now).
    void start(const QString &program, const QStringList &arguments, const QString &keyArgument,
               const QList<QStringList> &generatedArguments);
    static QString expandTemplate(const QString &text);

    // Thread-safe.
    int proxyState() const;
    void setProxyState(int state);
    bool isReady() const;
    int count() const;
    qint64 pid() const;
    bool isChannelConnected() const;
    // On the object's thread, which alone keeps the id's prefix: "<pool pid>_<worker pid>_<n>".
    QString createRequestId();

public slots:
    // Sends an HTTP request given as header text to the worker; returns its request id.
    virtual QString newProcessRequest(const QByteArray &header, const QByteArray &body);
    // One framed message from the worker; the base decodes it for handleProcessMessage or
    // handleProcessAnswer.
    virtual void newProcessMessage(const QByteArray &frame);
    virtual void slotProcessError(QProcess::ProcessError error);
    virtual void slotProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    // One message from the worker, on this object's thread. The base takes "StateChange".
    virtual void handleProcessMessage(const QVariantMap &header, const QByteArray &payload);
    // One message to the worker; false when the channel is not open.
    virtual bool sendMessage(const QVariantMap &header, const QByteArray &payload = QByteArray());

public:
    // Sends an HTTP request to the worker as a call message; returns its request id.
    QString newProcessRequest(const QHttpRequestHeader &header, const QByteArray &body);
    // The worker's answer to a call, on this object's thread. The base drops it.
    virtual void handleProcessAnswer(const ProxyHttpMessage &answer);

protected:
    void setProxyStateInternal(int state);
    void customEvent(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    // Posted to the server object; dropped once the server is going away.
    void postToServer(ProxyServerEvent *event);
    // Gives a socket back to the server for routing again (event 14); the socket must have
    // been moved to the server's thread.
    void handBackSocket(QObject *socket, const QString &key);
    void countServed();
    // The channel's kernel took bytes or the channel kept more; left: bytesToWorker now.
    virtual void bytesToWorkerChanged(qint64 left);
    // Frames written from holdFrames to sendHeldFrames leave in one write, in their order: a
    // batch of calls costs one system call, not one each. Pairs may nest; the outermost end
    // sends. Nothing is held across a return to the event loop.
    void holdFrames();
    void sendHeldFrames();

private:
    friend class ProxyServerBase;
    bool claimChannel();
    void attachChannel(qintptr descriptor);
    void readChannel();
    void takeFrame(const char *frame, int size);
    bool writeFrame(const QByteArray &frame);
    // What the channel keeps unsent is counted in m_toWorker.
    void countKept();
    void dropChannel(const QString &why);

    ProxyServerBase *m_server;
    // Read and written on the descriptor itself: every call crosses the channel twice. Kept
    // once the channel has ended, as its calls may be on the stack.
    std::unique_ptr<SocketStream> m_channel;
    qint64 m_channelKept = 0;
    ProxyChannelCodec m_codec;
    // The frame of the call being sent, its room kept from one call to the next.
    QByteArray m_frame;
    // Frames written while held, and how deep the holds are.
    QByteArray m_held;
    int m_holding = 0;
    // "<pool pid>_<worker pid>_" of the request ids, made again when the worker's pid changes.
    QString m_requestIdPrefix;
    qint64 m_requestIdPid = -1;
    QBasicTimer m_connectTimer;
    QAtomicInteger<qint64> m_pid{0};
    QAtomicInt m_state{StateStarting};
    QAtomicInt m_claimed{0};
    QAtomicInt m_connected{0};
    QAtomicInt m_count{0};
    QAtomicInt m_requestCounter{0};
    QAtomicInteger<qint64> m_toWorker{0};
};

#endif
