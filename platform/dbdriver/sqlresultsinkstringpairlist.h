#ifndef QUV_SQLRESULTSINKSTRINGPAIRLIST_H
#define QUV_SQLRESULTSINKSTRINGPAIRLIST_H

#include "isqlresultsink.h"

#include <QList>
#include <QPair>
#include <QString>

// Keeps the first two values of every row as texts (a row with one value gives an empty
// second text).
class SqlResultSinkStringPairList : public ISqlResultSink
{
public:
    bool addRow(const QVariantList &row) override;
    QList<QPair<QString, QString>> data() const;

private:
    QList<QPair<QString, QString>> m_data;
};

#endif
