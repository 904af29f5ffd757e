#ifndef QUV_SCRIPTPLUGINLISTINTERFACE_H
#define QUV_SCRIPTPLUGINLISTINTERFACE_H

#include <QList>

class ScriptPluginBase;

// A host's list of plug-ins, as the plug-in hosts see any kind of it.
class ScriptPluginListInterface
{
public:
    virtual ~ScriptPluginListInterface() = default;
    // Drops the entry at `index` (the plug-in stays); an index out of range does nothing.
    virtual void removeAt(int index) = 0;
    // The plug-ins that still exist, in list order.
    virtual QList<ScriptPluginBase *> toScriptPluginList() const = 0;
};

#endif
