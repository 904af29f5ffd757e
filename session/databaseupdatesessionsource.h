#ifndef QUV_DATABASEUPDATESESSIONSOURCE_H
#define QUV_DATABASEUPDATESESSIONSOURCE_H

#include "databasesessionsource.h"

class DatabaseUpdateSessionSourcePrivate;

// A database sink that, once id fields are set, updates the row with the same id values and
// inserts only rows without a match. It neither reconnects nor dates the values by a range.
class DatabaseUpdateSessionSource : public DatabaseSessionSource
{
    Q_DECLARE_PRIVATE(DatabaseUpdateSessionSource)
public:
    explicit DatabaseUpdateSessionSource(QSqlDatabase db);

    int classType() const override;

    void setIdFields(const QStringList &fields);
    bool setColumns(const QStringList &columns) override;
    bool addEntry(const QVariantList &row) override;

protected:
    explicit DatabaseUpdateSessionSource(DatabaseUpdateSessionSourcePrivate &dd);
};

#endif
