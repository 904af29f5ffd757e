#include "postgresqldriver.h"

#include "columntypes_p.h"

#include <QDateTime>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {
// Index and key reading restricted to the current schema; bound: the table name. Written so that
// the planner has few relations to join and a hashed list of constraint indexes to look in: as a
// plain join of the catalogues the planning alone took longer than the whole answer.
const char IndexColumnsSql[] =
    "select i.relname,"
    " (select a.attname from pg_attribute a where a.attrelid = t.oid and a.attnum = k.attnum),"
    " ix.indisunique, k.n, t.relname"
    " from pg_class t"
    " join pg_index ix on ix.indrelid = t.oid"
    " join pg_class i on i.oid = ix.indexrelid"
    " cross join lateral unnest(ix.indkey) with ordinality as k(attnum, n)"
    " where t.relnamespace = (select ns.oid from pg_namespace ns where ns.nspname = current_schema())"
    " and t.relkind = 'r' and %1 and not ix.indisprimary and k.attnum > 0"
    " and ix.indexrelid not in (select c.conindid from pg_constraint c)"
    " order by t.relname, i.relname, k.n";

// One column of one index, as IndexColumnsSql gives it.
struct IndexColumn
{
    QString index;
    QString column;
    bool unique;
    QString table;
};

QList<IndexColumn> indexColumns(QSqlQuery &q)
{
    QList<IndexColumn> rows;
    while (q.next())
        rows << IndexColumn{q.value(0).toString(), q.value(1).toString(), q.value(2).toBool(), q.value(4).toString()};
    return rows;
}

// What indexList() gives: index name to its columns.
QVariantMap indexMap(const QList<IndexColumn> &rows)
{
    QVariantMap map;
    for (const IndexColumn &r : rows) {
        QStringList columns = map.value(r.index).toStringList();
        columns << r.column;
        map.insert(r.index, columns);
    }
    return map;
}

// The columns of the tables asked for, in the order the catalogue gives the tables.
struct TableColumns
{
    QStringList names;
    QHash<QString, QList<DatabaseField>> fields;
};

DatabaseField fieldOfColumn(const QSqlQuery &q)
{
    int len = 0;
    const int type = ColumnTypes::variantType(q.value(2).toString(), &len);
    DatabaseField f(q.value(1).toString(), type, type == QVariant::String ? len : 0);
    f.setNilable(q.value(3).toBool());
    f.setIdentity(q.value(4).toBool());
    const QString def = q.value(5).toString();
    if (def.startsWith(QLatin1String("nextval('"))) {
        // nextval('"seq"'::regclass) or nextval('seq'::regclass)
        QString seq = def.mid(9);
        seq = seq.left(seq.indexOf(QLatin1Char('\'')));
        seq.remove(QLatin1Char('"'));
        f.setSequence(seq);
        f.setFromSequence(true);
    }
    return f;
}

bool readColumns(QSqlDatabase db, const QStringList &lowerNames, TableColumns *columns, QSqlError *error)
{
    QSqlQuery q(db);
    // Column name, declared type ("character varying(255)"), nullable, identity and default,
    // from the system catalogue (the information schema views are many times slower).
    q.prepare(QStringLiteral("select t.relname, a.attname, format_type(a.atttypid, a.atttypmod), not a.attnotnull,"
                             " a.attidentity <> '', pg_get_expr(d.adbin, d.adrelid)"
                             " from pg_class t"
                             " join pg_attribute a on a.attrelid = t.oid and a.attnum > 0 and not a.attisdropped"
                             " left join pg_attrdef d on d.adrelid = t.oid and d.adnum = a.attnum"
                             " where t.relnamespace = (select ns.oid from pg_namespace ns where ns.nspname = current_schema())"
                             " and t.relkind in ('r', 'p') and lower(t.relname) = any(?::text[])"
                             " order by t.relname, a.attnum"));
    q.addBindValue(QLatin1Char('{') + lowerNames.join(QLatin1Char(',')) + QLatin1Char('}'));
    if (!q.exec()) {
        *error = q.lastError();
        return false;
    }
    while (q.next()) {
        const QString realName = q.value(0).toString();
        if (!columns->fields.contains(realName))
            columns->names << realName;
        columns->fields[realName] << fieldOfColumn(q);
    }
    return true;
}

// Primary keys, and unique constraints of one column (a unique pair is an index, not a column's
// property).
void markKeyColumns(QSqlDatabase db, const QString &realNames, QHash<QString, QList<DatabaseField>> *fields)
{
    QSqlQuery keys(db);
    keys.prepare(QStringLiteral("select t.relname, a.attname, c.contype, array_length(c.conkey, 1)"
                                " from pg_constraint c"
                                " join pg_class t on t.oid = c.conrelid"
                                " join pg_attribute a on a.attrelid = t.oid and a.attnum = any(c.conkey)"
                                " where t.relnamespace = (select ns.oid from pg_namespace ns where ns.nspname = current_schema())"
                                " and t.relname = any(?::text[]) and c.contype in ('p', 'u')"));
    keys.addBindValue(realNames);
    if (!keys.exec())
        return;
    while (keys.next()) {
        const QString column = keys.value(1).toString();
        const bool primary = keys.value(2).toString() == QLatin1String("p");
        for (DatabaseField &f : (*fields)[keys.value(0).toString()]) {
            if (f.fieldName() != column)
                continue;
            if (primary)
                f.setPrimary(true);
            else if (keys.value(3).toInt() == 1)
                f.setUnique(true);
        }
    }
}

// The rows come ordered by table and index, one per column; an index ends where the next begins.
void addIndexes(const QList<IndexColumn> &indexRows, QHash<QString, DatabaseTable> *result)
{
    QString table;
    QString current;
    QStringList columns;
    bool unique = false;
    auto flush = [&] {
        if (!current.isEmpty() && !columns.isEmpty())
            (*result)[table].addDatabaseIndex(DatabaseIndex(current, columns.first(),
                                                            unique ? DatabaseIndex::Unique : DatabaseIndex::Plain,
                                                            columns.mid(1)));
    };
    for (const IndexColumn &r : indexRows) {
        if (!result->contains(r.table))
            continue;
        if (r.index != current || r.table != table) {
            flush();
            table = r.table;
            current = r.index;
            columns.clear();
            unique = r.unique;
        }
        columns << r.column;
    }
    flush();
}

}

PostgresqlDriver::PostgresqlDriver(QObject *parent)
    : DatabaseDriver(parent)
{
}

QString PostgresqlDriver::name() const { return QStringLiteral("postgresql"); }
QString PostgresqlDriver::qtDriverName() const { return QStringLiteral("QPSQL"); }
DatabaseDriver *PostgresqlDriver::clone() const { return new PostgresqlDriver; }

QVariant PostgresqlDriver::sqlText(int code, const QVariant &args) const
{
    switch (code) {
    case ByteLengthFunction:
        return QStringLiteral("octet_length");
    case CompactStatement:
        return QStringLiteral("vacuum");
    case ColumnLengthQuery: {
        const QStringList list = args.toStringList();
        if (list.size() != 2 || !isValidIdentifier(list.at(0)) || !isValidIdentifier(list.at(1)))
            return QString();
        return QStringLiteral("select character_maximum_length from information_schema.columns"
                              " where table_schema = current_schema() and table_name = %1 and column_name = %2")
            .arg(quoteLiteral(list.at(0)), quoteLiteral(list.at(1)));
    }
    case LockedTablesQuery:
        // Tables that another session holds for a schema change. The lock list covers the whole
        // cluster and relation ids are only unique within one database: a lock in another database
        // must not make a table of this one look busy.
        return QStringLiteral("select c.relname from pg_locks l join pg_class c on c.oid = l.relation"
                              " join pg_namespace ns on ns.oid = c.relnamespace and ns.nspname = current_schema()"
                              " where l.locktype = 'relation'"
                              " and l.database = (select oid from pg_database where datname = current_database())"
                              " and l.mode = 'AccessExclusiveLock' and l.granted and l.pid <> pg_backend_pid()"
                              " and c.relkind = 'r'");
    case ConnectOptionsText: {
        const QVariantMap options = args.toMap();
        QStringList items;
        bool ok = false;
        const int seconds = options.value(QStringLiteral("timeout")).toInt(&ok);
        // Without a bound an unreachable host would hold the caller for minutes.
        items << QStringLiteral("connect_timeout=%1").arg(ok && seconds > 0 ? seconds : 10);
        // A program name such as "quvmessenger-2.0 - 4711" has blanks, so the value is quoted
        // the libpq way. The Qt driver turns every ';' into a blank and the server keeps only
        // printable ASCII, so anything else is dropped rather than let it change the options.
        const QString app = options.value(QStringLiteral("application_name")).toString();
        QString quoted;
        for (const QChar c : app) {
            const ushort u = c.unicode();
            if (u < 0x20 || u > 0x7e || c == QLatin1Char(';'))
                continue;
            if (c == QLatin1Char('\\') || c == QLatin1Char('\''))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        if (!quoted.trimmed().isEmpty())
            items << QStringLiteral("application_name='%1'").arg(quoted);
        return items.join(QLatin1Char(';'));
    }
    default:
        return DatabaseDriver::sqlText(code, args);
    }
}

bool PostgresqlDriver::hasFeature(int feature) const
{
    return feature == NewestRowsSelect || feature == RecreatePrimaryKey;
}

int PostgresqlDriver::errorVerdict(const QString &errorText) const
{
    static const char *const lost[] = {
        "server closed the connection unexpectedly",
        "no connection to the server",
        "terminating connection",
        "could not receive data from server",
        "could not send data to server",
        "connection to server",
        "SSL connection has been closed unexpectedly",
    };
    for (const char *text : lost) {
        if (errorText.contains(QLatin1String(text), Qt::CaseInsensitive))
            return ConnectionLost;
    }
    return OtherError;
}

QString PostgresqlDriver::columnType(const DatabaseField &field) const
{
    return ColumnTypes::sqlType(field.fieldType(), field.maxLen(), true);
}

QVariant PostgresqlDriver::bindValue(const QVariant &value) const
{
    // The Qt driver sends a time stamp in UTC with a zone mark, which a column without time zone
    // ignores: the stored clock time would move by the local offset. Both dialects keep local
    // clock time, so send exactly that.
    if (value.type() == QVariant::DateTime && !value.isNull()) {
        const QDateTime dt = value.toDateTime();
        if (dt.isValid())
            return (dt.timeSpec() == Qt::LocalTime ? dt : dt.toLocalTime()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    }
    return value;
}

QString PostgresqlDriver::columnDefinition(const DatabaseField &field, bool inCreate) const
{
    QString def = DatabaseDriver::columnDefinition(field, inCreate);
    if (def.isEmpty())
        return def;
    const int type = field.fieldType();
    const bool integer = type == QVariant::Int || type == QVariant::LongLong || type == QVariant::UInt
        || type == QVariant::ULongLong;
    if (field.identity() && integer) {
        def += QStringLiteral(" generated by default as identity");
    } else if (field.fromSequence() && !field.sequence().isEmpty()) {
        const QString seq = quoteIdentifier(field.sequence());
        if (seq.isEmpty()) {
            setLastError(QStringLiteral("invalid sequence name \"%1\"").arg(field.sequence()));
            return QString();
        }
        def += QStringLiteral(" default nextval(%1)").arg(quoteLiteral(seq));
    }
    return def;
}

QString PostgresqlDriver::createUserQuery(const QString &user, const QString &password, const QString &,
                                          int flags) const
{
    const QString name = quoteIdentifier(user);
    if (name.isEmpty()) {
        setLastError(QStringLiteral("invalid user name \"%1\"").arg(user));
        return QString();
    }
    // The server stores the password in its own configured form; a role statement cannot bind it.
    QString sql = QStringLiteral("create role ") + name;
    sql += (flags & UserLogin) ? QStringLiteral(" login") : QStringLiteral(" nologin");
    if (flags & UserSuperuser)
        sql += QStringLiteral(" superuser");
    if (flags & UserCreateDb)
        sql += QStringLiteral(" createdb");
    if (flags & UserCreateRole)
        sql += QStringLiteral(" createrole");
    sql += (flags & UserInherit) ? QStringLiteral(" inherit") : QStringLiteral(" noinherit");
    if (!password.isEmpty())
        sql += QStringLiteral(" password ") + quoteLiteral(password);
    return sql;
}

QString PostgresqlDriver::createDatabaseQuery(const QString &dbName, const QString &owner, const QString &encoding,
                                              const QString &tableSpace) const
{
    const QString name = quoteIdentifier(dbName);
    if (name.isEmpty()) {
        setLastError(QStringLiteral("invalid database name \"%1\"").arg(dbName));
        return QString();
    }
    QString sql = QStringLiteral("create database ") + name;
    if (!owner.isEmpty()) {
        const QString o = quoteIdentifier(owner);
        if (o.isEmpty()) {
            setLastError(QStringLiteral("invalid owner name \"%1\"").arg(owner));
            return QString();
        }
        sql += QStringLiteral(" owner ") + o;
    }
    if (!encoding.isEmpty()) {
        if (!isValidIdentifier(encoding)) {
            setLastError(QStringLiteral("invalid encoding \"%1\"").arg(encoding));
            return QString();
        }
        sql += QStringLiteral(" encoding ") + quoteLiteral(encoding);
    }
    if (!tableSpace.isEmpty()) {
        const QString t = quoteIdentifier(tableSpace);
        if (t.isEmpty()) {
            setLastError(QStringLiteral("invalid table space \"%1\"").arg(tableSpace));
            return QString();
        }
        sql += QStringLiteral(" tablespace ") + t;
    }
    return sql;
}

QString PostgresqlDriver::createSequenceQuery(const DatabaseField &field, int start, QSqlDatabase) const
{
    const QString seq = quoteIdentifier(field.sequence());
    if (seq.isEmpty()) {
        setLastError(QStringLiteral("invalid sequence name \"%1\"").arg(field.sequence()));
        return QString();
    }
    QString sql = QStringLiteral("create sequence if not exists ") + seq;
    if (start > 0)
        sql += QStringLiteral(" start with %1").arg(start);
    return sql;
}

QString PostgresqlDriver::alterColumnQuery(const QString &table, const DatabaseField &field) const
{
    const QString t = quoteIdentifier(table);
    const QString c = quoteIdentifier(field.fieldName());
    const QString type = columnType(field);
    if (t.isEmpty() || c.isEmpty() || type.isEmpty()) {
        setLastError(QStringLiteral("cannot alter column \"%1\" of table \"%2\"").arg(field.fieldName(), table));
        return QString();
    }
    // An explicit cast to a bounded string cuts longer values off without a word; the server's
    // own assignment cast refuses them instead, and every type turns into text by it. Other
    // targets (text to number) need the explicit conversion.
    const QString conversion = field.fieldType() == QVariant::String ? QString()
                                                                     : QStringLiteral(" using %1::%2").arg(c, type);
    return QStringLiteral("alter table %1 alter column %2 type %3%4, alter column %2 %5")
        .arg(t, c, type, conversion,
             field.nilable() && !field.primary() ? QStringLiteral("drop not null") : QStringLiteral("set not null"));
}

QString PostgresqlDriver::rebuildIndexQuery(const DatabaseIndex &index) const
{
    const QString name = quoteIdentifier(index.indexName());
    if (name.isEmpty()) {
        setLastError(QStringLiteral("invalid index name \"%1\"").arg(index.indexName()));
        return QString();
    }
    return QStringLiteral("reindex index ") + name;
}

QStringList PostgresqlDriver::addIndexQueries(const DatabaseTable &table, const DatabaseIndex &index) const
{
    QStringList list = DatabaseDriver::addIndexQueries(table, index);
    if (list.isEmpty() || index.tableSpace().isEmpty())
        return list;
    const QString space = quoteIdentifier(index.tableSpace());
    if (space.isEmpty()) {
        setLastError(QStringLiteral("invalid table space \"%1\"").arg(index.tableSpace()));
        return QStringList();
    }
    list.first() += QStringLiteral(" tablespace ") + space;
    return list;
}

QVariant PostgresqlDriver::indexList(QSqlDatabase db) const
{
    QSqlQuery q(db);
    if (!q.exec(QString::fromLatin1(IndexColumnsSql).arg(QStringLiteral("true")))) {
        setLastError(q.lastError());
        return QVariantMap();
    }
    return indexMap(indexColumns(q));
}

QStringList PostgresqlDriver::tableIndexes(QSqlDatabase db, const QString &table) const
{
    QStringList names;
    QSqlQuery q(db);
    q.prepare(QString::fromLatin1(IndexColumnsSql).arg(QStringLiteral("lower(t.relname) = lower(?)")));
    q.addBindValue(table);
    if (!q.exec()) {
        setLastError(q.lastError());
        return names;
    }
    while (q.next()) {
        const QString name = q.value(0).toString();
        if (!names.contains(name))
            names << name;
    }
    return names;
}

QStringList PostgresqlDriver::sequenceList(QSqlDatabase db) const
{
    QStringList names;
    QSqlQuery q(db);
    // The system catalogue directly: the information schema views cost far more per call, and
    // every service start asks.
    if (!q.exec(QStringLiteral("select c.relname from pg_class c"
                               " join pg_namespace ns on ns.oid = c.relnamespace and ns.nspname = current_schema()"
                               " where c.relkind = 'S' order by c.relname"))) {
        setLastError(q.lastError());
        return names;
    }
    while (q.next())
        names << q.value(0).toString();
    return names;
}

DatabaseTable PostgresqlDriver::readTableDefinition(QSqlDatabase db, const QString &table) const
{
    if (!isValidIdentifier(table))
        return DatabaseTable();
    const QList<DatabaseTable> tables = readTableDefinitions(db, {table});
    return tables.isEmpty() ? DatabaseTable() : tables.first();
}

QList<DatabaseTable> PostgresqlDriver::readTableDefinitions(QSqlDatabase db, const QStringList &tables,
                                                            QVariant *indexList) const
{
    // The indexes of the whole schema serve both answers from one statement.
    QList<IndexColumn> indexRows;
    if (indexList) {
        QSqlQuery all(db);
        if (all.exec(QString::fromLatin1(IndexColumnsSql).arg(QStringLiteral("true"))))
            indexRows = indexColumns(all);
        else
            setLastError(all.lastError());
        *indexList = indexMap(indexRows);
    }
    // Three statements for any number of tables: each one is a round trip with its planning, and a
    // schema update that finds everything in place would otherwise spend its time on them. The
    // names go as one bound array; only plain identifiers get into it.
    QStringList lower;
    for (const QString &t : tables) {
        if (isValidIdentifier(t))
            lower << t.toLower();
    }
    if (lower.isEmpty())
        return {};
    TableColumns columns;
    QSqlError error;
    if (!readColumns(db, lower, &columns, &error)) {
        setLastError(error);
        return {};
    }
    if (columns.names.isEmpty())
        return {};
    const QString realNames = QLatin1Char('{') + columns.names.join(QLatin1Char(',')) + QLatin1Char('}');
    markKeyColumns(db, realNames, &columns.fields);
    QHash<QString, DatabaseTable> result;
    for (const QString &name : qAsConst(columns.names)) {
        DatabaseTable table(name);
        for (const DatabaseField &f : columns.fields.value(name))
            table.addDatabaseField(f);
        result.insert(name, table);
    }

    if (!indexList) {
        QSqlQuery idx(db);
        idx.prepare(QString::fromLatin1(IndexColumnsSql).arg(QStringLiteral("t.relname = any(?::text[])")));
        idx.addBindValue(realNames);
        if (idx.exec())
            indexRows = indexColumns(idx);
    }
    addIndexes(indexRows, &result);
    QList<DatabaseTable> list;
    for (const QString &name : qAsConst(columns.names))
        list << result.value(name);
    return list;
}

bool PostgresqlDriver::dropPrimaryKey(QSqlDatabase db, const DatabaseTable &table)
{
    const QString t = quoteIdentifier(table.tableName());
    if (t.isEmpty()) {
        setLastError(QStringLiteral("invalid table name \"%1\"").arg(table.tableName()));
        return false;
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select c.conname from pg_constraint c join pg_class t on t.oid = c.conrelid"
                             " join pg_namespace ns on ns.oid = t.relnamespace and ns.nspname = current_schema()"
                             " where lower(t.relname) = lower(?) and c.contype = 'p'"));
    q.addBindValue(table.tableName());
    if (!q.exec()) {
        setLastError(q.lastError());
        return false;
    }
    if (!q.next())
        return true; // no key to drop
    const QString name = quoteIdentifier(q.value(0).toString());
    if (name.isEmpty()) {
        setLastError(QStringLiteral("primary key of \"%1\" has a name the layer does not handle").arg(table.tableName()));
        return false;
    }
    return exec(db, QStringLiteral("alter table %1 drop constraint %2").arg(t, name));
}

bool PostgresqlDriver::setPrimaryKey(QSqlDatabase db, const DatabaseTable &table)
{
    const QString t = quoteIdentifier(table.tableName());
    QStringList keys;
    for (const DatabaseField &f : table.primaryFields())
        keys << quoteIdentifier(f.fieldName());
    if (t.isEmpty() || keys.isEmpty() || keys.contains(QString())) {
        setLastError(QStringLiteral("table \"%1\" has no valid primary key columns").arg(table.tableName()));
        return false;
    }
    return exec(db, QStringLiteral("alter table %1 add primary key (%2)").arg(t, keys.join(QStringLiteral(", "))));
}
