/*
 * Marks the property non-null and, unless it is loading, changed once its object's value was
 * replaced.
 */
#include "prpobjectbytearray.h"

PrpObjectByteArray::PrpObjectByteArray(const QString &name)
    : PrpBase(name)
{
}

void PrpObjectByteArray::valueChange()
{
    setIsNull(false);
    if (!isLoading())
        setChanged(true);
}
