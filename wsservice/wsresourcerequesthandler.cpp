/*
 * Answers GET requests from plug-in content, compiled-in files and the translations folder, and
 * declines those a back end has claimed. handleRequest normalises the path, refuses unsafe ones,
 * then tries translations, plug-in content and files in that order. Plug-in content and files
 * leave through answer(), which records a tag per representation in m_etags; answerNotModified()
 * reads the same table to send a 304 before the content is fetched. Both have to build their key
 * from the same path, content hash and encoding, or the early 304 is lost. Plug-in content must be
 * registered with setPluginResources before a request can find it.
 */
#include "wsresourcerequesthandler.h"

#include "logging.h"
#include "mimetype.h"
#include "webtext.h"
#include "quvzlib.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkCookie>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

// Sent as Last-Modified with everything that carries a tag, including plug-in content registered
// later. If-Modified-Since is not read here, so the ETag alone decides about a 304.
const QDateTime WSResourceRequestHandler::m_qdtStartTime = QDateTime::currentDateTimeUtc();

namespace {

QString sha1Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

// A file name from a request path may not climb out of its tree: no "..", no back slash, no
// empty or dot segment.
bool safeResourcePath(const QString &path)
{
    // A NUL would cut the name short wherever it reaches a C interface, so the name checked and
    // the name opened could differ.
    if (path.contains(QLatin1Char('\\')) || path.contains(QChar(0)))
        return false;
    // Whole segments are compared: "/a/../b" splits into "", "a", ".." and "b" and is refused,
    // while "/a..b" passes.
    const QStringList segments = path.split(QLatin1Char('/'));
    for (int i = 1; i < segments.size(); ++i) {
        if (segments.at(i) == QLatin1String("..") || segments.at(i) == QLatin1String("."))
            return false;
    }
    return true;
}

// A file that cannot be opened and an empty one both give an empty array. answerFile turns that
// into "not found", while translationFile simply joins nothing.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

WSResourceRequestHandler::WSResourceRequestHandler(WSProxyServer *server)
    : WSRequestHandler(server, QStringLiteral("resource"))
{
}

QByteArray WSResourceRequestHandler::scriptString(const QString &text)
{
    return WebText::scriptString(text);
}

QByteArray WSResourceRequestHandler::httpDate(const QDateTime &time)
{
    return WebText::httpDate(time).toLatin1();
}

void WSResourceRequestHandler::setDefaultLanguage(const QString &language)
{
    qDebug().noquote() << "WSResourceRequestHandler::setDefaultLanguage: " + language;
    m_defaultLanguage = language;
}

// Replaces the whole set for one key, so names missing from the new call are no longer found. The
// key must have the form answerPluginResource builds from the query: session id, "|", MIME type.
// The names are matched against the request path, so they need its leading slash.
void WSResourceRequestHandler::setPluginResources(const QString &first, const QString &second,
                                                  const QVariantMap &resources)
{
    const QString key = first + QLatin1Char('|') + second;
    qDebug().noquote() << "WSResourceRequestHandler::setPluginResources: qsKey=" + key;
    QMap<QString, QByteArray> &map = m_mapPluginResources[key];
    map.clear();
    for (auto it = resources.cbegin(); it != resources.cend(); ++it) {
        const QByteArray content = it.value().toByteArray();
        // The name maps to a hash and the hash to the bytes, so equal content under several names
        // or keys is stored once. The same hash goes into the tag key, which gives changed content
        // a new tag under an unchanged name.
        const QByteArray hash = QCryptographicHash::hash(content, QCryptographicHash::Sha1);
        m_contents.insert(hash, content);
        map.insert(it.key(), hash);
    }
}

// Asks the server for the announced paths on each GET, so a back end that starts or ends changes
// the outcome for the next request. Other methods are declined at once and never reach the
// built-in resources.
bool WSResourceRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const QString &path,
                                                const QString &, const QString &)
{
    // Per-request lines are built only when they are written.
    if (logPasses(QtDebugMsg))
        qDebug().noquote() << "WSResourceRequestHandler::canHandleRequest: path=" + path + " method=" + header.method();
    if (header.method().compare(QLatin1String("GET"), Qt::CaseInsensitive) != 0)
        return false;
    const QVariantList paths = server()->wsPaths();
    for (const QVariant &value : paths) {
        const QVariantMap entry = value.toMap();
        // An entry counts only with the operation spelled exactly "get"; one without that key
        // yields an empty string and is passed over.
        if (entry.value(QStringLiteral("operation")).toString() != QLatin1String("get"))
            continue;
        const QString published = entry.value(QStringLiteral("path")).toString();
        const bool claimed = entry.value(QStringLiteral("rx")).toBool()
            ? QRegularExpression(published).match(path).hasMatch()
            : published.contains(path);
        if (claimed) {
            qDebug("WSResourceRequestHandler::canHandleRequest: claimed by a back end");
            return false;
        }
    }
    return true;
}

void WSResourceRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &,
                                             const QString &httpSocketId, QString path, const QString &baseUrl,
                                             const QString &connectionId)
{
    // The redirect adds the slash that relative links need: from "/doc" a link "a.css" resolves to
    // "/a.css", from "/doc/" to "/doc/a.css".
    if (path == QLatin1String("/doc")) {
        QHttpResponseHeader response(301, QStringLiteral("Moved Permanently"), 1, 1);
        response.setValue(QStringLiteral("Server"), QStringLiteral("WSService"));
        response.setValue(QStringLiteral("Location"), path + QLatin1Char('/'));
        response.setContentLength(0);
        emit sendResponse(response, QByteArray(), httpSocketId);
        return;
    }
    if (path == QLatin1String("/"))
        path = QStringLiteral("/index.html");
    else if (path == QLatin1String("/doc/"))
        path = QStringLiteral("/doc/index.html");
    // This has to stay ahead of every branch below, because they build file names or lookup keys
    // from the path.
    if (!safeResourcePath(path)) {
        server()->notFoundResponse(httpSocketId);
        return;
    }
    // Translations come before plug-in content, so a plug-in resource registered under one of
    // these paths is not reached.
    if (path == QLatin1String("/translations.js")) {
        translationsScript(header, path, httpSocketId);
        return;
    }
    if (path.startsWith(QLatin1String("/translations/"))) {
        translationFile(path, httpSocketId);
        return;
    }

    // Plug-in content wins over a compiled-in file of the same path, but only for a request whose
    // query names its session and MIME type.
    if (!answerPluginResource(header, path, httpSocketId))
        answerFile(header, path, baseUrl, connectionId, httpSocketId);
}

bool WSResourceRequestHandler::answerPluginResource(const QHttpRequestHeader &header, const QString &path,
                                                    const QString &httpSocketId)
{
    // Only plug-in resources are asked for with a query; plain paths skip its parsing.
    QString raw = header.path();
    if (raw.contains(QLatin1Char('?'))) {
        // With a leading slash QUrl cannot take text before a colon in the first segment for a
        // scheme.
        if (!raw.startsWith(QLatin1Char('/')))
            raw.prepend(QLatin1Char('/'));
        const QUrlQuery query(QUrl(raw).query());
        const QString mimetype = query.queryItemValue(QStringLiteral("mimetype"));
        // For "?session_id=7&mimetype=text/css" the key is "7|text/css". A missing session id
        // leaves the part before the bar empty; a missing MIME type rules plug-in content out
        // altogether.
        const QString key = query.queryItemValue(QStringLiteral("session_id")) + QLatin1Char('|') + mimetype;
        if (!mimetype.isEmpty() && m_mapPluginResources.value(key).contains(path)) {
            qDebug("WSResourceRequestHandler::handleRequest: have plugin resource");
            const QByteArray hash = m_mapPluginResources.value(key).value(path);
            if (answerNotModified(header, path, hash, httpSocketId))
                return true;
            const QByteArray content = m_contents.value(hash);
            // Content registered as empty is answered as not found, and the true returned below
            // keeps answerFile from looking for a file of that name.
            if (content.isEmpty())
                server()->notFoundResponse(httpSocketId);
            else
                answer(header, path, content, 200, false, httpSocketId, hash);
            return true;
        }
    }
    return false;
}

void WSResourceRequestHandler::answerFile(const QHttpRequestHeader &header, const QString &path, const QString &baseUrl,
                                          const QString &connectionId, const QString &httpSocketId)
{
    QString resource = path;
    WSProxyServer::resolvePath(resource);
    // An index page gets the base URL and connection id written into it, so its bytes differ
    // between requests for the same path. It therefore takes no tag and skips the early 304.
    const bool indexPage = resource.endsWith(QLatin1String("index.html"));
    // A compiled-in file never changes while the program runs: a tag it already gave out is
    // answered without looking up, reading or compressing the file again.
    if (!indexPage && answerNotModified(header, resource, QByteArray(), httpSocketId))
        return;
    if (!QFileInfo(resource).isFile()) {
        server()->notFoundResponse(httpSocketId);
        return;
    }
    QByteArray body = readFile(resource);
    if (indexPage) {
        if (!baseUrl.isEmpty())
            body.replace("[BASE_URL]", baseUrl.toLatin1());
        if (!connectionId.isEmpty())
            body.replace("//CUSTOM_SCRIPT", "g_connectionId=" + scriptString(connectionId) + ";");
    }
    // Covers both an empty file and one that could not be read.
    if (body.isEmpty()) {
        server()->notFoundResponse(httpSocketId);
        return;
    }
    answer(header, resource, body, 200, indexPage, httpSocketId);
}

namespace {

// Drops the colon of a Qt resource name and makes sure of one leading slash: ":/www/a.js" and
// "www/a.js" both become "/www/a.js".
QString contentLocation(const QString &path)
{
    QString location = path;
    if (location.startsWith(QLatin1Char(':')))
        location.remove(0, 1);
    if (!location.startsWith(QLatin1Char('/')))
        location.prepend(QLatin1Char('/'));
    return location;
}

// Shared by answer() and answerNotModified(), so both pick the same tag for the same request.
bool asksForDeflate(const QHttpRequestHeader &header)
{
    return header.value(QStringLiteral("Accept-Encoding")).contains(QLatin1String("deflate"));
}

} // namespace

// For example "/a.js" with a hash and deflate gives "/a.js|", the 40 hex digits and "#deflate"; a
// compiled-in file without deflate is keyed by its path alone.
QString WSResourceRequestHandler::tagKey(const QString &path, const QByteArray &contentHash, bool deflate)
{
    // Each representation has its own tag, so a cache never hands deflated bytes to a client
    // that did not ask for them. Plug-in content can be replaced under the same path, so its tag
    // also follows the content.
    QString key = path;
    if (!contentHash.isEmpty())
        key += QLatin1Char('|') + QString::fromLatin1(contentHash.toHex());
    if (deflate)
        key += QStringLiteral("#deflate");
    return key;
}

QHttpResponseHeader WSResourceRequestHandler::validatedHeader(int status, const QString &path, const QString &tag)
{
    QHttpResponseHeader response(status, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("WSService"));
    response.setValue(QStringLiteral("Content-Location"), contentLocation(path));
    response.setValue(QStringLiteral("Vary"), QStringLiteral("Accept-Encoding"));
    // A null tag marks an answer that must not be validated, such as an index page; it goes out
    // without the four caching headers.
    if (!tag.isNull()) {
        static const QString lastModified = QString::fromLatin1(httpDate(m_qdtStartTime));
        response.setValue(QStringLiteral("Last-Modified"), lastModified);
        response.setValue(QStringLiteral("Cache-control"), QStringLiteral("must-revalidate"));
        response.setValue(QStringLiteral("ETag"), tag);
        response.setValue(QStringLiteral("Max-Age"), QStringLiteral("0"));
    }
    return response;
}

// Works from m_etags alone, so it can succeed only after answer() has sent this representation
// once in the current run.
bool WSResourceRequestHandler::answerNotModified(const QHttpRequestHeader &header, const QString &path,
                                                 const QByteArray &contentHash, const QString &httpSocketId)
{
    const QString asked = header.value(QStringLiteral("If-None-Match"));
    if (asked.isEmpty())
        return false;
    const auto known = m_etags.constFind(tagKey(path, contentHash, asksForDeflate(header)));
    // The header is compared as a whole; a list of tags or "*" does not match and leads to the
    // full answer.
    if (known == m_etags.constEnd() || known.value() != asked)
        return false;
    emit sendResponse(validatedHeader(304, path, known.value()), QByteArray(), httpSocketId);
    return true;
}

void WSResourceRequestHandler::answer(const QHttpRequestHeader &header, const QString &path, QByteArray body,
                                      int status, bool indexPage, const QString &httpSocketId, const QByteArray &contentHash)
{
    // Compression comes before tagging and before the length is set, since both must describe the
    // bytes that are sent.
    const bool deflate = !body.isEmpty() && asksForDeflate(header);
    if (deflate) {
        qDebug("WSResourceRequestHandler::handleRequest: deflate");
        body = QUVZlib::deflate(body);
    }
    QString tag;
    if (!indexPage) {
        const QString key = tagKey(path, contentHash, deflate);
        // The hash is computed once per key and then reused. That holds because the bytes behind a
        // key stay the same: plug-in keys include the content hash, and compiled-in files do not
        // change while running.
        auto known = m_etags.constFind(key);
        if (known == m_etags.constEnd())
            known = m_etags.insert(key, sha1Hex(body));
        tag = known.value();
        // Catches a client whose tag dates from an earlier run: m_etags started empty, so
        // answerNotModified() missed it, yet equal bytes give the same SHA-1 and the body can
        // still be saved.
        const QString asked = header.value(QStringLiteral("If-None-Match"));
        if (!asked.isEmpty() && asked == tag) {
            emit sendResponse(validatedHeader(304, path, tag), QByteArray(), httpSocketId);
            return;
        }
    }
    QHttpResponseHeader response = validatedHeader(status, path, tag);
    if (deflate)
        response.setValue(QStringLiteral("Content-Encoding"), QStringLiteral("deflate"));
    response.setContentLength(body.size());
    response.setValue(QStringLiteral("Content-Type"), MimeType::mimeFromFileName(contentLocation(path)));
    if (logPasses(QtDebugMsg))
        qDebug().noquote() << "WSResourceRequestHandler::handleRequest: sendResponse " + contentLocation(path) + " "
                                  + QString::number(body.size());
    emit sendResponse(response, body, httpSocketId);
}

// The script depends on the Cookie header, which tagKey() does not cover, so it is sent without a
// tag and bypasses answer().
void WSResourceRequestHandler::translationsScript(const QHttpRequestHeader &header, const QString &path,
                                                  const QString &httpSocketId)
{
    // The folder is read until it yields at least one locale; after that the list is kept, and
    // files added later are not noticed by this handler.
    if (m_locales.isEmpty())
        m_locales = WebText::translationLocales(server()->translationsDir());
    // Stays unset when no "locale" cookie is found, which keeps that case apart from a cookie with
    // an empty value.
    std::optional<QString> cookieLocale;
    const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(header.value(QStringLiteral("Cookie")).toLatin1());
    for (const QNetworkCookie &cookie : cookies) {
        if (cookie.name() == "locale") {
            cookieLocale = QString::fromUtf8(cookie.value());
            break;
        }
    }
    const QByteArray body = WebText::translationsScript("null", m_defaultLanguage, cookieLocale, m_locales);
    QHttpResponseHeader response(200, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("WSService"));
    response.setContentLength(body.size());
    response.setValue(QStringLiteral("Content-Type"), MimeType::mimeFromFileName(path));
    emit sendResponse(response, body, httpSocketId);
}

// "/translations/de.po" gives the language "de" and the joined text of WebComponents_de.po and
// quvmobile_de.po. A missing file adds nothing, so an unknown language is answered with status 200
// and an empty body.
void WSResourceRequestHandler::translationFile(const QString &path, const QString &httpSocketId)
{
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // Without a dot indexOf gives -1, and left(-1) returns the whole name, so "/translations/de"
    // works like "/translations/de.po".
    const QString language = fileName.left(fileName.indexOf(QLatin1Char('.')));
    // The language becomes part of two file names in the translations folder.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]*")));
    if (!plain.match(language).hasMatch()) {
        server()->notFoundResponse(httpSocketId);
        return;
    }
    const QString dir = server()->translationsDir();
    const QByteArray body = readFile(dir + QStringLiteral("/WebComponents_") + language + QStringLiteral(".po"))
        + readFile(dir + QStringLiteral("/quvmobile_") + language + QStringLiteral(".po"));
    QHttpResponseHeader response(200, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("WSService"));
    response.setContentLength(body.size());
    response.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/plain"));
    emit sendResponse(response, body, httpSocketId);
}
