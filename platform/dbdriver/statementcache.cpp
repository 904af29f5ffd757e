#include "statementcache_p.h"

#include <QHash>
#include <QSqlError>
#include <QSqlDriver>

#include <memory>

namespace {

// Enough for the distinct statements of a busy service; past it the connection starts afresh.
const int MaxPerConnection = 200;

struct Cache
{
    QHash<QString, QHash<QString, std::shared_ptr<QSqlQuery>>> byConnection;
    QSqlQuery *last = nullptr;
    QString lastSql;
    QString lastConnection;
};

Cache &cache()
{
    thread_local Cache c;
    return c;
}

QSqlQuery *remember(Cache &c, QSqlQuery *query, const QSqlDatabase &db, const QString &sql)
{
    c.last = query;
    c.lastSql = sql;
    c.lastConnection = db.connectionName();
    return query;
}

} // namespace

namespace StatementCache {

QSqlQuery *acquire(const QSqlDatabase &db, const QString &sql, QString *error, bool *fresh)
{
    *fresh = false;
    // The same statement again on the same connection is the common case of a bulk insert.
    Cache &c = cache();
    if (c.last && c.last->driver() && c.last->driver() == db.driver() && c.lastSql == sql
        && c.lastConnection == db.connectionName())
        return c.last;
    c.last = nullptr;
    auto &perConnection = c.byConnection[db.connectionName()];
    auto it = perConnection.find(sql);
    if (it != perConnection.end()) {
        // A connection that was removed and added again under the same name has a new driver.
        if ((*it)->driver() && (*it)->driver() == db.driver())
            return remember(c, it->get(), db, sql);
        perConnection.erase(it);
    }
    if (perConnection.size() >= MaxPerConnection)
        perConnection.clear();
    auto query = std::make_shared<QSqlQuery>(db);
    query->setForwardOnly(true);
    if (!query->prepare(sql)) {
        if (error)
            *error = query->lastError().text();
        return nullptr;
    }
    *fresh = true;
    QSqlQuery *raw = query.get();
    perConnection.insert(sql, std::move(query));
    return remember(c, raw, db, sql);
}

void discard(const QSqlDatabase &db, const QString &sql)
{
    cache().last = nullptr;
    auto c = cache().byConnection.find(db.connectionName());
    if (c != cache().byConnection.end())
        c->remove(sql);
}

void releaseConnection(const QString &connectionName)
{
    cache().last = nullptr;
    cache().byConnection.remove(connectionName);
}

} // namespace StatementCache
