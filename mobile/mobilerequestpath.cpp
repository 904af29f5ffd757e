/*
 * Turns the target of a request into the one path the gateway decides on, and splits that path
 * into its prefixes and the part that is served. The static functions do the first half: a target
 * already in canonical form passes through, any other is decoded, folded and encoded again. The
 * constructor does the second half on the decoded path and keeps the target beside it, because the
 * query is read from there.
 */
#include "mobilerequestpath.h"

#include "mimetype.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"

#include <QDebug>
#include <QSharedData>
#include <QUrl>

class MobileRequestPathData : public QSharedData
{
public:
    QString originalPath;
    QString effectivePath;
    // For an alias this holds the id it maps to, not the segment as sent; empty when the first
    // segment is neither.
    QString connectionId;
    bool sharePortal = false;
    bool cgi = false;
    QString requestTarget;
};

namespace {

// The first segment of p ("/seg/..."), and where the "/" after it stands; -1 when p has no
// second "/".
int segmentEnd(const QString &p)
{
    // Starting at 1 skips the leading slash: "/abc/x" gives 4, while "/abc" gives -1 and so is
    // never taken for a prefix.
    return p.indexOf(QLatin1Char('/'), 1);
}

// Characters that decoding a path and encoding it again leave as they stand.
bool plainPathChar(ushort c)
{
    // Must stay within what canonicalTarget leaves unencoded, or the shortcut and the full
    // conversion would give different targets. "%" is not plain, so an escaped target always gets
    // decoded.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
        return true;
    default:
        return false;
    }
}

// Whether target ("/..." as sent) is already what canonicalTarget would make of its canonical
// path: plain characters only, no empty segment but a trailing one, no "." or ".." segment, no
// fragment. Nearly every request comes so, and is routed without parsing it as a URL.
// pathEnd: where its query begins, its size when it has none.
bool alreadyCanonical(const QString &target, int *pathEnd)
{
    const int n = target.size();
    if (n == 0 || target.at(0) != QLatin1Char('/'))
        return false;
    int start = 1;
    int i = 1;
    for (;; ++i) {
        // The loop also runs for i == n, so that the last segment is checked like the others;
        // testing i == n first keeps at() within the string.
        const bool end = i == n || target.at(i) == QLatin1Char('?');
        if (end || target.at(i) == QLatin1Char('/')) {
            const int length = i - start;
            // "/a//b" fails at its second slash with length 0, while "/a/" and "/" end on an empty
            // segment and pass.
            if (length == 0 && !end)
                return false;
            if (length == 1 && target.at(start) == QLatin1Char('.'))
                return false;
            if (length == 2 && target.at(start) == QLatin1Char('.') && target.at(start + 1) == QLatin1Char('.'))
                return false;
            if (end)
                break;
            start = i + 1;
        } else if (!plainPathChar(target.at(i).unicode())) {
            return false;
        }
    }
    // A "#" in the path has already failed as not plain, so only the query is left to search.
    if (i < n && target.indexOf(QLatin1Char('#'), i) >= 0)
        return false;
    *pathEnd = i;
    return true;
}

} // namespace

MobileRequestPath::MobileRequestPath()
    : d(new MobileRequestPathData)
{
}

MobileRequestPath::MobileRequestPath(const QString &path, MobileProxyServer *server, const QString &requestTarget)
    : d(new MobileRequestPathData)
{
    d->originalPath = path;
    d->requestTarget = requestTarget;
    QString p = path;
    if (p.startsWith(QLatin1String("/cgi-bin"))) {
        d->cgi = true;
        p.remove(0, 8);
    }
    // With "acme" as a connection id, "/acme/shareportal/x.html" gives i = 5 and leaves
    // "/shareportal/x.html"; the step below then gives j = 12 and leaves "/x.html". An id wins
    // over an alias of the same name.
    int i = segmentEnd(p);
    if (i > 0 && server) {
        const QString segment = p.mid(1, i - 1);
        if (server->connectionIds().contains(segment)) {
            d->connectionId = segment;
            p = p.mid(i);
        } else {
            const QMap<QString, QString> aliases = server->companyIdMapping();
            const auto alias = aliases.constFind(segment);
            if (alias != aliases.constEnd()) {
                d->connectionId = alias.value();
                p = p.mid(i);
            }
        }
    }
    const int j = segmentEnd(p);
    if (j > 0 && p.midRef(1, j - 1) == QLatin1String("shareportal")) {
        d->sharePortal = true;
        p = p.mid(j);
    }
    d->effectivePath = p;
}

MobileRequestPath::MobileRequestPath(const MobileRequestPath &other) = default;
MobileRequestPath &MobileRequestPath::operator=(const MobileRequestPath &other) = default;
MobileRequestPath::~MobileRequestPath() = default;

QString MobileRequestPath::originalPath() const { return d->originalPath; }
QString MobileRequestPath::effectivePath() const { return d->effectivePath; }
QString MobileRequestPath::connectionId() const { return d->connectionId; }
bool MobileRequestPath::sharePortal() const { return d->sharePortal; }
bool MobileRequestPath::cgi() const { return d->cgi; }
QString MobileRequestPath::requestTarget() const { return d->requestTarget; }

void MobileRequestPath::changeEffectivePath(const QString &path)
{
    // The original path and the target stay as they are, so query() still answers from the request
    // as it came.
    d->effectivePath = path;
}

void MobileRequestPath::checkForIndexDefault()
{
    const QString p = d->effectivePath;
    if (p == QLatin1String("/")) {
        qCDebug(lcGateway) << "MobileRequestPath::checkForIndexDefault: / defaults to /index.html";
        d->effectivePath = QStringLiteral("/index.html");
    } else if (p == QLatin1String("/doc/")) {
        qCDebug(lcGateway) << "MobileRequestPath::checkForIndexDefault: /doc defaults to /doc/index.html";
        d->effectivePath = QStringLiteral("/doc/index.html");
    } else if (p == QLatin1String("/ruletrace/")) {
        qCDebug(lcGateway) << "MobileRequestPath::checkForIndexDefault: /ruletrace defaults to /ruletrace/index.html";
        d->effectivePath = QStringLiteral("/ruletrace/index.html");
    }
    // Comes last so that "/shareportal/", held here as "/", first becomes "/index.html" and then
    // the portal's own index.
    if (d->sharePortal && d->effectivePath == QLatin1String("/index.html"))
        d->effectivePath = QStringLiteral("/shareportal/index.html");
}

QString MobileRequestPath::mimeForPath() const
{
    return MimeType::mimeFromFileName(d->effectivePath);
}

QUrlQuery MobileRequestPath::query() const
{
    return QUrlQuery(QUrl(d->requestTarget.isEmpty() ? d->originalPath : d->requestTarget, QUrl::TolerantMode));
}

QString MobileRequestPath::queryString() const
{
    return QUrl(d->requestTarget.isEmpty() ? d->originalPath : d->requestTarget, QUrl::TolerantMode).query();
}

QString MobileRequestPath::baseUrl() const
{
    return QString();
}

QString MobileRequestPath::decodedPath(const QString &target)
{
    // The path ends at whichever delimiter comes first: "/a#b?c" has "?" at 4 and "#" at 2, giving
    // "/a".
    int end = target.indexOf(QLatin1Char('?'));
    const int hash = target.indexOf(QLatin1Char('#'));
    if (hash >= 0 && (end < 0 || hash < end))
        end = hash;
    // The path is set on its own so that a target beginning "//" is never read as an authority.
    QUrl url;
    url.setPath(end < 0 ? target : target.left(end), QUrl::TolerantMode);
    // Decoding fully before canonicalPath looks at the segments lets it recognise and refuse
    // "%2e%2e" as "..".
    return url.path(QUrl::FullyDecoded);
}

bool MobileRequestPath::canonicalPath(const QString &decoded, QString *canonical)
{
    if (decoded.contains(QChar(0)))
        return false;
    const QVector<QStringRef> segments = decoded.splitRef(QLatin1Char('/'));
    QString out;
    out.reserve(decoded.size() + 1);
    for (const QStringRef &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        // Only a whole segment counts, so "/a..b" is accepted. On refusal *canonical is left
        // unwritten.
        if (segment == QLatin1String(".."))
            return false;
        out += QLatin1Char('/');
        out += segment;
    }
    const QStringRef last = segments.isEmpty() ? QStringRef() : segments.last();
    // "/a//./b/" gives "/a/b/" and "/a/." gives "/a/"; an empty path becomes "/".
    if (out.isEmpty() || last.isEmpty() || last == QLatin1String("."))
        out += QLatin1Char('/');
    *canonical = out;
    return true;
}

QString MobileRequestPath::canonicalTarget(const QString &canonical, const QString &target)
{
    // Only what cannot stand in a path is encoded: handlers that read the target see the same
    // delimiters a client writes.
    static const QByteArray kept = QByteArrayLiteral("/!$&'()*+,;=:@|");
    // "?", "#" and "%" are not kept, so a decoded "?" goes back to "%3F" and cannot be mistaken
    // for the start of the query.
    QString out = QString::fromLatin1(QUrl::toPercentEncoding(canonical, kept));
    int query = target.indexOf(QLatin1Char('?'));
    const int hash = target.indexOf(QLatin1Char('#'));
    // "/a?x=1#f" has query = 2 and hash = 6, so the four characters "?x=1" are appended; a "?"
    // behind the "#" belongs to the fragment and is dropped with it.
    if (query >= 0 && (hash < 0 || query < hash))
        out += target.midRef(query, hash < 0 ? -1 : hash - query);
    return out;
}

bool MobileRequestPath::canonicalRequestTarget(const QString &target, QString *canonical, QString *canonicalTarget)
{
    int pathEnd = 0;
    if (alreadyCanonical(target, &pathEnd)) {
        *canonical = target.left(pathEnd);
        *canonicalTarget = target;
        return true;
    }
    if (!canonicalPath(decodedPath(target), canonical))
        return false;
    *canonicalTarget = MobileRequestPath::canonicalTarget(*canonical, target);
    return true;
}
