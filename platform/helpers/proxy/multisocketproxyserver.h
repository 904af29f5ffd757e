#ifndef MULTISOCKETPROXYSERVER_H
#define MULTISOCKETPROXYSERVER_H

#include "socketproxyserver.h"

// The raw proxy that one exchange service may keep besides its per-protocol proxies. Nothing
// builds one yet; the services that could hold one only stop it, which SocketProxyServer does.
class MultiSocketProxyServer : public SocketProxyServer
{
    Q_OBJECT
public:
    explicit MultiSocketProxyServer(QObject *parent = nullptr);
};

#endif
