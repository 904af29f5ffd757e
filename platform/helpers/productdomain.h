#ifndef QUV_PRODUCTDOMAIN_H
#define QUV_PRODUCTDOMAIN_H

#include <QString>

// The product's web domain: WebSocket subprotocols and other names shared with outside
// clients are built from it, so it never changes.
inline QString QuvProductDomain()
{
    return QStringLiteral("quvzarn.com");
}

#endif
