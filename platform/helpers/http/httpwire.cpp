/*
 * Completes a copy of a request header before it is sent, adding the host, length and connection
 * lines it lacks.
 */
#include "httpwire.h"

namespace HttpWire {

bool isMethod(const QString &method, const char *name)
{
    return method.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

QHttpRequestHeader framedRequest(const QHttpRequestHeader &header, qint64 bodySize, const QString &host, bool close)
{
    QHttpRequestHeader out = header;
    if (!out.hasKey(QStringLiteral("host")) && !host.isEmpty())
        out.setValue(QStringLiteral("Host"), host);
    const QString method = out.method();
    const bool carriesBody = bodySize > 0 || isMethod(method, "POST") || isMethod(method, "PUT")
        || isMethod(method, "PATCH");
    // A stated length that differs from the body is replaced: 10 with a 12-byte body leaves as 12,
    // and an empty POST gets 0. A transfer-encoding line rules out adding a length.
    if (carriesBody && !out.hasKey(QStringLiteral("transfer-encoding"))
        && (!out.hasContentLength() || qint64(out.contentLength()) != bodySize))
        out.setValue(QStringLiteral("Content-Length"), QString::number(bodySize));
    if (close && !out.hasKey(QStringLiteral("connection")))
        out.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    return out;
}

} // namespace HttpWire
