#ifndef PROXYCLIENTBASE_H
#define PROXYCLIENTBASE_H

#include "proxychannel.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

class QHttpResponseHeader;
class QLocalSocket;
class SocketStream;

// The worker side of a pool's message channel (the framing of ProxyChannelCodec on a local
// socket whose address the worker got on its command line; once connected, the socket's
// descriptor is read and written directly). A worker on stand-by joins the
// channel with start(), says so with the state "StandBy", and waits until the pool hands it a
// connection ("StartConnection"); the subclasses turn that and the pool's requests into signals.
// A call the subclass does not take as it is comes as an "HttpRequest" message with
// "RequestId" and the request's text in "RequestHeader".
class ProxyClientBase : public QObject
{
    Q_OBJECT
public:
    explicit ProxyClientBase(QObject *parent = nullptr);
    ~ProxyClientBase() override;

    // Joins the channel at the address, which must be a socket of this user served by the
    // process that started this one, and reports "StandBy". False when any of that fails.
    bool start(const QString &name);
    // Joins the channel with the same checks and reports nothing: for a worker that is ready
    // at once, which then calls setReady().
    bool connectToParent(const QString &address, int msecs = 30000);
    // Joins any channel at the address without the checks (stand-ins of tests).
    bool connectToProxy(const QString &address, int msecs = 30000);
    // Takes a connection accepted on a socket this process listens on, for a worker whose
    // parent comes to it. The peer must run as this user; refused (and closed) otherwise. The
    // socket itself is let go (deleted later) either way.
    bool acceptConnection(QLocalSocket *socket);
    bool isConnected() const;
    bool sendMessage(const QVariantMap &header, const QByteArray &payload = QByteArray());
    // The answer to the call of that request id.
    bool sendAnswer(const QByteArray &requestId, const QHttpResponseHeader &header, const QByteArray &body);
    bool sendAnswer(const ProxyHttpMessage &answer);
    bool waitForBytesWritten(int msecs = 30000);
    // "StateChange" with the state's text ("Ready", "Working", "Stopped", "StandBy").
    bool sendState(const QString &state);
    bool setReady() { return sendState(QStringLiteral("Ready")); }
    // The connection id and data of the pool's last "StartConnection"; empty before one.
    QString connectionId() const { return m_connectionId; }
    QVariantMap connectionData() const { return m_connectionData; }

signals:
    // Every message from the pool, after the subclass's own signal for it.
    void messageReceived(const QVariantMap &header, const QByteArray &payload);
    void disconnected();

protected:
    // Called for every message before messageReceived; "StartConnection" has been recorded.
    virtual void handleMessage(const QVariantMap &header, const QByteArray &payload);
    // A call from the pool; false when the subclass does not take it as it is, which makes it
    // an "HttpRequest" message.
    virtual bool handleCall(const ProxyHttpMessage &call);

private:
    bool open(const QString &address, int msecs, bool checked);
    // Takes the connected socket's descriptor and what it read already; the socket is closed.
    bool attach(QLocalSocket *socket);
    void readChannel();
    // False when the channel ended or this client went away while the frame was handled.
    bool takeFrame(const char *frame, int size);
    bool takeMessage(const QVariantMap &header, const QByteArray &payload);
    bool writeFrame();
    void refuse(const char *why);

    // Kept once the channel has ended, as its calls may be on the stack.
    std::unique_ptr<SocketStream> m_stream;
    ProxyChannelCodec m_codec;
    // The frame of the answer being sent, its room kept from one answer to the next.
    QByteArray m_frame;
    QString m_connectionId;
    QVariantMap m_connectionData;
};

#endif
