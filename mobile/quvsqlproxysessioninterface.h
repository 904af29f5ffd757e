#ifndef QUVSQLPROXYSESSIONINTERFACE_H
#define QUVSQLPROXYSESSIONINTERFACE_H

#include <QString>

// Who counts proxied connections against user sessions (the WebSocket request handler).
class QUVSqlProxySessionInterface
{
public:
    virtual ~QUVSqlProxySessionInterface() = default;
    // Whether the connection socketId may be added to the user session sessionId.
    virtual bool checkForSession(const QString &socketId, const QString &sessionId) = 0;
};

#endif
