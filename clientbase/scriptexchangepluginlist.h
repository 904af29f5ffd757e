#ifndef QUV_SCRIPTEXCHANGEPLUGINLIST_H
#define QUV_SCRIPTEXCHANGEPLUGINLIST_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "scriptpluginbase.h"

#include <algorithm>

// A protocol an exchange plug-in speaks, with what it can do as bits.
struct ScriptExchangeProtocol
{
    // Bit 1: the protocol serves requests that reach the program (an exchange server).
    enum Capability { CapabilityServer = 1 };
    QString name;
    int capabilities = 0;
    // The name under which documents name the protocol, and its caption.
    QString fullName;
    QString caption;
    bool hasCapability(int capability) const { return (capabilities & capability) == capability; }
};

// An exchange plug-in of a company as the send and receive run sees it: the protocols it
// speaks, its part of a run, and whether it cancelled that part and why (reason 2: the run is to
// be repeated). Project scripts create it as `new ExchangePlugin()`; its script may set a
// `sendReceive` function on it, which begins the plug-in's part of a run, and a `stop` function,
// called when the run is stopped while that part is in progress. The part ends when the script
// calls `finish()`, at once when the script has no `sendReceive` or it throws.
class ScriptExchangePlugin : public ScriptPluginBase
{
    Q_OBJECT
    Q_CLASSINFO("ScriptClass", "ExchangePlugin")
public:
    explicit ScriptExchangePlugin(QObject *parent = nullptr) : ScriptPluginBase(parent) {}
    bool cancelled() const { return m_cancelled; }
    int cancelReason() const { return m_cancelReason; }
    void resetCancel()
    {
        m_cancelled = false;
        m_cancelReason = 0;
    }
    QList<ScriptExchangeProtocol> protocols() const { return m_protocols; }
    void addProtocol(const ScriptExchangeProtocol &protocol) { m_protocols.append(protocol); }

    // The communicator's side of a run; taskFinished follows beginTask once, unless stopTask
    // came first.
    void beginTask();
    void stopTask();
    bool inTask() const { return m_inTask; }

    // Outside bytes as a field pair of a serve call's argument: `bytesName` the byte string (one
    // character per byte), `textName` the same bytes read as UTF-8. Each is made when the script
    // first reads it, so a large body costs only the view the plug-in uses.
    struct ByteField
    {
        QString bytesName;
        QString textName;
        QByteArray bytes;
    };

    // Calls the script's function of that name with the argument (a map, as a script object,
    // with the byte fields added) and gives its result; false when the plug-in has no such
    // function or it threw.
    bool callServe(const QString &function, const QVariantMap &argument, const QList<ByteField> &fields,
                   QVariant *result);
    bool callServe(const QString &function, const QVariantMap &argument, QVariant *result)
    {
        return callServe(function, argument, QList<ByteField>(), result);
    }

    // Makes the class one that project scripts can create.
    static void registerScriptClass();

public slots:
    void cancel(int reason)
    {
        m_cancelled = true;
        m_cancelReason = reason;
    }
    void addProtocol(const QString &name, int capabilities, const QString &fullName = QString(),
                     const QString &caption = QString());
    void finish();
    // Also names the object: plug-ins are sorted and shown by object name.
    void setInfo(QScriptValue info) override;

signals:
    void taskFinished();

private:
    // Calls the script's function of that name on the plug-in; false when it has none or it threw.
    bool callScript(const QString &function, const QScriptValueList &arguments = QScriptValueList(),
                    QScriptValue *result = nullptr);

    QList<ScriptExchangeProtocol> m_protocols;
    bool m_cancelled = false;
    int m_cancelReason = 0;
    bool m_inTask = false;
};

// The exchange plug-ins of one company, in the order they were registered.
class ScriptExchangePluginList : public QObject
{
    Q_OBJECT
public:
    explicit ScriptExchangePluginList(QObject *parent = nullptr) : QObject(parent) {}
    void append(ScriptExchangePlugin *plugin) { m_plugins.append(plugin); }
    QList<ScriptExchangePlugin *> toList() const
    {
        QList<ScriptExchangePlugin *> list;
        for (const auto &p : m_plugins)
            if (p)
                list << p.data();
        return list;
    }

    // By object name (the plug-in's name), plug-ins of one name in registration order.
    QList<ScriptExchangePlugin *> toSortedList() const
    {
        QList<ScriptExchangePlugin *> list = toList();
        std::stable_sort(list.begin(), list.end(), [](const ScriptExchangePlugin *a, const ScriptExchangePlugin *b) {
            return a->objectName() < b->objectName();
        });
        return list;
    }

    // The serving plug-ins end the program after this many idle milliseconds (0: never).
    void setQuitAfterIdleTime(int msecs) { m_quitAfterIdle = msecs; }
    int quitAfterIdleTime() const { return m_quitAfterIdle; }
    // The pool's client whose requests the serving plug-ins answer.
    void setClientListener(QObject *client) { m_clientListener = client; }
    QObject *clientListener() const { return m_clientListener; }

private:
    QList<QPointer<ScriptExchangePlugin>> m_plugins;
    QPointer<QObject> m_clientListener;
    int m_quitAfterIdle = 0;
};

#endif
