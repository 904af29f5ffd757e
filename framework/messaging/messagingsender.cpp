/*
 * Routes messages to the plug-in named in an account's stored settings, and carries settings that
 * a plug-in renews back to the database. Both kinds of send first look up settings and plug-in,
 * then prepare() connects the write-back and sets the plug-in's current account, then the optional
 * callback edits a copy of the message, and last the plug-in sends it. m_settingsCache links the
 * two directions: settings() fills it, and storeAccountSetting() takes a change just for accounts
 * found in it.
 */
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

// Settings already cached stay in use after a change of database until clearSettingsCache() is
// called.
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
    // The iterator tells a cached empty map from an account not read yet, so a row without usable
    // settings is not queried again.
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
    // A failed query leaves the cache alone, so the next call tries the database again.
    if (!ok) {
        const QString text = query.lastError().isValid() ? query.lastError().text() : m_db.lastError().text();
        qWarning().noquote() << "MessagingSender::settings: query error=" + text;
        return QVariantMap();
    }
    // Without a row nothing is cached and the final value() gives an empty map; an account that is
    // stored later is therefore found without clearing the cache.
    if (query.next()) {
        // Values that are no map (a damaged or foreign row) count as an account without settings.
        m_settingsCache.insert(qsAccountId, Variant::byteArrayToVariantStream(query.value(0).toByteArray()).toMap());
        while (query.next()) {
        }
    }
    return m_settingsCache.value(qsAccountId);
}

void MessagingSender::clearSettingsCache()
{
    m_settingsCache.clear();
}

void MessagingSender::prepare(ScriptMessagingPlugin *plugin, const QString &qsAccountId, const QVariantMap &accountSettings)
{
    // Connected before the send starts, so that a token renewed while it runs is stored. Repeated
    // sends add no second connection, which would write each change twice.
    connect(plugin, &ScriptMessagingPlugin::accountSettingChanged, this, &MessagingSender::storeAccountSetting,
            Qt::UniqueConnection);
    plugin->setCurrentAccount(qsAccountId);
    plugin->setCurrentSettings(accountSettings);
}

void MessagingSender::storeAccountSetting(const QString &qsAccountId, const QString &qsKey, const QVariant &value)
{
    // Every sender that used the plug-in hears the change; the ones that sent for the account
    // have it in their cache, and one write is enough.
    if (!m_settingsCache.contains(qsAccountId))
        return;
    const QString key = QStringLiteral("messaging|") + qsAccountId;
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    bool ok = query.prepare(QStringLiteral("SELECT settings_value FROM quv_global_settings WHERE settings_key = ?"));
    if (ok) {
        query.addBindValue(key);
        ok = query.exec();
    }
    // The row as it is now, not the cached copy: an edit made meanwhile must not be undone.
    QVariantMap stored = ok && query.next()
        ? Variant::byteArrayToVariantStream(query.value(0).toByteArray()).toMap()
        : m_settingsCache.value(qsAccountId);
    // Ends the SELECT before the UPDATE of the same row runs on this connection.
    query.finish();
    stored.insert(qsKey, value);
    QSqlQuery update(m_db);
    ok = ok && update.prepare(QStringLiteral("UPDATE quv_global_settings SET settings_value = ? WHERE settings_key = ?"));
    if (ok) {
        update.addBindValue(Variant::variantToByteArrayStream(QVariant(stored)));
        update.addBindValue(key);
        // An UPDATE that matches no row still executes without error, so the row count decides:
        // the settings of an account deleted meanwhile are not created anew, and the change is
        // reported as not stored.
        ok = update.exec() && update.numRowsAffected() != 0;
    }
    // Logs the size instead of the value, which can be a credential.
    qDebug().noquote() << "MessagingSender::storeAccountSetting: account=" + qsAccountId + ", key=" + qsKey
                              + ", size=" + QString::number(value.toByteArray().size())
                              + ", stored=" + QString::fromLatin1(ok ? "true" : "false");
    if (!ok)
        qWarning().noquote() << "MessagingSender::storeAccountSetting: cannot store " + qsKey + " of account " + qsAccountId
                                    + ": " + (update.lastError().isValid() ? update.lastError().text()
                                                                           : query.lastError().text());
    // Done even when the write failed, so that this sender's next sends use the renewed value and
    // not the outdated one.
    m_settingsCache.insert(qsAccountId, stored);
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

// The outcome signals are connected before the plug-in is called, so one emitted during that call
// is not lost. A sender relays every outcome of a plug-in it has used, also for messages of other
// senders, so receivers must go by the id.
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
    // Comes before the callback, which can thus already read the account's settings from the
    // plug-in.
    prepare(plugin, qsAccountId, accountSettings);
    QVariantMap copy = msg;
    if (callback)
        callback(plugin, copy);
    return plugin->sendMessage(qsId, copy);
}

bool MessagingSender::sendMessage(const Message &msg, Callback callback)
{
    return sendMessage(msg.account(), msg.id(), msg.toMap(), std::move(callback));
}

// Connects neither sent nor error, since the answer is the return value.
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
    prepare(plugin, qsAccountId, accountSettings);
    QVariantMap copy = msg;
    if (callback)
        callback(plugin, copy);
    return plugin->sendMessageBlocking(copy);
}
