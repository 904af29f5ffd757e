/*
 * Keeps a messaging plug-in's fixed name and caption together with the settings for its next send;
 * each setSettings call replaces the whole map, so nothing carries over between accounts.
 */
#include "scriptmessagingplugin.h"

ScriptMessagingPlugin::ScriptMessagingPlugin(const QString &name, const QString &caption, QObject *parent)
    : ScriptPluginBase(parent)
    , m_name(name)
    , m_caption(caption)
{
}

ScriptMessagingPlugin::~ScriptMessagingPlugin() = default;

QString ScriptMessagingPlugin::name() const
{
    return m_name;
}

QString ScriptMessagingPlugin::caption() const
{
    return m_caption;
}

void ScriptMessagingPlugin::setSettings(const QVariantMap &settings)
{
    m_settings = settings;
}

QVariantMap ScriptMessagingPlugin::settings() const
{
    return m_settings;
}
