#ifndef QUV_PRODUCTDOMAIN_H
#define QUV_PRODUCTDOMAIN_H

#include "quvwebdomain.h"

#include <QString>
#include <QUrl>

// The product's domain, from its one web-domain constant without the "www." of the host:
// the WebSocket subprotocols and other names shared with outside clients are built from it.
inline QString QuvProductDomain()
{
    static const QString domain = [] {
        QString host = QUrl(QStringLiteral(QUV_WEB_DOMAIN)).host();
        if (host.startsWith(QLatin1String("www.")))
            host.remove(0, 4);
        return host;
    }();
    return domain;
}

#endif
