/*
 * Plays the pool's side of a worker's message channel over a local socket. The worker either
 * connects to the listening server or is reached through connectToWorker(); both paths set
 * m_worker and route its incoming bytes to read(), which turns frames into entries of m_messages.
 * The waits and states() search that list, which is never trimmed, so a message that arrived
 * before a wait began still counts. Sending needs a connected worker, so wait for one first.
 */
#include "poolchannelstandin.h"

#include "proxychannel.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtTest>

namespace QuvTest {

PoolChannelStandIn::PoolChannelStandIn()
    : m_server(new QLocalServer(this))
{
    QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_server->listen(m_dir.filePath(QStringLiteral("channel")));
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        QLocalSocket *socket = m_server->nextPendingConnection();
        // m_worker is never reset, so the first worker keeps the place even after it disconnects,
        // and a later connection is aborted.
        if (m_worker) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        m_worker = socket;
        connect(socket, &QLocalSocket::readyRead, this, &PoolChannelStandIn::read);
    });
}

PoolChannelStandIn::~PoolChannelStandIn() = default;

QString PoolChannelStandIn::address() const { return m_server->fullServerName(); }
bool PoolChannelStandIn::isListening() const { return m_server->isListening(); }

bool PoolChannelStandIn::connectToWorker(const QString &address, int msecs)
{
    if (m_worker)
        return false;
    auto *socket = new QLocalSocket(this);
    socket->connectToServer(address);
    if (!socket->waitForConnected(msecs)) {
        // m_worker is still null here, so a failed attempt can be repeated.
        delete socket;
        return false;
    }
    m_worker = socket;
    connect(socket, &QLocalSocket::readyRead, this, &PoolChannelStandIn::read);
    return true;
}

bool PoolChannelStandIn::waitForWorker(int msecs)
{
    return QTest::qWaitFor([this] { return m_worker != nullptr; }, msecs);
}

bool PoolChannelStandIn::isWorkerConnected() const
{
    // The pointer outlives the connection, so the socket's state has to be checked too.
    return m_worker && m_worker->state() == QLocalSocket::ConnectedState;
}

QStringList PoolChannelStandIn::states() const
{
    QStringList list;
    for (const auto &m : m_messages) {
        if (m.first.value(QStringLiteral("Action")).toString() == QLatin1String("StateChange"))
            list << m.first.value(QStringLiteral("State")).toString();
    }
    return list;
}

bool PoolChannelStandIn::waitForState(const QString &state, int msecs)
{
    // Looks at the whole history, not just the latest state: after "A" then "B", waiting for "A"
    // succeeds at once.
    return QTest::qWaitFor([&] { return states().contains(state); }, msecs);
}

// To find a later message of the same action, pass the last result plus one: with matches at 1 and
// 4, `from` 0 gives 1 and `from` 2 gives 4.
int PoolChannelStandIn::waitForAction(const QString &action, int from, int msecs)
{
    int found = -1;
    if (!QTest::qWaitFor([&] {
        for (int i = from; i < m_messages.size(); ++i) {
            if (m_messages.at(i).first.value(QStringLiteral("Action")).toString() == action) {
                found = i;
                return true;
            }
        }
        return false;
    }, msecs))
        return -1;
    return found;
}

bool PoolChannelStandIn::send(const QVariantMap &header, const QByteArray &payload)
{
    if (!isWorkerConnected())
        return false;
    // flush() hands the bytes to the socket now instead of when the event loop next runs.
    return m_worker->write(ProxyChannelCodec::encode(header, payload)) >= 0 && m_worker->flush();
}

bool PoolChannelStandIn::startConnection(const QString &connectionId, const QVariantMap &data)
{
    return send({{QStringLiteral("Action"), QStringLiteral("StartConnection")},
                 {QStringLiteral("ConnectionId"), connectionId},
                 {QStringLiteral("Data"), data}});
}

QString PoolChannelStandIn::sendHttpRequest(const QByteArray &headerText, const QByteArray &body)
{
    // The counter keeps ids distinct within this object: in process 4711 the first is
    // "4711_test_1", the next "4711_test_2".
    const QString id = QStringLiteral("%1_test_%2").arg(QCoreApplication::applicationPid()).arg(++m_requests);
    send({{QStringLiteral("Action"), QStringLiteral("HttpRequest")},
          {QStringLiteral("RequestId"), id},
          {QStringLiteral("RequestHeader"), headerText}},
         body);
    return id;
}

bool PoolChannelStandIn::waitForHttpResponse(const QString &requestId, QByteArray *header, QByteArray *body, int msecs)
{
    // The outputs are written only on a match, so after a timeout they keep their old values.
    return QTest::qWaitFor([&] {
        for (const auto &m : qAsConst(m_messages)) {
            if (m.first.value(QStringLiteral("Action")).toString() == QLatin1String("HttpResponse")
                && m.first.value(QStringLiteral("RequestId")).toString() == requestId) {
                *header = m.first.value(QStringLiteral("ResponseHeader")).toByteArray();
                *body = m.second;
                return true;
            }
        }
        return false;
    }, msecs);
}

bool PoolChannelStandIn::waitForDisconnected(int msecs)
{
    // A worker that never connected does not count as disconnected; the wait then times out.
    return QTest::qWaitFor([this] { return m_worker && m_worker->state() != QLocalSocket::ConnectedState; }, msecs);
}

void PoolChannelStandIn::read()
{
    m_codec.append(m_worker->readAll());
    QByteArray frame;
    // One readyRead may bring several frames, so the loop drains the codec; a frame that fails to
    // decode is left out of the record.
    while (m_codec.next(&frame)) {
        QVariantMap header;
        QByteArray payload;
        if (ProxyChannelCodec::decode(frame, &header, &payload))
            m_messages.append({header, payload});
    }
}

} // namespace QuvTest
