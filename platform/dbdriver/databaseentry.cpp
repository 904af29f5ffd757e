/*
 * Builds and runs parameterised select, insert, update and delete statements on one table at a
 * time. The public methods check their arguments, turn key columns into a condition and hand over
 * to the helpers in the unnamed namespace. Those pick the dialect of the connection, quote the
 * names, write the text with '?' marks and pass it with the values to a cached prepared statement.
 * Results come back through a common row reader that converts each value to its column's declared
 * type. Error texts, the last dialect and the last insert statement are kept per thread, so these
 * need no lock.
 */
#include "databaseentry.h"

#include "columntypes_p.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "statementcache_p.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <atomic>

namespace {

// Written only by fail(): a successful call does not clear them, so they mean something only after
// a call that reported a failure.
thread_local QString t_lastError;
thread_local QString t_lastQuery;
std::atomic<bool> s_compressBlobs{false};

// Records and logs a failure, and returns false so that callers can end with "return fail(...)". A
// failure before any statement exists leaves sql empty, which also wipes the statement of an
// earlier failure. The log line carries the error but not the statement.
bool fail(const char *function, const QString &error, const QString &sql = QString())
{
    t_lastError = error;
    t_lastQuery = sql;
    qWarning().noquote() << QStringLiteral("DatabaseEntry::%1: %2").arg(QLatin1String(function), error);
    return false;
}

// The dialect of a connection, or a failure that says why there is none.
DatabaseDriver *dialect(const char *function, const QSqlDatabase &db)
{
    if (!db.isOpen()) {
        fail(function, QStringLiteral("the database connection \"%1\" is not open").arg(db.connectionName()));
        return nullptr;
    }
    // Rows often go in by the thousand: keep the last answer of the factory.
    thread_local QString lastName;
    // A plain pointer is enough, because the factory's per-thread table owns the driver and never
    // drops an entry while the thread runs. A null is not treated as a remembered answer: the next
    // call asks the factory again.
    thread_local DatabaseDriver *lastDriver = nullptr;
    const QString name = db.driverName();
    if (!lastDriver || name != lastName) {
        lastDriver = DatabaseDriverFactory::driverByName(name);
        lastName = name;
    }
    if (!lastDriver)
        fail(function, QStringLiteral("no dialect for the Qt driver \"%1\"").arg(name));
    return lastDriver;
}

// Quotes one table or column name in the dialect. An empty result means the name was refused and
// the failure is already recorded, so callers just return; "what" only words the message.
QString quoted(const char *function, DatabaseDriver *driver, const QString &name, const char *what)
{
    const QString q = driver->quoteIdentifier(name);
    if (q.isEmpty())
        fail(function, QStringLiteral("invalid %1 name \"%2\"").arg(QLatin1String(what), name));
    return q;
}

// Quotes every name; false (reported) at the first bad one.
bool quotedList(const char *function, DatabaseDriver *driver, const QStringList &names, QStringList *out)
{
    // On failure the list holds the names quoted so far, so it must not be used unless the result
    // is true.
    out->clear();
    out->reserve(names.size());
    for (const QString &n : names) {
        const QString q = quoted(function, driver, n, "column");
        if (q.isEmpty())
            return false;
        out->append(q);
    }
    return true;
}

// True when a cached statement failed only because the connection was reopened underneath it.
bool statementWasLost(const QSqlError &error)
{
    return error.nativeErrorCode() == QLatin1String("26000") // server: no such prepared statement
        || error.databaseText().isEmpty();                    // embedded: statement already finalized
}

// Runs a statement through the per-thread cache of prepared statements.
template <typename Values>
QSqlQuery *run(const char *function, QSqlDatabase &db, DatabaseDriver *driver, const QString &sql,
               const Values &values)
{
    // At most two executions. The second happens only when a reused statement turned out to be
    // lost; a statement prepared just now that fails has a real error, and repeating it would gain
    // nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QString error;
        bool fresh = false;
        // The cache keeps the query, so callers must not delete the pointer they get from here.
        // "fresh" tells a newly prepared statement from a reused one and decides below whether a
        // retry makes sense.
        QSqlQuery *query = StatementCache::acquire(db, sql, &error, &fresh);
        if (!query) {
            fail(function, error, sql);
            DatabaseDriver::handleDatabaseError(db, error);
            return nullptr;
        }
        // Dialects adjust time stamps only; every other value goes to the query without the
        // virtual call and the copy, which a bulk insert pays per column of every row.
        for (int i = 0; i < values.size(); ++i) {
            const QVariant &v = values.at(i);
            if (v.userType() == QMetaType::QDateTime)
                query->bindValue(i, driver->bindValue(v));
            else
                query->bindValue(i, v);
        }
        if (query->exec())
            return query;
        // The error is copied before the statement is finished and discarded; the query pointer is
        // not used after that. Discarding comes before the retry, so that the next acquire does
        // not hand back the same broken statement.
        const QSqlError err = query->lastError();
        query->finish();
        StatementCache::discard(db, sql);
        if (!fresh && statementWasLost(err))
            continue;
        fail(function, err.text(), sql);
        DatabaseDriver::handleDatabaseError(db, err);
        return nullptr;
    }
    return nullptr;
}

// Writes a select and collects the values for its marks. For table t and columns a and b the text
// is "select a,b from t", with the names quoted, then the condition and the order. The text is
// usable only when *ok is true; otherwise the failure is already recorded.
QString selectText(DatabaseDriver *driver, const char *function, const QString &table, const QStringList &columns,
                   const CCriteria &condition, const CSortOrder &order, QVariantList *values, bool *ok)
{
    *ok = false;
    const QString t = quoted(function, driver, table, "table");
    if (t.isEmpty())
        return QString();
    QStringList cols;
    if (!quotedList(function, driver, columns, &cols))
        return QString();
    QString where, orderBy, error;
    if (!driver->conditionText(condition, &where, values, &error) || !driver->orderText(order, &orderBy, &error)) {
        fail(function, error);
        return QString();
    }
    *ok = true;
    // An empty column list becomes "*". The where keyword is added here, but the order text is
    // appended as it comes and has to bring its own keyword and leading space.
    return QStringLiteral("select ") + (cols.isEmpty() ? QStringLiteral("*") : cols.join(QLatin1Char(',')))
        + QStringLiteral(" from ") + t + (where.isEmpty() ? QString() : QStringLiteral(" where ") + where) + orderBy;
}

// Tests each key column for equality with the row's current value. A single test is returned as it
// is; several are joined so that all must hold. The values are taken now, so the row may be
// overwritten afterwards, as findEntry does.
CCriteria keyCondition(const CObjectLight *row, const QStringList &keys)
{
    QList<CCriteria> tests;
    for (const QString &k : keys)
        tests << CCriteria(k, CCriteria::Equal, row->property(k.toLatin1().constData()));
    return tests.size() == 1 ? tests.first() : CCriteria::allOf(tests);
}

// The same condition with the values taken from a map instead of a row.
CCriteria keyCondition(const QVariantMap &values, const QStringList &keys)
{
    QList<CCriteria> tests;
    for (const QString &k : keys)
        tests << CCriteria(k, CCriteria::Equal, values.value(k));
    return tests.size() == 1 ? tests.first() : CCriteria::allOf(tests);
}

// Reads every row of an executed select; each value in the declared type of its column.
template <typename Sink>
void readRows(QSqlQuery *query, const QHash<QString, int> &types, Sink sink)
{
    // Names and target types are worked out once per result, not once per row. The Latin-1 copies
    // serve setProperty, which takes a char pointer.
    const QSqlRecord rec = query->record();
    const int n = rec.count();
    QVector<QString> names(n);
    QVector<QByteArray> latin(n);
    QVector<int> conv(n, QVariant::Invalid);
    for (int i = 0; i < n; ++i) {
        names[i] = rec.fieldName(i);
        latin[i] = names[i].toLatin1();
        // The type table is looked up by lower-case name, so the case in which the database
        // reports a column does not matter. A column missing from it stays Invalid and its value
        // is passed on unconverted.
        conv[i] = types.value(names[i].toLower(), QVariant::Invalid);
    }
    while (query->next()) {
        // The sink gets a function rather than ready values, so a column is fetched and converted
        // only when asked for. It returns false to stop the reading early.
        if (!sink(names, latin, [&](int i) {
                const QVariant v = query->value(i);
                return conv[i] == QVariant::Invalid ? v : ColumnTypes::toType(v, conv[i]);
            }))
            break;
    }
    // The query stays in the statement cache, so its result set is released here, also after an
    // early stop. Otherwise it would stay open until the next use and could hold a read lock.
    query->finish();
}

// Shared by both list forms of findEntries. Rows are appended: those already in the list stay, and
// an empty result still counts as success.
bool fillList(const char *function, QSqlDatabase db, const QString &table, const CCriteria &condition,
              CLightList *list, const CSortOrder &order)
{
    if (!list)
        return fail(function, QStringLiteral("no row list"));
    DatabaseDriver *driver = dialect(function, db);
    if (!driver)
        return false;
    // The columns of a fresh row, asked of an empty list of the same type: a list that holds
    // rows it does not own answers without making one that nobody would delete.
    QScopedPointer<CLightList> probe(list->newList());
    const QStringList columns = probe->properties();
    QVariantList values;
    bool ok = false;
    const QString sql = selectText(driver, function, table, columns, condition, order, &values, &ok);
    if (!ok)
        return false;
    QSqlQuery *query = run(function, db, driver, sql, values);
    if (!query)
        return false;
    readRows(query, driver->readTypes(db, table),
             [list](const QVector<QString> &, const QVector<QByteArray> &latin, auto value) {
                 CObjectLight *row = list->createObject();
                 for (int i = 0; i < latin.size(); ++i)
                     row->setProperty(latin.at(i).constData(), value(i));
                 // Set after the properties, so the row ends up as unchanged whatever setProperty
                 // did to its state.
                 row->setState(CObjectLight::Unchanged);
                 return true;
             });
    return true;
}

// Values in a vector: a bulk insert should not allocate every value on its own.
bool insert(const char *function, QSqlDatabase &db, const QString &table, const QStringList &columns,
            const QVector<QVariant> &values)
{
    DatabaseDriver *driver = dialect(function, db);
    if (!driver)
        return false;
    // The statement of the last insert on this thread is kept: the same table and columns give the same text.
    struct Memo
    {
        DatabaseDriver *driver = nullptr;
        QString table;
        QStringList columns;
        QString sql;
    };
    // The driver is part of the comparison because quoting depends on the dialect. It starts as
    // null, which no usable driver equals, so the first insert on a thread builds its text.
    thread_local Memo memo;
    // When all three match, the name checks are skipped as well: these very names passed them when
    // the text was built.
    if (memo.driver != driver || memo.table != table || memo.columns != columns) {
        const QString t = quoted(function, driver, table, "table");
        if (t.isEmpty())
            return false;
        if (columns.isEmpty())
            return fail(function, QStringLiteral("no columns to insert into \"%1\"").arg(table));
        QStringList cols;
        if (!quotedList(function, driver, columns, &cols))
            return false;
        QString marks;
        // Room for a mark and a comma per column: three columns give "?,?,?", five characters of
        // the six reserved.
        marks.reserve(columns.size() * 2);
        for (int i = 0; i < columns.size(); ++i)
            marks += i ? QStringLiteral(",?") : QStringLiteral("?");
        memo.sql = QStringLiteral("insert into ") + t + QStringLiteral(" (") + cols.join(QLatin1Char(','))
            + QStringLiteral(") values (") + marks + QLatin1Char(')');
        // The key is stored only after every check has passed, so a refused table or column leaves
        // the previous statement and its key intact and matching.
        memo.driver = driver;
        memo.table = table;
        memo.columns = columns;
    }
    const QString sql = memo.sql;
    QSqlQuery *query = run(function, db, driver, sql, values);
    // A statement that changed rows holds no result set, so it is left as it is for the next use.
    return query != nullptr;
}

// The dialect, the quoted table and the condition text of a statement on one table.
bool tableAndWhere(const char *function, QSqlDatabase &db, const QString &table, const CCriteria &condition,
                   DatabaseDriver **driver, QString *quotedTable, QString *where, QVariantList *values)
{
    *driver = dialect(function, db);
    if (!*driver)
        return false;
    *quotedTable = quoted(function, *driver, table, "table");
    if (quotedTable->isEmpty())
        return false;
    QString error;
    if (!(*driver)->conditionText(condition, where, values, &error))
        return fail(function, error);
    return true;
}

// Common end of both updateEntry forms. values must run parallel to columns, and condition must
// come from keys; keys itself is used here only to refuse an update without any.
bool update(const char *function, QSqlDatabase db, const QString &table, const QStringList &columns,
            const QVariantList &values, const QStringList &keys, const CCriteria &condition, bool *updated)
{
    if (updated)
        *updated = false;
    if (keys.isEmpty())
        return fail(function, QStringLiteral("no key columns for the update of \"%1\"").arg(table));
    if (columns.isEmpty())
        return fail(function, QStringLiteral("no columns to update in \"%1\"").arg(table));
    DatabaseDriver *driver = nullptr;
    QString t, where;
    // The set clause stands before the where clause, so its values must come first. With columns a
    // and b and one key, the marks take a, b and then the key's value.
    QVariantList bound = values;
    if (!tableAndWhere(function, db, table, condition, &driver, &t, &where, &bound))
        return false;
    QStringList cols;
    if (!quotedList(function, driver, columns, &cols))
        return false;
    for (QString &c : cols)
        c += QStringLiteral("=?");
    // The where clause is written without a test for empty text, unlike in remove(); this relies
    // on the key check above.
    const QString sql = QStringLiteral("update ") + t + QStringLiteral(" set ") + cols.join(QLatin1Char(','))
        + QStringLiteral(" where ") + where;
    QSqlQuery *query = run(function, db, driver, sql, bound);
    if (!query)
        return false;
    // No matching row is not a failure: the result is true and *updated stays false. Qt reports -1
    // when the number of rows is unknown, which also counts as not updated.
    if (updated)
        *updated = query->numRowsAffected() > 0;
    return true;
}

// Common end of removeEntry and removeEntries. *count is cleared first, so it reads 0 after any
// failure.
bool remove(const char *function, QSqlDatabase db, const QString &table, const CCriteria &condition, int *count)
{
    if (count)
        *count = 0;
    DatabaseDriver *driver = nullptr;
    QString t, where;
    QVariantList values;
    if (!tableAndWhere(function, db, table, condition, &driver, &t, &where, &values))
        return false;
    // An empty condition leaves out the where clause and the statement takes the whole table.
    // removeEntry refuses empty keys before it gets here; removeEntries passes its condition on as
    // given.
    const QString sql = QStringLiteral("delete from ") + t + (where.isEmpty() ? QString() : QStringLiteral(" where ") + where);
    QSqlQuery *query = run(function, db, driver, sql, values);
    if (!query)
        return false;
    if (count)
        *count = query->numRowsAffected();
    return true;
}

} // namespace

// The result is empty both when nothing matched and when the call failed; only *ok tells the two
// apart. It turns true at the very end, after the rows have been read.
QList<QVariantMap> DatabaseEntry::findEntries(QSqlDatabase db, const QString &table, const QStringList &columns,
                                              const CCriteria &condition, const CSortOrder &order, bool *ok)
{
    QList<QVariantMap> rows;
    if (ok)
        *ok = false;
    DatabaseDriver *driver = dialect("findEntries", db);
    if (!driver)
        return rows;
    QVariantList values;
    bool built = false;
    const QString sql = selectText(driver, "findEntries", table, columns, condition, order, &values, &built);
    if (!built)
        return rows;
    QSqlQuery *query = run("findEntries", db, driver, sql, values);
    if (!query)
        return rows;
    readRows(query, driver->readTypes(db, table),
             [&rows](const QVector<QString> &names, const QVector<QByteArray> &, auto value) {
                 QVariantMap map;
                 // A map holds one value per name, so if a column is selected twice the later one
                 // wins.
                 for (int i = 0; i < names.size(); ++i)
                     map.insert(names.at(i), value(i));
                 rows << map;
                 return true;
             });
    if (ok)
        *ok = true;
    return rows;
}

bool DatabaseEntry::findEntries(QSqlDatabase db, const QString &table, const CCriteria &condition, CLightList *list,
                                const CSortOrder &order)
{
    return fillList("findEntries", db, table, condition, list, order);
}

// Finds rows by example: the filter supplies the table name and the key values and is not changed.
bool DatabaseEntry::findEntries(QSqlDatabase db, const CObjectLight *filter, const QStringList &keys,
                                CLightList *list, const CSortOrder &order)
{
    if (!filter)
        return fail("findEntries", QStringLiteral("no filter row"));
    return fillList("findEntries", db, filter->tableName(), keyCondition(filter, keys), list, order);
}

bool DatabaseEntry::findEntry(QSqlDatabase db, CObjectLight *row, const CCriteria &condition, bool *failed,
                              const CSortOrder &order)
{
    // Set before the first check, so that each early return leaves it true.
    if (failed)
        *failed = true;
    if (!row)
        return fail("findEntry", QStringLiteral("no row"));
    DatabaseDriver *driver = dialect("findEntry", db);
    if (!driver)
        return false;
    const QString table = row->tableName();
    QVariantList values;
    bool built = false;
    const QString sql = selectText(driver, "findEntry", table, row->properties(), condition, order, &values, &built);
    if (!built)
        return false;
    QSqlQuery *query = run("findEntry", db, driver, sql, values);
    if (!query)
        return false;
    bool found = false;
    // The statement has no row limit; the sink ends the reading after one row. When several rows
    // match, the order decides which one is taken, and without an order that is up to the
    // database. A select without a match returns false but records no error.
    readRows(query, driver->readTypes(db, table),
             [row, &found](const QVector<QString> &, const QVector<QByteArray> &latin, auto value) {
                 for (int i = 0; i < latin.size(); ++i)
                     row->setProperty(latin.at(i).constData(), value(i));
                 row->setState(CObjectLight::Unchanged);
                 found = true;
                 return false; // the first row only
             });
    if (failed)
        *failed = !found;
    return found;
}

// The key values are read from the row before the select overwrites it. *notFound is also true
// when the call failed, so by itself it does not prove that the row is absent.
bool DatabaseEntry::findEntry(QSqlDatabase db, CObjectLight *row, const QStringList &keys, bool *notFound)
{
    if (notFound)
        *notFound = true;
    if (!row)
        return fail("findEntry", QStringLiteral("no row"));
    if (keys.isEmpty())
        return fail("findEntry", QStringLiteral("no key columns to find a row of \"%1\"").arg(row->tableName()));
    return findEntry(db, row, keyCondition(row, keys), notFound);
}

// Copies the row's values into a buffer kept per thread, in the order of the columns, and passes
// both to insert(). Neither the name list nor the buffer is built anew for the next row of the
// same type.
bool DatabaseEntry::addEntry(QSqlDatabase db, const CObjectLight *row, const QStringList &columns)
{
    if (!row)
        return fail("addEntry", QStringLiteral("no row"));
    const QStringList cols = columns.isEmpty() ? row->properties() : columns;
    // Row types hand out the same column list every time; its Latin-1 names are kept.
    thread_local QStringList lastColumns;
    thread_local QVector<QByteArray> latin;
    if (cols != lastColumns) {
        latin.clear();
        for (const QString &c : cols)
            latin << c.toLatin1();
        lastColumns = cols;
    }
    thread_local QVector<QVariant> values;
    // Sized to the current columns on each call, so nothing is left over from a wider row inserted
    // before.
    values.resize(latin.size());
    for (int i = 0; i < latin.size(); ++i)
        values[i] = row->property(latin.at(i).constData());
    const bool ok = insert("addEntry", db, row->tableName(), cols, values);
    // Keep the room, not the row's values (they may be large).
    for (QVariant &v : values)
        v = QVariant();
    return ok;
}

bool DatabaseEntry::addEntry(QSqlDatabase db, const QString &table, const QVariantMap &values, const QString &keyColumn)
{
    if (!keyColumn.isEmpty() && !values.contains(keyColumn))
        return fail("addEntry", QStringLiteral("the key column \"%1\" has no value").arg(keyColumn));
    // keys() and values() of a map both run in key order, so names and values match by position.
    // An empty map is refused by insert() for having no columns.
    return insert("addEntry", db, table, values.keys(), values.values().toVector());
}

bool DatabaseEntry::updateEntry(QSqlDatabase db, const CObjectLight *row, const QStringList &keys,
                                const QStringList &columns, bool *updated)
{
    if (updated)
        *updated = false;
    if (!row)
        return fail("updateEntry", QStringLiteral("no row"));
    QStringList cols = columns;
    // Without a column list, all properties except the keys are set: id, name and age with the key
    // id give name and age. The comparison is case-sensitive. If only keys remain, update()
    // refuses the empty list. A given list is used as it is, even if it names a key.
    if (cols.isEmpty()) {
        for (const QString &p : row->properties()) {
            if (!keys.contains(p))
                cols << p;
        }
    }
    QVariantList values;
    for (const QString &c : cols)
        values << row->property(c.toLatin1().constData());
    return update("updateEntry", db, row->tableName(), cols, values, keys, keyCondition(row, keys), updated);
}

bool DatabaseEntry::updateEntry(QSqlDatabase db, const QString &table, const QVariantMap &values,
                                const QStringList &keys, const QStringList &columns, bool *updated)
{
    if (updated)
        *updated = false;
    QStringList cols = columns;
    // The same default as for a row, here taken from the map's keys and therefore in sorted order.
    if (cols.isEmpty()) {
        for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
            if (!keys.contains(it.key()))
                cols << it.key();
        }
    }
    QVariantList bound;
    for (const QString &c : cols) {
        // A listed column without a value stops the call before any statement is built, instead of
        // writing a null over the stored value.
        if (!values.contains(c))
            return fail("updateEntry", QStringLiteral("the column \"%1\" has no value").arg(c));
        bound << values.value(c);
    }
    return update("updateEntry", db, table, cols, bound, keys, keyCondition(values, keys), updated);
}

bool DatabaseEntry::removeEntry(QSqlDatabase db, const CObjectLight *row, const QStringList &keys, int *count)
{
    if (count)
        *count = 0;
    if (!row)
        return fail("removeEntry", QStringLiteral("no row"));
    // Checked before the condition is built, since remove() would accept an empty one.
    if (keys.isEmpty())
        return fail("removeEntry", QStringLiteral("no key columns to remove a row of \"%1\"").arg(row->tableName()));
    return remove("removeEntry", db, row->tableName(), keyCondition(row, keys), count);
}

bool DatabaseEntry::removeEntries(QSqlDatabase db, const QString &table, const CCriteria &condition, int *count)
{
    return remove("removeEntries", db, table, condition, count);
}

QStringList DatabaseEntry::tableFields(QSqlDatabase db, const QString &table)
{
    QStringList names;
    // A refused name gives an empty list without recording an error, so lastError() says nothing
    // about this call.
    if (!DatabaseDriver::isValidIdentifier(table))
        return names;
    const QSqlRecord rec = db.record(table);
    for (int i = 0; i < rec.count(); ++i)
        names << rec.fieldName(i);
    return names;
}

QString DatabaseEntry::lastError() { return t_lastError; }
QString DatabaseEntry::lastQuery() { return t_lastQuery; }
// The switch is atomic because it is shared by all threads, unlike the error texts above.
bool DatabaseEntry::compressBlobs() { return s_compressBlobs.load(); }
void DatabaseEntry::setCompressBlobs(bool on) { s_compressBlobs.store(on); }
