/*
 * Runs the debugger's end of a line protocol over a TCP socket and turns what happens there into
 * signals. connectToDebugger() creates the socket, announce() sends the greeting before
 * connected() goes out, and readLines() handles what arrives afterwards. QUV_TEST_DEBUGGER selects
 * the behaviour at creation, at construction and at the greeting.
 */
#include "testscriptdebugger.h"

#include <QCoreApplication>
#include <QScriptEngine>
#include <QTimer>

TestScriptDebugger::TestScriptDebugger(QObject *parent)
    : QObject(parent)
    , m_silent(qgetenv("QUV_TEST_DEBUGGER") == "silent")
{
}

void TestScriptDebugger::setNamedValue(const QByteArray &name, const QVariant &value)
{
    m_values.insert(name, value);
}

QVariant TestScriptDebugger::namedValue(const QByteArray &name) const
{
    return m_values.value(name);
}

void TestScriptDebugger::connectToDebugger(const QHostAddress &address, quint16 port)
{
    if (m_silent)
        return;
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::connected, this, &TestScriptDebugger::announce);
    connect(m_socket, &QTcpSocket::readyRead, this, &TestScriptDebugger::readLines);
    connect(m_socket, &QTcpSocket::disconnected, this, &TestScriptDebugger::disconnected);
    // A close by the peer also raises RemoteHostClosedError; leaving it out means that end is
    // reported by disconnected() alone.
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError socketError) {
        if (socketError != QAbstractSocket::RemoteHostClosedError)
            emit error(ConnectionError);
    });
    m_socket->connectToHost(address, port);
}

bool TestScriptDebugger::waitForConnected(int msecs)
{
    // Without a socket, as in silent mode, this fails at once instead of waiting out msecs.
    if (!m_socket)
        return false;
    const bool ok = m_socket->waitForConnected(msecs);
    if (ok)
        announce();
    return ok;
}

bool TestScriptDebugger::attach(QScriptEngine *engine)
{
    m_engine = engine;
    return engine != nullptr;
}

void TestScriptDebugger::announce()
{
    // Both the socket's connected signal and waitForConnected() lead here, so the flag keeps the
    // greeting and connected() from going out twice.
    if (m_announced)
        return;
    m_announced = true;
    m_socket->write("attached " + QByteArray::number(QCoreApplication::applicationPid()) + "\n");
    m_socket->flush();
    if (qgetenv("QUV_TEST_DEBUGGER") == "errorfirst") {
        emit error(ProtocolError);
        QTimer::singleShot(50, this, &TestScriptDebugger::connected);
        return;
    }
    emit connected();
}

void TestScriptDebugger::readLines()
{
    // An incomplete line stays buffered until a later readyRead.
    while (m_socket->canReadLine()) {
        const QByteArray raw = m_socket->readLine();
        if (raw.startsWith("echo ")) {
            // Uses the untrimmed bytes: "echo a \n" returns "a \n".
            m_socket->write(raw.mid(5));
            continue;
        }
        const QByteArray line = raw.trimmed();
        if (line == "resume")
            emit resumed();
        else if (line == "fail")
            emit error(ProtocolError);
    }
}

ScriptDebuggingInterface *TestScriptDebuggingFactory::createDebugger(CScriptEngine *engine)
{
    Q_UNUSED(engine)
    if (qgetenv("QUV_TEST_DEBUGGER") == "none")
        return nullptr;
    return new TestScriptDebugger(this);
}
