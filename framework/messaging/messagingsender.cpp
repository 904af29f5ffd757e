#include "messagingsender.h"

#include "message.h"
#include "scriptmessagingplugin.h"
#include "scriptmessagingpluginlist.h"
#include "variant.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtDebug>

namespace {

const char PluginNameKey[] = "__plugin_name__";

} // namespace

MessagingSender::MessagingSender(QObject *parent)
    : QObject(parent)
{
}

MessagingSender::~MessagingSender() = default;

void MessagingSender::setDatabase(const QSqlDatabase &db)
{
    m_db = db;
}

void MessagingSender::setMessagingPlugins(ScriptMessagingPluginList *plugins)
{
    m_plugins = plugins;
}

QVariantMap MessagingSender::settings(const QString &qsAccountId)
{
    const auto cached = m_settingsCache.constFind(qsAccountId);
    if (cached != m_settingsCache.constEnd())
        return cached.value();

    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    bool ok = query.prepare(QStringLiteral("SELECT settings_value FROM quv_global_settings WHERE settings_key = ?"));
    if (ok) {
        query.addBindValue(QStringLiteral("messaging|") + qsAccountId);
        ok = query.exec();
    }
    if (!ok) {
        const QString text = query.lastError().isValid() ? query.lastError().text() : m_db.lastError().text();
        qWarning().noquote() << "MessagingSender::settings: query error=" + text;
        return QVariantMap();
    }
    if (query.next()) {
        // Values that are no map (a damaged or foreign row) count as an account without settings.
        m_settingsCache.insert(qsAccountId, Variant::byteArrayToVariantStream(query.value(0).toByteArray()).toMap());
        while (query.next()) {
        }
    }
    return m_settingsCache.value(qsAccountId);
}

QString MessagingSender::pluginNameForAccount(const QString &qsAccountId)
{
    return settings(qsAccountId).value(QLatin1String(PluginNameKey)).toString();
}

ScriptMessagingPlugin *MessagingSender::pluginForAccount(const QString &qsAccountId, QVariantMap *accountSettings,
                                                         QString *pluginName)
{
    *accountSettings = settings(qsAccountId);
    *pluginName = accountSettings->value(QLatin1String(PluginNameKey)).toString();
    return m_plugins ? m_plugins->findByName(*pluginName) : nullptr;
}

bool MessagingSender::sendMessage(const QString &qsAccountId, const QString &qsId, const QVariantMap &msg,
                                  Callback callback)
{
    QVariantMap accountSettings;
    QString pluginName;
    ScriptMessagingPlugin *plugin = pluginForAccount(qsAccountId, &accountSettings, &pluginName);
    qDebug().noquote().nospace() << "MessagingSender::sendMessage: qsAccountId=" << qsAccountId
                                 << ", qsPluginName=" << pluginName << ", plugin=" << plugin << ", id=" << qsId;
    if (!plugin) {
        qWarning("MessagingSender::sendMessage: plugin not found!");
        return false;
    }
    // Signal to signal, once per plug-in and sender however often it is used.
    connect(plugin, &ScriptMessagingPlugin::sent, this, &MessagingSender::sent, Qt::UniqueConnection);
    connect(plugin, &ScriptMessagingPlugin::error, this, &MessagingSender::error, Qt::UniqueConnection);
    plugin->setCurrentSettings(accountSettings);
    QVariantMap copy = msg;
    if (callback)
        callback(plugin, copy);
    return plugin->sendMessage(qsId, copy);
}

bool MessagingSender::sendMessage(const Message &msg, Callback callback)
{
    return sendMessage(msg.account(), msg.id(), msg.toMap(), std::move(callback));
}

QVariant MessagingSender::sendMessageBlocking(const QString &qsAccountId, const QVariantMap &msg, Callback callback)
{
    QVariantMap accountSettings;
    QString pluginName;
    ScriptMessagingPlugin *plugin = pluginForAccount(qsAccountId, &accountSettings, &pluginName);
    qDebug().noquote().nospace() << "MessagingSender::sendMessageBlocking: qsAccountId=" << qsAccountId
                                 << ", qsPluginName=" << pluginName << ", plugin=" << plugin;
    if (!plugin) {
        qWarning("MessagingSender::sendMessage: plugin not found!");
        return QVariant();
    }
    plugin->setCurrentSettings(accountSettings);
    QVariantMap copy = msg;
    if (callback)
        callback(plugin, copy);
    return plugin->sendMessageBlocking(copy);
}
