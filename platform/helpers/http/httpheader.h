#ifndef HTTPHEADER_H
#define HTTPHEADER_H

#include "qhttprequestheader.h"

#include <QList>
#include <QNetworkCookie>
#include <QStringList>

// A request header with the questions asked of list-valued lines ("Connection: keep-alive,
// Upgrade") and of cookies.
class HttpHeader : public QHttpRequestHeader
{
public:
    HttpHeader();
    HttpHeader(const QHttpRequestHeader &header);

    // Whether value is one of the comma-separated values of the lines with that name; both
    // compare without regard to case.
    bool hasValue(const QString &name, const QString &value) const;
    // The comma-separated values of every line with that name, in order, trimmed.
    QStringList allValues(const QString &name) const;

    // The cookies of a "Cookie" line ("a=1; b=2"), in order; a later cookie of the same name
    // is kept as well. Quotes around a value are removed.
    static QList<QNetworkCookie> parseCookieHeader(const QByteArray &value);
};

#endif
