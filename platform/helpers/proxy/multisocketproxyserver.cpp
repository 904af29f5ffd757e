/*
 * The constructor passes its parent to SocketProxyServer and adds nothing.
 */
#include "multisocketproxyserver.h"

MultiSocketProxyServer::MultiSocketProxyServer(QObject *parent)
    : SocketProxyServer(parent)
{
}
