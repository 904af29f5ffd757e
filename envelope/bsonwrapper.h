#ifndef BSONWRAPPER_H
#define BSONWRAPPER_H

#include "bsonexception.h"
#include "bsonwriter.h"

#include <QByteArray>
#include <QVariant>

// Converts variant values to BSON (raw document bytes, or canonical Extended JSON text) and back.
class BSonWrapper
{
public:
    // Null value: empty result. Throws BSonException for an unsupported type.
    static QByteArray stringify(const QVariant &value, const BSonValueFilter &filter = BSonValueFilter(),
                                bool binary = true);
    // Empty data: invalid value, ok untouched. Invalid data: invalid value, ok false.
    // The filter is accepted for symmetry and not used. Throws BSonException for an unsupported type.
    static QVariant parse(const QByteArray &data, const BSonValueFilter &filter = BSonValueFilter(),
                          bool binary = true, bool *ok = nullptr);
};

#endif
