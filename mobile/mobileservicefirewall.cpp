// The databases the gateway's SQL proxy may reach, and the lookups of connections behind them.
#include "mobileservice.h"

#include "database.h"
#include "databasesettingsmodel.h"
#include "httpproxyserver.h"
#include "inisettingsex.h"
#include "quvsqlproxysettings.h"
#include "sharddatabasesettingsmodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QtDebug>

namespace {

// Builds the list of named targets the SQL proxy may reach and finds the connections behind them.
// fillFirewallSettings collects the main connection from the common ini, the archive connections
// from the global database, the external ones from the base class and, if enabled, the service
// endpoints. Each entry gets the same proxy password, and a name prefix per source keeps equal ids
// from different sources apart. createProxyServer uses the company lookup instead, to point a
// worker process at that company's database.
const char LiveId[] = "__LIVE__";

QUVSqlProxyConnection proxyEntry(const QString &name, const DatabaseConnectionParams &params, const QByteArray &password)
{
    QUVSqlProxyConnection entry;
    entry.setName(name);
    entry.readFrom(params);
    entry.setProxyPasswordEncrypted(password);
    return entry;
}

} // namespace

// Reads row 0 of the configured connections into *params. Without a common ini, a connection or a
// URL it returns false and leaves *params as it was, so callers must test the result first.
bool MobileService::mainConnection(DatabaseConnectionParams *params) const
{
    if (!commonIni())
        return false;
    DatabaseSettingsModel model(commonIni());
    model.setPasswordEncrypted(true);
    model.load();
    if (model.connectionsCount() < 1 || model.connectionUrl(0).isEmpty())
        return false;
    params->readFromUrl(model.connectionUrl(0));
    params->setConnectionId(model.connectionId(0));
    params->setConnectionName(model.connectionName(0));
    return true;
}

QList<MobileService::ArchiveConnection> MobileService::archiveConnections() const
{
    return archiveConnections(globalDatabase());
}

// Reads the list from one settings row, then adds the live database. A failed query returns an
// empty list without the live entry, while a missing row still yields it if a main connection is
// configured.
QList<MobileService::ArchiveConnection> MobileService::archiveConnections(QSqlDatabase db) const
{
    QList<ArchiveConnection> result;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select settings_value from quv_global_settings where settings_key = ?"));
    query.addBindValue(QStringLiteral("SE_ShardDatabaseConnections"));
    if (!query.exec()) {
        qWarning().noquote() << "MobileService::archiveConnections: query failed, error=" + query.lastError().text();
        return result;
    }
    if (query.next()) {
        QSharedPointer<IniSettings> ini(new IniSettings);
        ini->readFromMemory(query.value(0).toByteArray(), false);
        ShardDatabaseSettingsModel model(ini);
        model.load();
        for (int row = 0; row < model.connectionsCount(); ++row)
            result.append({model.connectionId(row), model.connectionStatus(row), *model.connectionItem(row)});
    }
    DatabaseConnectionParams live;
    if (mainConnection(&live)) {
        // Overrides the id from the main settings, so that the entry is found under the same fixed
        // id in every installation.
        live.setConnectionId(QLatin1String(LiveId));
        bool found = false;
        for (ArchiveConnection &c : result) {
            // The archive list may name the live database itself: it then takes the main
            // connection's parameters but keeps its own status.
            if (c.id == QLatin1String(LiveId)) {
                c.params = live;
                found = true;
                break;
            }
        }
        // Without such a row the live database is appended with status 2: three stored archives
        // come back as four entries.
        if (!found)
            result.append({QLatin1String(LiveId), 2, live});
    }
    return result;
}

QVariantMap MobileService::externalConnections() const
{
    QSqlDatabase db = globalDatabase();
    return QUVServiceBase::externalConnections(db);
}

// Returns the database of the first company whose id matches exactly. An empty string means an
// unknown company or one without a database; createProxyServer treats both alike and leaves out
// -connection.
QString MobileService::findDependentConnection(const QString &companyId) const
{
    QSqlDatabase db = globalDatabase();
    for (const QVariant &company : dependentCompanies(db)) {
        const QVariantMap map = company.toMap();
        if (map.value(QStringLiteral("companyId")).toString() == companyId)
            return map.value(QStringLiteral("database")).toString();
    }
    return QString();
}

HttpProxyServer *MobileService::createProxyServer(const QString &userId, const QString &password, const QString &companyId)
{
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/quvmobile");
    QStringList args;
    if (!companyId.isEmpty()) {
        const QString database = findDependentConnection(companyId);
        if (!database.isEmpty())
            args << QStringLiteral("-connection") << database;
    }
    args << QStringLiteral("-ini") << settingsDir() + QStringLiteral("/quvautomation.ini");
    if (!userId.isEmpty())
        args << QStringLiteral("-login") << userId + QLatin1Char(':') + password;
    auto *pool = new HttpProxyServer(this);
    pool->setProperty("userId", userId);
    pool->setProgram(program, args, QStringLiteral("-messagesocket"));
    // The file name is appended without a separator, so workerLogDir() has to end in one, unlike
    // settingsDir() above.
    pool->addGeneratedArgument(QStringLiteral("-log"), workerLogDir() + QStringLiteral("quvmobile_$TIMESTAMP_$PID.log"));
    pool->setInitialPoolSize(1);
    return pool;
}

void MobileService::fillFirewallSettings(QUVSqlProxySettings *settings)
{
    settings->setLogTraffic(setting(QStringLiteral("logSqlProxyTraffic")) == QLatin1String("true"));
    settings->setMaxProxySessions(settingInt(QStringLiteral("maxProxySessions")));
    settings->setMaxConnectionsPerProxySession(settingInt(QStringLiteral("maxConnectionsPerProxySession")));
    // The setting is Base64 around a password that is still encrypted. The log line tells only
    // whether there is one, which keeps the value itself out of the log.
    const QByteArray password = QByteArray::fromBase64(setting(QStringLiteral("proxyPassword")).toUtf8());
    qDebug().noquote() << "MobileService::fillFirewallSettings: proxyPassword "
            + QString(password.isEmpty() ? "missing" : "present");

    DatabaseConnectionParams main;
    if (mainConnection(&main))
        settings->addConnection(QStringLiteral("__MAIN__"), proxyEntry(QStringLiteral("__MAIN__"), main, password));

    // The list includes the live database, so a configured main connection is reachable both as
    // __MAIN__ and as __SHARD__.__LIVE__.
    for (const ArchiveConnection &c : archiveConnections()) {
        const QString name = QStringLiteral("__SHARD__.") + c.id;
        settings->addConnection(name, proxyEntry(name, c.params, password));
    }

    const QVariantMap external = externalConnections();
    for (auto it = external.cbegin(); it != external.cend(); ++it) {
        DatabaseConnectionParams params;
        params.readFromUrl(QUrl::fromEncoded(it.value().toString().toUtf8()));
        const QString name = QStringLiteral("__EXTERNAL__.") + it.key();
        settings->addConnection(name, proxyEntry(name, params, password));
    }

    // Service entries open the services' internal control ports to every proxy client that
    // knows the one shared password; only an explicit setting lets them in.
    if (setting(QStringLiteral("sqlProxyServiceEndpoints")) != QLatin1String("true"))
        return;
    // Everything added so far stays in the settings when the database can't be opened or the query
    // fails; only the service entries are then absent.
    QSqlDatabase db = globalDatabase();
    if (!db.isOpen() && !db.open())
        return;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("select service, address, port from quv_server_services"))) {
        qWarning().noquote() << "MobileService::fillFirewallSettings: select failed, error=" + query.lastError().text();
        return;
    }
    while (query.next()) {
        // A service has a host and a port but no connection parameters, so proxyEntry() can't be
        // used. A port that is not a number becomes 0.
        QUVSqlProxyConnection entry;
        const QString name = QStringLiteral("__SERVICE__.") + query.value(0).toString();
        entry.setName(name);
        entry.setHost(query.value(1).toString());
        entry.setPort(query.value(2).toInt());
        entry.setProxyPasswordEncrypted(password);
        settings->addConnection(name, entry);
    }
}
