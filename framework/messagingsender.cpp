/*
 * Keeps the database handle and the plug-in list a sender works with; the list is null until set,
 * and replacing it deletes nothing.
 */
#include "messagingsender.h"

MessagingSender::MessagingSender(QObject *parent)
    : QObject(parent)
{
}

MessagingSender::~MessagingSender() = default;

void MessagingSender::setDatabase(const QSqlDatabase &db)
{
    m_db = db;
}

QSqlDatabase MessagingSender::database() const
{
    return m_db;
}

void MessagingSender::setMessagingPlugins(ScriptMessagingPluginList *plugins)
{
    m_plugins = plugins;
}

ScriptMessagingPluginList *MessagingSender::messagingPlugins() const
{
    return m_plugins;
}
