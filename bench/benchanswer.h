#ifndef BENCHANSWER_H
#define BENCHANSWER_H

#include "qhttpresponseheader.h"

#include <ctime>

// The short answer the HTTP benchmarks send: the header lines nginx sends (Server, Date,
// Content-Type, Content-Length, Connection), so both put the same bytes on the wire. The Date
// line changes once a second, as nginx keeps it: the header is touched only when the second
// moved. Each thread keeps its own answer and second.
inline void refreshDate(QHttpResponseHeader *response)
{
    static thread_local std::time_t last = 0;
    const std::time_t now = std::time(nullptr);
    if (now == last)
        return;
    std::tm tm {};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    response->setValue(QStringLiteral("Date"), QString::fromLatin1(buf));
    last = now;
}

inline QHttpResponseHeader benchAnswer(const QString &serverName, int bodySize)
{
    QHttpResponseHeader response(200, QStringLiteral("OK"));
    response.setValue(QStringLiteral("Server"), serverName);
    refreshDate(&response);
    response.setContentType(QStringLiteral("text/plain"));
    response.setContentLength(bodySize);
    response.setValue(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    return response;
}

#endif
