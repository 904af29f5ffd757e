#ifndef QUV_QUVCLIENTVERSION_H
#define QUV_QUVCLIENTVERSION_H

#include "version.h"

// The version numbers of the system as a whole.
class QUVClient
{
public:
    QUVClient() = delete;

    static Version version();
    // Schema version written into database backups.
    static int databaseVersion();
    static int scannerRoomDbVersion();
};

#endif
