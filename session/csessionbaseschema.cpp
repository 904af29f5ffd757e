// Schema reading, single schema statements and the schema update of the database session.

#include "csessionbase.h"

#include "databasedetail.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "schemaupkeep.h"

#include <QCoreApplication>
#include <QHash>
#include <QDebug>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <memory>
#include <new>
#include <stdexcept>

namespace {

const char *boolText(bool b)
{
    return b ? "true" : "false";
}

// Every statement that changes the schema (or fills a new column) runs through here, so that the
// debug log holds each of them once. A prepared statement is used for fills, which also keeps a
// fill expression to exactly one statement.
bool runStatement(QSqlQuery &query, const QString &sql, bool prepared = false, const QVariantList &values = {})
{
    qDebug().noquote() << "CSessionBase::runStatement():" << sql;
    if (!prepared && values.isEmpty())
        return query.exec(sql);
    if (!query.prepare(sql))
        return false;
    for (const QVariant &v : values)
        query.addBindValue(v);
    return query.exec();
}

// Maintenance statements must not take the service down: whatever escapes is logged and the
// operation returns normally.
template <typename Body>
void runGuarded(const char *where, Body &&body)
{
    const QString name = QLatin1String(where);
    try {
        body();
    } catch (const std::bad_alloc &e) {
        qWarning().noquote() << QStringLiteral("***** Bad Allocation Exception %1 - %2").arg(name, QString::fromLocal8Bit(e.what()));
    } catch (const std::exception &e) {
        qWarning().noquote() << QStringLiteral("***** Standard Exception %1 - %2").arg(name, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        qWarning().noquote() << QStringLiteral("***** Generic Exception %1").arg(name);
    }
}

bool containsNoCase(const QStringList &list, const QString &name)
{
    return list.contains(name, Qt::CaseInsensitive);
}

// Columns whose type or length the update may change, by lower-case table name; no other
// existing column is ever altered.
const QHash<QString, QStringList> &columnUpdates()
{
    static const QHash<QString, QStringList> map = {
        {QStringLiteral("quv_addressbook"), {QStringLiteral("quvid"), QStringLiteral("street"), QStringLiteral("town"), QStringLiteral("postoffice")}},
        {QStringLiteral("quv_documents"), {QStringLiteral("organization_node"), QStringLiteral("organization_unit"), QStringLiteral("username"), QStringLiteral("companyid")}},
        {QStringLiteral("quv_ctx_catalog"), {QStringLiteral("table_name")}},
        {QStringLiteral("quv_ctx_fields"), {QStringLiteral("table_name")}},
        {QStringLiteral("quv_sendreceivesettings"), {QStringLiteral("companyid")}},
        {QStringLiteral("quv_forms"), {QStringLiteral("name")}},
        {QStringLiteral("quv_services"), {QStringLiteral("form_id")}},
        {QStringLiteral("quv_certificate_store"), {QStringLiteral("id")}},
        {QStringLiteral("quv_organizationschema"), {QStringLiteral("id"), QStringLiteral("parentid")}},
        {QStringLiteral("quv_rules"), {QStringLiteral("organization_unit")}},
        {QStringLiteral("quv_print_rules"), {QStringLiteral("organization_unit")}},
        {QStringLiteral("quv_audit_log"), {QStringLiteral("id"), QStringLiteral("sourceid"), QStringLiteral("sourcename")}},
        {QStringLiteral("quv_audit_log_details"), {QStringLiteral("id"), QStringLiteral("action_id"), QStringLiteral("detail_name")}},
        {QStringLiteral("quv_classification_links_new"), {QStringLiteral("id")}},
        {QStringLiteral("quv_messaging"), {QStringLiteral("id")}},
        {QStringLiteral("quv_user_reminders"), {QStringLiteral("id")}},
        {QStringLiteral("quv_document_counts"), {QStringLiteral("id")}},
        {QStringLiteral("quv_rules_new"), {QStringLiteral("id"), QStringLiteral("parent_group")}},
    };
    return map;
}

struct LegacyColumn
{
    QString table;   // empty: any table
    QString current;
};

// Old column names whose values move into the current column, by lower-case old name.
const QHash<QString, LegacyColumn> &legacyColumns()
{
    static const QHash<QString, LegacyColumn> map = {
        {QStringLiteral("value"), {QStringLiteral("quv_counters"), QStringLiteral("counter_value")}},
        {QStringLiteral("time"), {QStringLiteral("quv_audit_log"), QStringLiteral("action_time")}},
        {QStringLiteral("print"), {QStringLiteral("quv_sendreceivesettings"), QStringLiteral("iprint")}},
        {QStringLiteral("dump"), {QStringLiteral("quv_retention_settings"), QStringLiteral("idump")}},
        {QStringLiteral("mode"), {QStringLiteral("quv_classification_def"), QStringLiteral("class_mode")}},
        {QStringLiteral("schema"), {QString(), QStringLiteral("schemax")}},
        {QStringLiteral("public"), {QString(), QStringLiteral("ispublic")}},
    };
    return map;
}

int comparableType(int type)
{
    // The layer stores unsigned integers in the signed columns and reads them back as such.
    if (type == QVariant::UInt)
        return QVariant::Int;
    if (type == QVariant::ULongLong)
        return QVariant::LongLong;
    return type;
}

// Whether a listed column differs from its definition in a way the update repairs.
bool columnNeedsChange(const DatabaseField &actual, const DatabaseField &wanted)
{
    const int actualType = comparableType(actual.fieldType());
    if (actualType == QVariant::Invalid)
        return false;
    const int wantedType = comparableType(wanted.fieldType());
    if (actualType == QVariant::String && wantedType == QVariant::String) {
        const int have = actual.maxLen();
        const int want = wanted.maxLen();
        // Unbounded text made bounded, a bounded string grown, or a bounded one made unbounded;
        // two unbounded texts already agree and get no statement.
        return (have == 0 && want > 0) || (have > 0 && want > 0 && have < want) || (have > 0 && want == 0);
    }
    return actualType != wantedType;
}

// The names of a definition reach DDL text; each must be a plain identifier.
bool checkDefinitionNames(const DatabaseTable &table, QString *error)
{
    if (!DatabaseDriver::isValidIdentifier(table.tableName())) {
        *error = QStringLiteral("invalid table name \"%1\"").arg(table.tableName());
        return false;
    }
    for (const DatabaseField &f : table) {
        if (!DatabaseDriver::isValidIdentifier(f.fieldName())) {
            *error = QStringLiteral("invalid column name \"%1\" in table \"%2\"").arg(f.fieldName(), table.tableName());
            return false;
        }
        if (!f.sequence().isEmpty() && !DatabaseDriver::isValidIdentifier(f.sequence())) {
            *error = QStringLiteral("invalid sequence name \"%1\" in table \"%2\"").arg(f.sequence(), table.tableName());
            return false;
        }
    }
    for (auto it = table.index_begin(); it != table.index_end(); ++it) {
        if (!DatabaseDriver::isValidIdentifier(it->indexName())) {
            *error = QStringLiteral("invalid index name \"%1\" in table \"%2\"").arg(it->indexName(), table.tableName());
            return false;
        }
        for (const QString &column : it->fields()) {
            if (!DatabaseDriver::isValidIdentifier(column)) {
                *error = QStringLiteral("invalid column name \"%1\" in index \"%2\"").arg(column, it->indexName());
                return false;
            }
        }
    }
    return true;
}

// Groups the statements of one change so that they take effect together or not at all: its own
// transaction, or a savepoint inside the session's open transaction.
class StepTransaction
{
public:
    StepTransaction(const CSessionBase *session, QSqlDatabase db)
        : m_db(db)
    {
        if (!db.driver() || !db.driver()->hasFeature(QSqlDriver::Transactions))
            return;
        m_savepoint = db.connectionName() == session->database().connectionName() && session->inTransaction();
        if (m_savepoint) {
            QSqlQuery q(db);
            m_active = q.exec(QStringLiteral("savepoint quv_schema_step"));
        } else {
            m_active = db.transaction();
        }
    }
    ~StepTransaction()
    {
        if (m_active)
            rollback();
    }
    void commit()
    {
        if (!m_active)
            return;
        m_active = false;
        if (m_savepoint) {
            QSqlQuery q(m_db);
            q.exec(QStringLiteral("release savepoint quv_schema_step"));
        } else if (!m_db.commit()) {
            qWarning() << "StepTransaction::commit: failed:" << m_db.lastError().text();
            m_db.rollback();
        }
    }
    void rollback()
    {
        if (!m_active)
            return;
        m_active = false;
        QSqlQuery q(m_db);
        if (m_savepoint) {
            q.exec(QStringLiteral("rollback to savepoint quv_schema_step"));
            q.exec(QStringLiteral("release savepoint quv_schema_step"));
        } else {
            m_db.rollback();
        }
    }

private:
    QSqlDatabase m_db;
    bool m_savepoint = false;
    bool m_active = false;
};

void removeIndexName(QStringList &indexNames, QVariantMap &indexMap, const QString &name)
{
    indexNames.removeAll(name);
    for (auto it = indexMap.begin(); it != indexMap.end();) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            it = indexMap.erase(it);
        else
            ++it;
    }
}

// What an update of several tables read of the schema before the first of them: their
// definitions and the tables another session held for a schema change, so that a table already
// in line costs no statement of its own. An entry serves its table's own turn only, and only
// until something changes the table; from then on the table is read from the database again.
struct SchemaSnapshot
{
    QString connection;
    QHash<QString, DatabaseTable> tables; // by lower-case name
    QSet<QString> locked;                 // lower-case names
    bool lockRead = false;
};

thread_local SchemaSnapshot *t_snapshot = nullptr;

SchemaSnapshot *snapshotFor(QSqlDatabase db)
{
    return t_snapshot && t_snapshot->connection == db.connectionName() ? t_snapshot : nullptr;
}

const DatabaseTable *snapshotTable(QSqlDatabase db, const QString &table)
{
    SchemaSnapshot *snapshot = snapshotFor(db);
    if (!snapshot)
        return nullptr;
    const auto it = snapshot->tables.constFind(table.toLower());
    return it == snapshot->tables.constEnd() ? nullptr : &it.value();
}

void dropFromSnapshot(QSqlDatabase db, const QString &table)
{
    if (SchemaSnapshot *snapshot = snapshotFor(db))
        snapshot->tables.remove(table.toLower());
}

// Also stores the database's index list, which comes with the definitions.
SchemaSnapshot readSnapshot(QSqlDatabase db, DatabaseDriver *driver, const QList<DatabaseTable> &tables,
                            const QStringList &existing, QVariant *indexList)
{
    SchemaSnapshot snapshot;
    snapshot.connection = db.connectionName();
    QStringList names;
    for (const DatabaseTable &t : tables) {
        if (containsNoCase(existing, t.tableName()) && !containsNoCase(names, t.tableName()))
            names << t.tableName();
    }
    for (const DatabaseTable &t : driver->readTableDefinitions(db, names, indexList))
        snapshot.tables.insert(t.tableName().toLower(), t);
    const QString sql = driver->sqlText(DatabaseDriver::LockedTablesQuery).toString();
    if (!sql.isEmpty()) {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        snapshot.lockRead = query.exec(sql);
        while (snapshot.lockRead && query.next())
            snapshot.locked.insert(query.value(0).toString().toLower());
    }
    return snapshot;
}

// One table's turn with the snapshot in view; afterwards the table's entry is gone, so that a
// table named twice in one update is read afresh the second time.
class SnapshotTurn
{
public:
    SnapshotTurn(SchemaSnapshot &snapshot, const QString &table)
        : m_snapshot(snapshot)
        , m_table(table.toLower())
        , m_previous(t_snapshot)
    {
        t_snapshot = &snapshot;
    }
    ~SnapshotTurn()
    {
        t_snapshot = m_previous;
        m_snapshot.tables.remove(m_table);
    }
    SnapshotTurn(const SnapshotTurn &) = delete;
    SnapshotTurn &operator=(const SnapshotTurn &) = delete;

private:
    SchemaSnapshot &m_snapshot;
    QString m_table;
    SchemaSnapshot *m_previous;
};

// The column names of the table as the update found it.
QSqlRecord tableRecord(QSqlDatabase db, const QString &realName)
{
    if (const DatabaseTable *known = snapshotTable(db, realName)) {
        QSqlRecord record;
        for (const DatabaseField &f : *known)
            record.append(QSqlField(f.fieldName()));
        return record;
    }
    return db.record(db.driver()->escapeIdentifier(realName, QSqlDriver::TableName));
}

// The working state of one table's update.
struct TableUpdate
{
    CSessionBase *session;
    QSqlDatabase db;
    const DatabaseTable &table;
    DatabaseDriver *driver;
    QString tableName;
    QStringList indexNames;
    QVariantMap indexMap;
    DatabaseTable actual;
    bool actualRead = false;
    QString quotedTable;

    // The table as it exists, read once from the connection being updated; forget() after a
    // change that the later steps must see.
    const DatabaseTable &actualTable()
    {
        if (!actualRead) {
            const DatabaseTable *known = snapshotTable(db, tableName);
            actual = known ? *known : driver->readTableDefinition(db, tableName.toLower());
            actualRead = true;
            qDebug() << "CSessionBase::updateDatabaseTable(): actualTable " << actual.tableName();
        }
        return actual;
    }
    void forget()
    {
        dropFromSnapshot(db, tableName);
        actualRead = false;
        actual = DatabaseTable();
    }
    QStringList existingIndexes() const
    {
        const DatabaseTable *known = snapshotTable(db, tableName);
        if (!known)
            return driver->tableIndexes(db, tableName);
        QStringList names;
        for (auto it = known->index_begin(); it != known->index_end(); ++it)
            names << it->indexName();
        return names;
    }
    void report(const QSqlQuery &query) { session->setLastError(query, QStringLiteral("updateDatabaseTable")); }
    void report(const QString &text) { session->setLastError(text, QStringLiteral("updateDatabaseTable")); }
    bool indexKnown(const QString &name, const QStringList &tableIndexes) const
    {
        return containsNoCase(tableIndexes, name) || containsNoCase(indexNames, name)
            || indexMap.contains(name.toLower()) || indexMap.contains(name.toUpper());
    }
};

} // namespace

// ---- file-level helpers of the backup engine ---------------------------------------------

bool isTableLocked(QSqlDatabase db, const QString &qsTableName, DatabaseDriver *driver)
{
    const QString sql = driver ? driver->sqlText(DatabaseDriver::LockedTablesQuery).toString() : QString();
    if (sql.isEmpty())
        return false;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(sql))
        return false;
    const QString name = qsTableName.toLower();
    bool locked = false;
    while (query.next()) {
        if (query.value(0).toString().toLower() == name) {
            qWarning() << "CSessionBase isTableLocked(): table is locked for update " << qsTableName;
            locked = true;
        }
    }
    return locked;
}

namespace {

// The lock check before a table's update: the snapshot's lock list where the update read one. A
// table held then is asked about again, and its snapshot entry is dropped, since whoever held it
// may have changed it by the time it is free.
bool lockedBeforeTurn(QSqlDatabase db, const QString &lowerName, DatabaseDriver *driver)
{
    SchemaSnapshot *snapshot = snapshotFor(db);
    if (!snapshot || !snapshot->lockRead)
        return isTableLocked(db, lowerName, driver);
    if (!snapshot->locked.contains(lowerName))
        return false;
    snapshot->tables.remove(lowerName);
    return isTableLocked(db, lowerName, driver);
}

} // namespace

void tryDropTempTable(CSessionBase *session, QSqlDatabase db, const QString &qsTableName, DatabaseDriver *driver)
{
    qDebug() << "tryDropTempTable(): begin";
    QSqlQuery del(db);
    if (!del.prepare(QStringLiteral("delete from quv_temp where table_name = ?"))) {
        session->setLastError(del, QStringLiteral("tryDropTempTable"));
    } else {
        del.addBindValue(qsTableName);
        if (!del.exec())
            session->setLastError(del, QStringLiteral("tryDropTempTable"));
    }
    // Other tables may still be paged through quv_temp (or rows of this one may have survived a
    // failed delete): the table goes only when nothing is left in it.
    QSqlQuery count(db);
    if (!count.exec(QStringLiteral("select count(*) from quv_temp"))) {
        session->setLastError(count, QStringLiteral("tryDropTempTable"));
    } else if (count.next()) {
        const qlonglong left = count.value(0).toLongLong();
        // An open read would keep the embedded engine's table locked against the drop.
        count.finish();
        if (left == 0) {
            qDebug() << "tryDropTempTable(): drop";
            session->dropTable(QStringLiteral("quv_temp"), driver);
        } else {
            qDebug() << "tryDropTempTable(): kept, rows left" << left;
        }
    }
    qDebug() << "tryDropTempTable(): end";
}

// ---- users and databases ---------------------------------------------------------------

bool CSessionBase::createUser(QString qsUserName, QString qsPassword, QString qsPwdEncAlg)
{
    return createUser(qsUserName, qsPassword, qsPwdEncAlg, 0);
}

bool CSessionBase::createUser(QString qsUserName, QString qsPassword, QString qsPwdEncAlg, int iFlags)
{
    if (!m_pDriver) {
        qWarning() << "CSessionBase::createUser(): no driver for " << databaseType();
        return false;
    }
    if (iFlags == 0)
        iFlags = 22;
    const QString sql = m_pDriver->createUserQuery(qsUserName, qsPassword, qsPwdEncAlg, iFlags);
    // The logged statement is built around a stand-in, so the password stays out of the log in
    // whatever quoted form the dialect writes it.
    const QString shown = qsPassword.isEmpty()
        ? sql : m_pDriver->createUserQuery(qsUserName, QStringLiteral("*****"), qsPwdEncAlg, iFlags);
    qDebug() << "CSessionBase::createUser(): query " << shown;
    if (sql.isEmpty()) {
        setLastError(QStringLiteral("no statement to create the user \"%1\" on %2").arg(qsUserName, databaseType()),
                     QStringLiteral("createUser"));
        return false;
    }
    QSqlQuery query(m_db);
    if (!query.exec(sql)) {
        // The text report: the query report would log the statement, password included.
        setLastError(query.lastError().text(), QStringLiteral("createUser"));
        return false;
    }
    return true;
}

bool CSessionBase::createDatabase(QString qsName, QString qsOwner, QString qsEncoding, QString qsTableSpace)
{
    if (!m_pDriver) {
        qWarning() << "CSessionBase::createDatabase(): no driver for " << databaseType();
        return false;
    }
    const QString sql = m_pDriver->createDatabaseQuery(qsName, qsOwner, qsEncoding, qsTableSpace);
    qDebug() << "CSessionBase::createDatabase(): query " << sql;
    if (sql.isEmpty()) {
        setLastError(QStringLiteral("no statement to create the database \"%1\" on %2").arg(qsName, databaseType()),
                     QStringLiteral("createDatabase"));
        return false;
    }
    QSqlQuery query(m_db);
    if (!runStatement(query, sql)) {
        setLastError(query, QStringLiteral("createDatabase"));
        return false;
    }
    return true;
}

// ---- schema reading --------------------------------------------------------------------

QStringList CSessionBase::tableFields(QString qsTableName)
{
    return DatabaseEntry::tableFields(m_db, qsTableName);
}

QList<DatabaseTable> CSessionBase::readDatabaseTables()
{
    qDebug() << "CSessionBase::readDatabaseTables(): type " << databaseType();
    QList<DatabaseTable> tables;
    if (!m_pDriver) {
        qWarning() << "CSessionBase::readDatabaseTables(): no driver for " << databaseType();
        return tables;
    }
    const QStringList names = m_db.tables(QSql::Tables);
    for (const QString &name : names) {
        qDebug() << "CSessionBase::readDatabaseTables(): next " << name;
        const DatabaseTable table = readDatabaseTable(name);
        qDebug() << "CSessionBase::readDatabaseTables(): table " << table;
        if (table.fieldCount() > 0)
            tables << table;
    }
    return tables;
}

DatabaseTable CSessionBase::readDatabaseTable(QString qsTableName)
{
    if (!m_pDriver) {
        qWarning() << "CSessionBase::readDatabaseTable(): no driver for " << databaseType();
        return DatabaseTable();
    }
    return m_pDriver->readTableDefinition(m_db, qsTableName);
}

DatabaseTable CSessionBase::readDatabaseTable(QSqlDatabase db, QString qsTableName)
{
    qDebug() << "CSessionBase::readDatabaseTable(QSqlDatabase,QString): " << qsTableName << db.driverName();
    const DatabaseDetail *detail = DatabaseDetail::findDatabaseByName(db.driverName());
    if (!detail) {
        qWarning() << "CSessionBase::readDatabaseTable(): no database detail for " << db.driverName();
        return DatabaseTable();
    }
    qDebug() << "CSessionBase::readDatabaseTable(QSqlDatabase,QString): " << detail->internal();
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(detail->internal());
    if (!driver) {
        qWarning() << "CSessionBase::readDatabaseTable(): no driver for " << db.driverName();
        return DatabaseTable();
    }
    return driver->readTableDefinition(db, qsTableName);
}

DatabaseTable CSessionBase::readDatabaseTable(QSqlDatabase db, QString qsDriverName, QString qsTableName)
{
    if (qsDriverName.isEmpty())
        return readDatabaseTable(db, qsTableName);
    qDebug() << "CSessionBase::readDatabaseTable(QSqlDatabase,QString): " << qsDriverName << qsTableName;
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(qsDriverName);
    if (!driver) {
        qWarning() << "CSessionBase::readDatabaseTable(): no driver for " << qsDriverName;
        return DatabaseTable();
    }
    return driver->readTableDefinition(db, qsTableName);
}

int CSessionBase::readColumnLength(QString qsTable, QString qsField)
{
    if (!m_pDriver) {
        qWarning() << "CSessionBase::readColumnLength(): no driver for " << databaseType();
        return -1;
    }
    const QString sql = m_pDriver->sqlText(DatabaseDriver::ColumnLengthQuery, QStringList{qsTable, qsField}).toString();
    if (sql.isEmpty()) {
        qWarning() << "CSessionBase::readColumnLength(): columns can not be read, no query";
        return -1;
    }
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.exec(sql)) {
        qDebug() << "CSessionBase::readColumnLength(): " << sql;
        setLastError(query, QStringLiteral("readColumnLength"));
        return -1;
    }
    return query.next() ? query.value(0).toInt() : -1;
}

// ---- single statements -----------------------------------------------------------------

bool CSessionBase::createTable(const DatabaseTable &table, DatabaseDriver *p_pDriver)
{
    qDebug() << "CSessionBase::createTable(): begin";
    if (!p_pDriver) {
        qWarning() << "CSessionBase::createTable: driver is null!!";
        return false;
    }
    const QString sql = p_pDriver->createTableQuery(table);
    bool result = false;
    if (sql.isEmpty()) {
        qDebug() << "CSessionBase::createTable(): not supported by driver";
    } else {
        QSqlQuery query(m_db);
        result = runStatement(query, sql);
        if (!result) {
            qDebug() << "CSessionBase::createTable(): create table query: " << sql;
            setLastError(query, QStringLiteral("createTable"));
        }
    }
    qDebug() << "CSessionBase::createTable(): end" << boolText(result);
    return result;
}

bool CSessionBase::dropTable(const QString &qsTableName, DatabaseDriver *p_pDriver)
{
    if (!p_pDriver) {
        qWarning() << "CSessionBase::dropTable(): driver is null!!";
        return false;
    }
    const QString sql = p_pDriver->dropTableQuery(qsTableName);
    if (sql.isEmpty())
        return false;
    QSqlQuery query(m_db);
    if (!runStatement(query, sql)) {
        qDebug() << "CSessionBase::dropTable(): create table query: " << sql;
        setLastError(query, QStringLiteral("dropTable"));
        return false;
    }
    return true;
}

bool CSessionBase::renameColumn(const QString &qsOldName, const QString &qsNewName, const QString &qsTableName,
                                DatabaseDriver *p_pDriver)
{
    qDebug() << "CSessionBase::renameColumn(): " << qsOldName << qsNewName;
    if (!p_pDriver) {
        qWarning() << "CSessionBase::renameColumn(): driver is null!!";
        return false;
    }
    const QString table = p_pDriver->quoteIdentifier(qsTableName);
    const QString newColumn = p_pDriver->quoteIdentifier(qsNewName);
    const QString oldColumn = p_pDriver->quoteIdentifier(qsOldName);
    if (table.isEmpty() || newColumn.isEmpty() || oldColumn.isEmpty()) {
        setLastError(QStringLiteral("invalid name in renaming column \"%1\" to \"%2\" of table \"%3\"")
                         .arg(qsOldName, qsNewName, qsTableName),
                     QStringLiteral("renameColumn"));
        return false;
    }
    // The embedded engine would read a quoted name that it cannot resolve as a text constant and
    // copy that text into every row, so the old column must exist.
    if (!m_db.record(qsTableName).contains(qsOldName)) {
        setLastError(QStringLiteral("table \"%1\" has no column \"%2\"").arg(qsTableName, qsOldName),
                     QStringLiteral("renameColumn"));
        return false;
    }
    QSqlQuery copy(m_db);
    if (!runStatement(copy, QStringLiteral("update %1 set %2=%3").arg(table, newColumn, oldColumn))) {
        qDebug() << "CSessionBase::renameColumn(): query " << copy.lastQuery();
        setLastError(copy, QStringLiteral("renameColumn"));
        return false;
    }
    QSqlQuery drop(m_db);
    if (!runStatement(drop, p_pDriver->dropColumnQuery(qsTableName, qsOldName))) {
        qDebug() << "CSessionBase::renameColumn(): query=" << drop.lastQuery();
        setLastError(drop, QStringLiteral("renameColumn"));
        return false;
    }
    return true;
}

void CSessionBase::rebuildIndex(DatabaseIndex index)
{
    runGuarded("CSessionBase::rebuildIndex()", [&] {
        qDebug() << "CSessionBase::rebuildIndex(): begin";
        if (!m_pDriver) {
            qWarning() << "CSessionBase::rebuildIndex(): no driver for " << databaseType();
            return;
        }
        const QString sql = m_pDriver->rebuildIndexQuery(index);
        if (!sql.isEmpty()) {
            QSqlQuery query(m_db);
            if (!runStatement(query, sql)) {
                qDebug() << "CSessionBase::rebuildIndex(): failed; query: " << sql;
                setLastError(query, QStringLiteral("rebuildIndex"));
            }
        }
        qDebug() << "CSessionBase::rebuildIndex(): end";
    });
}

void CSessionBase::vacuumDatabase()
{
    runGuarded("CSessionBase::vacuumDatabase()", [&] {
        qDebug() << "CSessionBase::vacuumDatabase(): begin";
        if (!m_pDriver) {
            qWarning() << "CSessionBase::vacuumDatabase(): no driver for " << databaseType();
            return;
        }
        const QString sql = m_pDriver->sqlText(DatabaseDriver::CompactStatement).toString();
        qDebug() << "CSessionBase::vacuumDatabase(): query " << sql;
        if (!sql.isEmpty()) {
            QSqlQuery query(m_db);
            if (!runStatement(query, sql)) {
                qDebug() << "CSessionBase::vacuumDatabase(): failed; query: " << query.lastQuery();
                setLastError(query, QStringLiteral("vacuumDatabase"));
            }
        }
        qDebug() << "CSessionBase::vacuumDatabase(): end";
    });
}

// ---- schema update ---------------------------------------------------------------------

void CSessionBase::setLockWait(int iIntervalMs, int iAttempts)
{
    m_iLockWaitInterval = qMax(0, iIntervalMs);
    m_iLockWaitAttempts = qMax(0, iAttempts);
}

bool CSessionBase::updateDatabase(QList<DatabaseTable> tables)
{
    qDebug() << "CSessionBase::updateDatabase(): type " << databaseType();
    if (!m_pDriver) {
        qWarning() << "CSessionBase::updateDatabase(): no driver for " << databaseType();
        return false;
    }
    m_qslExistingTables = m_db.tables(QSql::Tables);
    QVariant indexList;
    SchemaSnapshot snapshot = readSnapshot(m_db, m_pDriver, tables, m_qslExistingTables, &indexList);
    const QStringList sequences = m_pDriver->sequenceList(m_db);
    qDebug() << "CSessionBase::updateDatabase(): tables count " << tables.size();
    int done = 0;
    for (const DatabaseTable &table : tables) {
        qDebug() << "CSessionBase::updateDatabase(): next table=" << table.tableName();
        emit progressStatus(table.tableName());
        bool result = false;
        {
            const SnapshotTurn turn(snapshot, table.tableName());
            result = updateDatabaseTable(m_db, table, m_qslExistingTables, indexList, sequences, m_pDriver, false,
                                         nullptr);
        }
        qDebug() << "CSessionBase::updateDatabase(): emit recordCount; m_process=" << boolText(m_bProcess)
                 << " m_bCancelled=" << boolText(m_bCancelled);
        ++done;
        emit recordCount(m_iOffset + int(float(done * m_fRatio)));
        if (m_bProcess)
            QCoreApplication::processEvents();
        if (m_bCancelled || !result)
            return result;
    }
    return true;
}

bool CSessionBase::updateDatabase(QSqlDatabase db, QList<DatabaseTable> tables)
{
    const DatabaseDetail *detail = DatabaseDetail::findDatabaseByName(db.driverName());
    std::unique_ptr<DatabaseDriver> driver(detail ? DatabaseDriverFactory::createDriver(detail->internal(), nullptr)
                                                  : nullptr);
    if (!driver) {
        qWarning() << "CSessionBase::updateDatabase(): no driver for " << db.driverName();
        return false;
    }
    const QStringList existing = db.tables(QSql::Tables);
    QVariant indexList;
    SchemaSnapshot snapshot = readSnapshot(db, driver.get(), tables, existing, &indexList);
    const QStringList sequences = driver->sequenceList(db);
    qDebug() << "CSessionBase::updateDatabase(): tables count " << tables.size();
    // Every table gets its turn, and the caller learns whether any of them failed.
    bool result = true;
    for (const DatabaseTable &table : tables) {
        const SnapshotTurn turn(snapshot, table.tableName());
        if (!updateDatabaseTable(db, table, existing, indexList, sequences, driver.get(), false, nullptr))
            result = false;
    }
    return result;
}

bool CSessionBase::updateDatabaseTable(DatabaseTable table, int *p_pWhatHappened)
{
    qDebug() << "CSessionBase::updateDatabaseTable(): begin type " << databaseType();
    if (!m_pDriver) {
        qWarning() << "CSessionBase::updateDatabaseTable(): no driver for " << databaseType();
        return false;
    }
    const QStringList existing = m_db.tables(QSql::Tables);
    const QVariant indexList = m_pDriver->indexList(m_db);
    const QStringList sequences = m_pDriver->sequenceList(m_db);
    const bool result = updateDatabaseTable(m_db, table, existing, indexList, sequences, m_pDriver, false,
                                            p_pWhatHappened);
    qDebug() << "CSessionBase::updateDatabaseTable(): end" << boolText(result);
    return result;
}

bool CSessionBase::updateDatabaseTable(QSqlDatabase db, DatabaseTable table, int *p_pWhatHappened)
{
    qDebug() << "CSessionBase::updateDatabaseTable(): begin";
    const DatabaseDetail *detail = DatabaseDetail::findDatabaseByName(db.driverName());
    std::unique_ptr<DatabaseDriver> driver(detail ? DatabaseDriverFactory::createDriver(detail->internal(), nullptr)
                                                  : nullptr);
    if (!driver) {
        qWarning() << "CSessionBase::updateDatabaseTable(): no driver for " << db.driverName();
        return false;
    }
    qDebug() << "CSessionBase::updateDatabaseTable(): get existing tables";
    const QStringList existing = db.tables(QSql::Tables);
    qDebug() << "CSessionBase::updateDatabaseTable(): get index list";
    const QVariant indexList = driver->indexList(db);
    qDebug() << "CSessionBase::updateDatabaseTable(): get sequence list";
    const QStringList sequences = driver->sequenceList(db);
    const bool result = updateDatabaseTable(db, table, existing, indexList, sequences, driver.get(), false,
                                            p_pWhatHappened);
    qDebug() << "CSessionBase::updateDatabaseTable(): end" << boolText(result);
    return result;
}

namespace {

// Index step: indexes the definition no longer has are dropped, missing ones added, existing
// ones handed to the driver to bring into line.
void reconcileIndexes(TableUpdate &u)
{
    if (qEnvironmentVariable("QUV_UPDATE_BUILD_INDEX").toLower() == QLatin1String("skip"))
        return;
    const QStringList needed = u.table.indexesNamesSet().values();
    qDebug() << "CSessionBase::updateDatabaseTable(): need indexes=" << needed;
    const QStringList existing = u.existingIndexes();
    qDebug() << "CSessionBase::updateDatabaseTable(): existing indexes=" << existing;
    for (const QString &name : existing) {
        if (containsNoCase(needed, name)) {
            qDebug() << "CSessionBase::updateDatabaseTable(): next check index=" << name << "needed -> keep it";
            continue;
        }
        qDebug() << "CSessionBase::updateDatabaseTable(): next check index=" << name << "not needed -> drop it";
        if (name.isEmpty()) {
            qWarning() << "CSessionBase::updateDatabaseTable(): ignore empty indezx name";
            continue;
        }
        const QString sql = u.driver->dropIndexQuery(u.table, DatabaseIndex(name, QString(), 0, QStringList()), false);
        if (sql.isEmpty()) {
            qWarning() << "CSessionBase::updateDatabaseTable(): query is empty!";
            continue;
        }
        qDebug() << "CSessionBase::updateDatabaseTable(): query=" << sql;
        QSqlQuery query(u.db);
        if (runStatement(query, sql)) {
            qDebug() << "CSessionBase::updateDatabaseTable(): 6";
            removeIndexName(u.indexNames, u.indexMap, name);
        } else {
            qWarning() << "CSessionBase::updateDatabaseTable(): query " << query.lastQuery();
            u.report(query);
        }
    }
    for (auto it = u.table.index_begin(); it != u.table.index_end(); ++it) {
        QString name = it->indexName();
        const QString stored = u.driver->sqlText(DatabaseDriver::StoredIndexName, name).toString();
        if (!stored.isEmpty())
            name = stored;
        if (u.indexKnown(name, existing)) {
            qDebug() << "CSessionBase::updateDatabaseTable(): update index " << name;
            const QStringList columns = u.indexMap.value(name.toLower()).toStringList()
                + u.indexMap.value(name.toUpper()).toStringList();
            u.driver->updateIndex(u.db, u.table, *it, columns);
            continue;
        }
        qDebug() << "CSessionBase::updateDatabaseTable(): add index " << name;
        const QStringList queries = u.driver->addIndexQueries(u.table, *it);
        for (const QString &sql : queries) {
            if (sql.isEmpty())
                continue;
            qDebug() << "CSessionBase::updateDatabaseTable(): add index next query=" << sql;
            QSqlQuery query(u.db);
            if (!runStatement(query, sql)) {
                qDebug() << "CSessionBase::updateDatabaseTable(): query " << query.lastQuery();
                u.report(query);
            }
        }
    }
}

// Primary-key step: the key is rebuilt once when a field's key flag differs from the table's.
void reconcilePrimaryKey(TableUpdate &u)
{
    int primaryCount = 0;
    for (const DatabaseField &f : u.table) {
        if (f.primary())
            ++primaryCount;
    }
    qDebug() << "CSessionBase::updateDatabaseTable(): iPrimaryCount " << primaryCount;
    if (primaryCount == 0) {
        // Only a key that exists is dropped; a table without one gets no statement.
        const QList<DatabaseField> keys = u.actualTable().primaryFields();
        if (keys.isEmpty())
            return;
        qDebug() << "CSessionBase::updateDatabaseTable(): drop primary key";
        if (!u.driver->dropPrimaryKey(u.db, u.table))
            u.report(u.driver->lastError().text());
        return;
    }
    const DatabaseTable &actual = u.actualTable();
    for (const DatabaseField &field : u.table) {
        qDebug() << "CSessionBase::updateDatabaseTable(): next field=" << field.fieldName() << ", primary "
                 << field.primary();
        bool found = false;
        const DatabaseField have = actual.find(field.fieldName(), &found);
        qDebug() << "CSessionBase::updateDatabaseTable(): actual field " << have.fieldName() << ", primary "
                 << have.primary() << ", nilable " << have.nilable();
        if (!found || have.primary() == field.primary())
            continue;
        // Drop, column change and new key belong together: where the engine allows it, a key
        // that cannot be made leaves the old one in place rather than a table without a key.
        StepTransaction step(u.session, u.db);
        qDebug() << "CSessionBase::updateDatabaseTable(): drop primary key";
        if (!u.driver->dropPrimaryKey(u.db, u.table))
            u.report(u.driver->lastError().text());
        if (field.primary() && have.nilable() && u.driver->hasFeature(DatabaseDriver::RecreatePrimaryKey)) {
            DatabaseField notNull = field;
            notNull.setNilable(false);
            const QString sql = u.driver->alterColumnQuery(u.tableName, notNull);
            qDebug() << "CSessionBase::updateDatabaseTable(): qsQ " << sql;
            if (!sql.isEmpty()) {
                QSqlQuery query(u.db);
                if (!runStatement(query, sql)) {
                    qDebug() << "CSessionBase::updateDatabaseTable(): query " << query.lastQuery();
                    u.report(query);
                }
            }
        }
        qDebug() << "CSessionBase::updateDatabaseTable(): set primary key";
        if (u.driver->setPrimaryKey(u.db, u.table)) {
            step.commit();
        } else {
            u.report(u.driver->lastError().text());
            step.rollback();
        }
        u.forget();
        break;
    }
}

// Sequence step: every sequence a field names and qslSequences lacks is made.
void reconcileSequences(TableUpdate &u, const QStringList &qslSequences)
{
    for (const DatabaseField &field : u.table) {
        if (field.sequence().isEmpty() || qslSequences.contains(field.sequence()))
            continue;
        const QString sql = u.driver->createSequenceQuery(field, 0, u.db);
        if (sql.isEmpty())
            continue;
        QSqlQuery query(u.db);
        if (!runStatement(query, sql)) {
            qDebug() << "CSessionBase::updateDatabaseTable(): create sequence query: " << sql;
            u.report(query);
        }
    }
}

// Definitions also come from backup files: nothing of one reaches DDL unless it is a plain name.
// False, reported, when the update must not start.
bool acceptTableUpdate(CSessionBase *session, const DatabaseTable &table, DatabaseDriver *driver)
{
    const QString tableName = table.tableName();
    if (tableName.isEmpty()) {
        qWarning() << "CSessionBase::updateDatabaseTable(): empty table name";
        return false;
    }
    if (!driver) {
        qWarning() << "CSessionBase::updateDatabaseTable(): driver is null!!";
        session->setLastError(QStringLiteral("no driver to update table %1").arg(tableName),
                              QStringLiteral("updateDatabaseTable"));
        return false;
    }
    QString nameError;
    if (!checkDefinitionNames(table, &nameError)) {
        qWarning() << "CSessionBase::updateDatabaseTable():" << nameError;
        session->setLastError(nameError, QStringLiteral("updateDatabaseTable"));
        return false;
    }
    return true;
}

// Another connection may hold the table for its own schema change; the update waits a while for
// it rather than failing at once or running into it.
bool waitUntilUnlocked(TableUpdate &u, int intervalMs, int attempts)
{
    const QString lowerName = u.tableName.toLower();
    bool locked = lockedBeforeTurn(u.db, lowerName, u.driver);
    for (int attempt = 0; locked && attempt < attempts; ++attempt) {
        QThread::msleep(ulong(intervalMs));
        locked = isTableLocked(u.db, lowerName, u.driver);
    }
    if (locked) {
        u.session->setLastError(QStringLiteral("Table ") + u.tableName + QStringLiteral(" is locked for update!"),
                                QStringLiteral("updateDatabaseTable"));
        return false;
    }
    return true;
}

// A table the database lacks: sequences first, so that the table can take its defaults from
// them, then the table, then its indexes. False only when the table itself was not made.
bool createMissingTable(TableUpdate &u)
{
    qDebug() << "CSessionBase::updateDatabaseTable(): no table " << u.tableName;
    // A new table counts none of its sequences as made.
    reconcileSequences(u, QStringList());
    const QString create = u.driver->createTableQuery(u.table);
    if (create.isEmpty()) {
        // The dialect refused the definition (a type it does not store, no columns): nothing
        // was made, which is a failure and not a created table.
        qWarning() << "CSessionBase::updateDatabaseTable(): create table failed, query: " << create;
        u.session->setLastError(u.driver->lastError().text(), QStringLiteral("updateDatabaseTable"));
        return false;
    }
    QSqlQuery query(u.db);
    if (!runStatement(query, create)) {
        qWarning() << "CSessionBase::updateDatabaseTable(): create table failed, query: " << create;
        u.report(query);
        return false;
    }
    for (auto it = u.table.index_begin(); it != u.table.index_end(); ++it) {
        for (const QString &sql : u.driver->addIndexQueries(u.table, *it)) {
            if (sql.isEmpty())
                continue;
            QSqlQuery indexQuery(u.db);
            if (!runStatement(indexQuery, sql)) {
                qDebug() << "CSessionBase::updateDatabaseTable(): add index query: " << sql;
                u.report(indexQuery);
            }
        }
    }
    return true;
}

// The index on a column that is about to change or go; the update forgets it on success.
bool dropColumnIndex(TableUpdate &u, const DatabaseTable &owner, const DatabaseIndex &index)
{
    QSqlQuery query(u.db);
    if (!runStatement(query, u.driver->dropIndexQuery(owner, index, false))) {
        qWarning() << "CSessionBase::updateDatabaseTable(): query " << query.lastQuery();
        u.report(query);
        return false;
    }
    removeIndexName(u.indexNames, u.indexMap, index.indexName());
    qDebug() << "CSessionBase::updateDatabaseTable(): index dropped";
    return true;
}

// Brings a listed column to its definition's type or length; its index and, for a key column,
// the primary key are dropped and made again around the change. False when no statement was
// tried (nothing differs, or the dialect cannot alter the column).
bool changeColumn(TableUpdate &u, const DatabaseField &field)
{
    const QString lowerField = field.fieldName().toLower();
    const DatabaseTable &actual = u.actualTable();
    bool found = false;
    const DatabaseField have = actual.find(lowerField, &found);
    qDebug() << "CSessionBase::updateDatabaseTable(): actualTable field " << have.fieldName();
    qDebug() << "CSessionBase::updateDatabaseTable(): len " << have.maxLen() << ", type " << have.fieldType();
    if (!found || !columnNeedsChange(have, field))
        return false;
    const QString alter = u.driver->alterColumnQuery(u.tableName, field);
    if (alter.isEmpty()) {
        // Nothing would change the column, so its index and key stay as they are.
        qDebug() << "CSessionBase::updateDatabaseTable(): column can not be altered by the dialect"
                 << field.fieldName();
        return false;
    }
    qDebug() << "CSessionBase::updateDatabaseTable(): change column " << field.fieldName();
    const bool keyColumn = field.primary() && u.driver->hasFeature(DatabaseDriver::RecreatePrimaryKey);
    StepTransaction step(u.session, u.db);
    bool ok = true;
    bool indexFound = false;
    const DatabaseIndex index = u.table.findIndexForColumn(lowerField, &indexFound);
    qDebug() << "CSessionBase::updateDatabaseTable(): indexFound " << indexFound << index.indexName();
    // An index that was never made has nothing to drop (and a failed drop would undo the change).
    if (indexFound && u.indexKnown(index.indexName(), u.driver->tableIndexes(u.db, u.tableName)))
        ok = dropColumnIndex(u, u.table, index);
    if (ok && keyColumn) {
        qDebug() << "CSessionBase::updateDatabaseTable(): drop primary key " << u.tableName;
        if (!u.driver->dropPrimaryKey(u.db, u.table)) {
            u.report(u.driver->lastError().text());
            ok = false;
        }
    }
    if (ok) {
        QSqlQuery query(u.db);
        if (!runStatement(query, alter)) {
            qWarning() << "CSessionBase::updateDatabaseTable(): query " << query.lastQuery();
            u.report(query);
            ok = false;
        }
    }
    if (ok && keyColumn) {
        qDebug() << "CSessionBase::updateDatabaseTable(): set primary key";
        if (!u.driver->setPrimaryKey(u.db, u.table)) {
            u.report(u.driver->lastError().text());
            ok = false;
        }
    }
    // A change that did not go through leaves column, index and key as they were.
    if (ok)
        step.commit();
    else
        step.rollback();
    return true;
}

// Fills a column just added with its init expression or bound init value, if it has one.
bool fillNewColumn(TableUpdate &u, const DatabaseField &field)
{
    const QString column = u.quotedTable + QStringLiteral(" set ") + u.driver->quoteIdentifier(field.fieldName());
    QSqlQuery fill(u.db);
    QString sql;
    bool ok = true;
    if (!field.initField().isEmpty()) {
        sql = QStringLiteral("update ") + column + QLatin1Char('=') + field.initField();
        ok = runStatement(fill, sql, true);
    } else if (field.initValue().isValid()) {
        sql = QStringLiteral("update ") + column + QStringLiteral("=?");
        ok = runStatement(fill, sql, true, {u.driver->bindValue(field.initValue())});
    }
    if (!ok) {
        qDebug() << "CSessionBase::updateDatabaseTable(): query " << sql;
        u.report(fill);
    }
    return ok;
}

// The new column and its first values arrive together: a column that exists has been filled.
// False when the dialect gave no statement, so nothing was tried.
bool addColumn(TableUpdate &u, const DatabaseField &field)
{
    qDebug() << "CSessionBase::updateDatabaseTable(): add column " << field.fieldName();
    const QString add = u.driver->addColumnQuery(u.tableName, field);
    if (add.isEmpty()) {
        qDebug() << "CSessionBase::updateDatabaseTable(): query " << add;
        u.report(u.driver->lastError().text());
        return false;
    }
    StepTransaction step(u.session, u.db);
    QSqlQuery query(u.db);
    bool ok = runStatement(query, add);
    if (!ok) {
        qDebug() << "CSessionBase::updateDatabaseTable(): query " << add;
        u.report(query);
    } else {
        ok = fillNewColumn(u, field);
    }
    if (ok)
        step.commit();
    else
        step.rollback();
    qDebug() << "CSessionBase::updateDatabaseTable(): add column end";
    return true;
}

// Only the columns listed for the table are ever changed; every column of the definition is
// added when missing. *wanted collects the definition's lower-case column names. True when a
// column was missing.
bool updateColumns(TableUpdate &u, const QSqlRecord &record, QSet<QString> *wanted)
{
    const QStringList updatable = columnUpdates().value(u.tableName.toLower());
    bool columnsChanged = false;
    bool columnMissing = false;
    for (const DatabaseField &field : u.table) {
        const QString lowerField = field.fieldName().toLower();
        wanted->insert(lowerField);
        qDebug() << "CSessionBase::updateDatabaseTable(): next field=" << field.fieldName();
        if (record.contains(field.fieldName())) {
            if (!updatable.isEmpty() && updatable.contains(lowerField) && changeColumn(u, field))
                columnsChanged = true;
            continue;
        }
        columnMissing = true;
        if (addColumn(u, field))
            columnsChanged = true;
    }
    if (columnsChanged)
        u.forget();
    return columnMissing;
}

// Columns the definition lacks go, with the index on them; only on the caller's request, as a
// dropped column takes its values with it.
void dropUnwantedColumns(TableUpdate &u, const QSqlRecord &record, const QSet<QString> &wanted)
{
    qDebug() << "CSessionBase::updateDatabaseTable(): qsetWantFields " << wanted;
    for (int i = 0; i < record.count(); ++i) {
        const QString column = record.fieldName(i).toLower();
        qDebug() << "CSessionBase::updateDatabaseTable(): next record column " << column;
        if (wanted.contains(column))
            continue;
        qDebug() << "CSessionBase::updateDatabaseTable(): drop column " << column;
        const DatabaseTable &actual = u.actualTable();
        bool indexFound = false;
        const DatabaseIndex index = actual.findIndexForColumn(column, &indexFound);
        qDebug() << "CSessionBase::updateDatabaseTable(): indexFound " << indexFound << index.indexName();
        if (indexFound)
            dropColumnIndex(u, actual, index);
        QSqlQuery query(u.db);
        if (!runStatement(query, u.driver->dropColumnQuery(u.tableName, column))) {
            qDebug() << "CSessionBase::updateDatabaseTable(): query " << query.lastQuery();
            u.report(query);
        }
    }
    u.forget();
}

// Values of legacy columns move into their current names, and the legacy column goes.
void moveLegacyColumns(TableUpdate &u, const QSqlRecord &record, const QSet<QString> &wanted)
{
    const QString lowerName = u.tableName.toLower();
    for (int i = 0; i < record.count(); ++i) {
        const QString legacy = record.fieldName(i);
        const QString lowerLegacy = legacy.toLower();
        const auto it = legacyColumns().constFind(lowerLegacy);
        if (it == legacyColumns().constEnd())
            continue;
        if (!it->table.isEmpty() && it->table != lowerName)
            continue;
        // A column the definition itself wants is no legacy of this table: moving it would empty
        // it on every start.
        if (wanted.contains(lowerLegacy)) {
            qDebug() << "CSessionBase::updateDatabaseTable(): legacy name is part of the definition, kept" << legacy;
            continue;
        }
        // Copy and drop together: a legacy column that cannot be dropped keeps its values where
        // they are, instead of copying them over the current column again on every later start.
        StepTransaction step(u.session, u.db);
        QSqlQuery copy(u.db);
        const QString sql = QStringLiteral("update %1 set %2=%3")
                                .arg(u.quotedTable, u.driver->quoteIdentifier(it->current),
                                     u.driver->quoteIdentifier(legacy));
        if (!runStatement(copy, sql)) {
            qWarning() << "CSessionBase::updateDatabaseTable(): query " << copy.lastQuery();
            u.report(copy);
            continue;
        }
        const QString drop = u.driver->dropColumnQuery(u.tableName, legacy);
        if (drop.isEmpty()) {
            qWarning() << "CSessionBase::updateDatabaseTable(): drop command is empty!!";
            continue;
        }
        QSqlQuery dropQuery(u.db);
        if (!runStatement(dropQuery, drop)) {
            qWarning() << "CSessionBase::updateDatabaseTable(): query " << dropQuery.lastQuery();
            u.report(dropQuery);
            continue;
        }
        step.commit();
        u.forget();
    }
}

} // namespace

bool CSessionBase::updateDatabaseTable(QSqlDatabase db, const DatabaseTable &table, const QStringList &qslExistingTables,
                                       const QVariant &indexList, const QStringList &qslSequences,
                                       DatabaseDriver *driver, bool bDropColumns, int *p_pWhatHappened)
{
    int ignored = 0;
    int &what = p_pWhatHappened ? *p_pWhatHappened : ignored;
    const QString tableName = table.tableName();
    qDebug() << "CSessionBase::updateDatabaseTable(): begin; table name=" << tableName << "drop columns="
             << bDropColumns;
    what = 1;
    if (!acceptTableUpdate(this, table, driver)) {
        what = 0;
        return false;
    }
    qDebug() << "CSessionBase::updateDatabaseTable(): existing tables: " << qslExistingTables;
    TableUpdate u{this, db, table, driver, tableName, indexList.toStringList(), indexList.toMap(), DatabaseTable(),
                  false, driver->quoteIdentifier(tableName)};
    if (!waitUntilUnlocked(u, m_iLockWaitInterval, m_iLockWaitAttempts)) {
        what = 0;
        return false;
    }

    if (!containsNoCase(qslExistingTables, tableName)) {
        if (!createMissingTable(u)) {
            what = 0;
            return false;
        }
        what = 2;
        qDebug() << "CSessionBase::updateDatabaseTable(): end";
        return true;
    }

    // The record is read once, before anything changes: the later steps work on the columns as
    // they were.
    QString realName = tableName;
    for (const QString &t : qslExistingTables) {
        if (t.compare(tableName, Qt::CaseInsensitive) == 0) {
            realName = t;
            break;
        }
    }
    const QSqlRecord record = tableRecord(db, realName);
    QSet<QString> wanted;
    if (updateColumns(u, record, &wanted))
        what = 3;
    if (bDropColumns)
        dropUnwantedColumns(u, record, wanted);
    moveLegacyColumns(u, record, wanted);
    reconcileIndexes(u);
    reconcilePrimaryKey(u);
    reconcileSequences(u, qslSequences);

    qDebug() << "CSessionBase::updateDatabaseTable(): end";
    return true;
}
