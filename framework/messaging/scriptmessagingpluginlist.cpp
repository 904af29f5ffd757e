/*
 * Keeps an ordered list of messaging plug-ins without owning them. Entries are guarded pointers
 * that turn null when a plug-in is deleted; they stay in the list, and lookups and copies skip
 * them.
 */
#include "scriptmessagingpluginlist.h"

#include "scriptmessagingplugin.h"

ScriptMessagingPluginList::ScriptMessagingPluginList(QObject *parent)
    : QObject(parent)
{
}

ScriptMessagingPluginList::~ScriptMessagingPluginList() = default;

void ScriptMessagingPluginList::append(ScriptMessagingPlugin *plugin)
{
    m_plugins.append(QPointer<ScriptMessagingPlugin>(plugin));
}

// The index counts entries of deleted plug-ins too, so it can differ from a position in toList().
// The plug-in itself is not deleted.
void ScriptMessagingPluginList::removeAt(int index)
{
    if (index >= 0 && index < m_plugins.count())
        m_plugins.removeAt(index);
}

ScriptMessagingPlugin *ScriptMessagingPluginList::findByName(const QString &name) const
{
    // With equal names the plug-in appended first wins.
    for (const QPointer<ScriptMessagingPlugin> &plugin : m_plugins) {
        if (plugin && plugin->name() == name)
            return plugin.data();
    }
    return nullptr;
}

QList<ScriptMessagingPlugin *> ScriptMessagingPluginList::toList() const
{
    QList<ScriptMessagingPlugin *> living;
    for (const QPointer<ScriptMessagingPlugin> &plugin : m_plugins) {
        if (plugin)
            living.append(plugin.data());
    }
    return living;
}

QList<ScriptPluginBase *> ScriptMessagingPluginList::toScriptPluginList() const
{
    QList<ScriptPluginBase *> living;
    for (ScriptMessagingPlugin *plugin : toList())
        living.append(plugin);
    return living;
}
