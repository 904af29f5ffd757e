/*
 * Runs one piece of database work on several registered shard connections at once and folds the
 * answers into a single result. A call picks its targets with selectThreads, starts the work on
 * each target's SqlThread, waits for the futures, and then merges rows, counts, lists or affected
 * totals on the caller's thread. The free functions that take a QSqlDatabase run on a worker and
 * report through SqlQueryData; the merging ones run on the caller after the wait. Connections have
 * to be registered with addConnection before a call can reach them, and their place in that list
 * decides which worker serves them. Work lambdas hold copies of the caller's arguments, so the two
 * threads share little more than the futures and the lists that a find fills.
 */
#include "sqlquerymapreduce.h"

#include "clightlist.h"
#include "cobjectlight.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "isqlresultsink.h"
#include "lightlistordermerger.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>

#include <memory>
#include <vector>

namespace {

// The condition "every key column equals the entry's value", built on the caller's thread so
// that no worker reads the caller's entry.
CCriteria keyCriteria(const CObjectLight *entry, const QStringList &keys)
{
    QList<CCriteria> tests;
    for (const QString &k : keys)
        tests << CCriteria(k, CCriteria::Equal, entry->property(k.toLatin1().constData()));
    // One key gives its plain test, several are joined so that all must hold: keys (a, b) ask for
    // a = its value and b = its value. The callers refuse an empty key list beforehand, so no
    // condition without a test is built here.
    return tests.size() == 1 ? tests.first() : CCriteria::allOf(tests);
}

// Stores the text for the waiting caller and yields false, so that a failing step can end with
// "return workFail(...)" or set its ok flag in the same expression.
bool workFail(SqlQueryData &data, const QString &text)
{
    data.setErrorString(text);
    return false;
}

// Looks up the dialect that belongs to the connection's Qt driver. When it returns null the error
// text is already in data, and the caller only has to return false.
DatabaseDriver *workDriver(QSqlDatabase &db, SqlQueryData &data)
{
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    if (!driver)
        workFail(data, QStringLiteral("no dialect for the Qt driver \"%1\"").arg(db.driverName()));
    return driver;
}

// Quotes the names in their given order, so that on success out's entry i belongs to names' entry
// i; callers pair columns with bound values by that position. It stops at the first name the
// driver answers with an empty text, which leaves out partly filled on false.
bool quoteAll(DatabaseDriver *driver, const QStringList &names, QStringList *out, SqlQueryData &data)
{
    out->clear();
    for (const QString &n : names) {
        const QString q = driver->quoteQualifiedIdentifier(n);
        if (q.isEmpty())
            return workFail(data, QStringLiteral("invalid column name \"%1\"").arg(n));
        *out << q;
    }
    return true;
}

// What every statement on one table is spelled from, each part checked on the shard's own
// driver: the driver, the quoted table and the quoted fields.
struct TableStatement
{
    DatabaseDriver *driver = nullptr;
    QString table;
    // In the order of the caller's fields, which is also the order in which the values are bound.
    QStringList columns;
};

// Fills out for one shard. On false the reason is already in data and out must not be used. An
// empty field list is accepted and gives no columns, which a plain count relies on.
bool tableStatement(QSqlDatabase &db, SqlQueryData &data, const QString &table, const QStringList &fields,
                    TableStatement *out)
{
    out->driver = workDriver(db, data);
    if (!out->driver)
        return false;
    out->table = out->driver->quoteIdentifier(table);
    if (out->table.isEmpty())
        return workFail(data, QStringLiteral("invalid table name \"%1\"").arg(table));
    return quoteAll(out->driver, fields, &out->columns, data);
}

// Runs one statement with bound values on the worker's connection.
bool execBound(QSqlDatabase &db, DatabaseDriver *driver, const QString &sql, const QVariantList &values,
               SqlQueryData &data, QSqlQuery *query)
{
    // A failure goes two ways: its text into data for the waiting caller, and the QSqlError
    // together with the connection to the common error handler, which may concern the connection
    // itself and not just this statement.
    if (!query->prepare(sql)) {
        data.setErrorString(query->lastError().text());
        DatabaseDriver::handleDatabaseError(db, query->lastError());
        return false;
    }
    // Binding is by position, so values must stand in the order of the placeholders in the text.
    // Each value first passes through the driver's bindValue, which gives the dialect a say in its
    // form.
    for (int i = 0; i < values.size(); ++i)
        query->bindValue(i, driver->bindValue(values.at(i)));
    if (!query->exec()) {
        data.setErrorString(query->lastError().text());
        DatabaseDriver::handleDatabaseError(db, query->lastError());
        return false;
    }
    return true;
}

// Values of one group: a NULL is its own group (a null int would otherwise equal 0).
bool sameGroup(const QVariantList &a, const QVariantList &b, int n)
{
    // Only the first n values count, so a group that already carries its count can be compared
    // with a bare key: with n = 1, (7, 40) and (7) are the same group. With n = 0 any two rows
    // match.
    for (int i = 0; i < n; ++i) {
        const QVariant &x = a.at(i);
        const QVariant &y = b.at(i);
        if (x.isNull() != y.isNull() || (!x.isNull() && x != y))
            return false;
    }
    return true;
}

// The merge must place NULL where the shards' own "order by" placed it, otherwise the shards' rows
// would not be sorted by the rule the merge compares with.
bool nullsLargestFor(const QString &driverName)
{
    // SQLite orders NULL before every value, PostgreSQL after.
    return driverName != QLatin1String("QSQLITE");
}

// Sort columns that are not selected travel as hidden columns behind the selected ones, so
// that the shards' rows can be merged; they are cut off before the sink sees the rows.
struct SortColumns
{
    // Each sort column missing from the selected fields, once, in order of first use.
    QStringList hidden;
    // Positions in the row made of the selected fields followed by the hidden ones. One entry per
    // sort term, parallel to directions.
    QList<int> keyColumns;
    QList<Qt::SortOrder> directions;
};

// Finds where each sort term's value will stand in a shard's row. With fields (a, b) and the order
// c descending, a ascending, c becomes the first hidden column: hidden is (c), keyColumns is (2,
// 0) and directions is (descending, ascending).
SortColumns sortColumns(const QStringList &fields, const CSortOrder &order)
{
    SortColumns sort;
    for (const auto &o : order) {
        int at = fields.indexOf(o.first);
        if (at < 0) {
            // A column that the order names twice reuses its hidden place and is selected only
            // once.
            at = sort.hidden.indexOf(o.first);
            if (at < 0) {
                sort.hidden << o.first;
                at = sort.hidden.size() - 1;
            }
            // Hidden columns stand behind the selected ones, so a place in hidden is shifted by
            // the number of fields.
            at += fields.size();
        }
        sort.keyColumns << at;
        sort.directions << o.second;
    }
    return sort;
}

// One shard's part of a query across shards, copied into the work so that no worker reads
// the caller's values.
struct ShardSelect
{
    QString table;
    // The caller's fields followed by the hidden sort columns.
    QStringList columns;
    CCriteria criteria;
    CSortOrder order;
    // Zero or less means no limit.
    int limit;
    // When empty, the rows carry no connection id.
    QString idField;
};

// Runs the select on one worker's connection and keeps the rows (each followed by the
// connection id when an id column is asked for) and the column types in data.
bool selectOnShard(const ShardSelect &select, QSqlDatabase &db, SqlQueryData &data)
{
    DatabaseDriver *driver = workDriver(db, data);
    if (!driver)
        return false;
    QStringList columns;
    if (!quoteAll(driver, select.columns, &columns, data))
        return false;
    // A plain name is quoted; anything else is a FROM text the program put together.
    const QString from = DatabaseDriver::isValidIdentifier(select.table) ? driver->quoteIdentifier(select.table)
                                                                         : select.table;
    QString where, orderBy, error;
    QVariantList values;
    // The condition text and the values for its placeholders come out of the same call and belong
    // together; the order text brings no values.
    if (!driver->conditionText(select.criteria, &where, &values, &error)
        || !driver->orderText(select.order, &orderBy, &error))
        return workFail(data, error);
    // The condition gets its keyword here, while the order text is appended as it comes and
    // therefore has to bring its own keyword and leading space, or be empty.
    QString sql = QStringLiteral("select ") + columns.join(QLatin1Char(',')) + QStringLiteral(" from ") + from
        + (where.isEmpty() ? QString() : QStringLiteral(" where ") + where) + orderBy;
    // One shard may hold all the leading rows, so each is asked for the full limit and the merge
    // cuts again: with a limit of 10 and 3 shards, up to 30 rows arrive and 10 are kept.
    if (select.limit > 0)
        sql += QStringLiteral(" limit ") + QString::number(select.limit);
    QSqlQuery query(db);
    // The rows are read once from first to last and copied out, so Qt need not keep earlier rows
    // for going back.
    query.setForwardOnly(true);
    if (!execBound(db, driver, sql, values, data, &query))
        return false;
    const QVariant id = data.connectionId();
    const int count = columns.size();
    QList<int> types;
    // Types are taken from the result's record and not from a row's values, so a shard that
    // returns no rows still delivers one type per column.
    const QSqlRecord rec = query.record();
    for (int i = 0; i < count; ++i)
        types << int(rec.field(i).type());
    data.setHeaderTypes(types);
    QList<QVariantList> &rows = data.rowsRef();
    while (query.next()) {
        QVariantList row;
        row.reserve(count + 1);
        for (int i = 0; i < count; ++i)
            row << query.value(i);
        // The id goes behind the hidden columns as well, so the positions in keyColumns hold
        // whether or not it is there.
        if (!select.idField.isEmpty())
            row << id;
        rows << row;
    }
    return true;
}

// The shards' rows as one result: in shard order without a sort order, else merged on the
// sort columns; at most limit rows when limit is positive.
QList<QVariantList> mergeShardRows(const QList<SqlFuture> &futures, const CSortOrder &order, const SortColumns &sort,
                                   int limit)
{
    QList<QList<QVariantList>> parts;
    for (const SqlFuture &f : futures)
        parts << f.data().rows();
    QList<QVariantList> merged;
    if (order.isEmpty()) {
        // Without an order the parts are stacked as they come. With a limit of 5, shards that
        // return 3 and 4 rows give the first shard's 3 rows and the second's first 2.
        for (const auto &p : parts)
            merged << p;
        if (limit > 0 && merged.size() > limit)
            merged.erase(merged.begin() + limit, merged.end());
        return merged;
    }
    QList<int> types;
    // The shards all ran the same select, so the first one's types and driver stand for the rest.
    // There is a first one, because runAll fails when it finds no target.
    const QList<int> headerTypes = futures.first().data().headerTypes();
    for (int c : sort.keyColumns)
        types << headerTypes.value(c, QVariant::Invalid);
    return LightListOrderMerger::mergeRows(parts, sort.keyColumns, sort.directions, types,
                                           nullsLargestFor(futures.first().data().driverName()), limit);
}

// One shard's counts: a row per group of equal field values, the count last.
bool countOnShard(QSqlDatabase &db, SqlQueryData &data, const QString &table, const QStringList &fields,
                  const CCriteria &criteria)
{
    TableStatement st;
    if (!tableStatement(db, data, table, fields, &st))
        return false;
    DatabaseDriver *driver = st.driver;
    QString where, error;
    QVariantList values;
    if (!driver->conditionText(criteria, &where, &values, &error))
        return workFail(data, error);
    // Without fields this text is empty, and both the column list and the "group by" drop out.
    // What is left is a bare count(*), which returns one row even from an empty table.
    const QString group = st.columns.join(QLatin1Char(','));
    const QString sql = QStringLiteral("select ") + (group.isEmpty() ? QString() : group + QLatin1Char(','))
        + QStringLiteral("count(*) from ") + st.table
        + (where.isEmpty() ? QString() : QStringLiteral(" where ") + where)
        + (group.isEmpty() ? QString() : QStringLiteral(" group by ") + group);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!execBound(db, driver, sql, values, data, &query))
        return false;
    while (query.next()) {
        QVariantList row;
        // The loop runs one past the fields because the count stands behind them: with two fields,
        // values 0 and 1 are the key and value 2 is the count.
        for (int i = 0; i <= st.columns.size(); ++i)
            row << query.value(i);
        data.rowsRef() << row;
    }
    return true;
}

// Groups of equal field values from several shards become one group with the sum.
QList<QVariantList> mergeCountGroups(const QList<SqlFuture> &futures, int fieldCount)
{
    // Groups keep the order in which they first appear. If one shard returns (x, 3) and (NULL, 1)
    // and another (x, 4), the result is (x, 7) and (NULL, 1). With a fieldCount of 0 every key is
    // equal, so the shards' totals add up to one row.
    QList<QVariantList> groups;
    for (const SqlFuture &f : futures) {
        for (const QVariantList &row : f.data().rows()) {
            const QVariantList key = row.mid(0, fieldCount);
            bool merged = false;
            for (QVariantList &g : groups) {
                if (sameGroup(g, key, fieldCount)) {
                    // The count is the last value of both the group and the row; the sum is kept
                    // in 64 bits.
                    g.last() = g.last().toLongLong() + row.last().toLongLong();
                    merged = true;
                    break;
                }
            }
            if (!merged) {
                QVariantList g = key;
                g << row.last().toLongLong();
                groups << g;
            }
        }
    }
    return groups;
}

} // namespace

SqlQueryMapReduce::SqlQueryMapReduce(int threadCount, const QString &threadName, QObject *owner, QObject *parent)
    : QObject(parent)
    , m_owner(owner)
{
    // At least one worker is made even for a count of zero or less, since selectThreads takes an
    // index modulo the number of workers.
    for (int i = 0; i < qMax(1, threadCount); ++i)
        m_threads << new SqlThread(threadName, QString(), this);
}

SqlQueryMapReduce::~SqlQueryMapReduce()
{
    // Deleting the workers here ends them while this object's members still exist. Left to
    // QObject's own clean-up of children, they would go only after those members had been
    // destroyed.
    qDeleteAll(m_threads);
    m_threads.clear();
}

// Sets the name under which the shard's id is added behind each row; an empty name turns that
// column off. It is read on the caller's thread when a call starts, so a change applies from the
// next call on.
void SqlQueryMapReduce::setConnectionIdField(const QString &field)
{
    m_connectionIdField = field;
}

QString SqlQueryMapReduce::connectionIdField() const
{
    return m_connectionIdField;
}

void SqlQueryMapReduce::clear()
{
    // A connection registered again may land on another worker: none may keep the old one.
    for (SqlThread *t : qAsConst(m_threads))
        t->closeConnections(true);
    // Only the registrations go. The worker threads stay and serve whatever is registered next.
    m_connections.clear();
}

// A description with a known id replaces the old one in place, so the connection keeps its index
// and with it its worker. A new id goes to the end, which leaves the workers of the others
// unchanged.
void SqlQueryMapReduce::addConnection(const ConnectionDesc &desc)
{
    for (ConnectionDesc &d : m_connections) {
        if (d.id() == desc.id()) {
            d = desc;
            return;
        }
    }
    m_connections.append(desc);
}

bool SqlQueryMapReduce::hasConnection(const QString &connectionId) const
{
    for (const ConnectionDesc &d : m_connections) {
        if (d.id() == connectionId)
            return true;
    }
    return false;
}

int SqlQueryMapReduce::connectionsCount() const
{
    return m_connections.size();
}

QList<ConnectionDesc> SqlQueryMapReduce::connections() const
{
    return m_connections;
}

// Reaches every worker, including those to which no registered connection is currently mapped.
void SqlQueryMapReduce::closeConnections(bool force)
{
    for (SqlThread *t : qAsConst(m_threads))
        t->closeConnections(force);
}

// The text of the most recent failure. A call that succeeds does not clear it, so it means
// something only after a call has reported failure.
QString SqlQueryMapReduce::lastError() const
{
    return m_lastError;
}

void SqlQueryMapReduce::setLastError(const QString &text)
{
    m_lastError = text;
}

QList<SqlQueryMapReduce::Target> SqlQueryMapReduce::selectThreads(int n, const QString &shardId, bool registeredOnly,
                                                                  const QStringList &names) const
{
    // The number n takes no part in the choice.
    Q_UNUSED(n)
    QList<Target> targets;
    // An empty shardId and an empty names list each mean "no filter", so with both empty all
    // registered connections are chosen. When both are given, a connection has to pass both.
    for (int i = 0; i < m_connections.size(); ++i) {
        const QString id = m_connections.at(i).id();
        if ((!shardId.isEmpty() && id != shardId) || (!names.isEmpty() && !names.contains(id)))
            continue;
        // The index is the place in the whole registration list and not among the chosen ones, so
        // a connection meets the same worker whether it is addressed alone or with the others.
        // With 3 workers the connection at index 4 goes to worker 1. Statements that follow
        // beginTransaction depend on this to find the transaction's connection.
        targets.append(Target{m_threads.at(i % m_threads.size()), id});
    }
    // A shard that was not registered, but whose parameters SqlThread knows, can still be served
    // when the caller permits it. Its worker comes from the hash of the id, so repeated calls
    // agree on it. Both runAll and findLists ask for registered connections only and never get
    // such a target.
    if (targets.isEmpty() && !registeredOnly && !shardId.isEmpty()
        && !SqlThread::databaseParameters(shardId).isEmpty()) {
        targets.append(Target{m_threads.at(int(qHash(shardId) % uint(m_threads.size()))), shardId});
    }
    return targets;
}

// Waits for each future even after one has failed, so that no work started by the call is still
// running when it returns. The errors are joined into one text that names each failing shard.
bool SqlQueryMapReduce::waitForFutures(const QList<SqlFuture> &futures, const char *function)
{
    QStringList errors;
    for (const SqlFuture &f : futures) {
        if (!f.wait())
            errors << QStringLiteral("shard \"%1\": %2").arg(f.data().connectionId(), f.data().errorString());
    }
    if (errors.isEmpty())
        return true;
    setLastError(errors.join(QStringLiteral("; ")));
    qWarning().noquote() << QStringLiteral("SqlQueryMapReduce::%1: %2").arg(QLatin1String(function), m_lastError);
    return false;
}

// Starts the work on the chosen shards and waits for all of it. On failure futures still holds
// what was started, so a caller can read the results of the shards that succeeded.
bool SqlQueryMapReduce::runAll(const char *function, const QString &shardId, int n, const Starter &start,
                               QList<SqlFuture> *futures)
{
    const QList<Target> targets = selectThreads(n, shardId, true);
    // Having no target is a failure and not an empty success; otherwise a mistyped shard id would
    // look like a table without rows.
    if (targets.isEmpty()) {
        setLastError(shardId.isEmpty() ? QStringLiteral("no shard connection is registered")
                                       : QStringLiteral("the shard \"%1\" is not registered").arg(shardId));
        qWarning().noquote() << QStringLiteral("SqlQueryMapReduce::%1: %2").arg(QLatin1String(function), m_lastError);
        return false;
    }
    // All the work is started before the first wait, which lets shards on different workers run
    // side by side.
    for (const Target &t : targets)
        futures->append(start(t));
    return waitForFutures(*futures, function);
}

// Runs a write on the chosen shards and sums the touched rows. Shards that succeeded are not
// undone here when another fails, so affected can be above zero together with Failure.
int SqlQueryMapReduce::runWrite(const char *function, const QString &shardId, int n, const SqlThread::Work &work,
                                int &affected)
{
    QList<SqlFuture> futures;
    const bool ok = runAll(function, shardId, n,
                           [&work](const Target &t) { return t.thread->run(t.connectionId, work); }, &futures);
    affected = 0;
    // Qt answers -1 when a driver cannot tell the number of rows; such an answer adds nothing, so
    // 2, -1 and 3 give 5.
    for (const SqlFuture &f : futures)
        affected += qMax(0, f.data().affected());
    if (!ok)
        return Failure;
    return affected > 0 ? Success : NoRowAffected;
}

bool SqlQueryMapReduce::runSingle(const char *function, const QString &shardId, const Starter &start)
{
    // To runAll an empty id means every registered shard, and the row would then be written to
    // each of them. Work meant for one shard is therefore refused without an id.
    if (shardId.isEmpty()) {
        setLastError(QStringLiteral("no shard to write to: no shard id was given and there is no active shard"));
        qWarning().noquote() << QStringLiteral("SqlQueryMapReduce::%1: %2").arg(QLatin1String(function), m_lastError);
        return false;
    }
    QList<SqlFuture> futures;
    return runAll(function, shardId, 0, start, &futures);
}

// With an empty shardId the transaction is begun on every registered connection. If one of them
// fails, this call does not end it on the others; that is left to rollbackTransaction.
bool SqlQueryMapReduce::beginTransaction(const QString &shardId, int n)
{
    QList<SqlFuture> futures;
    return runAll("beginTransaction", shardId, n,
                  [](const Target &t) { return t.thread->beginTransaction(t.connectionId); }, &futures);
}

// Each shard commits by itself, without a common decision. False means that at least one shard
// failed, not that nothing was committed.
bool SqlQueryMapReduce::commitTransaction(const QString &shardId, int n)
{
    QList<SqlFuture> futures;
    return runAll("commitTransaction", shardId, n,
                  [](const Target &t) { return t.thread->commitTransaction(t.connectionId); }, &futures);
}

bool SqlQueryMapReduce::rollbackTransaction(const QString &shardId, int n)
{
    QList<SqlFuture> futures;
    return runAll("rollbackTransaction", shardId, n,
                  [](const Target &t) { return t.thread->rollbackTransaction(t.connectionId); }, &futures);
}

bool SqlQueryMapReduce::executeQuery(const QString &sql, QList<QVariantList> &rows, SqlThread::QueryFlags flags,
                                     const QString &shardId, int n)
{
    return executeQuery(sql, QVariantList(), rows, flags, shardId, n);
}

bool SqlQueryMapReduce::executeQuery(const QString &sql, const QVariantList &values, QList<QVariantList> &rows,
                                     SqlThread::QueryFlags flags, const QString &shardId, int n)
{
    QList<SqlFuture> futures;
    const QString idField = m_connectionIdField;
    if (!runAll("executeQuery", shardId, n,
                [&](const Target &t) {
                    return t.thread->executeQuery(QVariant(), t.connectionId, sql, values, flags, idField);
                },
                &futures))
        return false;
    // The shards' rows are appended in registration order behind whatever rows already holds.
    // After a failure rows is left as it was, even if some shards did answer.
    for (const SqlFuture &f : futures)
        rows << f.data().rows();
    return true;
}

bool SqlQueryMapReduce::executeQuery(const QString &table, const QStringList &fields, const CCriteria &criteria,
                                     const CSortOrder &order, int limit, ISqlResultSink *sink,
                                     SqlThread::QueryFlags flags, const QString &shardId, int n)
{
    if (!sink) {
        setLastError(QStringLiteral("no result sink"));
        return false;
    }
    if (fields.isEmpty()) {
        setLastError(QStringLiteral("a query needs at least one field"));
        return false;
    }
    const SortColumns sort = sortColumns(fields, order);
    const QString idField = m_connectionIdField;
    const ShardSelect select{table, fields + sort.hidden, criteria, order, limit, idField};
    QList<SqlFuture> futures;
    const bool ok = runAll(
        "executeQuery", shardId, n,
        [&](const Target &t) {
            // The select is captured by value, since this inner function runs on the worker; the
            // outer one runs inside runAll and can refer to the locals directly.
            return t.thread->run(t.connectionId, [select](QSqlDatabase &db, SqlQueryData &data) {
                return selectOnShard(select, db, data);
            });
        },
        &futures);
    if (!ok)
        return false;
    Q_UNUSED(flags)

    QList<QVariantList> merged = mergeShardRows(futures, order, sort, limit);
    // The sink learns only the requested fields and the id column; the hidden sort columns are not
    // announced because they are cut from the rows below.
    QStringList headers = fields;
    if (!idField.isEmpty())
        headers << idField;
    sink->setHeaders(headers);
    for (QVariantList &row : merged) {
        // Removes the stretch between the fields and the id. With fields (a, b) and hidden (c), a
        // row (1, 2, 9, s1) becomes (1, 2, s1), which matches the headers again.
        if (!sort.hidden.isEmpty())
            row.erase(row.begin() + fields.size(), row.begin() + fields.size() + sort.hidden.size());
        // A sink that returns false wants no more rows. That is not an error, so the call still
        // returns true.
        if (!sink->addRow(row))
            break;
    }
    return true;
}

int SqlQueryMapReduce::executeUpdate(const QString &sql, const QVariantList &values, int &affected,
                                     const QString &shardId, int n)
{
    return runWrite("executeUpdate", shardId, n,
                    [sql, values](QSqlDatabase &db, SqlQueryData &data) {
                        DatabaseDriver *driver = workDriver(db, data);
                        QSqlQuery query(db);
                        // Either way the error text is already in data: workDriver sets it when
                        // there is no driver, execBound when the statement fails.
                        if (!driver || !execBound(db, driver, sql, values, data, &query))
                            return false;
                        data.setAffected(query.numRowsAffected());
                        return true;
                    },
                    affected);
}

int SqlQueryMapReduce::executeUpdate(const QString &table, const QStringList &fields, const QVariantList &values,
                                     const CCriteria &where, int &affected, const QString &shardId, int n)
{
    // Set before the checks, so that a refused call reports 0 and not the caller's old value.
    affected = 0;
    if (fields.isEmpty() || fields.size() != values.size()) {
        setLastError(QStringLiteral("an update needs one value per field (%1 fields, %2 values)")
                         .arg(fields.size())
                         .arg(values.size()));
        return Failure;
    }
    // Without a condition the statement would change every row of the table on each chosen shard.
    if (where.isEmpty()) {
        setLastError(QStringLiteral("an update of \"%1\" needs a condition").arg(table));
        return Failure;
    }
    return runWrite("executeUpdate", shardId, n,
                    [=](QSqlDatabase &db, SqlQueryData &data) {
                        TableStatement st;
                        if (!tableStatement(db, data, table, fields, &st))
                            return false;
                        DatabaseDriver *driver = st.driver;
                        QString cond, error;
                        // The list starts with the new values and conditionText adds its own
                        // behind them, which matches the statement, where "set" stands before
                        // "where". For fields (a, b) and a test on id, the text has three
                        // placeholders, bound to a, b and the id.
                        QVariantList bound = values;
                        if (!driver->conditionText(where, &cond, &bound, &error))
                            return workFail(data, error);
                        for (QString &c : st.columns)
                            c += QStringLiteral(" = ?");
                        const QString sql = QStringLiteral("update ") + st.table + QStringLiteral(" set ")
                            + st.columns.join(QStringLiteral(", ")) + QStringLiteral(" where ") + cond;
                        QSqlQuery query(db);
                        if (!execBound(db, driver, sql, bound, data, &query))
                            return false;
                        data.setAffected(query.numRowsAffected());
                        return true;
                    },
                    affected);
}

// A delete given as SQL takes the same path as an update, since both only report a number of rows.
// Its failures are therefore logged under the name executeUpdate.
int SqlQueryMapReduce::executeDelete(const QString &sql, const QVariantList &values, int &affected,
                                     const QString &shardId, int n)
{
    return executeUpdate(sql, values, affected, shardId, n);
}

int SqlQueryMapReduce::executeDelete(const QString &table, const CCriteria &criteria, int &affected,
                                     const QString &shardId, int n)
{
    return runWrite("executeDelete", shardId, n,
                    [table, criteria](QSqlDatabase &db, SqlQueryData &data) {
                        int count = 0;
                        // DatabaseEntry keeps its error text to itself, so it is copied into data,
                        // where the waiting caller looks for it.
                        if (!DatabaseEntry::removeEntries(db, table, criteria, &count))
                            return workFail(data, DatabaseEntry::lastError());
                        data.setAffected(count);
                        return true;
                    },
                    affected);
}

// Updates the row found by keys on the chosen shards and, if asked, adds it where it is missing.
// An empty shardId updates on each registered shard.
int SqlQueryMapReduce::updateEntry(const CObjectLight *entry, const QStringList &keys, const QStringList &fields,
                                   const QString &shardId, int n, bool addIfMissing)
{
    if (!entry || keys.isEmpty()) {
        setLastError(QStringLiteral("an entry update needs an entry and key columns"));
        return Failure;
    }
    // Run on all shards, the fallback would add the row to each shard that lacks it and so
    // multiply it; that is why one shard has to be named.
    if (addIfMissing && shardId.isEmpty()) {
        setLastError(QStringLiteral("an entry can be added only to one named shard"));
        return Failure;
    }
    // Table and values are read on the caller's thread, so the work holds copies and never touches
    // the entry.
    const QString table = entry->tableName();
    const QVariantMap values = entry->CObjectLight::toMap();
    int affected = 0;
    return runWrite("updateEntry", shardId, n,
                    [=](QSqlDatabase &db, SqlQueryData &data) {
                        bool updated = false;
                        if (!DatabaseEntry::updateEntry(db, table, values, keys, fields, &updated))
                            return workFail(data, DatabaseEntry::lastError());
                        // The insert follows only when the update ran without error and found no
                        // row; an update that failed has already left the function.
                        if (!updated && addIfMissing) {
                            if (!DatabaseEntry::addEntry(db, table, values))
                                return workFail(data, DatabaseEntry::lastError());
                            updated = true;
                        }
                        // Each shard counts 1 however many rows matched, so affected is the number
                        // of shards that held or received the entry. If it is 0, the result is
                        // NoRowAffected.
                        data.setAffected(updated ? 1 : 0);
                        return true;
                    },
                    affected);
}

int SqlQueryMapReduce::removeEntry(const CObjectLight *entry, const QStringList &keys, const QString &shardId, int n,
                                   int *affected)
{
    if (!entry || keys.isEmpty()) {
        setLastError(QStringLiteral("removing an entry needs an entry and key columns"));
        return Failure;
    }
    int count = 0;
    // Removes whatever rows match the key values, on each registered shard when shardId is empty.
    const int code = executeDelete(entry->tableName(), keyCriteria(entry, keys), count, shardId, n);
    // The pointer is optional. It is not written when the arguments were refused above.
    if (affected)
        *affected = count;
    return code;
}

bool SqlQueryMapReduce::executeInsert(const QString &shardId, const QString &sql, const QVariantList &values)
{
    return runSingle("executeInsert", shardId, [&](const Target &t) {
        return t.thread->executeQuery(QVariant(), t.connectionId, sql, values, SqlThread::NoQueryFlags);
    });
}

bool SqlQueryMapReduce::executeInsert(const QString &shardId, const QString &table, const QStringList &fields,
                                      const QList<QVariantList> &rows)
{
    // The outer function runs during this call and may refer to the arguments; the inner one goes
    // to the worker and takes copies.
    return runSingle("executeInsert", shardId, [&](const Target &t) {
        return t.thread->run(t.connectionId, [=](QSqlDatabase &db, SqlQueryData &data) {
            TableStatement st;
            if (!tableStatement(db, data, table, fields, &st))
                return false;
            DatabaseDriver *driver = st.driver;
            QStringList marks;
            for (int i = 0; i < fields.size(); ++i)
                marks << QStringLiteral("?");
            const QString sql = QStringLiteral("insert into %1 (%2) values (%3)")
                                    .arg(st.table, st.columns.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
            // A single row is all or nothing by itself, so only several rows need a transaction.
            // One that was already open belongs to whoever began it and is neither committed nor
            // rolled back here.
            const bool own = !data.inTransaction() && rows.size() > 1;
            if (own && !db.transaction())
                return workFail(data, db.lastError().text());
            QSqlQuery query(db);
            // The statement is prepared once and only the bindings change from row to row. A
            // failure does not return at once, because a transaction begun above still has to be
            // ended below.
            bool ok = query.prepare(sql);
            if (!ok)
                data.setErrorString(query.lastError().text());
            for (int r = 0; ok && r < rows.size(); ++r) {
                const QVariantList &row = rows.at(r);
                // A row of the wrong length ends the loop before anything of it is bound. Row
                // numbers in the messages count from 1.
                if (row.size() != fields.size()) {
                    ok = workFail(data, QStringLiteral("row %1 has %2 values for %3 fields")
                                            .arg(r + 1)
                                            .arg(row.size())
                                            .arg(fields.size()));
                    break;
                }
                for (int i = 0; i < row.size(); ++i)
                    query.bindValue(i, driver->bindValue(row.at(i)));
                if (!query.exec()) {
                    ok = workFail(data, QStringLiteral("row %1: %2").arg(r + 1).arg(query.lastError().text()));
                    DatabaseDriver::handleDatabaseError(db, query.lastError());
                }
            }
            // The statement is released before the transaction ends, since one that is still
            // active can get in the way of a commit or rollback, for instance on SQLite.
            query.finish();
            if (own) {
                if (ok && !db.commit())
                    ok = workFail(data, db.lastError().text());
                // Also reached when the commit itself failed. A connection that is no longer open
                // has nothing left to roll back.
                if (!ok && db.isOpen())
                    db.rollback();
            }
            // A failure reports 0 rows. Inside a caller's transaction, rows that went in before
            // the failing one remain part of it until the caller rolls back.
            data.setAffected(ok ? rows.size() : 0);
            return ok;
        });
    });
}

bool SqlQueryMapReduce::addEntry(const QString &shardId, const CObjectLight *entry, bool inTransaction)
{
    Q_UNUSED(inTransaction) // one row goes in with one statement either way
    if (!entry) {
        setLastError(QStringLiteral("no entry to add"));
        return false;
    }
    const QString table = entry->tableName();
    // The column values: a record's own map form may use other keys than its columns.
    const QVariantMap values = entry->CObjectLight::toMap();
    return runSingle("addEntry", shardId, [&](const Target &t) {
        return t.thread->run(t.connectionId, [=](QSqlDatabase &db, SqlQueryData &data) {
            if (!DatabaseEntry::addEntry(db, table, values))
                return workFail(data, DatabaseEntry::lastError());
            data.setAffected(1);
            return true;
        });
    });
}

bool SqlQueryMapReduce::addEntries(const QString &shardId, const CLightList *list, bool inTransaction,
                                   bool stopOnError)
{
    if (!list) {
        setLastError(QStringLiteral("no entry list to add"));
        return false;
    }
    // One table name serves the whole list, taken from its last row, so the list must hold rows of
    // a single table.
    QString table;
    QList<QVariantMap> maps;
    for (int i = 0; i < list->getCount(); ++i) {
        const CObjectLight *row = list->getObject(i);
        table = row->tableName();
        maps << row->CObjectLight::toMap();
    }
    // An empty list is a success that reaches no shard, so even a missing shard id goes unnoticed
    // here.
    if (maps.isEmpty())
        return true;
    return runSingle("addEntries", shardId, [&](const Target &t) {
        return t.thread->run(t.connectionId, [=](QSqlDatabase &db, SqlQueryData &data) {
            // A transaction is opened only if the caller wants one and none is running yet; a
            // running one is left for its owner to end.
            const bool own = inTransaction && !data.inTransaction();
            if (own && !db.transaction())
                return workFail(data, db.lastError().text());
            QStringList errors;
            for (int i = 0; i < maps.size(); ++i) {
                if (DatabaseEntry::addEntry(db, table, maps.at(i)))
                    continue;
                errors << QStringLiteral("entry %1: %2").arg(i + 1).arg(DatabaseEntry::lastError());
                // In a transaction the first failure ends the loop, as the entries are meant to
                // land together. Otherwise the loop goes on unless stopOnError is set: if the
                // second of three entries fails, the first and third are still added, and the call
                // returns false with the text for entry 2.
                if (inTransaction || stopOnError)
                    break;
            }
            bool ok = errors.isEmpty();
            if (own) {
                if (ok && !db.commit()) {
                    errors << db.lastError().text();
                    ok = false;
                }
                if (!ok && db.isOpen())
                    db.rollback();
            }
            data.setAffected(maps.size() - errors.size());
            return ok || workFail(data, errors.join(QStringLiteral("; ")));
        });
    });
}

bool SqlQueryMapReduce::findEntry(CObjectLight *entry, const QStringList &keys, const QString &shardId,
                                  bool *notFound, int n)
{
    // Set to true up front and cleared only once a row has been read, so it is also true after a
    // failed query. The error text tells the two cases apart.
    if (notFound)
        *notFound = true;
    if (!entry || keys.isEmpty()) {
        setLastError(QStringLiteral("a find needs an entry and key columns"));
        return false;
    }
    const QString table = entry->tableName();
    const QStringList columns = entry->properties();
    const CCriteria where = keyCriteria(entry, keys);
    QList<SqlFuture> futures;
    if (!runAll("findEntry", shardId, n,
                [&](const Target &t) {
                    return t.thread->run(t.connectionId, [=](QSqlDatabase &db, SqlQueryData &data) {
                        bool ok = false;
                        const QList<QVariantMap> found =
                            DatabaseEntry::findEntries(db, table, columns, where, CSortOrder(), &ok);
                        if (!ok)
                            return workFail(data, DatabaseEntry::lastError());
                        // Only the first match is kept. Its whole map travels as the single value
                        // of a single row and is unpacked in the same way below.
                        if (!found.isEmpty())
                            data.rowsRef() << QVariantList{found.first()};
                        return true;
                    });
                },
                &futures))
        return false;
    // Shards are asked together but looked at in registration order: the first one with a row
    // fills the entry and the others' rows are ignored.
    for (const SqlFuture &f : futures) {
        if (f.data().rows().isEmpty())
            continue;
        entry->readFromMap(f.data().rows().first().first().toMap());
        // Set after the values have been read, so that the entry ends up Unchanged whatever
        // reading did to its state.
        entry->setState(CObjectLight::Unchanged);
        if (notFound)
            *notFound = false;
        return true;
    }
    setLastError(QStringLiteral("no row of \"%1\" matches the entry's keys").arg(table));
    return false;
}

bool SqlQueryMapReduce::executeCount(const QString &table, const QStringList &fields, const CCriteria &criteria,
                                     QList<QVariantList> &rows, const QString &shardId, int n)
{
    QList<SqlFuture> futures;
    if (!runAll("executeCount", shardId, n,
                [&](const Target &t) {
                    return t.thread->run(t.connectionId, [=](QSqlDatabase &db, SqlQueryData &data) {
                        return countOnShard(db, data, table, fields, criteria);
                    });
                },
                &futures))
        return false;
    // The merged groups are appended to rows, each with its sum as the last value. Without fields
    // this is one row holding the total.
    rows << mergeCountGroups(futures, fields.size());
    return true;
}

bool SqlQueryMapReduce::executeCount(const QString &sql, int &count, const QVariantList &values, int n)
{
    QList<QVariantList> rows;
    QList<SqlFuture> futures;
    if (!runAll("executeCount", QString(), n,
                [&](const Target &t) {
                    return t.thread->executeQuery(QVariant(), t.connectionId, sql, values, SqlThread::NoQueryFlags);
                },
                &futures))
        return false;
    // Each shard contributes the first value of its first row, and a shard without rows adds
    // nothing. Since the shards' numbers are simply added, a value counted with "distinct" on two
    // shards counts twice. The total is narrowed to int at the end and has to fit there.
    qlonglong total = 0;
    for (const SqlFuture &f : futures) {
        if (!f.data().rows().isEmpty())
            total += f.data().rows().first().value(0).toLongLong();
    }
    count = int(total);
    return true;
}

// Fills the target columns of one row with the text of the source row that has the same id. The
// joining is done by the database in one statement, so the text does not travel through this
// process.
bool SqlQueryMapReduce::updateFtsDataFromSelect(const QString &table, const QVariant &id, const QString &sourceTable,
                                                const QStringList &sourceFields, const QStringList &targetFields,
                                                int &affected, const QString &shardId)
{
    if (sourceFields.isEmpty() || targetFields.isEmpty()) {
        setLastError(QStringLiteral("full-text data needs source and target fields"));
        return false;
    }
    const int code = runWrite(
        "updateFtsDataFromSelect", shardId, 0,
        [=](QSqlDatabase &db, SqlQueryData &data) {
            DatabaseDriver *driver = workDriver(db, data);
            if (!driver)
                return false;
            const QString t = driver->quoteIdentifier(table);
            const QString s = driver->quoteIdentifier(sourceTable);
            if (t.isEmpty() || s.isEmpty())
                return workFail(data, QStringLiteral("invalid table name \"%1\" or \"%2\"").arg(table, sourceTable));
            QStringList sources, targets;
            if (!quoteAll(driver, sourceFields, &sources, data) || !quoteAll(driver, targetFields, &targets, data))
                return false;
            // In SQL, joining NULL to a text with || gives NULL, so one empty source field would
            // otherwise wipe out the text of all the others.
            for (QString &f : sources)
                f = QStringLiteral("coalesce(%1,'')").arg(f);
            // For sources a and b this reads: select coalesce(a,'') || ' ' || coalesce(b,'') from
            // the source table where id = ?, with the names quoted. Every target column receives
            // this same text.
            const QString text = QStringLiteral("(select ") + sources.join(QStringLiteral(" || ' ' || "))
                + QStringLiteral(" from ") + s + QStringLiteral(" where id = ?)");
            QStringList sets;
            QVariantList values;
            for (const QString &f : targets) {
                sets << f + QStringLiteral(" = ") + text;
                values << id;
            }
            // Each target's subselect has a placeholder of its own and the update's condition adds
            // one more, so two targets bind the id three times.
            values << id;
            const QString sql = QStringLiteral("update ") + t + QStringLiteral(" set ") + sets.join(QStringLiteral(", "))
                + QStringLiteral(" where id = ?");
            QSqlQuery query(db);
            if (!execBound(db, driver, sql, values, data, &query))
                return false;
            data.setAffected(query.numRowsAffected());
            return true;
        },
        affected);
    // A row that does not exist is no failure: the call returns true with affected at 0, and
    // callers who care have to look at affected.
    return code != Failure;
}

bool SqlQueryMapReduce::findEntries(const CObjectLight *filter, const QStringList &keys, const CSortOrder &order,
                                    CLightList *result, const QString &shardId, int n)
{
    qDebug() << "SqlQueryMapReduce::findEntries: begin";
    if (!filter || keys.isEmpty()) {
        setLastError(QStringLiteral("a find by filter needs a filter row and key columns"));
        qDebug() << "SqlQueryMapReduce::findEntries: end" << false;
        return false;
    }
    // The filter is only read here, to turn its key values into a condition; after that both
    // overloads take the same path.
    return findLists("findEntries", filter->tableName(), keyCriteria(filter, keys), order, result, shardId, n);
}

bool SqlQueryMapReduce::findEntries(const QString &table, const CCriteria &where, const CSortOrder &order,
                                    CLightList *result, const QString &shardId, int n)
{
    qDebug().noquote() << "SqlQueryMapReduce::findEntries: begin, table=" + table;
    return findLists("findEntries", table, where, order, result, shardId, n);
}

// Lets each shard fill its own list and joins these into result. The result list is changed only
// after all shards have succeeded, so a failure leaves it as it was.
bool SqlQueryMapReduce::findLists(const char *function, const QString &table, const CCriteria &where,
                                  const CSortOrder &order, CLightList *result, const QString &shardId, int n)
{
    bool ok = false;
    if (!result) {
        setLastError(QStringLiteral("no result list"));
        qDebug() << "SqlQueryMapReduce::findEntries: end" << ok;
        return false;
    }
    // Each shard fills a list of its own; the lists die with this call whatever happens.
    std::vector<std::unique_ptr<CLightList>> lists;
    QList<SqlFuture> futures;
    // Targets are chosen here and not through runAll, because each one needs a list created along
    // with its future.
    const QList<Target> targets = selectThreads(n, shardId, true);
    for (const Target &t : targets) {
        // The worker gets a bare pointer while the list stays owned here, so this call must not
        // return before each future is finished; waitForFutures sees to that even after an error.
        // Growth of the vector moves only the owning pointers, so the lists handed out earlier
        // stay where they are.
        lists.emplace_back(result->newList());
        futures << t.thread->findEntries(QVariant(), t.connectionId, table, where, order, lists.back().get(),
                                         m_connectionIdField);
    }
    if (futures.isEmpty()) {
        setLastError(shardId.isEmpty() ? QStringLiteral("no shard connection is registered")
                                       : QStringLiteral("the shard \"%1\" is not registered").arg(shardId));
        qWarning().noquote() << QStringLiteral("SqlQueryMapReduce::%1: %2").arg(QLatin1String(function), m_lastError);
    } else if (waitForFutures(futures, function)) {
        ok = true;
        if (order.isEmpty()) {
            qDebug() << "SqlQueryMapReduce::findEntries: iterate, no order";
            // Without an order the shards' objects are added one shard after the other, in
            // registration order.
            for (const auto &list : lists) {
                for (int i = 0; i < list->getCount(); ++i)
                    result->appendObject(*list->getObject(i));
            }
        } else {
            qDebug() << "SqlQueryMapReduce::findEntries: merge sorted lists";
            // The shards ran the same find, so the first one's headers, types and driver describe
            // them all.
            const SqlQueryData &first = futures.first().data();
            LightListOrderMerger merger(first.headers(), first.headerTypes(), order);
            merger.setNullsLargest(nullsLargestFor(first.driverName()));
            for (const auto &list : lists)
                merger.addData(list.get());
            merger.merge(result, 0);
        }
    }
    // The results can still be held through a future when the lists are gone, so each pointer is
    // cleared before the lists die, after a failure as well.
    for (const SqlFuture &f : futures)
        f.data().setLightList(nullptr);
    qDebug() << "SqlQueryMapReduce::findEntries: end" << ok;
    return ok;
}
