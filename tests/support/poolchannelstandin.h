#ifndef QUV_POOLCHANNELSTANDIN_H
#define QUV_POOLCHANNELSTANDIN_H

#include "proxychannel.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTemporaryDir>
#include <QVariantMap>

class QLocalServer;
class QLocalSocket;

// The pool's end of the message channel for tests of a worker started by the test itself:
// listens on "channel" in a private folder, takes one worker, records every message it sends
// and sends it the pool's messages (hand-over of a connection, requests, "Quit"). Waits run the
// test's event loop.
namespace QuvTest {

class PoolChannelStandIn : public QObject
{
    Q_OBJECT
public:
    PoolChannelStandIn();
    ~PoolChannelStandIn() override;

    QString address() const;
    // For a worker that listens itself: connects to it at the address as the pool, once.
    bool connectToWorker(const QString &address, int msecs = 5000);
    bool isListening() const;
    bool waitForWorker(int msecs = 20000);
    bool isWorkerConnected() const;
    // The states of the worker's "StateChange" messages, in order.
    QStringList states() const;
    bool waitForState(const QString &state, int msecs = 20000);
    // Messages of the worker, header and payload, in order.
    QList<QPair<QVariantMap, QByteArray>> messages() const { return m_messages; }
    // The first message of that action received since the index; -1 when none came in time.
    int waitForAction(const QString &action, int from = 0, int msecs = 20000);

    bool send(const QVariantMap &header, const QByteArray &payload = QByteArray());
    bool startConnection(const QString &connectionId, const QVariantMap &data = QVariantMap());
    // Sends an "HttpRequest"; returns its request id.
    QString sendHttpRequest(const QByteArray &headerText, const QByteArray &body = QByteArray());
    // The answer to the request: header text and body; false when none came in time.
    bool waitForHttpResponse(const QString &requestId, QByteArray *header, QByteArray *body, int msecs = 20000);
    bool waitForDisconnected(int msecs = 20000);

private:
    void read();

    QTemporaryDir m_dir;
    QLocalServer *m_server;
    QLocalSocket *m_worker = nullptr;
    ProxyChannelCodec m_codec;
    QList<QPair<QVariantMap, QByteArray>> m_messages;
    int m_requests = 0;
};

} // namespace QuvTest

#endif
