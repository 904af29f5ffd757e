#ifndef QUV_SCRIPTEXCHANGEPLUGINLIST_H
#define QUV_SCRIPTEXCHANGEPLUGINLIST_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

// A protocol an exchange plug-in speaks, with what it can do as bits.
struct ScriptExchangeProtocol
{
    // Bit 1: the protocol serves requests that reach the program (an exchange server).
    enum Capability { CapabilityServer = 1 };
    QString name;
    int capabilities = 0;
    bool hasCapability(int capability) const { return (capabilities & capability) == capability; }
};

// An exchange plug-in of a company as the send and receive run sees it: whether it cancelled
// its part of the run, and why (reason 2: the run is to be repeated).
class ScriptExchangePlugin : public QObject
{
    Q_OBJECT
public:
    explicit ScriptExchangePlugin(QObject *parent = nullptr) : QObject(parent) {}
    bool cancelled() const { return m_cancelled; }
    int cancelReason() const { return m_cancelReason; }
    void cancel(int reason)
    {
        m_cancelled = true;
        m_cancelReason = reason;
    }
    void resetCancel()
    {
        m_cancelled = false;
        m_cancelReason = 0;
    }
    QList<ScriptExchangeProtocol> protocols() const { return m_protocols; }
    void addProtocol(const ScriptExchangeProtocol &protocol) { m_protocols.append(protocol); }

private:
    QList<ScriptExchangeProtocol> m_protocols;
    bool m_cancelled = false;
    int m_cancelReason = 0;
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
