/*
 * Asks the list's own first row for its table and columns, or a default row made in a temporary
 * list when there is none.
 */
#include "clightlist.h"

#include <QScopedPointer>

CLightList::~CLightList() = default;

QString CLightList::tableName() const
{
    if (getCount() > 0)
        return getObject(0)->tableName();
    QScopedPointer<CLightList> probe(newList());
    return probe->createObject()->tableName();
}

QStringList CLightList::properties() const
{
    if (getCount() > 0)
        return getObject(0)->properties();
    QScopedPointer<CLightList> probe(newList());
    return probe->createObject()->properties();
}
