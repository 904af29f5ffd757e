/*
 * Supplies the fallback behaviour of a row source: reads answer with empty or zero values, header
 * writes and filters are ignored, and the remaining setters keep their value in the private
 * record. Derived sources override what they support and can pass an extended record through the
 * protected constructor. The filter rules are static helpers that get their lists as arguments,
 * since the base applies no filter itself.
 */
#include "sessionsource.h"
#include "sessionsource_p.h"

namespace {

// The static local makes the registration run once, however many sources are constructed.
void registerSourceType()
{
    // The session's slots take sources through queued and by-name calls.
    static const int id = qRegisterMetaType<SessionSource *>("SessionSource*");
    Q_UNUSED(id)
}

} // namespace

SessionSourcePrivate::~SessionSourcePrivate() = default;

bool SessionSourcePrivate::isTableBlocked(const QStringList &allowedTables, const QString &table)
{
    // With the list {"Users"}, "users" passes and "orders" is blocked; an empty list blocks
    // nothing.
    return !allowedTables.isEmpty() && !allowedTables.contains(table, Qt::CaseInsensitive);
}

bool SessionSourcePrivate::isEntryAllowed(const QHash<QString, bool> &allowedEntries, int idColumn,
                                          const QVariantList &row)
{
    if (allowedEntries.isEmpty() || idColumn < 0)
        return true;
    // Only the key counts: an entry stored with the value false still lets its row through. A row
    // too short for idColumn is looked up as an empty string.
    return allowedEntries.contains(row.value(idColumn).toString());
}

SessionSource::SessionSource()
    : SessionSource(*new SessionSourcePrivate)
{
}

// Takes ownership of `dd`, which must come from new; the record's virtual destructor lets the base
// pointer delete an extended one.
SessionSource::SessionSource(SessionSourcePrivate &dd)
    : d_ptr(&dd)
{
    registerSourceType();
}

SessionSource::~SessionSource() = default;

qint64 SessionSource::position() const { return 0; }
QString SessionSource::readBackupType() { return QString(); }
int SessionSource::readDatabaseVersion() { return 0; }

QStringList SessionSource::readTables(int, int, bool &hasIndex)
{
    hasIndex = false;
    return QStringList();
}

void SessionSource::startReadTable(const QString &) {}
DatabaseTable SessionSource::readDatabaseTable() { return DatabaseTable(); }
int SessionSource::readRecordsCount() { return 0; }
QStringList SessionSource::readColumns() { return QStringList(); }
QVariantList SessionSource::readNextLine() { return QVariantList(); }
void SessionSource::writeBackupType(const QString &) {}
void SessionSource::writeDatabaseVersion(int) {}
void SessionSource::writeTables(const QStringList &) {}
void SessionSource::writeTablePosition(qint64) {}
void SessionSource::writeTablePosition(qint64, qint64) {}

void SessionSource::setTableName(const QString &name)
{
    d_func()->m_qsTableName = name;
}

void SessionSource::setDatabaseTable(const DatabaseTable &table)
{
    d_func()->m_table = table;
}

void SessionSource::setRecordsCount(int count)
{
    d_func()->m_iRecordsCount = count;
}

bool SessionSource::setColumns(const QStringList &columns)
{
    d_func()->m_qslColumns = columns;
    return true;
}

void SessionSource::setVersion(int version)
{
    d_func()->m_iVersion = version;
}

bool SessionSource::addEntry(const QVariantList &)
{
    // Rows are refused here without setting lastError(), so a sink has to override this.
    return false;
}

void SessionSource::setAllowedEntries(const QHash<QString, bool> &) {}
void SessionSource::setAllowedTables(const QStringList &) {}
bool SessionSource::flush() { return true; }

void SessionSource::setDefaultValues(const QMap<QString, QVariant> &values)
{
    d_func()->m_mapDefaultValues = values;
}

int SessionSource::recordsCount() const { return d_func()->m_iRecordsCount; }
QString SessionSource::lastError() const { return d_func()->m_qsLastError; }
int SessionSource::version() const { return d_func()->m_iVersion; }
QStringList SessionSource::columns() const { return d_func()->m_qslColumns; }

void SessionSource::savePosition(const QString &tableName)
{
    d_func()->m_hashSavedPositions.insert(tableName, position());
}

qint64 SessionSource::getSavedPosition(const QString &tableName) const
{
    // 0 is also the answer for a name never saved. Names match by exact case here, unlike in
    // isTableBlocked().
    return d_func()->m_hashSavedPositions.value(tableName, 0);
}
