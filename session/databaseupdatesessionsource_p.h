/*
 * Holds what setColumns prepares for the update statement and addEntry then binds for each row.
 */
#ifndef QUV_DATABASEUPDATESESSIONSOURCE_P_H
#define QUV_DATABASEUPDATESESSIONSOURCE_P_H

#include "databasesessionsource_p.h"
#include "databaseupdatesessionsource.h"

class DatabaseUpdateSessionSourcePrivate : public DatabaseSessionSourcePrivate
{
public:
    ~DatabaseUpdateSessionSourcePrivate() override;

    QSqlQuery m_queryUpdate;
    QStringList m_qslIdFields;
    // -1 marks an id field not among the columns.
    QList<int> m_lstIdFieldPositions;
    // "a=? and b=?" over the quoted id fields.
    QString m_qsIdCondition;
};

#endif
