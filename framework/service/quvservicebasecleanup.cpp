// The clean-up a running service does by age and by count: old log files and old rows.
#include "quvservicebase.h"
#include "quvservicebase_p.h"

#include "database.h"
#include "databasedriverfactory.h"
#include "logging.h"

#include <QDir>
#include <QSqlQuery>
#include <QtConcurrent>
#include <QtDebug>

// Collects clean-up rules for files and table rows in three lists and applies them when
// deleteOldData runs. The add methods only append, so a rule takes effect at the next run. File
// rules go to the thread pool, while table rules run one after another on the service's connection
// m_db. The two row deleters build their statement in the database's dialect and report a failure
// as -1 with a text, so one failed rule does not stop those after it.
void QUVServiceBase::addDeleteLogDir(const QDir &qDir, const QString &qsPattern, int days)
{
    m_fileDeleteRules.append({qDir, qsPattern, days});
}

void QUVServiceBase::addDeleteTableEntries(const QString &qsTable, const QString &qsDateField, int days,
                                           const QString &qsServiceId, const QString &qsWhere)
{
    m_ageDeleteRules.append({qsTable, qsDateField, days, qsServiceId, qsWhere});
}

void QUVServiceBase::addDeleteTableEntriesLimit(const QString &qsTable, const QString &qsDateField,
                                                int iEntriesCount, const QString &qsWhere)
{
    // Both kinds of table rule share one struct: here its days member holds the number of rows to
    // keep, which deleteRowsByCount reads back as such.
    m_countDeleteRules.append({qsTable, qsDateField, iEntriesCount, QString(), qsWhere});
}

int QUVServiceBase::deleteLogFiles(const QDir &dir, const QString &pattern, int days)
{
    qDebug().noquote() << "QUVServiceBase::deleteLogFiles(QDir): begin; path=" + dir.absolutePath() << pattern;
    int matched = 0;
    // matched comes back through the pointer and is logged apart from the result, so the log shows
    // both how many files fitted and how many were deleted.
    const int deleted = deleteOldLogFiles(dir, pattern, days, QDateTime(), &matched);
    qDebug() << "QUVServiceBase::deleteLogFiles(QDir): count=" << matched;
    qDebug() << "QUVServiceBase::deleteLogFiles(QDir): end; deleted=" << deleted;
    return deleted;
}

int QUVServiceBase::deleteRowsByAge(QSqlDatabase db, DatabaseDriver *driver, const DatabaseDeleteParams &rule,
                                    const QDateTime &reference, QString *error)
{
    // A caller without a driver gets the dialect by the connection's driver name. If that finds
    // none, the names below stay empty and the next check ends the call, so dialect is not null
    // after it.
    DatabaseDriver *dialect = driver ? driver : DatabaseDriverFactory::driverByName(db.driverName());
    const QString table = dialect ? dialect->quoteIdentifier(rule.table) : QString();
    const QString field = dialect ? dialect->quoteIdentifier(rule.dateField) : QString();
    // Names cannot be bound as parameters, so they go into the statement text in quoted form; an
    // empty result counts as a refused name.
    if (table.isEmpty() || field.isEmpty()) {
        if (error)
            *error = QStringLiteral("not a table and column name: %1.%2").arg(rule.table, rule.dateField);
        return -1;
    }
    // The placeholders are positional: the date comes first, the service second, and the bind
    // calls below must keep that order. The rule's condition is inserted as it stands and gets no
    // bound value, so it must not bring a placeholder of its own.
    QString sql = QStringLiteral("delete from ") + table + QStringLiteral(" where ") + field + QStringLiteral(" < ?");
    if (!rule.serviceId.isEmpty())
        sql += QStringLiteral(" and service = ?");
    // In parentheses, so that a condition with "or" cannot widen the rule past its table's
    // age and service limits.
    if (!rule.condition.isEmpty())
        sql += QStringLiteral(" and (") + rule.condition + QLatin1Char(')');
    QSqlQuery query(db);
    if (!query.prepare(sql)) {
        if (error)
            *error = query.lastError().text();
        return -1;
    }
    // With a reference of the 10th at 00:00 and 7 days, the limit is the 3rd at 00:00. The
    // comparison is strict, so a row stamped exactly then stays, as does a row whose date is null.
    query.addBindValue(dialect->bindValue(reference.addDays(-rule.days)));
    if (!rule.serviceId.isEmpty())
        query.addBindValue(rule.serviceId);
    if (!query.exec()) {
        if (error)
            *error = query.lastError().text();
        return -1;
    }
    return query.numRowsAffected();
}

int QUVServiceBase::deleteRowsByCount(QSqlDatabase db, DatabaseDriver *driver, const DatabaseDeleteParams &rule,
                                      QString *error)
{
    DatabaseDriver *dialect = driver ? driver : DatabaseDriverFactory::driverByName(db.driverName());
    const QString table = dialect ? dialect->quoteIdentifier(rule.table) : QString();
    const QString field = dialect ? dialect->quoteIdentifier(rule.dateField) : QString();
    // The table needs a column named id: it breaks ties between equal dates and identifies the
    // kept rows in the delete.
    const QString id = dialect ? dialect->quoteIdentifier(QStringLiteral("id")) : QString();
    if (table.isEmpty() || field.isEmpty() || id.isEmpty()) {
        if (error)
            *error = QStringLiteral("not a table and column name: %1.%2").arg(rule.table, rule.dateField);
        return -1;
    }
    // A rule that keeps nothing is a mistake of its registration (a count read as 0 from an
    // empty setting), not a wish to empty the table.
    if (rule.days <= 0) {
        qWarning().noquote() << "QUVServiceBase::deleteRowsByCount: the rule of " + rule.table + " (" + rule.dateField
                                    + ") keeps " + QString::number(rule.days) + " rows; nothing is deleted";
        return 0;
    }
    if (!dialect->hasFeature(DatabaseDriver::NewestRowsSelect)) {
        if (error)
            *error = QStringLiteral("the database cannot select the newest rows");
        return -1;
    }
    // The kept rows stay inside the database: one statement, whatever the count, instead of
    // a list of kept ids carried out and back as parameters.
    const QString newest = dialect->sqlText(DatabaseDriver::LimitedSelectText, QVariantList{
        QStringLiteral("id"), table + QStringLiteral(" order by ") + field + QStringLiteral(" desc, ") + id + QStringLiteral(" desc"),
        rule.days}).toString();
    if (newest.isEmpty()) {
        if (error)
            *error = dialect->lastError().text();
        return -1;
    }
    // The newest rows form the derived table kept, and every row without a partner there goes.
    // Keeping 3 of the ids 1 to 5, dated in that order, makes kept 5, 4, 3 and deletes 1 and 2. A
    // table with fewer rows than the limit loses none.
    const QString sql = QStringLiteral("delete from ") + table + QStringLiteral(" where not exists (select 1 from (")
        + newest + QStringLiteral(") kept where kept.") + id + QStringLiteral(" = ") + table + QLatin1Char('.') + id
        + QLatin1Char(')');
    QSqlQuery query(db);
    if (!query.exec(sql)) {
        if (error)
            *error = query.lastError().text();
        return -1;
    }
    return query.numRowsAffected();
}

void QUVServiceBase::deleteOldData()
{
    qDebug("QUVServiceBase::deleteOldData: begin");
    for (const FileDeleteParams &rule : qAsConst(m_fileDeleteRules)) {
        const QDir directory = rule.directory;
        const QString pattern = rule.pattern;
        const int days = rule.days;
        // The lambda holds copies and no pointer to the service, so a job does not depend on the
        // rule list staying as it is. The future is dropped: the table rules below do not wait for
        // the files.
        QtConcurrent::run([directory, pattern, days] { deleteLogFiles(directory, pattern, days); });
    }
    qDebug() << "QUVServiceBase::deleteOldData: tables count=" << m_ageDeleteRules.size();
    qDebug() << "QUVServiceBase::deleteOldData: count tables count=" << m_countDeleteRules.size();
    // File rules need no database and are already started; without table rules no connection is
    // opened.
    if (m_ageDeleteRules.isEmpty() && m_countDeleteRules.isEmpty()) {
        qDebug("QUVServiceBase::deleteOldData: end");
        return;
    }
    if (!m_db.isOpen() && !connectToDatabase()) {
        qDebug("QUVServiceBase::deleteOldData: end");
        return;
    }
    // An open handle may still have lost its server. This check probes it and reconnects if
    // needed, which can replace both m_db and m_driver, so they are read only after it.
    if (!checkConnection(QStringLiteral("deleteOldData"))) {
        qDebug("QUVServiceBase::deleteOldData: end");
        return;
    }
    // Taken once, so all age rules of a run share one reference even if the run passes midnight,
    // and runs on the same day use the same limits.
    const QDateTime midnight(QDate::currentDate(), QTime(0, 0));
    for (const DatabaseDeleteParams &rule : qAsConst(m_ageDeleteRules)) {
        qDebug().noquote() << "QUVServiceBase::deleteOldData: table=" + rule.table << "field=" + rule.dateField
                           << "days=" + QString::number(rule.days) << "service=" + rule.serviceId;
        QString error;
        const int removed = deleteRowsByAge(m_db, m_driver.data(), rule, midnight, &error);
        if (removed < 0)
            qWarning().noquote() << "QUVServiceBase::deleteOldData: failed: " + error;
        else
            qDebug() << "QUVServiceBase::deleteOldData: removed" << removed << "rows from" << rule.table;
    }
    qDebug() << "QUVServiceBase::deleteOldData: tables count=" << m_ageDeleteRules.size();
    // Asked once for all count rules: a database without this feature skips them here, instead of
    // failing each one in deleteRowsByCount.
    if (m_driver && m_driver->hasFeature(DatabaseDriver::NewestRowsSelect)) {
        for (const DatabaseDeleteParams &rule : qAsConst(m_countDeleteRules)) {
            QString error;
            const int removed = deleteRowsByCount(m_db, m_driver.data(), rule, &error);
            if (removed < 0)
                qDebug().noquote() << "QUVServiceBase::deleteOldData: select failed, error=" + error;
            else
                qDebug() << "QUVServiceBase::deleteOldData: removed" << removed << "rows from" << rule.table;
        }
    }
    qDebug("QUVServiceBase::deleteOldData: end");
}
