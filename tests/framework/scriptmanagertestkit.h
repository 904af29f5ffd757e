#ifndef QUV_SCRIPTMANAGERTESTKIT_H
#define QUV_SCRIPTMANAGERTESTKIT_H

// Fixtures of the script manager's call, worker and debugger tests: projects held in memory,
// and the other ends of the worker and debugger channels (a parent's local socket, a debug
// relay, a debugger front end).

#include "scriptprojectloader.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <memory>

namespace ScriptTestKit {

// A project held in memory: code files in the given order.
class MemoryLoader : public ScriptProjectLoader
{
public:
    explicit MemoryLoader(const QString &name, QObject *parent = nullptr)
        : ScriptProjectLoader(parent), m_name(name)
    {
    }
    MemoryLoader *addCode(const QString &path, const QByteArray &code)
    {
        m_code.append(path);
        m_files.insert(path, code);
        return this;
    }
    QString projectName() const override { return m_name; }
    QStringList codeFiles(int) const override { return m_code; }
    QStringList webCodeFiles() const override { return QStringList(); }
    QStringList translatorQmFiles() const override { return QStringList(); }
    QByteArray loadFile(const QString &path) override { return m_files.value(path); }

private:
    QString m_name;
    QStringList m_code;
    QMap<QString, QByteArray> m_files;
};

// One HTTP request as it arrived: header text (up to the empty line) and body.
struct ReceivedRequest
{
    QByteArray header;
    QByteArray body;
};

// The far end of a blocking HTTP client in the test's own thread: it runs in a thread of its
// own, records every request and answers each with the configured response. Listens on a
// local socket name (the parent of a worker) or on a loopback TCP port (a debug relay).
class ThreadedResponder : public QThread
{
public:
    enum Kind { Local, Tcp };

    explicit ThreadedResponder(Kind kind, const QByteArray &response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        : m_kind(kind), m_response(response)
    {
    }
    ~ThreadedResponder() override
    {
        quit();
        wait();
    }

    // Starts and waits until it listens (TCP: on the port given, any free one for 0).
    bool startListening(quint16 port = 0)
    {
        m_port = port;
        start();
        m_ready.acquire();
        return m_listening;
    }
    QString serverName() const { return m_name; }
    quint16 port() const { return m_port; }

    QList<ReceivedRequest> requests() const
    {
        QMutexLocker lock(&m_mutex);
        return m_requests;
    }
    int count() const
    {
        QMutexLocker lock(&m_mutex);
        return m_requests.size();
    }

protected:
    void run() override
    {
        QLocalServer local;
        QTcpServer tcp;
        auto serve = [this](QIODevice *device) {
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(device, &QIODevice::readyRead, device, [this, device, buffer]() {
                buffer->append(device->readAll());
                const int end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QByteArray header = buffer->left(end + 4);
                const QRegularExpression lengthRe(QStringLiteral("content-length:\\s*(\\d+)"),
                                                  QRegularExpression::CaseInsensitiveOption);
                const auto match = lengthRe.match(QString::fromLatin1(header));
                const int length = match.hasMatch() ? match.captured(1).toInt() : 0;
                if (buffer->size() < end + 4 + length)
                    return;
                {
                    QMutexLocker lock(&m_mutex);
                    m_requests.append(ReceivedRequest{header, buffer->mid(end + 4, length)});
                }
                buffer->remove(0, end + 4 + length);
                device->write(m_response);
                if (auto *socket = qobject_cast<QLocalSocket *>(device))
                    socket->disconnectFromServer();
                else if (auto *tcpSocket = qobject_cast<QTcpSocket *>(device))
                    tcpSocket->disconnectFromHost();
            });
        };
        if (m_kind == Local) {
            m_name = QStringLiteral("quv-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(quintptr(this));
            QLocalServer::removeServer(m_name);
            m_listening = local.listen(m_name);
            QObject::connect(&local, &QLocalServer::newConnection, &local, [&local, serve]() {
                while (QLocalSocket *socket = local.nextPendingConnection())
                    serve(socket);
            });
        } else {
            m_listening = tcp.listen(QHostAddress::LocalHost, m_port);
            m_port = tcp.serverPort();
            QObject::connect(&tcp, &QTcpServer::newConnection, &tcp, [&tcp, serve]() {
                while (QTcpSocket *socket = tcp.nextPendingConnection())
                    serve(socket);
            });
        }
        m_ready.release();
        exec();
    }

private:
    Kind m_kind;
    QByteArray m_response;
    QString m_name;
    quint16 m_port = 0;
    bool m_listening = false;
    QSemaphore m_ready;
    mutable QMutex m_mutex;
    QList<ReceivedRequest> m_requests;
};

// A debugger front end in the test's thread: it takes the debuggers' connections and keeps
// the lines they send.
class FrontEnd : public QObject
{
public:
    bool listen(quint16 port = 0)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_sockets.append(socket);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket]() {
                    while (socket->canReadLine())
                        m_lines.append(socket->readLine().trimmed());
                });
            }
        });
        return m_server.listen(QHostAddress::LocalHost, port);
    }
    quint16 port() const { return m_server.serverPort(); }
    int connections() const { return m_sockets.size(); }
    QList<QByteArray> lines() const { return m_lines; }
    void send(const QByteArray &line)
    {
        for (QTcpSocket *socket : qAsConst(m_sockets)) {
            if (socket) {
                socket->write(line + "\n");
                socket->flush();
            }
        }
    }
    void closeAll()
    {
        for (QTcpSocket *socket : qAsConst(m_sockets)) {
            if (socket)
                socket->disconnectFromHost();
        }
    }

private:
    QTcpServer m_server;
    QList<QPointer<QTcpSocket>> m_sockets;
    QList<QByteArray> m_lines;
};

// The answer of a relay that names the front end.
inline QByteArray relayAnswer(const QByteArray &host, quint16 port)
{
    QByteArray answer = "HTTP/1.1 200 OK\r\n";
    if (!host.isNull())
        answer += "DebuggerHost: " + host + "\r\n";
    answer += "DebuggerPort: " + QByteArray::number(port) + "\r\nContent-Length: 0\r\n\r\n";
    return answer;
}

} // namespace ScriptTestKit

#endif
