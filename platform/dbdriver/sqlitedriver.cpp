#include "sqlitedriver.h"

#include "columntypes_p.h"

#include <QSqlQuery>
#include <QSqlRecord>

SqliteDriver::SqliteDriver(QObject *parent)
    : DatabaseDriver(parent)
{
}

QString SqliteDriver::name() const { return QStringLiteral("sqlite"); }
QString SqliteDriver::qtDriverName() const { return QStringLiteral("QSQLITE"); }
DatabaseDriver *SqliteDriver::clone() const { return new SqliteDriver; }

QVariant SqliteDriver::sqlText(int code, const QVariant &args) const
{
    switch (code) {
    case ByteLengthFunction:
        return QStringLiteral("length");
    case CompactStatement:
        return QStringLiteral("vacuum");
    case ColumnLengthQuery: {
        // The declared length is only kept in the type text, "varchar(255)".
        const QStringList list = args.toStringList();
        if (list.size() != 2 || !isValidIdentifier(list.at(0)) || !isValidIdentifier(list.at(1)))
            return QString();
        // For "varchar(255)" the bracket is at 8 and the length is 12, so 12 - 8 - 1 = 3
        // characters are taken from position 9: "255". For "decimal(10,2)" the cast stops at the
        // comma and gives 10. A type without a bracket gives no row.
        return QStringLiteral("select cast(substr(type, instr(type, '(') + 1, length(type) - instr(type, '(') - 1)"
                              " as integer) from pragma_table_info(%1) where lower(name) = lower(%2)"
                              " and instr(type, '(') > 0")
            .arg(quoteLiteral(list.at(0)), quoteLiteral(list.at(1)));
    }
    case ConnectOptionsText: {
        const QVariantMap options = args.toMap();
        bool ok = false;
        // The option is in seconds and Qt expects milliseconds: 3 becomes 3000. A missing,
        // non-numeric, zero or negative value gives 5000.
        const int seconds = options.value(QStringLiteral("timeout")).toInt(&ok);
        // Several processes share the file; wait for a writer instead of failing at once.
        return QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(ok && seconds > 0 ? seconds * 1000 : 5000);
    }
    default:
        return DatabaseDriver::sqlText(code, args);
    }
}

QString SqliteDriver::columnType(const DatabaseField &field) const
{
    return ColumnTypes::sqlType(field.fieldType(), field.maxLen(), false);
}

QString SqliteDriver::columnDefinition(const DatabaseField &field, bool inCreate) const
{
    // Only an integer key of its own can be numbered by the database.
    if (field.identity() && field.primary() && inCreate) {
        // SQLite takes autoincrement only after "integer primary key" in the column's own
        // definition, so this text replaces the base class's whole definition instead of being
        // added to it. A name that cannot be quoted falls through to the base class.
        const QString name = quoteIdentifier(field.fieldName());
        if (!name.isEmpty())
            return name + QStringLiteral(" integer primary key autoincrement");
    }
    return DatabaseDriver::columnDefinition(field, inCreate);
}

QVariant SqliteDriver::indexList(QSqlDatabase db) const
{
    QVariantMap map;
    QSqlQuery q(db);
    // Indexes that SQLite makes itself for unique and primary key constraints have a null sql,
    // which keeps them out of the list.
    if (!q.exec(QStringLiteral("select name, tbl_name from sqlite_master where type = 'index' and sql is not null"))) {
        setLastError(q.lastError());
        return map;
    }
    // The names are collected first, so the outer result is read to its end before other queries
    // run on the same connection.
    QList<QPair<QString, QString>> indexes;
    while (q.next())
        indexes << qMakePair(q.value(0).toString(), q.value(1).toString());
    for (const auto &index : indexes) {
        QSqlQuery info(db);
        QStringList columns;
        if (info.exec(QStringLiteral("select name from pragma_index_info(%1) order by seqno").arg(quoteLiteral(index.first)))) {
            while (info.next())
                columns << info.value(0).toString();
        }
        // An index whose columns could not be read stays in the map with an empty list.
        map.insert(index.first, columns);
    }
    return map;
}

QStringList SqliteDriver::tableIndexes(QSqlDatabase db, const QString &table) const
{
    QStringList names;
    QSqlQuery q(db);
    // The same "sql is not null" filter as in indexList(), so both methods agree on what counts as
    // an index.
    q.prepare(QStringLiteral("select name from sqlite_master where type = 'index' and sql is not null"
                             " and lower(tbl_name) = lower(?) order by name"));
    q.addBindValue(table);
    if (!q.exec()) {
        setLastError(q.lastError());
        return names;
    }
    while (q.next())
        names << q.value(0).toString();
    return names;
}

DatabaseTable SqliteDriver::readTableDefinition(QSqlDatabase db, const QString &table) const
{
    if (!isValidIdentifier(table) || !tableExists(db, table))
        return DatabaseTable();
    // The caller's spelling may differ in case from the stored one; the stored one is used for the
    // result, and the passed one remains if the lookup fails.
    QString realName = table;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("select name, sql from sqlite_master where type = 'table' and lower(name) = lower(?)"));
        q.addBindValue(table);
        if (q.exec() && q.next())
            realName = q.value(0).toString();
    }
    DatabaseTable result(realName);
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("select name, type, \"notnull\", pk from pragma_table_info(%1) order by cid")
                    .arg(quoteLiteral(realName)))) {
        setLastError(q.lastError());
        return DatabaseTable();
    }
    while (q.next()) {
        int len = 0;
        const int type = ColumnTypes::variantType(q.value(1).toString(), &len);
        // pk is the column's place in the key, counted from 1, and 0 outside it: a key over two
        // columns gives 1 and 2, and both are marked primary.
        const bool primary = q.value(3).toInt() > 0;
        DatabaseField f(q.value(0).toString(), type, len, primary, false, q.value(2).toInt() == 0);
        result.addDatabaseField(f);
    }

    // readIndexes works on a copy of the fields, because unique marks are only known once the
    // indexes are read; the table is then built again from the changed copy.
    QList<DatabaseField> fields = result.fields();
    QList<DatabaseIndex> indexes;
    // If the index list cannot be read, the caller still gets the columns, without indexes or
    // unique marks.
    if (!readIndexes(db, realName, &fields, &indexes))
        return result;
    DatabaseTable full(realName);
    for (const DatabaseField &f : fields)
        full.addDatabaseField(f);
    for (const DatabaseIndex &i : indexes)
        full.addDatabaseIndex(i);
    return full;
}

// Indexes made by "create index" (origin c); unique column constraints (origin u) mark the column.
bool SqliteDriver::readIndexes(QSqlDatabase db, const QString &realName, QList<DatabaseField> *fields,
                               QList<DatabaseIndex> *indexes) const
{
    QSqlQuery list(db);
    if (!list.exec(QStringLiteral("select name, \"unique\", origin from pragma_index_list(%1) order by name")
                       .arg(quoteLiteral(realName))))
        return false;
    while (list.next()) {
        const QString indexName = list.value(0).toString();
        const bool unique = list.value(1).toInt() != 0;
        const QString origin = list.value(2).toString();
        QSqlQuery info(db);
        QStringList columns;
        if (info.exec(QStringLiteral("select name from pragma_index_info(%1) order by seqno").arg(quoteLiteral(indexName)))) {
            while (info.next())
                columns << info.value(0).toString();
        }
        // A unique constraint over two or more columns matches neither branch and is left out,
        // since it is no property of a single column. The index behind a primary key (origin pk)
        // is passed over too; the key is already known from the table's columns.
        if (origin == QLatin1String("u") && columns.size() == 1) {
            for (DatabaseField &f : *fields) {
                if (f.fieldName().compare(columns.first(), Qt::CaseInsensitive) == 0)
                    f.setUnique(true);
            }
        } else if (origin == QLatin1String("c") && !columns.isEmpty()) {
            *indexes << DatabaseIndex(indexName, columns.first(), unique ? DatabaseIndex::Unique : DatabaseIndex::Plain,
                                      columns.mid(1));
        }
    }
    // True means the list was read; an index whose own columns could not be read is left out
    // without an error.
    return true;
}

// Keys are lower-case column names, so look them up in lower case. An invalid table name, a failed
// query and an unknown table all give an empty hash, and no error is set here.
QHash<QString, int> SqliteDriver::readTypes(QSqlDatabase db, const QString &table) const
{
    QHash<QString, int> types;
    if (!isValidIdentifier(table))
        return types;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("select name, type from pragma_table_info(%1)").arg(quoteLiteral(table))))
        return types;
    while (q.next())
        types.insert(q.value(0).toString().toLower(), ColumnTypes::variantType(q.value(1).toString(), nullptr));
    return types;
}
