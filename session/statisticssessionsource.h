#ifndef QUV_STATISTICSSESSIONSOURCE_H
#define QUV_STATISTICSSESSIONSOURCE_H

#include "sessionsource.h"

class StatisticsSessionSourcePrivate;

// A sink that keeps, per table, the definition, the columns and the number of rows instead of
// the rows: what a backup file holds, without restoring it.
class StatisticsSessionSource : public SessionSource
{
    Q_DECLARE_PRIVATE(StatisticsSessionSource)
public:
    StatisticsSessionSource();

    int classType() const override;

    void setTableName(const QString &name) override;
    void setDatabaseTable(const DatabaseTable &table) override;
    void setRecordsCount(int count) override;
    bool setColumns(const QStringList &columns) override;
    // Counts the row; a count set before and the rows added add up.
    bool addEntry(const QVariantList &row) override;

    // Every name given to setTableName, in call order (a repeated one listed again).
    QStringList tables() const;
    DatabaseTable table(const QString &name) const;
    int recordsCount(const QString &name) const;
    QStringList columns(const QString &name) const;
    using SessionSource::columns;
    using SessionSource::recordsCount;

protected:
    explicit StatisticsSessionSource(StatisticsSessionSourcePrivate &dd);
};

#endif
