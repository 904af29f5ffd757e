#ifndef QUV_PRPOBJECTBYTEARRAY_H
#define QUV_PRPOBJECTBYTEARRAY_H

#include "prpbase.h"

// A property whose value is an object stored as bytes: the subclass is the object and turns
// itself into bytes and back.
class PrpObjectByteArray : public PrpBase
{
public:
    explicit PrpObjectByteArray(const QString &name = QString());

    // Called by the object after its value was replaced. A value that is being loaded is not a
    // change; any other one is.
    virtual void valueChange();
};

#endif
