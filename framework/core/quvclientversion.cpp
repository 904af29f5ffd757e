#include "quvclientversion.h"

Version QUVClient::version()
{
    // Built on first use, so that other static initialisers may already ask for it.
    static const Version clientVersion(2, 0, QStringLiteral("2.0"));
    return clientVersion;
}

int QUVClient::databaseVersion()
{
    return 133042;
}

int QUVClient::scannerRoomDbVersion()
{
    return 44;
}
