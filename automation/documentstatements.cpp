#include "documentstatements.h"

#include <QSqlError>

void DocumentStatements::clear()
{
    m_statements.clear();
    m_recent.clear();
    m_driver.clear();
    m_connection.clear();
}

QSqlQuery *DocumentStatements::statement(const QSqlDatabase &db, const QString &sql, bool fresh)
{
    // Statements belong to the server session of one driver: another connection (or the same
    // name opened anew) starts from nothing.
    if (m_driver.isNull() || m_driver.data() != db.driver() || m_connection != db.connectionName()) {
        clear();
        m_driver = db.driver();
        m_connection = db.connectionName();
    }
    m_recent.removeOne(sql);
    if (!fresh) {
        if (const auto found = m_statements.value(sql)) {
            m_recent.append(sql);
            return found.get();
        }
    }
    m_statements.remove(sql);
    auto q = std::make_shared<QSqlQuery>(db);
    q->setForwardOnly(true);
    if (!q->prepare(sql)) {
        m_lastError = q->lastError().text();
        return nullptr;
    }
    while (m_recent.size() >= MaxStatements)
        m_statements.remove(m_recent.takeFirst());
    m_statements.insert(sql, q);
    m_recent.append(sql);
    return q.get();
}

bool DocumentStatements::execute(QSqlQuery &q, const QVariantList &values)
{
    // By position, never appended: values appended after a run would follow the old ones.
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (q.exec())
        return true;
    m_lastError = q.lastError().text();
    q.finish();
    return false;
}

bool DocumentStatements::run(const QSqlDatabase &db, const QString &sql, const QVariantList &values,
                             const std::function<void(QSqlQuery &)> &read)
{
    m_lastError.clear();
    QSqlQuery *q = statement(db, sql, false);
    // A statement the server forgot (a reconnection under the same driver) is prepared once more.
    if (q && !execute(*q, values)) {
        q = statement(db, sql, true);
        if (q && !execute(*q, values))
            q = nullptr;
    }
    if (!q)
        return false;
    if (read)
        read(*q);
    q->finish();
    return true;
}
