/*
 * Holds a query result in memory as it arrives; a second setHeaders replaces the names but leaves
 * the rows.
 */
#include "sqlresultsinkvariantlistlist.h"

void SqlResultSinkVariantListList::setHeaders(const QStringList &headers)
{
    m_headers = headers;
}

bool SqlResultSinkVariantListList::addRow(const QVariantList &row)
{
    m_data.append(row);
    return true;
}

QStringList SqlResultSinkVariantListList::headers() const
{
    return m_headers;
}

QList<QVariantList> SqlResultSinkVariantListList::data() const
{
    return m_data;
}
