#ifndef QUV_PGROWS_P_H
#define QUV_PGROWS_P_H

#include <QByteArray>
#include <QList>
#include <QVariant>
#include <QVector>

#include <vector>

typedef struct pg_result PGresult;

// What the page readers share: the rows of a result as Qt's driver makes them, and the text
// form of an array of ids that the row statement takes as its one parameter.
namespace PgRows {

std::vector<QVariantList> decode(const PGresult *result, const QVector<int> &kinds, const QVector<int> &types, int policy);
// Each id quoted, its quotes and backslashes escaped.
QByteArray idArray(const QList<QByteArray> &ids);

} // namespace PgRows

#endif
