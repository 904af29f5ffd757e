#ifndef QUV_SCRIPTEXCHANGEPLUGINLIST_H
#define QUV_SCRIPTEXCHANGEPLUGINLIST_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <algorithm>

// One exchange protocol of a plug-in: its name, the full name under which documents name it,
// and its caption.
class ScriptExchangeProtocol
{
public:
    ScriptExchangeProtocol(const QString &name = QString(), const QString &fullName = QString(),
                           const QString &caption = QString())
        : m_name(name), m_fullName(fullName), m_caption(caption) {}
    QString name() const { return m_name; }
    QString fullName() const { return m_fullName; }
    QString caption() const { return m_caption; }

private:
    QString m_name;
    QString m_fullName;
    QString m_caption;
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
    void addProtocol(const ScriptExchangeProtocol &protocol) { m_protocols.append(protocol); }
    QList<ScriptExchangeProtocol> protocols() const { return m_protocols; }
    void resetCancel()
    {
        m_cancelled = false;
        m_cancelReason = 0;
    }

private:
    bool m_cancelled = false;
    int m_cancelReason = 0;
    QList<ScriptExchangeProtocol> m_protocols;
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

private:
    QList<QPointer<ScriptExchangePlugin>> m_plugins;
};

#endif
