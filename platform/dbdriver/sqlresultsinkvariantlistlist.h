#ifndef QUV_SQLRESULTSINKVARIANTLISTLIST_H
#define QUV_SQLRESULTSINKVARIANTLISTLIST_H

#include "isqlresultsink.h"

#include <QList>

// Keeps every row as it came, with the column names.
class SqlResultSinkVariantListList : public ISqlResultSink
{
public:
    void setHeaders(const QStringList &headers) override;
    bool addRow(const QVariantList &row) override;
    QStringList headers() const;
    QList<QVariantList> data() const;

private:
    QStringList m_headers;
    QList<QVariantList> m_data;
};

#endif
