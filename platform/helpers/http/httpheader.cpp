/*
 * Splits list-valued header lines and cookie lines into their parts. hasValue() searches the list
 * that allValues() builds, while parseCookieHeader() works on raw bytes and needs no header
 * object.
 */
#include "httpheader.h"

HttpHeader::HttpHeader() = default;

HttpHeader::HttpHeader(const QHttpRequestHeader &header)
    : QHttpRequestHeader(header)
{
}

bool HttpHeader::hasValue(const QString &name, const QString &value) const
{
    const QStringList values = allValues(name);
    for (const QString &v : values) {
        if (v.compare(value, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QStringList HttpHeader::allValues(const QString &name) const
{
    QStringList result;
    // Qualified to reach the base class; the bare name would call this method again without end.
    const QStringList lines = QHttpHeader::allValues(name);
    for (const QString &line : lines) {
        const QStringList parts = line.split(QLatin1Char(','));
        for (const QString &part : parts) {
            const QString trimmed = part.trimmed();
            if (!trimmed.isEmpty())
                result.append(trimmed);
        }
    }
    return result;
}

QList<QNetworkCookie> HttpHeader::parseCookieHeader(const QByteArray &value)
{
    QList<QNetworkCookie> cookies;
    const QList<QByteArray> parts = value.split(';');
    for (const QByteArray &part : parts) {
        const QByteArray pair = part.trimmed();
        if (pair.isEmpty())
            continue;
        // Only the first '=' divides: "t=a=b" gives the value "a=b". A part without one becomes a
        // name with an empty value.
        const int equals = pair.indexOf('=');
        QByteArray name = (equals < 0 ? pair : pair.left(equals)).trimmed();
        QByteArray cookieValue = equals < 0 ? QByteArray() : pair.mid(equals + 1).trimmed();
        if (name.isEmpty())
            continue;
        // The size check spares a lone quote, which both starts and ends the value.
        if (cookieValue.size() >= 2 && cookieValue.startsWith('"') && cookieValue.endsWith('"'))
            cookieValue = cookieValue.mid(1, cookieValue.size() - 2);
        cookies.append(QNetworkCookie(name, cookieValue));
    }
    return cookies;
}
