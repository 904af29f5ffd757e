#ifndef QUV_NOTIFICATIONSHARD_H
#define QUV_NOTIFICATIONSHARD_H

// One shard database holding the audit tables and a document, listed in the main database's
// shard setting, for the notification actions the messenger stores.

#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "audittables.h"
#include "databasetable.h"
#include "shardlist.h"

#include <QSqlQuery>
#include <QVariantMap>

namespace QuvTest {

inline bool execNotificationSql(QSqlDatabase db, const QString &sql, const QVariantList &values)
{
    QSqlQuery q(db);
    if (!q.prepare(sql))
        return false;
    for (const QVariant &v : values)
        q.addBindValue(v);
    return q.exec();
}

// The audit tables with the columns the session writes, and quv_documents holding `docId`.
inline bool prepareNotificationShard(QSqlDatabase shard, const QString &docId)
{
    DatabaseTable documents(QStringLiteral("quv_documents"));
    documents.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(shard.driverName());
    for (const DatabaseTable &t : {auditLogTable(), auditDetailsTable(), documentsObjectsTable(), documents}) {
        if (!driver || !driver->updateTable(shard, t))
            return false;
    }
    return execNotificationSql(shard, QStringLiteral("insert into quv_documents (id) values (?)"), {docId});
}

// Lists the shard in the main database (which has quv_global_settings) as the active one.
inline bool listNotificationShard(QSqlDatabase main, const QString &shardId, const QString &url)
{
    return execNotificationSql(main, QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values (?, ?)"),
                               {QStringLiteral("SE_ShardDatabaseConnections"), shardListSetting({{shardId, url, 3}})});
}

// The stored actions of the shard, oldest first, each with "details": detail id to its data.
inline QList<QVariantMap> storedNotificationActions(QSqlDatabase shard)
{
    QList<QVariantMap> actions;
    QSqlQuery q(QStringLiteral("select id, docid, userid, username, sourceid, sourcename, type from quv_audit_log"
                               " order by action_time, id"), shard);
    while (q.next()) {
        QVariantMap action{{QStringLiteral("docid"), q.value(1)}, {QStringLiteral("userid"), q.value(2)},
                           {QStringLiteral("username"), q.value(3)}, {QStringLiteral("sourceid"), q.value(4)},
                           {QStringLiteral("sourcename"), q.value(5)}, {QStringLiteral("type"), q.value(6)}};
        QSqlQuery d(shard);
        d.prepare(QStringLiteral("select detail_id, detail_data from quv_audit_log_details where action_id = ?"));
        d.addBindValue(q.value(0));
        d.exec();
        QVariantMap details;
        while (d.next())
            details.insert(d.value(0).toString(), d.value(1));
        action.insert(QStringLiteral("details"), details);
        actions << action;
    }
    return actions;
}

} // namespace QuvTest

#endif
