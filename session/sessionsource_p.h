#ifndef QUV_SESSIONSOURCE_P_H
#define QUV_SESSIONSOURCE_P_H

#include "sessionsource.h"

// State of every source; each class's private record extends its parent's.
class SessionSourcePrivate
{
public:
    virtual ~SessionSourcePrivate();

    QString m_qsTableName;
    DatabaseTable m_table;
    QStringList m_qslColumns;
    qint32 m_iRecordsCount = 0;
    QString m_qsLastError;
    qint32 m_iVersion = 0;
    QHash<QString, qint64> m_hashSavedPositions;
    QMap<QString, QVariant> m_mapDefaultValues;
    QVariantList m_lstDefaultValues;

    // The filters that the file, database and helper sinks share: a non-empty list blocks every
    // table it does not name (any letter case); a non-empty hash lets through only rows whose
    // "id" value, as text, is one of its keys.
    static bool isTableBlocked(const QStringList &allowedTables, const QString &table);
    static bool isEntryAllowed(const QHash<QString, bool> &allowedEntries, int idColumn, const QVariantList &row);
};

#endif
