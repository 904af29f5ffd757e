/*
 * Adds a status and a parsed parameter record to each connection of the base settings model.
 * load() empties both lists, lets the base class read, then appends one entry to each per row, so
 * both share the base's row numbers and stay empty when the base load fails.
 */
#include "sharddatabasesettingsmodel.h"

#include "inisettings.h"

#include <QDebug>

namespace {
const int DefaultStatus = 2;
}

ShardDatabaseSettingsModel::ShardDatabaseSettingsModel(const QSharedPointer<IniSettings> &ini, QObject *parent)
    : DatabaseSettingsModel(ini, parent)
{
}

bool ShardDatabaseSettingsModel::load()
{
    qDebug() << "ShardDatabaseSettingsModel::load: begin";
    m_status.clear();
    m_items.clear();
    const bool ok = DatabaseSettingsModel::load();
    for (int row = 0; ok && row < connectionsCount(); ++row) {
        bool number = false;
        const int status = ini()->value(connectionKey(QStringLiteral("connectionStatus"), row)).trimmed().toInt(&number);
        // " 3 " gives 3; a missing or non-numeric text gives 2.
        m_status << (number ? status : DefaultStatus);
        DatabaseConnectionParams item;
        item.readFromUrl(connectionUrl(row));
        item.setConnectionId(connectionId(row));
        item.setConnectionName(connectionName(row));
        m_items << item;
    }
    qDebug() << "ShardDatabaseSettingsModel::load: end";
    return ok;
}

int ShardDatabaseSettingsModel::connectionStatus(int row) const
{
    // A row out of range gives 0, not DefaultStatus.
    return m_status.value(row, 0);
}

DatabaseConnectionParams *ShardDatabaseSettingsModel::connectionItem(int row)
{
    // The pointer leads into m_items, so it must not be kept across a load(), which clears the
    // list.
    return row >= 0 && row < m_items.size() ? &m_items[row] : nullptr;
}

QString ShardDatabaseSettingsModel::connectionItemUrl(int row) const
{
    if (row < 0 || row >= m_items.size())
        return QString();
    // Identity fields are the model's business, not part of what opens the database.
    DatabaseConnectionParams item = m_items.at(row);
    item.setConnectionId(QString());
    item.setConnectionName(QString());
    return item.urlString();
}
