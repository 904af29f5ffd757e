/*
 * Holds the maps behind the per-table figures, keyed by table name; m_qsCurrentTable is the key
 * the setters write under.
 */
#ifndef QUV_STATISTICSSESSIONSOURCE_P_H
#define QUV_STATISTICSSESSIONSOURCE_P_H

#include "sessionsource_p.h"
#include "statisticssessionsource.h"

class StatisticsSessionSourcePrivate : public SessionSourcePrivate
{
public:
    QString m_qsCurrentTable;
    QStringList m_qslTables;
    QMap<QString, DatabaseTable> m_mapTables;
    QMap<QString, int> m_mapCounts;
    QMap<QString, QStringList> m_mapColumns;
};

#endif
