/*
 * Supplies the SQL generation and table upkeep that dialects share, mostly as virtual defaults
 * they can override. The schema builders check and quote names and return text without running it;
 * a refused name leaves its reason in m_lastError. updateTable compares a definition with the live
 * table, asks the builders for statements and runs them through exec, which binds values and
 * reports failures. Conditions go another way: conditionText walks the criteria and returns text
 * with marks, plus the values in the order they must be bound. handleQueryError closes a
 * connection when the dialect's errorVerdict calls it lost.
 */
#include "databasedriver.h"

#include "databasedetail.h"
#include "databasedriverfactory.h"
#include "statementcache_p.h"

#include <QDateTime>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// A condition written out by its caller: its marks take its values, one each.
bool rawConditionText(const CCriteria &criteria, QString *text, QVariantList *values, QString *error)
{
    const QVariantList vals = criteria.values();
    // Each question mark in the text counts, even one inside a quoted literal. "a=? or b=?" needs
    // exactly two values; with one or three, the values of later conditions would shift to the
    // wrong marks.
    if (criteria.field().count(QLatin1Char('?')) != vals.size()) {
        *error = QStringLiteral("condition \"%1\" has %2 values for its marks").arg(criteria.field()).arg(vals.size());
        return false;
    }
    *text = criteria.field();
    *values << vals;
    return true;
}

// Writes one mark per entry: three values on column "a" give "a" in (?,?,?) and are appended in
// list order. The empty list is settled first because standard SQL has no empty in-list.
void listConditionText(bool in, const QString &column, const QVariantList &list, QString *text, QVariantList *values)
{
    if (list.isEmpty()) {
        // Nothing is in an empty list; everything is outside it.
        *text = in ? QStringLiteral("1=0") : QStringLiteral("1=1");
        return;
    }
    QStringList marks;
    for (int i = 0; i < list.size(); ++i)
        marks << QStringLiteral("?");
    *text = column + (in ? QStringLiteral(" in (") : QStringLiteral(" not in (")) + marks.join(QLatin1Char(','))
        + QLatin1Char(')');
    *values << list;
}

} // namespace

DatabaseDriver::DatabaseDriver(QObject *parent)
    : QObject(parent)
{
}

DatabaseDriver::~DatabaseDriver() = default;

// A later success does not clear the error in the methods here, so read it only after a call has
// failed.
QSqlError DatabaseDriver::lastError() const { return m_lastError; }
// QSqlDatabase copies share one connection, so closing it through any copy closes it for this
// driver as well.
void DatabaseDriver::setDatabase(const QSqlDatabase &db) { m_db = db; }
QSqlDatabase DatabaseDriver::database() const { return m_db; }

// Const, with m_lastError mutable, because the statement builders are const yet must report why
// they gave no text.
void DatabaseDriver::setLastError(const QString &text, QSqlError::ErrorType type) const
{
    m_lastError = QSqlError(QString(), text, type);
}

void DatabaseDriver::setLastError(const QSqlError &error) const { m_lastError = error; }

// The result type depends on the code: a list of two date-times for DateRange, one date-time for
// DefaultDate, otherwise text. An unhandled code gives an empty string and records no error, so
// callers have to test for emptiness.
QVariant DatabaseDriver::sqlText(int code, const QVariant &args) const
{
    switch (code) {
    case LowerFunction:
        return QStringLiteral("lower");
    case BinarySelectExpression:
        return QStringLiteral("%1");
    case LimitedSelectText: {
        // The from-clause is the program's own text (a table, perhaps with where and order by);
        // the column is checked, the count is a number.
        const QVariantList list = args.toList();
        if (list.size() < 3)
            return QString();
        const QString column = quoteQualifiedIdentifier(list.at(0).toString());
        bool ok = false;
        const qlonglong count = list.at(2).toLongLong(&ok);
        const QString from = list.at(1).toString().trimmed();
        // ["t.id", "t order by id desc", 5] gives select "t"."id" from t order by id desc limit 5.
        // A count of "abc" or -1 or a blank from-clause gives an empty text; a count of 0 is
        // accepted.
        if (column.isEmpty() || !ok || count < 0 || from.isEmpty())
            return QString();
        return QStringLiteral("select %1 from %2 limit %3").arg(column, from).arg(count);
    }
    case SelectIntoTemplate:
        // Returned with its marks unfilled. Their numbers decide what goes where, not their
        // places: the new table is %3 although it comes first.
        return QStringLiteral("create table %3 as select %2 from %1");
    case DateRange:
        return QVariantList{QDateTime(QDate(1, 1, 1), QTime(0, 0)),
                            QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999))};
    case DefaultDate:
        return QDateTime(QDate(1900, 1, 1), QTime(0, 0));
    default:
        return QString();
    }
}

bool DatabaseDriver::hasFeature(int feature) const
{
    // Holds because sqlText above builds LimitedSelectText; a dialect that changes one must keep
    // the other in step.
    return feature == NewestRowsSelect;
}

// Without a dialect's override no failure counts as a lost connection, and handleQueryError then
// leaves the connection open.
int DatabaseDriver::errorVerdict(const QString &) const
{
    return OtherError;
}

void DatabaseDriver::handleQueryError(QSqlDatabase db, const QSqlError &error)
{
    // Only the text is passed on, so the error's type and native code play no part in the verdict.
    handleQueryError(db, error.text());
}

void DatabaseDriver::handleQueryError(QSqlDatabase db, const QString &errorText)
{
    if (errorVerdict(errorText) != ConnectionLost)
        return;
    qWarning() << "DatabaseDriver::handleQueryError: connection lost, closing" << db.connectionName();
    // The cache is told before the close, while the connection is still open. Although db is a
    // copy, close() acts on the shared connection.
    StatementCache::releaseConnection(db.connectionName());
    db.close();
}

void DatabaseDriver::handleDatabaseError(QSqlDatabase db, const QString &errorText)
{
    // Two steps lead to the driver: the Qt name, such as QPSQL, finds the detail, and its internal
    // name, postgresql, finds the driver. When either step gives null, the connection is left as
    // it is.
    const DatabaseDetail *detail = DatabaseDetail::findDatabaseByName(db.driverName());
    DatabaseDriver *driver = detail ? DatabaseDriverFactory::driverByName(detail->internal()) : nullptr;
    if (driver)
        driver->handleQueryError(db, errorText);
}

void DatabaseDriver::handleDatabaseError(QSqlDatabase db, const QSqlError &error)
{
    handleDatabaseError(db, error.text());
}

bool DatabaseDriver::isValidIdentifier(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (int i = 0; i < name.size(); ++i) {
        // Compares with ASCII ranges, so accented letters, spaces, quotes and dots all fail.
        // Digits count from the second place on: "t1" passes, "1t" does not.
        const ushort c = name.at(i).unicode();
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

QString DatabaseDriver::quoteIdentifier(const QString &name)
{
    if (!isValidIdentifier(name))
        return QString();
    // No escaping is needed, since a name that passed the check cannot contain a quote. Quoting
    // also preserves letter case, which matters in PostgreSQL, where "Item" and "item" are
    // different names.
    return QLatin1Char('"') + name + QLatin1Char('"');
}

QString DatabaseDriver::quoteQualifiedIdentifier(const QString &name)
{
    // Only the first dot splits. "t.c" becomes "t"."c"; in "s.t.c" the remainder "t.c" still holds
    // a dot and is refused, as is the empty part in ".c" or "t.".
    const int dot = name.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return quoteIdentifier(name);
    const QString table = quoteIdentifier(name.left(dot));
    const QString column = quoteIdentifier(name.mid(dot + 1));
    if (table.isEmpty() || column.isEmpty())
        return QString();
    return table + QLatin1Char('.') + column;
}

QString DatabaseDriver::quoteLiteral(const QString &text)
{
    QString t = text;
    // SQL writes a quote inside a literal by doubling it: it's becomes 'it''s'.
    t.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + t + QLatin1Char('\'');
}

// Works depth first and left to right, so values arrive in the order of their marks. And(a = 1,
// Or(b < 2, c is null)) gives ("a" = ?) and (("b" < ?) or ("c" is null)) with the values 1 and 2.
// After a failure *values may still hold entries from earlier children, so the caller must discard
// them.
bool DatabaseDriver::conditionText(const CCriteria &criteria, QString *text, QVariantList *values,
                                   QString *error) const
{
    text->clear();
    switch (criteria.kind()) {
    case CCriteria::Empty:
        return true;
    case CCriteria::And:
    case CCriteria::Or: {
        QStringList parts;
        for (const CCriteria &child : criteria.children()) {
            QString part;
            if (!conditionText(child, &part, values, error))
                return false;
            // Empty children drop out and leave no stray "and" or "or"; a group with only empty
            // children is itself empty. The brackets keep an "or" together inside an "and".
            if (!part.isEmpty())
                parts << QLatin1Char('(') + part + QLatin1Char(')');
        }
        *text = parts.join(criteria.kind() == CCriteria::And ? QStringLiteral(" and ") : QStringLiteral(" or "));
        return true;
    }
    case CCriteria::Test:
        break;
    }

    // Has to come before the column check: the field of a raw condition holds a whole expression,
    // which would be refused as an identifier.
    if (criteria.relation() == CCriteria::Raw)
        return rawConditionText(criteria, text, values, error);
    const QString column = quoteQualifiedIdentifier(criteria.field());
    if (column.isEmpty()) {
        *error = QStringLiteral("invalid column name \"%1\"").arg(criteria.field());
        return false;
    }
    return relationText(criteria, column, text, values, error);
}

bool DatabaseDriver::relationText(const CCriteria &criteria, const QString &column, QString *text,
                                  QVariantList *values, QString *error) const
{
    // Indexed by the relation's numeric value, so the order must follow the enum in CCriteria:
    // position 3 serves Equal, position 6 NotEqual. Inserting a relation there without a matching
    // entry here would pair relations with the wrong operators.
    static const char *const ops[] = {nullptr, "<", "<=", "=", ">=", ">", "<>", "like", "not like"};
    const CCriteria::Relation rel = criteria.relation();
    switch (rel) {
    case CCriteria::Equal:
    case CCriteria::NotEqual:
        // A null value is stored as NULL, and NULL is found only with "is null".
        if (criteria.value1().isNull()) {
            *text = column + (rel == CCriteria::Equal ? QStringLiteral(" is null") : QStringLiteral(" is not null"));
            return true;
        }
        // A value that is not null takes the general form below: Equal with 5 gives "a" = ? and
        // binds 5.
        Q_FALLTHROUGH();
    case CCriteria::Less:
    case CCriteria::LessOrEqual:
    case CCriteria::GreaterOrEqual:
    case CCriteria::Greater:
    case CCriteria::Like:
    case CCriteria::NotLike:
        *text = column + QLatin1Char(' ') + QLatin1String(ops[rel]) + QStringLiteral(" ?");
        *values << criteria.value1();
        return true;
    case CCriteria::LikeNoCase: {
        // Both sides are lowered by the dialect's own function, giving lower("a") like lower(?).
        // The function name is filled in twice, but there is one mark and so one value.
        const QString lower = sqlText(LowerFunction).toString();
        *text = QStringLiteral("%1(%2) like %1(?)").arg(lower, column);
        *values << criteria.value1();
        return true;
    }
    case CCriteria::Between:
        *text = column + QStringLiteral(" between ? and ?");
        *values << criteria.value1() << criteria.value2();
        return true;
    case CCriteria::In:
    case CCriteria::NotIn:
        // A value1 that does not convert to a list arrives as an empty one, so In then matches no
        // row and NotIn matches every row.
        listConditionText(rel == CCriteria::In, column, criteria.value1().toList(), text, values);
        return true;
    case CCriteria::IsNull:
        *text = column + QStringLiteral(" is null");
        return true;
    case CCriteria::IsNotNull:
        *text = column + QStringLiteral(" is not null");
        return true;
    // Fails rather than returning an empty text, which conditionText would skip in a group,
    // silently widening an "and".
    default:
        *error = QStringLiteral("condition on \"%1\" has no relation").arg(criteria.field());
        return false;
    }
}

bool DatabaseDriver::orderText(const CSortOrder &order, QString *text, QString *error) const
{
    text->clear();
    QStringList parts;
    for (const auto &item : order) {
        const QString column = quoteQualifiedIdentifier(item.first);
        if (column.isEmpty()) {
            *error = QStringLiteral("invalid order column \"%1\"").arg(item.first);
            return false;
        }
        parts << column + (item.second == Qt::DescendingOrder ? QStringLiteral(" desc") : QStringLiteral(" asc"));
    }
    if (!parts.isEmpty())
        *text = QStringLiteral(" order by ") + parts.join(QStringLiteral(", "));
    return true;
}

// Empty without recording an error, unlike a refused name: the base simply has no such statement.
QString DatabaseDriver::createUserQuery(const QString &, const QString &, const QString &, int) const
{
    return QString();
}

QString DatabaseDriver::createDatabaseQuery(const QString &, const QString &, const QString &, const QString &) const
{
    return QString();
}

// The base ignores the flag for CREATE TABLE; it lets an override write a column differently there
// than in ADD COLUMN. Both refusals record their reason, so callers need only pass the empty text
// on.
QString DatabaseDriver::columnDefinition(const DatabaseField &field, bool) const
{
    const QString name = quoteIdentifier(field.fieldName());
    if (name.isEmpty()) {
        setLastError(QStringLiteral("invalid column name \"%1\"").arg(field.fieldName()));
        return QString();
    }
    const QString type = columnType(field);
    if (type.isEmpty()) {
        setLastError(QStringLiteral("column \"%1\" has type %2, which the layer does not store")
                         .arg(field.fieldName()).arg(field.fieldType()));
        return QString();
    }
    QString def = name + QLatin1Char(' ') + type;
    // A key column never holds NULL, in either dialect.
    if (!field.nilable() || field.primary())
        def += QStringLiteral(" not null");
    if (field.unique())
        def += QStringLiteral(" unique");
    return def;
}

QString DatabaseDriver::createTableQuery(const DatabaseTable &table) const
{
    const QString name = quoteIdentifier(table.tableName());
    if (name.isEmpty()) {
        setLastError(QStringLiteral("invalid table name \"%1\"").arg(table.tableName()));
        return QString();
    }
    if (table.fieldCount() == 0) {
        setLastError(QStringLiteral("table \"%1\" has no columns").arg(table.tableName()));
        return QString();
    }
    QStringList parts;
    QStringList keys;
    for (const DatabaseField &f : table) {
        const QString def = columnDefinition(f, true);
        // One refused column gives up the whole table, with the reason already recorded by
        // columnDefinition.
        if (def.isEmpty())
            return QString();
        parts << def;
        // An override may write the key into the column itself; that column then stays out of the
        // closing clause, because a table cannot declare two primary keys. The search is
        // case-sensitive, so such an override must write "primary key" in lower case. Key columns
        // a and b with nothing inline give primary key ("a", "b").
        if (f.primary() && !def.contains(QLatin1String(" primary key")))
            keys << quoteIdentifier(f.fieldName());
    }
    if (!keys.isEmpty())
        parts << QStringLiteral("primary key (") + keys.join(QStringLiteral(", ")) + QLatin1Char(')');
    return QStringLiteral("create table ") + name + QStringLiteral(" (") + parts.join(QStringLiteral(", "))
        + QLatin1Char(')');
}

// createTable takes the empty text as nothing to run, not as a failure.
QString DatabaseDriver::createSequenceQuery(const DatabaseField &, int, QSqlDatabase) const
{
    return QString();
}

QString DatabaseDriver::addColumnQuery(const QString &table, const DatabaseField &field) const
{
    const QString name = quoteIdentifier(table);
    if (name.isEmpty()) {
        setLastError(QStringLiteral("invalid table name \"%1\"").arg(table));
        return QString();
    }
    const QString def = columnDefinition(field, false);
    if (def.isEmpty())
        return QString();
    return QStringLiteral("alter table ") + name + QStringLiteral(" add column ") + def;
}

// Returns a list so that a dialect may use several statements for one index; the base gives one,
// such as create unique index "i" on "t" ("a", "b"). Column order is kept as defined. An empty
// list means a refusal, with the reason in lastError.
QStringList DatabaseDriver::addIndexQueries(const DatabaseTable &table, const DatabaseIndex &index) const
{
    const QString tableName = quoteIdentifier(table.tableName());
    const QString indexName = quoteIdentifier(index.indexName());
    if (tableName.isEmpty() || indexName.isEmpty() || index.fields().isEmpty()) {
        setLastError(QStringLiteral("invalid index \"%1\" on table \"%2\"").arg(index.indexName(), table.tableName()));
        return QStringList();
    }
    QStringList columns;
    for (const QString &f : index.fields()) {
        const QString c = quoteIdentifier(f);
        if (c.isEmpty()) {
            setLastError(QStringLiteral("invalid column name \"%1\" in index \"%2\"").arg(f, index.indexName()));
            return QStringList();
        }
        columns << c;
    }
    QString sql = index.indexType() == DatabaseIndex::Unique ? QStringLiteral("create unique index ")
                                                              : QStringLiteral("create index ");
    sql += indexName + QStringLiteral(" on ") + tableName + QStringLiteral(" (") + columns.join(QStringLiteral(", "))
        + QLatin1Char(')');
    return QStringList{sql};
}

QString DatabaseDriver::alterColumnQuery(const QString &, const DatabaseField &) const
{
    return QString();
}

QString DatabaseDriver::dropTableQuery(const QString &table) const
{
    const QString name = quoteIdentifier(table);
    if (name.isEmpty()) {
        setLastError(QStringLiteral("invalid table name \"%1\"").arg(table));
        return QString();
    }
    return QStringLiteral("drop table ") + name;
}

QString DatabaseDriver::dropColumnQuery(const QString &table, const QString &column) const
{
    const QString t = quoteIdentifier(table);
    const QString c = quoteIdentifier(column);
    if (t.isEmpty() || c.isEmpty()) {
        setLastError(QStringLiteral("invalid column \"%1\" of table \"%2\"").arg(column, table));
        return QString();
    }
    return QStringLiteral("alter table ") + t + QStringLiteral(" drop column ") + c;
}

// The table is not used here, as this form finds the index by its name alone.
QString DatabaseDriver::dropIndexQuery(const DatabaseTable &, const DatabaseIndex &index, bool ifExists) const
{
    const QString name = quoteIdentifier(index.indexName());
    if (name.isEmpty()) {
        setLastError(QStringLiteral("invalid index name \"%1\"").arg(index.indexName()));
        return QString();
    }
    return (ifExists ? QStringLiteral("drop index if exists ") : QStringLiteral("drop index ")) + name;
}

QString DatabaseDriver::rebuildIndexQuery(const DatabaseIndex &index) const
{
    const QString name = quoteIdentifier(index.indexName());
    if (name.isEmpty()) {
        setLastError(QStringLiteral("invalid index name \"%1\"").arg(index.indexName()));
        return QString();
    }
    return QStringLiteral("reindex ") + name;
}

QStringList DatabaseDriver::sequenceList(QSqlDatabase) const
{
    return QStringList();
}

QList<DatabaseTable> DatabaseDriver::readTableDefinitions(QSqlDatabase db, const QStringList &tables,
                                                          QVariant *indexList) const
{
    // The parameter hides the method of the same name, so this-> is required to call it.
    if (indexList)
        *indexList = this->indexList(db);
    QList<DatabaseTable> result;
    // Results follow the order of the request but can be fewer, so match them by table name and
    // not by position.
    for (const QString &name : tables) {
        const DatabaseTable table = readTableDefinition(db, name);
        if (!table.tableName().isEmpty())
            result << table;
    }
    return result;
}

QHash<QString, int> DatabaseDriver::readTypes(QSqlDatabase, const QString &) const
{
    return QHash<QString, int>();
}

QVariant DatabaseDriver::bindValue(const QVariant &value) const
{
    // Stored time stamps are local clock time, whatever zone the caller's value is in.
    if (value.type() == QVariant::DateTime && !value.isNull()) {
        const QDateTime dt = value.toDateTime();
        // The instant stays the same: 12:00 UTC is bound as 14:00 on a machine two hours ahead.
        // Null values and plain dates pass through unchanged.
        if (dt.timeSpec() != Qt::LocalTime)
            return dt.toLocalTime();
    }
    return value;
}

bool DatabaseDriver::tableExists(QSqlDatabase db, const QString &table) const
{
    // Asks for ordinary tables only, so a view of the same name does not count.
    const QStringList tables = db.tables(QSql::Tables);
    for (const QString &t : tables) {
        if (t.compare(table, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool DatabaseDriver::updateIndex(QSqlDatabase db, const DatabaseTable &table, const DatabaseIndex &index,
                                 const QStringList &existingColumns)
{
    // An index whose columns changed is made again; one in line is left alone.
    if (existingColumns.isEmpty())
        return true;
    // Names are compared in lower case and in order: (A, b) equals (a, B), while (a, b) against
    // (b, a) counts as changed. An index with no existing columns was passed over above, since
    // creating missing indexes belongs to addMissingIndexes.
    QStringList wanted;
    for (const QString &f : index.fields())
        wanted << f.toLower();
    QStringList have;
    for (const QString &f : existingColumns)
        have << f.toLower();
    if (wanted == have)
        return true;
    // The old index has to go first because the new one takes the same name. If the drop is
    // refused or fails, no create is tried.
    const QString drop = dropIndexQuery(table, index, true);
    if (drop.isEmpty() || !exec(db, drop))
        return false;
    for (const QString &sql : addIndexQueries(table, index)) {
        if (!exec(db, sql))
            return false;
    }
    return true;
}

bool DatabaseDriver::setPrimaryKey(QSqlDatabase, const DatabaseTable &)
{
    // The virtual name() puts the actual dialect into the message. A dialect that can change keys
    // overrides this method and dropPrimaryKey.
    setLastError(QStringLiteral("the %1 dialect cannot change the primary key of a table").arg(name()));
    return false;
}

bool DatabaseDriver::dropPrimaryKey(QSqlDatabase, const DatabaseTable &)
{
    setLastError(QStringLiteral("the %1 dialect cannot change the primary key of a table").arg(name()));
    return false;
}

bool DatabaseDriver::exec(QSqlDatabase db, const QString &sql, const QVariantList &values)
{
    qDebug() << "DatabaseDriver::exec:" << sql;
    QSqlQuery query(db);
    bool ok;
    if (values.isEmpty()) {
        // A server cannot prepare schema statements; they carry no values anyway.
        ok = query.exec(sql);
    } else {
        ok = query.prepare(sql);
        if (ok) {
            // Values are bound by position, so their order must match the marks in sql. Each
            // passes through bindValue first, which gives fills the same time stamp conversion.
            for (const QVariant &v : values)
                query.addBindValue(bindValue(v));
            ok = query.exec();
        }
    }
    if (!ok) {
        // The error is stored before the signal goes out, so a directly connected slot can already
        // read lastError(). handleQueryError is not called here; reacting to a lost connection is
        // left to others.
        setLastError(query.lastError());
        qWarning() << "DatabaseDriver::exec: failed:" << query.lastError().text() << "query:" << sql;
        emit queryError(query.lastError().text(), sql);
    }
    return ok;
}

bool DatabaseDriver::updateTable(const DatabaseTable &table, bool dropColumns)
{
    return updateTable(m_db, table, dropColumns);
}

// Runs its statements one by one without opening a transaction. Unless the caller has one open,
// what was done before a failure stays done.
bool DatabaseDriver::updateTable(QSqlDatabase db, const DatabaseTable &table, bool dropColumns)
{
    const QString tableName = table.tableName();
    if (quoteIdentifier(tableName).isEmpty()) {
        setLastError(QStringLiteral("invalid table name \"%1\"").arg(tableName));
        qWarning() << "DatabaseDriver::updateTable:" << m_lastError.text();
        return false;
    }
    if (!tableExists(db, tableName))
        return createTable(db, table);

    // One reading of the live columns serves both phases. Columns added by the first are absent
    // from it, but they belong to the definition, so the second has no reason to look at them.
    const QSqlRecord record = db.record(tableName);
    bool ok = addMissingColumns(db, table, record);
    // The call stands left of && so that it runs even when ok is already false; turned round, a
    // failed column would skip it. The index step at the end follows the same rule.
    if (dropColumns)
        ok = dropExtraColumns(db, table, record) && ok;
    QSet<QString> existing;
    // Read after the column changes, since PostgreSQL removes an index together with a column it
    // uses. An index lost that way is then seen as missing and created again.
    for (const QString &name : tableIndexes(db, tableName))
        existing.insert(name.toLower());
    return addMissingIndexes(db, table, existing) && ok;
}

bool DatabaseDriver::createTable(QSqlDatabase db, const DatabaseTable &table)
{
    bool ok = true;
    for (const DatabaseField &f : table) {
        if (f.sequence().isEmpty())
            continue;
        // Sequences come before the table so that a dialect's column definitions can refer to
        // them. A failed one does not stop the table from being created, but the result is still
        // false.
        const QString seq = createSequenceQuery(f, 0, db);
        if (!seq.isEmpty())
            ok = exec(db, seq) && ok;
    }
    const QString create = createTableQuery(table);
    // The builder has recorded the reason. No queryError is emitted, because no statement was run.
    if (create.isEmpty()) {
        qWarning() << "DatabaseDriver::updateTable:" << m_lastError.text();
        return false;
    }
    if (!exec(db, create))
        return false;
    // With an empty set of existing names, every index of the definition counts as missing.
    return addMissingIndexes(db, table, QSet<QString>()) && ok;
}

// New columns get their first values from the definition: another column's, or a fixed one.
bool DatabaseDriver::addMissingColumns(QSqlDatabase db, const DatabaseTable &table, const QSqlRecord &record)
{
    const QString tableName = table.tableName();
    bool ok = true;
    for (const DatabaseField &f : table) {
        if (record.contains(f.fieldName()))
            continue;
        const QString add = addColumnQuery(tableName, f);
        if (add.isEmpty() || !exec(db, add)) {
            ok = false;
            // Skips the fill, which would fail on a column that was not added, and goes on with
            // the next one.
            continue;
        }
        const QString column = quoteIdentifier(f.fieldName());
        // Fills run only for a column added just now, so they need no where-clause and never
        // overwrite older data. initField wins when both sources are set.
        if (!f.initField().isEmpty()) {
            ok = exec(db, QStringLiteral("update %1 set %2=%3").arg(quoteIdentifier(tableName), column, f.initField())) && ok;
        } else if (f.initValue().isValid()) {
            // An initial value of 0 for column n runs update "t" set "n"=? with 0 bound. An
            // invalid variant means no initial value and gets no fill.
            ok = exec(db, QStringLiteral("update %1 set %2=?").arg(quoteIdentifier(tableName), column),
                      QVariantList{f.initValue()}) && ok;
        }
    }
    return ok;
}

bool DatabaseDriver::dropExtraColumns(QSqlDatabase db, const DatabaseTable &table, const QSqlRecord &record)
{
    bool ok = true;
    for (int i = 0; i < record.count(); ++i) {
        const QString column = record.fieldName(i);
        bool found = false;
        table.find(column, &found);
        if (found)
            continue;
        const QString drop = dropColumnQuery(table.tableName(), column);
        // With live columns id, name and old and a definition of id and name, only old is dropped.
        // A live name that is not a plain identifier gets no statement and makes the result false,
        // while the loop carries on.
        ok = !drop.isEmpty() && exec(db, drop) && ok;
    }
    return ok;
}

// existing: the lower-case names of the indexes the table has already.
bool DatabaseDriver::addMissingIndexes(QSqlDatabase db, const DatabaseTable &table, const QSet<QString> &existing)
{
    bool ok = true;
    for (auto it = table.index_begin(); it != table.index_end(); ++it) {
        // Only the name decides: an index of the same name over other columns counts as present.
        // Bringing that one into line is the work of updateIndex.
        if (existing.contains(it->indexName().toLower()))
            continue;
        const QStringList queries = addIndexQueries(table, *it);
        // A missing index needs at least one statement, so an empty list is a refusal and must not
        // pass as success.
        if (queries.isEmpty())
            ok = false;
        for (const QString &sql : queries)
            ok = exec(db, sql) && ok;
    }
    return ok;
}
