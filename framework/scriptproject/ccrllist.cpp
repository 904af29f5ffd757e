/*
 * Adds an id lookup and a certificate extract to a list of CCrl rows; certificates() keeps one
 * entry per row, so position i there belongs to row i here.
 */
#include "ccrllist.h"

#include <QDebug>

CCrlList::CCrlList(const QList<CCrl> &rows)
{
    QList<CCrl>::operator=(rows);
}

int CCrlList::findById(const QString &id) const
{
    for (int i = 0; i < size(); ++i) {
        if (at(i).id() == id)
            return i;
    }
    return -1;
}

QList<QByteArray> CCrlList::certificates() const
{
    qDebug("CCrlList::certificates(): begin, count %d", size());
    QList<QByteArray> list;
    for (const CCrl &row : *this)
        list.append(row.caCert());
    qDebug("CCrlList::certificates(): end, count %d", list.size());
    return list;
}
