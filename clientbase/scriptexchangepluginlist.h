#ifndef QUV_SCRIPTEXCHANGEPLUGINLIST_H
#define QUV_SCRIPTEXCHANGEPLUGINLIST_H

#include <QList>
#include <QObject>
#include <QPointer>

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

private:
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

private:
    QList<QPointer<ScriptExchangePlugin>> m_plugins;
};

#endif
