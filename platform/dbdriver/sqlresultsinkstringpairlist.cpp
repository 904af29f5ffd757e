/*
 * Turns each row into a pair of texts and stores the pairs in arrival order.
 */
#include "sqlresultsinkstringpairlist.h"

bool SqlResultSinkStringPairList::addRow(const QVariantList &row)
{
    m_data.append(qMakePair(row.value(0).toString(), row.value(1).toString()));
    return true;
}

QList<QPair<QString, QString>> SqlResultSinkStringPairList::data() const
{
    return m_data;
}
