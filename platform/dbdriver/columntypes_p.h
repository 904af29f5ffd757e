#ifndef QUV_COLUMNTYPES_P_H
#define QUV_COLUMNTYPES_P_H

#include <QString>
#include <QVariant>

// The column type names both dialects write, and their reading back.
namespace ColumnTypes {

// SQL type of a variant type; empty for a type the layer does not store.
QString sqlType(int variantType, int maxLen, bool server);
// Variant type of a declared SQL type (as the database reports it), with the string length.
int variantType(const QString &sqlType, int *maxLen);
// A stored value as the declared type, for engines that keep values by storage class.
QVariant toType(const QVariant &value, int variantType);

} // namespace ColumnTypes

#endif
