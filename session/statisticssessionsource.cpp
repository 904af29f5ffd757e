/*
 * Collects figures about a backup while the writing calls run, and stores no row values.
 * setTableName picks the key under which the later calls file their definition, count and columns;
 * the getters read those maps by name. Name the table before anything that belongs to it.
 */
#include "statisticssessionsource.h"
#include "statisticssessionsource_p.h"

StatisticsSessionSource::StatisticsSessionSource()
    : SessionSource(*new StatisticsSessionSourcePrivate)
{
}

StatisticsSessionSource::StatisticsSessionSource(StatisticsSessionSourcePrivate &dd)
    : SessionSource(dd)
{
}

int StatisticsSessionSource::classType() const
{
    return StatisticsSource;
}

void StatisticsSessionSource::setTableName(const QString &name)
{
    Q_D(StatisticsSessionSource);
    SessionSource::setTableName(name);
    d->m_qsCurrentTable = name;
    d->m_qslTables << name;
}

void StatisticsSessionSource::setDatabaseTable(const DatabaseTable &table)
{
    Q_D(StatisticsSessionSource);
    SessionSource::setDatabaseTable(table);
    d->m_mapTables.insert(d->m_qsCurrentTable, table);
}

void StatisticsSessionSource::setRecordsCount(int count)
{
    Q_D(StatisticsSessionSource);
    SessionSource::setRecordsCount(count);
    // Replaces the count kept so far, while addEntry adds to it: 3 rows, then a count of 10, then
    // 2 rows give 12.
    d->m_mapCounts.insert(d->m_qsCurrentTable, count);
}

bool StatisticsSessionSource::setColumns(const QStringList &columns)
{
    Q_D(StatisticsSessionSource);
    SessionSource::setColumns(columns);
    d->m_mapColumns.insert(d->m_qsCurrentTable, columns);
    return true;
}

bool StatisticsSessionSource::addEntry(const QVariantList &)
{
    Q_D(StatisticsSessionSource);
    // A table without a count starts at 0 here, as operator[] inserts the missing key.
    ++d->m_mapCounts[d->m_qsCurrentTable];
    return true;
}

QStringList StatisticsSessionSource::tables() const
{
    Q_D(const StatisticsSessionSource);
    return d->m_qslTables;
}

DatabaseTable StatisticsSessionSource::table(const QString &name) const
{
    Q_D(const StatisticsSessionSource);
    // An unknown name gives a default-constructed table and no new map entry.
    return d->m_mapTables.value(name);
}

int StatisticsSessionSource::recordsCount(const QString &name) const
{
    Q_D(const StatisticsSessionSource);
    return d->m_mapCounts.value(name, 0);
}

QStringList StatisticsSessionSource::columns(const QString &name) const
{
    Q_D(const StatisticsSessionSource);
    return d->m_mapColumns.value(name);
}
