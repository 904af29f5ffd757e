#ifndef QUV_SHARDDATABASESETTINGSMODEL_H
#define QUV_SHARDDATABASESETTINGSMODEL_H

#include "databaseconnectionparams.h"
#include "databasesettingsmodel.h"

#include <QList>

// The shard connections of a settings text (the layout of every connection list, with the
// status of each connection under "connectionStatus", numbered like the other keys: 0
// disabled, 1, 2 and 3 registered, 3 the active shard; a missing or unreadable status counts
// as 2). Each row also has its connection parameters, which the shard sessions may rewrite in
// place (to route them through the SQL proxy) before they register the row.
class ShardDatabaseSettingsModel : public DatabaseSettingsModel
{
    Q_OBJECT
public:
    explicit ShardDatabaseSettingsModel(const QSharedPointer<IniSettings> &ini, QObject *parent = nullptr);

    bool load();

    int connectionStatus(int row) const;
    // The row's parameters, null outside the list.
    DatabaseConnectionParams *connectionItem(int row);
    // The URL the row's parameters give now (password included: never log it).
    QString connectionItemUrl(int row) const;

private:
    QList<int> m_status;
    QList<DatabaseConnectionParams> m_items;
};

#endif
