#ifndef HTTPWIRE_H
#define HTTPWIRE_H

#include "qhttprequestheader.h"

#include <QString>

// What the asking side adds to a request before it leaves, the same for every client.
namespace HttpWire {

bool isMethod(const QString &method, const char *name);
// A "Host" line when there is none, a length for a body (and for the methods that carry
// one), and "Connection: close" when asked for.
QHttpRequestHeader framedRequest(const QHttpRequestHeader &header, qint64 bodySize, const QString &host,
                                 bool close);

} // namespace HttpWire

#endif
