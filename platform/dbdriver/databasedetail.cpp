/*
 * Holds the table of database kinds and finds entries by Qt driver name or, ignoring case, by
 * internal type name.
 */
#include "databasedetail.h"

#include <QList>

namespace {
const QList<DatabaseDetail> &details()
{
    // Built on first use and kept until exit, so the pointers handed out by both lookups stay
    // valid and must not be deleted.
    static const QList<DatabaseDetail> list = {
        DatabaseDetail(QStringLiteral("QSQLITE"), QStringLiteral("sqlite"), 0),
        DatabaseDetail(QStringLiteral("QPSQL"), QStringLiteral("postgresql"), 5432),
    };
    return list;
}
}

DatabaseDetail::DatabaseDetail(const QString &name, const QString &internal, int defaultPort)
    : m_name(name)
    , m_internal(internal)
    , m_defaultPort(defaultPort)
{
}

const DatabaseDetail *DatabaseDetail::findDatabaseByName(const QString &qtDriverName)
{
    for (const DatabaseDetail &d : details()) {
        if (d.m_name == qtDriverName)
            return &d;
    }
    return nullptr;
}

const DatabaseDetail *DatabaseDetail::findDatabaseByInternal(const QString &type)
{
    for (const DatabaseDetail &d : details()) {
        // "PostgreSQL" therefore finds the postgresql entry too.
        if (d.m_internal.compare(type, Qt::CaseInsensitive) == 0)
            return &d;
    }
    return nullptr;
}

bool DatabaseDetail::isQUVFirewall(const QString &type)
{
    return type.compare(QLatin1String("quvfw"), Qt::CaseInsensitive) == 0;
}
