#ifndef QUV_SCRIPTMESSAGINGPLUGINLIST_H
#define QUV_SCRIPTMESSAGINGPLUGINLIST_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class ScriptMessagingPlugin;

// The messaging plug-ins a service knows, by guarded pointer: a plug-in that goes away (its
// project unloaded) drops out of the lookups.
class ScriptMessagingPluginList : public QObject
{
    Q_OBJECT
public:
    explicit ScriptMessagingPluginList(QObject *parent = nullptr);
    ~ScriptMessagingPluginList() override;

    void append(ScriptMessagingPlugin *plugin);
    // The first living plug-in of exactly that name, or null.
    ScriptMessagingPlugin *findByName(const QString &name) const;
    // The living plug-ins, in the order they were appended.
    QList<ScriptMessagingPlugin *> plugins() const;

private:
    QList<QPointer<ScriptMessagingPlugin>> m_plugins;
};

#endif
