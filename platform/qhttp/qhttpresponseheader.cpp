#include "qhttpresponseheader.h"

#include "qhttpheader_p.h"

#include <QStringBuilder>

QHttpResponseHeader::QHttpResponseHeader()
{
    setValid(false);
}

QHttpResponseHeader::QHttpResponseHeader(int code, const QString &text, int majorVer, int minorVer)
{
    setStatusLine(code, text, majorVer, minorVer);
}

QHttpResponseHeader::QHttpResponseHeader(const QHttpResponseHeader &other) = default;

QHttpResponseHeader::QHttpResponseHeader(const QHttpHeader &other)
    : QHttpHeader(other)
{
}

QHttpResponseHeader::QHttpResponseHeader(const QString &text)
{
    // The code starts at 0, so text without a status line stays invalid although parse returns
    // true for it. The flag is set last because setStatusLine has already raised it during
    // parsing.
    setValid(parse(text) && d->statusCode > 0);
}

QHttpResponseHeader &QHttpResponseHeader::operator=(const QHttpResponseHeader &other) = default;

void QHttpResponseHeader::setStatusLine(int code, const QString &text, int majorVer, int minorVer)
{
    d->statusCode = code;
    d->reason = text;
    d->majorVersion = majorVer;
    d->minorVersion = minorVer;
    d->valid = true;
}

int QHttpResponseHeader::statusCode() const
{
    return d->statusCode;
}

QString QHttpResponseHeader::reasonPhrase() const
{
    return d->reason;
}

int QHttpResponseHeader::majorVersion() const
{
    return d->majorVersion;
}

int QHttpResponseHeader::minorVersion() const
{
    return d->minorVersion;
}

// The blank after the code is written even when the reason is empty; parseLine reads such a line
// back as an empty reason.
QString QHttpResponseHeader::toString() const
{
    return QLatin1String("HTTP/") % QString::number(d->majorVersion) % QLatin1Char('.') % QString::number(d->minorVersion)
        % QLatin1Char(' ') % QString::number(d->statusCode) % QLatin1Char(' ') % qHttpOneLine(d->reason)
        % QLatin1String("\r\n") % QHttpHeader::toString();
}

bool QHttpResponseHeader::parseLine(const QString &line, int number)
{
    if (number != 0)
        return QHttpHeader::parseLine(line, number);
    // "HTTP/1.1 200 OK"; the reason may hold blanks or be missing.
    const int firstBlank = line.indexOf(QLatin1Char(' '));
    if (firstBlank < 0)
        return false;
    int major = 0;
    int minor = 0;
    if (!qHttpParseVersion(line.left(firstBlank), &major, &minor))
        return false;
    // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found" with its blank at 3, so the code is
    // 404 and the reason "Not Found". A second blank before the code leaves codeText empty and
    // fails.
    const QString rest = line.mid(firstBlank + 1);
    const int secondBlank = rest.indexOf(QLatin1Char(' '));
    const QString codeText = secondBlank < 0 ? rest : rest.left(secondBlank);
    bool ok = false;
    const int code = codeText.toInt(&ok);
    // Three characters and at least 100 together limit the code to 100 through 999; "099" and
    // "1000" both fail.
    if (!ok || codeText.size() != 3 || code < 100)
        return false;
    setStatusLine(code, secondBlank < 0 ? QString() : rest.mid(secondBlank + 1), major, minor);
    return true;
}
