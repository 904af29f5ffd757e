#ifndef QUV_ISQLRESULTSINK_H
#define QUV_ISQLRESULTSINK_H

#include <QStringList>
#include <QVariantList>

// Receives the rows of a query that ran over one or more connections, in their final order,
// on the thread that called the query.
class ISqlResultSink
{
public:
    virtual ~ISqlResultSink() = default;
    // Column names of the rows that follow.
    virtual void setHeaders(const QStringList &headers) { Q_UNUSED(headers) }
    // One row; false stops the rows that would follow.
    virtual bool addRow(const QVariantList &row) = 0;
};

#endif
