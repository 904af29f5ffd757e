#ifndef QUV_SHARDLIST_H
#define QUV_SHARDLIST_H

#include <QByteArray>
#include <QList>
#include <QString>

namespace QuvTest {

struct ShardEntry
{
    QString id;
    QString url;
    // connectionStatus; below 0 leaves the key out.
    int status = 2;
};

// The value of the global setting "SE_ShardDatabaseConnections" that lists the shards, in the
// settings-file layout of a connection list.
QByteArray shardListSetting(const QList<ShardEntry> &shards);

} // namespace QuvTest

#endif
