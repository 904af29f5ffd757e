/*
 * Speaks HTTP by hand over a blocking loopback socket. commandDocument() serializes a command,
 * post() wraps it in a request, and RawClient sends it and cuts the responses out of one buffer,
 * where bytes beyond the current response wait for the next read(). The waits run no event loop,
 * so a server in the same thread would make no progress.
 */
#ifndef QUV_CHANNELCLIENT_H
#define QUV_CHANNELCLIENT_H

// A raw client of the messenger's command channel, as its own clients speak to it: it also
// reads the responses that no request asked for (the pushes on a listener connection).

#include "cplugincommand.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMap>
#include <QTcpSocket>
#include <QVariantMap>

namespace QuvTest {

// When complete is false, the time ran out or the connection ended, and the other fields are
// empty.
struct Response
{
    bool complete = false;
    QByteArray statusLine;
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
};

// One client connection; reads responses one at a time, also those no request asked for.
class RawClient
{
public:
    bool connectTo(int port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        return m_socket.waitForConnected(3000);
    }
    void send(const QByteArray &raw)
    {
        m_socket.write(raw);
        // Without an event loop nothing else would start the write before the next wait.
        m_socket.flush();
    }
    Response read(int timeoutMs = 5000)
    {
        Response r;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            const int end = m_buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                // Splitting at the line feed leaves a carriage return on the lines: trimmed()
                // drops it from the headers, the chop below from the status line.
                const QList<QByteArray> lines = m_buffer.left(end).split('\n');
                QMap<QByteArray, QByteArray> headers;
                for (int i = 1; i < lines.size(); ++i) {
                    const int colon = lines.at(i).indexOf(':');
                    headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
                }
                // A missing Content-Length gives 0, so the response counts as complete with an
                // empty body.
                const int length = headers.value("content-length").toInt();
                if (m_buffer.size() >= end + 4 + length) {
                    r.complete = true;
                    r.statusLine = lines.first();
                    if (r.statusLine.endsWith('\r'))
                        r.statusLine.chop(1);
                    r.headers = headers;
                    r.body = m_buffer.mid(end + 4, length);
                    m_buffer.remove(0, end + 4 + length);
                    return r;
                }
            }
            // An empty 50 ms slice on a live connection just leads to another round.
            if (!m_socket.waitForReadyRead(50) && m_socket.state() != QAbstractSocket::ConnectedState)
                break;
            m_buffer += m_socket.readAll();
        }
        return r;
    }
    // Whether the server ended the connection within the time.
    bool closedByServer(int timeoutMs = 2000)
    {
        QElapsedTimer timer;
        timer.start();
        // Data that arrives meanwhile is kept, so a later read() still finds it.
        while (m_socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeoutMs) {
            if (m_socket.waitForReadyRead(50))
                m_buffer += m_socket.readAll();
        }
        return m_socket.state() != QAbstractSocket::ConnectedState;
    }
    void close() { m_socket.disconnectFromHost(); }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

inline QByteArray post(const QByteArray &body)
{
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: automationclient\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Parameters are added in key order, as QVariantMap sorts them.
inline QByteArray commandDocument(const QString &name, const QVariantMap &parameters = {})
{
    CPluginCommand command;
    command.setCommand(name);
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        command.addParameter(it.key(), it.value());
    return command.serialize();
}

inline QByteArray listenerRequest(const QString &userId)
{
    return post(commandDocument(QStringLiteral("setListener"), {{QStringLiteral("userId"), userId}}));
}

} // namespace QuvTest

#endif
