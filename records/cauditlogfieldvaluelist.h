#ifndef CAUDITLOGFIELDVALUELIST_H
#define CAUDITLOGFIELDVALUELIST_H

#include "cauditlogfieldvalue.h"

#include <QList>
#include <QVariantList>

class CAuditLogFieldValueList : public QList<CAuditLogFieldValue>
{
public:
    using QList<CAuditLogFieldValue>::QList;

    bool fromList(const QVariantList &list);
    // Spreads a localized string, a string list or a list over several values; anything else is one value.
    void fromVariant(const QVariant &variant);
    QVariantList toList() const;
    QSet<QString> texts() const;
};

#endif
