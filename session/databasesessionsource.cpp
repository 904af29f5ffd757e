/*
 * Stores rows in one database table at a time, by a prepared single-row insert, by multi-row
 * inserts, or by PostgreSQL's bulk load in text or binary form. The calls build on each other: a
 * connection and the filters first, then the table name, then the columns, then rows. Choosing the
 * table settles whether it is blocked and how its name is quoted; setting the columns builds the
 * insert text, which the batch and bulk paths also need before they send anything. Inserts and
 * text loads pass values through the same binding rules, while binary loads spell them by column
 * forms read from the target. The paths share one row counter, which the batch paths set back when
 * they fail.
 */
#include "databasesessionsource.h"
#include "databasesessionsource_p.h"

#include "backupcolumns.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "exceptionhandler.h"
#include "pgconnection.h"
#include "pgrestorecopy.h"
#include "wallclock.h"

#include <QDateTime>
#include <QDebug>
#include <QSqlError>

#include <cmath>

namespace {

const char *boolText(bool b)
{
    return b ? "true" : "false";
}

// What may be said of a value in a log line or an error text: its type and size, never the
// value, which may be a password hash, a key or a document.
QString describeValue(const QVariant &value)
{
    const QString type = value.isValid() ? QString::fromLatin1(value.typeName()) : QStringLiteral("invalid");
    if (!value.isValid())
        return type;
    // A typed null is valid but has no content to measure, so it reads for example QString:null
    // and stays distinct from an empty text, QString:0.
    if (value.isNull())
        return type + QStringLiteral(":null");
    // A string gives its length in UTF-16 units, a byte array its length in bytes: a text of 12
    // plain letters reads QString:12. Other types give their name alone.
    switch (value.userType()) {
    case QMetaType::QString:
        return type + QLatin1Char(':') + QString::number(value.toString().size());
    case QMetaType::QByteArray:
        return type + QLatin1Char(':') + QString::number(value.toByteArray().size());
    default:
        return type;
    }
}

} // namespace

DatabaseSessionSourcePrivate::DatabaseSessionSourcePrivate() = default;

DatabaseSessionSourcePrivate::~DatabaseSessionSourcePrivate()
{
    // The queries refer to the driver of the connection they were made on, so they are dropped
    // before it is closed. Left to the destruction of the members they would go only afterwards.
    m_queryInsert = QSqlQuery();
    m_queryBatch = QSqlQuery();
    if (m_bOwnsConnection)
        Database::close(m_db);
}

void DatabaseSessionSourcePrivate::readDateRange(const char *where)
{
    // The kept rules hold their own copy of the range and the default date, so they are marked
    // stale first, even when there is no driver to read new ones from.
    m_bRulesKnown = false;
    if (!m_pDriver)
        return;
    m_lstDateRange = m_pDriver->sqlText(DatabaseDriver::DateRange).toList();
    m_defaultDate = m_pDriver->sqlText(DatabaseDriver::DefaultDate);
    qDebug().noquote() << QLatin1String(where) + QStringLiteral(": m_lstDateRange=") << m_lstDateRange;
    qDebug().noquote() << QLatin1String(where) + QStringLiteral(": m_defaultDate=") << m_defaultDate;
}

DatabaseDriver *DatabaseSessionSourcePrivate::dialect() const
{
    return m_pDriver ? m_pDriver : DatabaseDriverFactory::driverByName(m_db.driverName());
}

QString DatabaseSessionSourcePrivate::quotedName(const QString &name, const char *what)
{
    const QString quoted = DatabaseDriver::quoteIdentifier(name);
    if (quoted.isEmpty()) {
        // The text is built in the last error before the caller sees the empty result; callers
        // test only for emptiness and leave this message standing.
        m_qsLastError = QStringLiteral("invalid %1 name \"%2\" in table \"%3\": not a plain identifier, nothing executed")
                            .arg(QLatin1String(what), name, m_qsTableName);
        qWarning().noquote() << "DatabaseSessionSource: " + m_qsLastError;
    }
    return quoted;
}

// Binding rules shared by both sinks: an unsigned int goes as a signed one; a NaN or infinite
// double as NULL (no target stores them); a negative zero as its text on the server, whose Qt
// driver would spell it "0"; a date as the start of its day; a time stamp without a date as
// NULL; a time stamp outside the range the target accepts as the default date at midnight.
// A time stamp goes as the text of its clock reading (WallClock), never through a zone.
QVariant BindRules::bound(const QVariant &value) const
{
    QVariant v = value;
    switch (v.userType()) {
    case QMetaType::UInt:
        // The bits are kept, so values above 2147483647 turn negative: 4294967295 is bound as -1.
        v = QVariant(int(v.toUInt()));
        break;
    case QMetaType::Double: {
        // Negative zero compares equal to 0, so only its sign bit tells it apart. It leaves at
        // once as text, while NaN and infinity become a null double that goes on to the dialect
        // below.
        const double d = v.toDouble();
        if (std::isnan(d) || std::isinf(d))
            v = QVariant(QVariant::Double);
        else if (d == 0 && std::signbit(d) && server)
            return QVariant(QStringLiteral("-0"));
        break;
    }
    case QMetaType::QDate:
        // The case does not end the work: now a time stamp, the date goes through the range check
        // and the spelling below. UTC has no clock changes, so midnight exists on each day.
        v = QDateTime(v.toDate(), QTime(0, 0), Qt::UTC);
        break;
    default:
        break;
    }
    if (v.userType() == QMetaType::QDateTime) {
        const QDateTime dt = WallClock::reading(v.toDateTime());
        if (!dt.isValid())
            return QVariant(QVariant::String);
        // Both ends belong to the range: a time stamp equal to low or high is kept. The fallback
        // is itself a null when the target's default date is not valid.
        if (ranged && (dt < low || dt > high))
            return fallback;
        return QVariant(WallClock::text(dt));
    }
    // Without a dialect the value is bound as it stands. The texts and nulls returned above do not
    // pass through the dialect.
    return dialect ? dialect->bindValue(v) : v;
}

const BindRules &DatabaseSessionSourcePrivate::bindRules() const
{
    // The rules are built on first use and kept in mutable members, so this const call may write
    // to the sink. Speller functions therefore carry a copy to other threads instead of calling
    // here.
    if (m_bRulesKnown)
        return m_rules;
    BindRules &rules = m_rules;
    // Starting from a fresh object matters: nothing below sets ranged back to false, so an old
    // range would otherwise stay in force after the target has none.
    rules = BindRules();
    rules.server = m_db.driverName() == QLatin1String("QPSQL");
    if (m_pDriver) {
        rules.dialect = m_pDriver;
    } else {
        // Copies of the rules share this driver, which lives until the last copy is gone. A driver
        // taken from the sink is only borrowed and has to outlive the copies.
        rules.ownDialect.reset(DatabaseDriverFactory::createDriver(m_db.driverName()));
        rules.dialect = rules.ownDialect.get();
    }
    // With fewer than two entries there is no range and no time stamp is replaced. With a range of
    // 1900-01-01 to 2100-12-31 and a default date of 1900-01-01, a time stamp in the year 1200 is
    // bound as midnight of 1900-01-01.
    if (m_lstDateRange.size() >= 2) {
        rules.ranged = true;
        rules.low = WallClock::reading(m_lstDateRange.at(0).toDateTime());
        rules.high = WallClock::reading(m_lstDateRange.at(1).toDateTime());
        const QDate fallback = m_defaultDate.toDate();
        rules.fallback = fallback.isValid() ? QVariant(WallClock::text(QDateTime(fallback, QTime(0, 0), Qt::UTC)))
                                            : QVariant(QVariant::String);
    }
    m_bRulesKnown = true;
    return rules;
}

QVariant DatabaseSessionSourcePrivate::boundValue(const QVariant &value) const
{
    return bindRules().bound(value);
}

void DatabaseSessionSourcePrivate::bindValues(QSqlQuery &query, const QVariantList &values) const
{
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, boundValue(values.at(i)));
}

void DatabaseSessionSourcePrivate::setLastError(const QSqlQuery &query, const QStringList &columns,
                                                const QVariantList &values, const char *function)
{
    // The values are reduced to descriptions before any text is put together, so both the log
    // lines and the last error are built from those alone.
    QStringList described;
    described.reserve(values.size());
    for (const QVariant &v : values)
        described << describeValue(v);
    // Reads for example: row 7 of users; columns: id, name; values: int QString:12. The three
    // texts go in by one arg call, which replaces in a single pass, so a percent sign in a name is
    // not taken for a place marker.
    const QString row = QStringLiteral("row %1 of %2; columns: %3; values: %4")
                            .arg(m_iRowNumber)
                            .arg(m_qsTableName, columns.join(QStringLiteral(", ")), described.join(QLatin1Char(' ')));
    const QString statement = query.lastQuery();
    const QString error = query.lastError().text();
    qWarning().noquote() << QLatin1String(function) + QStringLiteral(": insert failed on record; last query: ")
                                + statement + QLatin1Char('\n') + error;
    qWarning().noquote() << QLatin1String(function) + QStringLiteral(": values: ") + row;
    m_qsLastError = statement + QLatin1Char('\n') + error + QLatin1Char('\n') + row;
}

bool DatabaseSessionSourcePrivate::tryReconnect(const QSqlQuery &query)
{
    DatabaseDriver *dd = dialect();
    qDebug() << "DatabaseSessionSource::tryReconnect: dd=" << dd;
    // The driver closes a connection that its error shows lost; one still open had another
    // failure, which a reconnect would not cure.
    if (dd)
        dd->handleQueryError(m_db, query.lastError());
    // True comes back only when the connection was found closed and could be opened again. Queries
    // made before then belong to the lost connection, so the caller has to create and prepare its
    // own anew.
    bool result = false;
    if (!m_db.isOpen())
        result = open();
    qDebug() << "DatabaseSessionSource::tryReconnect: result=" << boolText(result);
    return result;
}

bool DatabaseSessionSourcePrivate::open()
{
    // Done even when the connection turns out to be open, so the next value bound takes the rules
    // afresh.
    m_bRulesKnown = false;
    const bool connected = m_db.isOpen();
    qDebug() << "DatabaseSessionSource::open: connected=" << boolText(connected);
    if (connected)
        return true;
    if (m_qsConnectionUrl.isEmpty()) {
        // A sink on the caller's connection opens it again with the parameters it was made with.
        if (!m_db.isValid() || !m_db.open()) {
            m_qsLastError = m_db.isValid() ? m_db.lastError().text() : QStringLiteral("no database connection");
            return false;
        }
        return true;
    }
    // A connection this sink opened earlier is closed before m_db is overwritten, since afterwards
    // nothing here would refer to it.
    if (m_bOwnsConnection)
        Database::close(m_db);
    bool ok = false;
    m_db = Database::open(m_qsConnectionUrl, &ok);
    // Set before the result is looked at, so that a connection that failed to open is also closed,
    // by the next attempt or the destructor.
    m_bOwnsConnection = true;
    if (!ok) {
        m_qsLastError = Database::lastError();
        return false;
    }
    // The driver comes before the range, which is read through it. A connection given by the
    // caller does not reach this point and keeps the driver and range it came with.
    m_pDriver = DatabaseDriverFactory::driverByName(m_db.driverName());
    readDateRange("DatabaseSessionSource::open");
    return m_db.isOpen();
}

DatabaseSessionSource::DatabaseSessionSource(const QString &connectionUrl)
    : SessionSource(*new DatabaseSessionSourcePrivate)
{
    Q_D(DatabaseSessionSource);
    // Nothing is connected yet: open() has to succeed before a table is chosen, because the
    // queries are made on the connection current at that time.
    d->m_qsConnectionUrl = connectionUrl;
}

DatabaseSessionSource::DatabaseSessionSource(QSqlDatabase db, DatabaseDriver *driver)
    : DatabaseSessionSource(*new DatabaseSessionSourcePrivate)
{
    Q_D(DatabaseSessionSource);
    // m_bOwnsConnection stays false here, so the destructor leaves this connection open.
    d->m_db = db;
    d->m_pDriver = driver;
    d->readDateRange("DatabaseSessionSource::DatabaseSessionSource");
}

DatabaseSessionSource::DatabaseSessionSource(DatabaseSessionSourcePrivate &dd)
    : SessionSource(dd)
{
}

DatabaseSessionSource::~DatabaseSessionSource() = default;

int DatabaseSessionSource::classType() const
{
    return DatabaseSource;
}

bool DatabaseSessionSource::open()
{
    Q_D(DatabaseSessionSource);
    return d->open();
}

bool DatabaseSessionSource::isOpen() const
{
    Q_D(const DatabaseSessionSource);
    return d->m_db.isOpen();
}

void DatabaseSessionSource::setTableName(const QString &name)
{
    Q_D(DatabaseSessionSource);
    qDebug() << "DatabaseSessionSource::setTableName: qsTableName=" << name;
    SessionSource::setTableName(name);
    // What was prepared for the table before is dropped. With the insert text empty, rows of a
    // table that is not blocked are refused until setColumns has built a new one.
    d->m_queryInsert = QSqlQuery(d->m_db);
    d->m_bInsertPrepared = false;
    d->m_queryBatch = QSqlQuery();
    d->m_iBatchPreparedRows = -1;
    d->m_qsInsertText.clear();
    d->m_iRowNumber = 0;
    d->m_binaryForms.clear();
    // The table filter is consulted only here; the row paths use the stored answer.
    d->m_bInsertBlocked = SessionSourcePrivate::isTableBlocked(d->m_qslAllowedTables, name);
    qDebug() << "DatabaseSessionSource::setTableName: d->m_bInsertBlocked=" << boolText(d->m_bInsertBlocked);
    // A blocked table is not quoted, so a name that could not be written raises no error when the
    // table is skipped anyway.
    d->m_qsQuotedTable = d->m_bInsertBlocked ? QString() : d->quotedName(name, "table");
}

void DatabaseSessionSource::setDatabaseTable(const DatabaseTable &table)
{
    Q_D(DatabaseSessionSource);
    SessionSource::setDatabaseTable(table);
    // The block and the table name checked here come from setTableName, which has to be called
    // first.
    if (!d->m_bUpdateTable || !d->m_pDriver || d->m_bInsertBlocked)
        return;
    // A definition changes only the table it was read for.
    if (table.tableName().compare(d->m_qsTableName, Qt::CaseInsensitive) != 0) {
        qWarning() << "DatabaseSessionSource::setDatabaseTable: definition of" << table.tableName()
                   << "not applied to" << d->m_qsTableName;
        return;
    }
    d->m_pDriver->updateTable(d->m_db, table);
}

bool DatabaseSessionSource::setColumns(const QStringList &columns)
{
    Q_D(DatabaseSessionSource);
    QStringList extended = columns;
    d->m_lstDefaultValues.clear();
    // Defaults fill only the columns the caller does not give. Name and value are appended in the
    // same step, so that a row followed by m_lstDefaultValues lines up with the columns: with id,
    // name given and a default for state, the row 7, x is stored as 7, x, state's default.
    for (auto it = d->m_mapDefaultValues.cbegin(); it != d->m_mapDefaultValues.cend(); ++it) {
        if (!columns.contains(it.key())) {
            extended << it.key();
            d->m_lstDefaultValues << it.value();
        }
    }
    SessionSource::setColumns(extended);
    // The match is exact, lower case included; without such a column the index is -1, which is
    // passed on to the entry filter.
    d->m_iIdColumn = extended.indexOf(QStringLiteral("id"));
    d->m_bInsertPrepared = false;
    d->m_binaryForms.clear();
    d->m_queryBatch = QSqlQuery();
    d->m_iBatchPreparedRows = -1;
    // A blocked table is skipped, not failed: the caller goes on, and each row is then counted and
    // dropped.
    if (d->m_bInsertBlocked)
        return true;
    if (d->m_qsQuotedTable.isEmpty())
        return false;
    QStringList quoted;
    quoted.reserve(extended.size());
    for (const QString &column : qAsConst(extended)) {
        const QString q = d->quotedName(column, "column");
        if (q.isEmpty())
            return false;
        quoted << q;
    }
    QStringList marks;
    marks.reserve(extended.size());
    for (int i = 0; i < extended.size(); ++i)
        marks << QStringLiteral("?");
    // Gives for example insert into T (a,b) values(?,?), with the names quoted. addEntriesAtOnce
    // cuts this text at " values(", so the spelling here and the search there have to change
    // together.
    d->m_qsInsertText = QStringLiteral("insert into %1 (%2) values(%3)")
                            .arg(d->m_qsQuotedTable, quoted.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
    d->m_queryInsert = QSqlQuery(d->m_db);
    d->m_bInsertPrepared = d->m_queryInsert.prepare(d->m_qsInsertText);
    // The insert text stays set after a failed prepare. Single rows are then refused with an error
    // report, while a multi-row insert still tries to prepare its own statement.
    if (!d->m_bInsertPrepared)
        d->m_qsLastError = d->m_qsInsertText + QLatin1Char('\n') + d->m_queryInsert.lastError().text();
    // Comes last because it looks at m_bInsertPrepared and at the column list, both settled above.
    d->readBinaryForms();
    return d->m_bInsertPrepared;
}

bool DatabaseSessionSource::addEntry(const QVariantList &row)
{
    Q_D(DatabaseSessionSource);
    // Counted before the filters, so the number is the row's place among the rows given, not among
    // those stored.
    ++d->m_iRowNumber;
    if (d->m_bInsertBlocked) {
        qDebug() << "DatabaseSessionSource::addEntry(): blocked";
        return true;
    }
    // The filter sees the completed row, since m_iIdColumn counts in the extended column list and
    // may point at an added default.
    const QVariantList values = row + d->m_lstDefaultValues;
    if (!SessionSourcePrivate::isEntryAllowed(d->m_hashAllowedEntries, d->m_iIdColumn, values)) {
        qDebug() << "DatabaseSessionSource::addEntry(): not allowed";
        return true;
    }
    // A refused name has left its own error, which tells more than a statement never prepared.
    if (d->m_qsQuotedTable.isEmpty() || d->m_qsInsertText.isEmpty())
        return false;
    const QString where = QStringLiteral("DatabaseSessionSource::addEntry()");
    try {
        d->bindValues(d->m_queryInsert, values);
        if (d->m_bInsertPrepared && d->m_queryInsert.exec())
            return true;
        // One reconnect per row: a connection that keeps dropping must not hold the caller
        // in a loop.
        if (d->m_bInsertPrepared && d->tryReconnect(d->m_queryInsert)) {
            // The old query is tied to the lost connection, and a newly prepared one holds no
            // values, so the statement is made again and the row bound a second time.
            d->m_queryInsert = QSqlQuery(d->m_db);
            d->m_bInsertPrepared = d->m_queryInsert.prepare(d->m_qsInsertText);
            if (!d->m_bInsertPrepared) {
                d->setLastError(d->m_queryInsert, d->m_qslColumns, values, "DatabaseSessionSource::addEntry()");
                return false;
            }
            d->bindValues(d->m_queryInsert, values);
            if (d->m_queryInsert.exec())
                return true;
        }
        d->setLastError(d->m_queryInsert, d->m_qslColumns, values, "DatabaseSessionSource::addEntry()");
        return false;
    } catch (...) {
        // An exception ends here and the row counts as refused, so one bad row does not unwind the
        // caller's loop.
        ExceptionHandler::instance()->handleCurrentException(where);
    }
    return false;
}

namespace {

// Bound values per multi-row statement: below what either engine takes in one statement.
constexpr int kValuesPerStatement = 30000;
constexpr int kRowsPerStatement = 500;

bool runSavepoint(QSqlDatabase db, const char *statement)
{
    // Runs in a query of its own, which leaves the prepared insert and its bound values alone.
    return QSqlQuery(db).exec(QString::fromLatin1(statement));
}

} // namespace

QList<QVariantList> DatabaseSessionSourcePrivate::acceptedRows(const QList<QVariantList> &rows)
{
    QList<QVariantList> accepted;
    accepted.reserve(rows.size());
    for (const QVariantList &row : rows) {
        ++m_iRowNumber;
        // The loop goes on for a blocked table because its rows still have to be counted.
        if (m_bInsertBlocked)
            continue;
        QVariantList values = row + m_lstDefaultValues;
        if (SessionSourcePrivate::isEntryAllowed(m_hashAllowedEntries, m_iIdColumn, values))
            accepted << values;
    }
    return accepted;
}

bool DatabaseSessionSource::addEntriesAtOnce(const QList<QVariantList> &rows)
{
    Q_D(DatabaseSessionSource);
    const QList<QVariantList> accepted = d->acceptedRows(rows);
    // A batch whose rows were all filtered out succeeds without a statement, and before the names
    // are looked at.
    if (accepted.isEmpty())
        return true;
    if (d->m_qsQuotedTable.isEmpty() || d->m_qsInsertText.isEmpty())
        return false;
    const int columns = d->m_qslColumns.size();
    // Ten columns would allow 3000 rows and are capped at 500; 100 columns give 300 rows. Beyond
    // 30000 columns the division gives 0, which is raised to 1 so that the loop below moves on,
    // and qMax keeps a table without columns from dividing by zero.
    const int perStatement = qBound(1, kValuesPerStatement / qMax(1, columns), kRowsPerStatement);
    const QString head = d->m_qsInsertText.left(d->m_qsInsertText.indexOf(QLatin1String(" values(")));
    const QString tuple = QLatin1Char('(') + BackupColumns::placeholders(columns) + QLatin1Char(')');
    for (int from = 0; from < accepted.size(); from += perStatement) {
        // The last chunk may be shorter: 1200 rows at 500 a statement go as 500, 500 and 200, and
        // the change to 200 prepares the statement again.
        const QList<QVariantList> chunk = accepted.mid(from, perStatement);
        // Batches mostly have one size: the statement for it is prepared once per table.
        if (d->m_iBatchPreparedRows != chunk.size()) {
            QStringList tuples;
            for (int i = 0; i < chunk.size(); ++i)
                tuples << tuple;
            d->m_queryBatch = QSqlQuery(d->m_db);
            // Reset before preparing, so that a failed attempt is not taken for a ready statement
            // by the next batch.
            d->m_iBatchPreparedRows = -1;
            if (!d->m_queryBatch.prepare(head + QStringLiteral(" values ") + tuples.join(QLatin1Char(',')))) {
                d->m_qsLastError = d->m_queryBatch.lastError().text();
                // The full number of rows given is taken back, not the accepted ones, because
                // acceptedRows counted the filtered rows too.
                d->m_iRowNumber -= rows.size();
                return false;
            }
            d->m_iBatchPreparedRows = chunk.size();
        }
        // Positions run on through the whole statement: with three columns the second row starts
        // at position 3.
        int position = 0;
        for (const QVariantList &values : chunk) {
            for (const QVariant &v : values)
                d->m_queryBatch.bindValue(position++, d->boundValue(v));
        }
        if (!d->m_queryBatch.exec()) {
            d->m_qsLastError = d->m_queryBatch.lastError().text();
            // The caller rolls back and tries the rows again; they keep their numbers.
            d->m_iRowNumber -= rows.size();
            return false;
        }
    }
    return true;
}

bool DatabaseSessionSource::copiesAtOnce() const
{
    Q_D(const DatabaseSessionSource);
    return PgRestoreCopy::available(d->m_db);
}

bool DatabaseSessionSource::copyEntries(const QList<QVariantList> &rows)
{
    return copyEntries(rows, QByteArray(), 0);
}

namespace {

void spellLine(const BindRules &rules, const QVariantList &values, QByteArray *lines)
{
    // A line is the bound values with tabs between them and a newline at the end. Using the same
    // rules as the inserts keeps a row the same whichever way it is stored.
    for (int i = 0; i < values.size(); ++i) {
        if (i > 0)
            *lines += '\t';
        PgRestoreCopy::appendValue(lines, rules.bound(values.at(i)));
    }
    *lines += '\n';
}

// Pieces of a quarter megabyte: the server has work as soon as the first is spelled, and one
// buffer serves the whole batch.
constexpr int kCopyPiece = 256 * 1024;

bool sendSpelled(PgRestoreCopy::CopyStream *copy, const QByteArray &spelled, QString *error)
{
    bool ok = true;
    // 614400 bytes go as 262144, 262144 and 90112. A piece may end in the middle of a row, since
    // the load is one stream of bytes. fromRawData makes no copy, so spelled has to stay unchanged
    // while it is sent.
    for (int at = 0; ok && at < spelled.size(); at += kCopyPiece)
        ok = copy->send(QByteArray::fromRawData(spelled.constData() + at, qMin(kCopyPiece, spelled.size() - at)), error);
    return ok;
}

QStringList quotedColumns(const QStringList &columns)
{
    // Reached only once the insert text exists, for which setColumns had each of these names
    // accepted, so an empty result is not checked for.
    QStringList quoted;
    quoted.reserve(columns.size());
    for (const QString &column : columns)
        quoted << DatabaseDriver::quoteIdentifier(column);
    return quoted;
}

// One text bulk load of the rows, the first spelledRows given as lines spelled ahead.
bool sendLines(DatabaseSessionSourcePrivate *d, const QList<QVariantList> &rows, const QByteArray &spelled, int spelledRows)
{
    PgRestoreCopy::CopyStream copy;
    bool ok = copy.begin(d->m_db, d->m_qsQuotedTable, quotedColumns(d->m_qslColumns), &d->m_qsLastError);
    if (ok && spelledRows > 0)
        ok = sendSpelled(&copy, spelled, &d->m_qsLastError);
    const BindRules &rules = d->bindRules();
    QByteArray piece;
    // Twice the piece size leaves room for the row that carries the buffer past the limit, so that
    // it seldom has to grow.
    piece.reserve(2 * kCopyPiece);
    for (int r = spelledRows; ok && r < rows.size(); ++r) {
        spellLine(rules, rows.at(r), &piece);
        // The last row sends what is left, however little. When every row was spelled ahead the
        // loop does not run and nothing more is sent.
        if (piece.size() >= kCopyPiece || r + 1 == rows.size()) {
            ok = copy.send(piece, &d->m_qsLastError);
            // Unlike clear(), this keeps the reserved memory for the next piece.
            piece.resize(0);
        }
    }
    return ok && copy.finish(&d->m_qsLastError);
}

// One binary bulk load of the tuples.
bool sendTuples(DatabaseSessionSourcePrivate *d, const QByteArray &tuples)
{
    PgRestoreCopy::CopyStream copy;
    // The order is fixed by the format: header, tuples, trailer. The chain stops at the first step
    // that fails, whose error is the one kept.
    return copy.begin(d->m_db, d->m_qsQuotedTable, quotedColumns(d->m_qslColumns), &d->m_qsLastError, true)
        && copy.send(CopyRows::header(), &d->m_qsLastError) && sendSpelled(&copy, tuples, &d->m_qsLastError)
        && copy.send(CopyRows::trailer(), &d->m_qsLastError) && copy.finish(&d->m_qsLastError);
}

} // namespace

DatabaseSessionSource::LineSpeller DatabaseSessionSource::lineSpeller() const
{
    Q_D(const DatabaseSessionSource);
    // A copy, not a reference: the function goes on spelling by the rules of this moment even if
    // the sink reads a new range or is gone.
    const BindRules rules = d->bindRules();
    return [rules](const QVariantList &row, QByteArray *lines) { spellLine(rules, row, lines); };
}

bool DatabaseSessionSource::copyEntries(const QList<QVariantList> &rows, const QByteArray &spelled, int spelledRows,
                                        bool binary)
{
    Q_D(DatabaseSessionSource);
    // Without the bulk load the bytes spelled ahead are of no use, and the rows are bound from
    // their values.
    if (!copiesAtOnce())
        return addEntriesAtOnce(rows);
    // Rows taken as given are the rows themselves: no copy of each, and what was spelled ahead
    // stands for the first of them.
    const bool asGiven = takesRowsAsGiven();
    // Both branches count each row given exactly once, here or in acceptedRows. Filtered or
    // extended rows no longer match what was spelled ahead, so that is dropped by setting
    // spelledRows to 0.
    if (asGiven)
        d->m_iRowNumber += rows.size();
    else
        spelledRows = 0;
    const QList<QVariantList> accepted = asGiven ? rows : d->acceptedRows(rows);
    if (accepted.isEmpty())
        return true;
    bool ok = !d->m_qsQuotedTable.isEmpty() && !d->m_qsInsertText.isEmpty();
    QByteArray tuples;
    // The tuples are complete before the load begins, so a value without a binary form turns the
    // batch to text while nothing has been sent. Bytes spelled as tuples cannot be used in a text
    // load, which then starts again at row 0.
    if (ok && asGiven && d->binaryTuples(accepted, spelled, spelledRows, binary, &tuples))
        ok = sendTuples(d, tuples);
    else if (ok)
        ok = sendLines(d, accepted, binary ? QByteArray() : spelled, binary ? 0 : spelledRows);
    if (ok)
        return true;
    // The caller rolls back and tries the rows again; they keep their numbers.
    d->m_iRowNumber -= rows.size();
    return false;
}

void DatabaseSessionSource::setBinaryCopy(bool on)
{
    Q_D(DatabaseSessionSource);
    d->m_bBinaryCopy = on;
    // Works before or after setColumns: before it no insert is prepared and the forms stay empty
    // until setColumns reads them; after it they are read, or cleared, right here.
    d->readBinaryForms();
}

void DatabaseSessionSourcePrivate::readBinaryForms()
{
    m_binaryForms.clear();
    // The check for PostgreSQL has to stand before the connection's handle is asked for below.
    if (!m_bBinaryCopy || !m_bInsertPrepared || !PgRestoreCopy::available(m_db))
        return;
    // The binary rules spell the time stamps of four-digit years as their clock readings; a
    // target that takes fewer stores its default date for the others, which the text rules do.
    const BindRules &rules = bindRules();
    // Binary needs a range from 0001-01-01 00:00 or earlier to 9999-12-31 23:59:59.999 or later,
    // or no range at all. A target that starts at 1900-01-01 goes as text, where the range check
    // replaces the time stamps before it.
    if (rules.ranged
        && (rules.low > QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC)
            || rules.high < QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC)))
        return;
    QHash<QString, unsigned> types;
    // If the column types cannot be read the forms stay empty, which sends the table as text.
    if (CopyRows::columnTypes(PgConnection::handle(m_db), m_qsQuotedTable.toUtf8(), &types))
        m_binaryForms = CopyRows::formsOf(types, m_qslColumns);
}

bool DatabaseSessionSourcePrivate::binaryTuples(const QList<QVariantList> &rows, const QByteArray &spelled,
                                                int spelledRows, bool binary, QByteArray *tuples) const
{
    // Rows spelled ahead as text lines cannot open a binary load, so these batches stay with text
    // and keep the work already done.
    if (m_binaryForms.isEmpty() || (spelledRows > 0 && !binary))
        return false;
    if (spelledRows > 0)
        *tuples = spelled;
    // With 600 of 1000 rows spelled ahead, the other 400 are added here. On false *tuples may hold
    // part of the batch and must not be sent.
    for (int r = spelledRows; r < rows.size(); ++r) {
        if (!CopyRows::spellRow(rows.at(r), m_binaryForms, tuples))
            return false;
    }
    return true;
}

DatabaseSessionSource::PageSpeller DatabaseSessionSource::tupleSpeller() const
{
    Q_D(const DatabaseSessionSource);
    // The empty function has to be tested for before it is called: calling an empty std::function
    // throws.
    if (d->m_binaryForms.isEmpty() || !takesRowsAsGiven())
        return PageSpeller();
    // Captured by value, so the function does not touch the sink and still works after it has
    // moved to another table; its bytes fit only the table it was made for.
    const QVector<CopyRows::Column> forms = d->m_binaryForms;
    return [forms](const std::vector<QVariantList> &rows, QByteArray *tuples, std::vector<int> *ends) {
        ends->reserve(rows.size());
        for (const QVariantList &row : rows) {
            if (!CopyRows::spellRow(row, forms, tuples)) {
                // The page is given up as a whole, including rows already spelled, so a caller
                // never finds some rows with bytes and others without.
                tuples->clear();
                ends->assign(rows.size(), 0);
                return;
            }
            // Ends are offsets from the start of the buffer: rows of 20 and 30 bytes give 20 and
            // 50. Both outputs are appended to, so they should arrive empty.
            ends->push_back(tuples->size());
        }
    };
}

DatabaseSessionSource::PageSpeller DatabaseSessionSource::pageSpeller()
{
    return PageSpeller();
}

bool DatabaseSessionSource::addSpelledEntries(std::vector<QVariantList> *rows, int from, int to, const char *, int)
{
    bool ok = true;
    for (int i = from; i < to; ++i)
        ok = addEntry(rows->at(size_t(i))) && ok;
    return ok;
}

bool DatabaseSessionSource::takesRowsAsGiven() const
{
    Q_D(const DatabaseSessionSource);
    // Looked up at each call, so a filter set later turns the answer to false at once.
    return !d->m_bInsertBlocked && d->m_bInsertPrepared && d->m_hashAllowedEntries.isEmpty() && d->m_lstDefaultValues.isEmpty();
}

void DatabaseSessionSource::countRowsStored(int rows)
{
    Q_D(DatabaseSessionSource);
    d->m_iRowNumber += rows;
}

int DatabaseSessionSource::addEntries(const QList<QVariantList> &rows, bool bSavepoints)
{
    Q_D(DatabaseSessionSource);
    int refused = 0;
    QString firstRefusal;
    for (const QVariantList &row : rows) {
        if (bSavepoints)
            runSavepoint(d->m_db, "savepoint quv_rows");
        const bool ok = addEntry(row);
        // Release keeps the row and gives up its savepoint. Rolling back undoes the refused row
        // alone and makes the transaction usable again, with the rows before it still in place.
        if (bSavepoints)
            runSavepoint(d->m_db, ok ? "release savepoint quv_rows" : "rollback to savepoint quv_rows");
        // The count is compared before it is raised, so only the first refusal is saved; later
        // ones overwrite the last error, which is why it is put back after the loop.
        if (!ok && refused++ == 0)
            firstRefusal = d->m_qsLastError;
    }
    if (refused > 0)
        d->m_qsLastError = firstRefusal;
    return refused;
}

void DatabaseSessionSource::setAllowedEntries(const QHash<QString, bool> &entries)
{
    Q_D(DatabaseSessionSource);
    // Read for each row, so a change also applies to the table already being filled.
    d->m_hashAllowedEntries = entries;
}

void DatabaseSessionSource::setAllowedTables(const QStringList &tables)
{
    Q_D(DatabaseSessionSource);
    // Takes effect at the next setTableName, which is where the list is read.
    d->m_qslAllowedTables = tables;
}

void DatabaseSessionSource::setUpdateTable(bool on)
{
    Q_D(DatabaseSessionSource);
    // Read by setDatabaseTable, so it has to be on before the definition arrives.
    d->m_bUpdateTable = on;
}
