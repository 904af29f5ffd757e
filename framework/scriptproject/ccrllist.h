#ifndef QUV_CCRLLIST_H
#define QUV_CCRLLIST_H

#include "ccrl.h"
#include "clightlist.h"

#include <QList>

// Rows of quv_crlcalist as the database layer returns them.
class CCrlList : public CLightListOf<CCrl, CCrlList>
{
public:
    CCrlList() = default;
    CCrlList(const CCrlList &other) = default;
    CCrlList(const QList<CCrl> &rows);

    // Index of the first row whose id equals the text exactly, or -1.
    int findById(const QString &id) const;
    // The CA certificate of every row in list order, empty ones included.
    QList<QByteArray> certificates() const;
};

#endif
