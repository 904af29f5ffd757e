#include "qhttprequestheader.h"

#include "qhttpheader_p.h"

#include <QStringBuilder>

#include <QVector>

QHttpRequestHeader::QHttpRequestHeader()
{
    setValid(false);
}

QHttpRequestHeader::QHttpRequestHeader(const QString &method, const QString &path, int majorVer, int minorVer)
{
    setRequest(method, path, majorVer, minorVer);
}

QHttpRequestHeader::QHttpRequestHeader(const QHttpRequestHeader &other) = default;

// Shares the other header's whole record, so a request that was held as its base type comes back
// with its method, path and valid flag.
QHttpRequestHeader::QHttpRequestHeader(const QHttpHeader &other)
    : QHttpHeader(other)
{
}

QHttpRequestHeader::QHttpRequestHeader(const QString &text)
{
    // setRequest marks the record valid while parsing is still under way, so the flag must be set
    // again afterwards for a bad later line to count. Empty text parses without error, hence the
    // test for a method.
    setValid(parse(text) && !d->method.isEmpty());
}

QHttpRequestHeader &QHttpRequestHeader::operator=(const QHttpRequestHeader &other) = default;

void QHttpRequestHeader::setRequest(const QString &method, const QString &path, int majorVer, int minorVer)
{
    d->method = method;
    d->path = path;
    d->majorVersion = majorVer;
    d->minorVersion = minorVer;
    d->valid = true;
}

QString QHttpRequestHeader::method() const
{
    return d->method;
}

QString QHttpRequestHeader::path() const
{
    return d->path;
}

int QHttpRequestHeader::majorVersion() const
{
    return d->majorVersion;
}

int QHttpRequestHeader::minorVersion() const
{
    return d->minorVersion;
}

QString QHttpRequestHeader::toString() const
{
    // Built in one piece: every call handed to a worker is written out here.
    return qHttpOneLine(d->method) % QLatin1Char(' ') % qHttpOneLine(d->path) % QLatin1String(" HTTP/")
        % QString::number(d->majorVersion) % QLatin1Char('.') % QString::number(d->minorVersion)
        % QLatin1String("\r\n") % QHttpHeader::toString();
}

bool QHttpRequestHeader::parseLine(const QString &line, int number)
{
    if (number != 0)
        return QHttpHeader::parseLine(line, number);
    // "GET / HTTP/1.1" gives three parts, and repeated blanks do no harm; a path with a raw blank
    // gives four and fails.
    const QVector<QStringRef> parts = line.splitRef(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 3)
        return false;
    int major = 0;
    int minor = 0;
    if (!qHttpParseVersion(parts.at(2).toString(), &major, &minor))
        return false;
    setRequest(parts.at(0).toString(), parts.at(1).toString(), major, minor);
    return true;
}
