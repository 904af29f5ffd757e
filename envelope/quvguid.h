#ifndef QUVGUID_H
#define QUVGUID_H

#include <QString>

// Random GUIDs in the braced text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
class QUVGuid
{
public:
    // All 128 bits are random (no version or variant bits), lowercase hex in byte order.
    static QString getMSStyleGuid();
};

#endif
