#ifndef QUV_TESTSCRIPTDEBUGGER_H
#define QUV_TESTSCRIPTDEBUGGER_H

#include "scriptdebuggingfactoryinterface.h"
#include "scriptdebugginginterface.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

// The debugger of the test plug-in. It speaks a line protocol with a test front end: once
// connected it writes "attached <pid>", and it obeys the lines "resume" (resumed()) and
// "fail" (error(ProtocolError)); "echo " followed by any bytes sends those bytes back as they
// came, up to and with the line feed. Closing the connection gives disconnected().
// QUV_TEST_DEBUGGER=silent makes it a debugger that never connects, =errorfirst one that
// reports an error and its connection 50 ms later.
class TestScriptDebugger : public QObject, public ScriptDebuggingInterface
{
    Q_OBJECT
    Q_INTERFACES(ScriptDebuggingInterface)
public:
    explicit TestScriptDebugger(QObject *parent = nullptr);

    QObject *debuggerObject() override { return this; }
    void setNamedValue(const QByteArray &name, const QVariant &value) override;
    QVariant namedValue(const QByteArray &name) const override;
    void connectToDebugger(const QHostAddress &address, quint16 port) override;
    bool waitForConnected(int msecs) override;
    bool attach(QScriptEngine *engine) override;

signals:
    void connected();
    void error(ScriptDebuggingInterface::Error error);
    void resumed();
    void disconnected();

private:
    void announce();
    void readLines();

    QHash<QByteArray, QVariant> m_values;
    QTcpSocket *m_socket = nullptr;
    QPointer<QScriptEngine> m_engine;
    bool m_silent = false;
    bool m_announced = false;
};

// Root object of the plug-in. QUV_TEST_DEBUGGER=none makes it hand out no debugger.
class TestScriptDebuggingFactory : public QObject, public ScriptDebuggingFactoryInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ScriptDebuggingFactoryInterface_iid)
    Q_INTERFACES(ScriptDebuggingFactoryInterface)
public:
    ScriptDebuggingInterface *createDebugger(CScriptEngine *engine) override;
};

#endif
