#include "databasehelper.h"

#include "statementcache_p.h"

#include <QDebug>

DatabaseHelper::DatabaseHelper(QSqlDatabase db, QObject *parent)
    : QObject(parent)
    , m_db(db)
{
}

void DatabaseHelper::dbClose()
{
    qDebug() << "DatabaseHelper::dbClose: close" << m_db.connectionName();
    // Prepared statements of a closed connection are useless after it reopens.
    StatementCache::releaseConnection(m_db.connectionName());
    m_db.close();
}
