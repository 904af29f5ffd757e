#include "qhttprequestheader.h"
#include "qhttpheader_p.h"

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

QHttpRequestHeader::QHttpRequestHeader(const QHttpHeader &other)
    : QHttpHeader(other)
{
}

QHttpRequestHeader::QHttpRequestHeader(const QString &text)
{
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
    return QStringLiteral("%1 %2 HTTP/%3.%4\r\n")
               .arg(qHttpOneLine(d->method), qHttpOneLine(d->path))
               .arg(d->majorVersion)
               .arg(d->minorVersion)
        + QHttpHeader::toString();
}

bool QHttpRequestHeader::parseLine(const QString &line, int number)
{
    if (number != 0)
        return QHttpHeader::parseLine(line, number);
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
