#ifndef QUV_SCRIPTMESSAGINGPLUGINLIST_H
#define QUV_SCRIPTMESSAGINGPLUGINLIST_H

#include "scriptpluginlistinterface.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class ScriptMessagingPlugin;

// The messaging plug-ins a service knows, by guarded pointer: the list owns none of them, and a
// plug-in that goes away (its project unloaded) leaves a null entry that lookups skip.
class ScriptMessagingPluginList : public QObject, public ScriptPluginListInterface
{
    Q_OBJECT
public:
    explicit ScriptMessagingPluginList(QObject *parent = nullptr);
    ~ScriptMessagingPluginList() override;

    QList<ScriptPluginBase *> toScriptPluginList() const override;
    void removeAt(int index) override;

    void append(ScriptMessagingPlugin *plugin);
    // Entries of plug-ins that are gone count too.
    bool isEmpty() const { return m_plugins.isEmpty(); }
    int count() const { return m_plugins.count(); }
    // The first living plug-in whose name is exactly `name`, or null.
    ScriptMessagingPlugin *findByName(const QString &name) const;
    // The living plug-ins, in list order.
    QList<ScriptMessagingPlugin *> toList() const;

private:
    QList<QPointer<ScriptMessagingPlugin>> m_plugins;
};

#endif
