// What the backup engine asks of the session: counts per backup file and the readable tables.

#include "csessionbase.h"

#include "backuprunlock.h"
#include "databasedriver.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

void CSessionBase::incrementalAggregation(QString qsField, QString qsTable, QMap<QString, int> &aggregation)
{
    // Columns stay unquoted: the embedded engine reads a double-quoted name it cannot resolve as
    // a text constant, which would turn a missing column into one group of that text.
    const QString field = DatabaseDriver::isValidIdentifier(qsField) ? qsField : QString();
    const QString table = DatabaseDriver::quoteIdentifier(qsTable);
    if (field.isEmpty() || table.isEmpty()) {
        const QString text = QStringLiteral("invalid column \"%1\" or table \"%2\"").arg(qsField, qsTable);
        qWarning() << "CSessionBase::incrementalAggregation():" << text;
        setLastError(text, QStringLiteral("incrementalAggregation"));
        return;
    }
    // Ordered by the backup file column whatever is aggregated: a table without it is not one
    // the engine archives, and fails here.
    const QString sql = QStringLiteral("select %1, count(*) from %2 group by %1 order by backup_filename").arg(field, table);
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.exec(sql)) {
        qWarning().noquote() << query.lastQuery();
        setLastError(query, QStringLiteral("incrementalAggregation"));
        return;
    }
    // Rows are gathered first, so that a failure while reading leaves the map as it was.
    QMap<QString, int> counts;
    while (query.next())
        counts[query.value(0).toString()] += query.value(1).toInt();
    if (query.lastError().isValid()) {
        setLastError(query, QStringLiteral("incrementalAggregation"));
        return;
    }
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        aggregation[it.key()] += it.value();
}

QStringList CSessionBase::filterTablesByPermissions(const QStringList &qslTables, bool *p_bOk)
{
    if (p_bOk)
        *p_bOk = true;
    QStringList readable;
    for (const QString &name : qslTables) {
        // The names reach SQL text: only plain (or schema-qualified) names go, quoted.
        const QString table = DatabaseDriver::quoteIdentifier(name);
        if (table.isEmpty())
            continue;
        // Inside an open transaction the server gives up the whole transaction at the first
        // failing count; a savepoint per table keeps one missing table from hiding the rest.
        const bool savepoint = inTransaction();
        QSqlQuery mark(m_db);
        if (savepoint)
            mark.exec(QStringLiteral("savepoint quv_filter_tables"));
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        const bool counted = query.exec(QStringLiteral("select count(*) from ") + table);
        query.finish();
        if (savepoint) {
            if (!counted)
                mark.exec(QStringLiteral("rollback to savepoint quv_filter_tables"));
            mark.exec(QStringLiteral("release savepoint quv_filter_tables"));
        }
        if (counted) {
            readable << name;
            continue;
        }
        // A table that is missing or may not be read is left out silently; a connection that is
        // gone makes the whole answer worthless, and an empty list would look like a backup of
        // nothing.
        const QSqlError error = query.lastError();
        const bool lost = !m_db.isOpen() || error.type() == QSqlError::ConnectionError
            || (m_pDriver && m_pDriver->errorVerdict(error.text()) == DatabaseDriver::ConnectionLost);
        if (lost) {
            qWarning() << "CSessionBase::filterTablesByPermissions(): connection failed:" << error.text();
            if (error.text().trimmed().isEmpty())
                setLastError(QStringLiteral("the database connection is not open"), QStringLiteral("filterTablesByPermissions"));
            else
                setLastError(query, QStringLiteral("filterTablesByPermissions"));
            if (p_bOk)
                *p_bOk = false;
            return QStringList();
        }
    }
    return readable;
}

CSessionBase::BackupLockHold::BackupLockHold(CSessionBase *session, QSqlDatabase db, const QString &function)
    : m_session(session)
    , m_qsConnection(db.connectionName())
{
    HeldBackupLock &entry = session->m_backupLocks[m_qsConnection];
    if (entry.holds == 0) {
        auto lock = std::make_unique<BackupRunLock>();
        QString error;
        if (!lock->acquire(db, &error)) {
            session->m_backupLocks.erase(m_qsConnection);
            qWarning().noquote() << "CSessionBase::" + function + "(): " + error;
            session->setLastError(error, function);
            return;
        }
        entry.lock = std::move(lock);
    }
    ++entry.holds;
    m_bHeld = true;
}

CSessionBase::BackupLockHold::~BackupLockHold()
{
    if (!m_bHeld)
        return;
    auto it = m_session->m_backupLocks.find(m_qsConnection);
    if (it != m_session->m_backupLocks.end() && --it->second.holds == 0)
        m_session->m_backupLocks.erase(it);
}
