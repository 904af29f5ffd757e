#ifndef QUV_SCRIPTDEBUGGINGINTERFACE_H
#define QUV_SCRIPTDEBUGGINGINTERFACE_H

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QVariant>

class QScriptEngine;

// A script debugger made by the debugger plug-in for one script engine. The manager reaches it
// only through these operations and through the signals of debuggerObject():
//   connected(), error(ScriptDebuggingInterface::Error), resumed(), disconnected().
// The debugger object is the object that implements this interface, so that a slot called by
// one of its signals finds the debugger again with qobject_cast on its sender.
class ScriptDebuggingInterface
{
public:
    enum Error {
        NoError = 0,
        ConnectionError = 1,  // the front end could not be reached or the connection broke
        ProtocolError = 2,    // the front end sent something the debugger does not understand
        UnknownError = 99
    };

    virtual ~ScriptDebuggingInterface() = default;

    virtual QObject *debuggerObject() = 0;
    // Values the manager keeps with the debugger: "CScriptEngine", "bPlugin", "qsMainFunction",
    // "iFileLoadFlag".
    virtual void setNamedValue(const QByteArray &name, const QVariant &value) = 0;
    virtual QVariant namedValue(const QByteArray &name) const = 0;
    // Starts connecting to the front end; connected() or error() tells the outcome.
    virtual void connectToDebugger(const QHostAddress &address, quint16 port) = 0;
    virtual bool waitForConnected(int msecs) = 0;
    virtual bool attach(QScriptEngine *engine) = 0;
};

#define ScriptDebuggingInterface_iid "com.quvzarn.ScriptDebuggingInterface"
Q_DECLARE_INTERFACE(ScriptDebuggingInterface, ScriptDebuggingInterface_iid)
Q_DECLARE_METATYPE(ScriptDebuggingInterface::Error)

#endif
