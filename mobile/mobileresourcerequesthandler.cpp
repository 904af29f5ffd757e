/*
 * Answers GET requests for web resources. handleRequest tries four stages in order: answers fixed
 * by the path, share portal customisation, content registered for a session, then files. The first
 * stage that answers ends the request, either through the sendResponse signal or the gateway's
 * not-found response. Some stages rewrite the path object for those after them, so their order
 * matters. State kept between requests includes the file cache with its byte account, and
 * registered contents stored once per digest with a reference count. releaseSession gives back
 * what was registered under a session.
 */
#include "mobileresourcerequesthandler.h"

#include "webtext.h"

#include "httpheader.h"
#include "mimetype.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "mobileservice.h"
#include "quvsymetriccrypt.h"
#include "quvzlib.h"
#include "json.h"
#include "variant.h"

#include <QColor>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QLocale>
#include <QRegularExpression>
#include <QNetworkCookie>
#include <QUrlQuery>

#include <sys/stat.h>

MobileResourceRequestHandler::MobileResourceRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("resource");
}

// Takes effect with the next "/translations.js" request, since the script is built afresh each
// time.
void MobileResourceRequestHandler::setDefaultLanguage(const QString &language)
{
    qCDebug(lcGateway).noquote() << "MobileResourceRequestHandler::setDefaultLanguage: " + language;
    m_defaultLanguage = language;
}

QString MobileResourceRequestHandler::defaultLanguage() const
{
    return m_defaultLanguage;
}

// The path plays no part here: any GET is accepted, in whatever letter case, and other methods,
// HEAD included, are declined.
bool MobileResourceRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &)
{
    return header.method().compare(QLatin1String("get"), Qt::CaseInsensitive) == 0;
}

namespace {

// Single bits of the gateway's functions() mask, tested with "&". A mask of 12 has both, a mask of
// 8 has the share portal without the web app.
constexpr int FunctionWebApp = 4;
constexpr int FunctionSharePortal = 8;
const QString TranslationsDir = QStringLiteral("/usr/local/lib64/quv/translations");

// A file that cannot be opened and an empty file both give an empty array, so callers cannot tell
// them apart from the result alone.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives 40 lower-case hex digits, the form in which entity tags are sent and compared.
QString sha1Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

// Turns an effective path into the form shown to the client: ":/index.html" becomes "/index.html",
// "a.js" becomes "/a.js". It also supplies the name from which MIME types are derived.
QString contentLocation(const QString &path)
{
    QString location = path;
    if (location.startsWith(QLatin1Char(':')))
        location.remove(0, 1);
    if (!location.startsWith(QLatin1Char('/')))
        location.prepend(QLatin1Char('/'));
    return location;
}

// The session a request belongs to: its "session_id" query item, else its cookie of that name
// (the last one, cut at a NUL).
QString requestSessionId(const QHttpRequestHeader &header, const QUrlQuery &query)
{
    QString sessionId = query.queryItemValue(QStringLiteral("session_id"), QUrl::FullyDecoded);
    if (!sessionId.isEmpty())
        return sessionId;
    const QList<QNetworkCookie> cookies = HttpHeader::parseCookieHeader(header.value(QStringLiteral("Cookie")).toLatin1());
    for (const QNetworkCookie &cookie : cookies) {
        if (cookie.name() == "session_id") {
            const QByteArray value = cookie.value();
            // The bytes "abc", NUL, "xyz" give "abc"; a value without a NUL is taken whole.
            const int end = value.indexOf('\0');
            sessionId = QString::fromUtf8(end < 0 ? value : value.left(end));
        }
    }
    return sessionId;
}

} // namespace

// Checks the path twice: once decoded, for what it means now, and once as it came on the request
// line, for escapes the decoding has already hidden. answerByPath calls it before any name is
// built from the path.
bool MobileResourceRequestHandler::safeRequestPath(const QString &decodedPath, const QString &rawTarget)
{
    if (decodedPath.contains(QLatin1Char('\\')) || decodedPath.contains(QChar(0)))
        return false;
    // Only a whole segment of two dots is refused, so "/a/../b" fails while "/a..b.js" passes.
    const QStringList segments = decodedPath.split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral("..")))
        return false;
    // An encoded dot, slash, backslash or NUL has no business in a file name; refusing them
    // keeps a second decoding anywhere below from turning them into a way out of the root.
    QString rawPath = rawTarget.left(rawTarget.indexOf(QLatin1Char('?'))).toLower();
    // Without a "?" indexOf gives -1 and left(-1) returns the whole target, so a request with no
    // query is checked in full. The query itself is left out, where such escapes are ordinary.
    if (rawPath.contains(QLatin1Char('\\')))
        return false;
    // The path was lowered above, so "%2E" is caught by "%2e". "%25" is the percent sign itself:
    // "%252e" decodes once to "%2e" and a second time to a dot.
    for (const char *encoded : {"%2e", "%2f", "%5c", "%00", "%25"}) {
        if (rawPath.contains(QLatin1String(encoded)))
            return false;
    }
    return true;
}

QByteArray MobileResourceRequestHandler::scriptString(const QString &text)
{
    return WebText::scriptString(text);
}

QString MobileResourceRequestHandler::httpDate(const QDateTime &time)
{
    return WebText::httpDate(time);
}

// Looks a resolved path up in m_files and reads the file on a miss. The pointer leads into m_files
// or to m_uncachedFile, and a later call may erase or overwrite what it points to, so finish with
// it before asking for another file.
MobileResourceRequestHandler::FileCache *MobileResourceRequestHandler::cachedFile(const QString &path)
{
    // A file's name never ends in "/"; a resource lookup would find the file all the same and
    // give it a second entry.
    if (path.endsWith(QLatin1Char('/')))
        return nullptr;
    // Paths starting with ":" are Qt resources compiled into the program. Their entries are found
    // by name alone, with no stat and no comparison of stamps.
    if (path.startsWith(QLatin1Char(':'))) {
        auto it = m_files.find(path);
        if (it != m_files.end())
            return &it.value();
        // A resource folder exists too, so existence alone is not enough: without isDir() a folder
        // would be cached as an empty file.
        const QFileInfo info(path);
        if (!info.exists() || info.isDir())
            return nullptr;
        FileCache entry;
        entry.content = readFile(path);
        entry.mimeType = MimeType::mimeFromFileName(contentLocation(path));
        return keepFile(path, entry);
    }
    // One stat per request, as a web server without an open-file cache makes; the bytes are
    // read again only when size or modification time moved.
    struct stat st;
    // A file that is gone, or whose name now belongs to a folder or device, also loses its cache
    // entry, which gives its bytes back to the account.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        dropFile(path);
        return nullptr;
    }
    // Seconds and nanoseconds are joined into one number: 5 s and 7 ns give 5000000007. Two writes
    // within the same second can thus still be told apart where the file system records it.
    const qint64 modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto it = m_files.find(path);
    // Both stamps must match. An entry whose size was set to -1 never matches, because a real file
    // size is not negative, and so it is read again on the next request.
    if (it != m_files.end() && it->size == qint64(st.st_size) && it->modified == modified)
        return &it.value();
    // New, or a disk file changed: its old tag and compressed bytes describe content gone.
    dropFile(path);
    FileCache entry;
    entry.size = st.st_size;
    entry.modified = modified;
    entry.content = readFile(path);
    entry.mimeType = MimeType::mimeFromFileName(contentLocation(path));
    // Unreadable, or written to while it was read: read it again next time.
    if (entry.content.size() != entry.size)
        entry.size = -1;
    return keepFile(path, entry);
}

// Nothing is evicted to make room: once the limit is reached, files already kept stay and new ones
// go through m_uncachedFile. Callers drop an old entry of the same path first, as its cost would
// otherwise stay in the sum after being overwritten.
MobileResourceRequestHandler::FileCache *MobileResourceRequestHandler::keepFile(const QString &path, const FileCache &entry)
{
    // Room for the deflated bytes is counted with the file: they are made on first demand.
    const qint64 cost = 2 * qint64(entry.content.size()) + path.size();
    // A file of 1000 bytes under a path of 20 characters costs 2 * 1000 + 20 = 2020, whether or
    // not it is ever deflated. A sum exactly at the limit still fits.
    if (m_fileCacheBytes + cost > m_fileCacheLimit) {
        // Served, not kept: the entry lives until the next request for a file.
        m_uncachedFile = entry;
        return &m_uncachedFile;
    }
    m_fileCacheBytes += cost;
    return &(m_files[path] = entry);
}

void MobileResourceRequestHandler::dropFile(const QString &path)
{
    auto it = m_files.find(path);
    if (it == m_files.end())
        return;
    // Must be the same formula as the cost in keepFile, and must run before the erase, or
    // m_fileCacheBytes drifts away from what m_files holds. It works because an entry's content is
    // not changed once stored.
    m_fileCacheBytes -= 2 * qint64(it->content.size()) + path.size();
    m_files.erase(it);
}

// Applies to files cached from now on. Lowering it removes no entry, even when the bytes held
// already exceed the new limit.
void MobileResourceRequestHandler::setFileCacheLimit(qint64 bytes)
{
    m_fileCacheLimit = bytes;
}

// Counts kept entries only; a file held in m_uncachedFile is not among them.
int MobileResourceRequestHandler::cachedFileCount() const
{
    return m_files.size();
}

QHttpResponseHeader MobileResourceRequestHandler::baseHeader(int status) const
{
    QHttpResponseHeader response(status, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    return response;
}

// The path must already be resolved, so that Content-Location equals the one a full answer would
// carry. The body is empty because the client goes on using its own copy.
void MobileResourceRequestHandler::sendNotModified(const MobileRequestPath &path, const QString &httpSocketId)
{
    QHttpResponseHeader response = baseHeader(304);
    response.setValue(QStringLiteral("Content-Location"), contentLocation(path.effectivePath()));
    emit sendResponse(response, QByteArray(), httpSocketId);
}

// Builds the full 200 answer for files, index pages and registered content. Only kind File may use
// the cache entry's tag and deflated bytes. An index page passes its entry as well, but just for
// the MIME type, as its content was filled in for this request.
void MobileResourceRequestHandler::answer(const QHttpRequestHeader &header, const MobileRequestPath &path,
                                          const QByteArray &content, Kind kind, const QString &cookie,
                                          const QString &httpSocketId, FileCache *file)
{
    const bool indexPage = kind == IndexPage;
    const QString effective = path.effectivePath();
    const QString location = contentLocation(effective);
    QHttpResponseHeader response = baseHeader(200);
    if (!cookie.isEmpty())
        response.setValue(QStringLiteral("Set-Cookie"), cookie);
    response.setValue(QStringLiteral("Content-Location"), location);
    QByteArray body = content;
    // Registered content can change under one path and is small; index pages carry values
    // of the request: only files keep their tag and compressed bytes.
    FileCache *cache = kind == File ? file : nullptr;
    if (header.value(QStringLiteral("Accept-Encoding")).contains(QLatin1String("deflate"))) {
        // The first client that accepts deflate pays for the compression and later ones reuse the
        // bytes. For an entry in m_uncachedFile that lasts only until the entry is replaced.
        if (cache && !cache->haveDeflated) {
            cache->deflated = QUVZlib::deflate(content);
            cache->haveDeflated = true;
        }
        body = cache ? cache->deflated : QUVZlib::deflate(content);
        response.setValue(QStringLiteral("Content-Encoding"), QStringLiteral("deflate"));
    }
    // Measured after the encoding was chosen: the length has to be that of the bytes sent, not of
    // the original content.
    response.setValue(QStringLiteral("Content-Length"), QString::number(body.size()));
    response.setValue(QStringLiteral("Content-Type"), file ? file->mimeType : MimeType::mimeFromFileName(location));
    if (indexPage) {
        response.setValue(QStringLiteral("Cache-Control"),
                          QStringLiteral("no-store, no-cache, max-age=0, must-revalidate, proxy-revalidate"));
    } else {
        // Formatted once and then used for every answer, so Last-Modified tells the start time
        // held in m_qdtStartTime and not the age of the single file. A changed file is recognised
        // by its ETag.
        static const QString lastModified = httpDate(m_qdtStartTime);
        // The tag names the content, not how it travels, so that a conditional request is
        // answered alike whichever encoding it asks for.
        if (cache && cache->etag.isEmpty())
            cache->etag = sha1Hex(content);
        response.setValue(QStringLiteral("Last-Modified"), lastModified);
        response.setValue(QStringLiteral("Cache-control"), QStringLiteral("must-revalidate"));
        response.setValue(QStringLiteral("ETag"), cache ? cache->etag : sha1Hex(content));
        response.setValue(QStringLiteral("Max-Age"), QStringLiteral("0"));
    }
    if (mobileProxyTracing())
        qCDebug(lcGateway).noquote() << "MobileResourceRequestHandler::handleRequest: sendResponse " + location
                + QLatin1Char(' ') + QString::number(body.size());
    emit sendResponse(response, body, httpSocketId);
}

// The path is taken by value, so the rewriting done by the stages stays within this request and
// does not reach the caller.
void MobileResourceRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &,
                                                 const QString &httpSocketId, MobileRequestPath path)
{
    if (answerByPath(header, httpSocketId, path))
        return;
    // The router takes "/shareportal" off the path; the portal's own files live under it,
    // the default logos put in place by the customisation do not.
    const QString beforeCustomization = path.effectivePath();
    // Runs before the registered resources and the files, so a company's own logo or stylesheet
    // wins over content of the same path found there.
    if (createCustomizationResponse(header, httpSocketId, path))
        return;
    // A portal request for "/app.js" becomes "/shareportal/app.js". Comparing with the earlier
    // path leaves alone a default logo that customisation has just chosen, and the prefix test
    // avoids adding "/shareportal" twice.
    if (path.sharePortal() && path.effectivePath() == beforeCustomization
        && !path.effectivePath().startsWith(QLatin1String("/shareportal/")))
        path.changeEffectivePath(QStringLiteral("/shareportal") + path.effectivePath());
    if (answerRegistered(header, httpSocketId, path))
        return;
    answerFile(header, httpSocketId, path);
}

bool MobileResourceRequestHandler::answerByPath(const QHttpRequestHeader &header, const QString &httpSocketId,
                                                MobileRequestPath &path)
{
    MobileProxyServer *gateway = server();
    const QString requested = path.effectivePath();
    // The trailing slash makes the browser resolve the page's relative links inside the folder:
    // "app.js" seen from "/doc" would be "/app.js", from "/doc/" it is "/doc/app.js". The original
    // path is used so that the client gets back the address it asked for.
    if (requested == QLatin1String("/shareportal") || requested == QLatin1String("/doc")) {
        QHttpResponseHeader response(301, QStringLiteral("Moved Permanently"), 1, 1);
        response.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
        response.setValue(QStringLiteral("Location"), path.originalPath() + QLatin1Char('/'));
        emit sendResponse(response, QByteArray(), httpSocketId);
        return true;
    }
    // Without the share portal bit, portal requests end here, before customisation or a registered
    // resource could answer them.
    if (!(gateway->functions() & FunctionSharePortal) && path.sharePortal()) {
        gateway->notFoundResponse(httpSocketId, true);
        return true;
    }
    // Has to come before the translation branch and the later stages, which build file names or
    // lookups from this path.
    if (!safeRequestPath(requested, header.path())) {
        qCWarning(lcGateway) << "MobileResourceRequestHandler::handleRequest: refused path";
        gateway->notFoundResponse(httpSocketId, true);
        return true;
    }
    path.checkForIndexDefault();
    // Computed answers are named by the path the router left, under "/shareportal" as well.
    if (path.effectivePath() == QLatin1String("/translations.js")) {
        sendResponseData(createTranslationsResponse(header), path.mimeForPath(), httpSocketId);
        return true;
    }
    if (path.effectivePath().startsWith(QLatin1String("/translations/"))) {
        sendTranslationFile(path.effectivePath(), httpSocketId);
        return true;
    }
    return false;
}

// Looks in three places, the most specific first: the plugin named by "mimetype", the project
// named by "scriptproject", then the files registered for the session itself. Returning false
// hands the request on to answerFile.
bool MobileResourceRequestHandler::answerRegistered(const QHttpRequestHeader &header, const QString &httpSocketId,
                                                    const MobileRequestPath &path)
{
    const QUrlQuery query = path.query();
    const QString sessionId = requestSessionId(header, query);
    const QString plugin = query.queryItemValue(QStringLiteral("mimetype"), QUrl::FullyDecoded);
    const QString project = query.queryItemValue(QStringLiteral("scriptproject"), QUrl::FullyDecoded);
    QByteArray registered;
    QString cookie;
    // The key is built as setNamedResources builds it: session "s1" and plugin "map" give
    // "s1|map". An empty plugin name skips the lookup.
    bool found = !plugin.isEmpty() && pluginResource(sessionId + QLatin1Char('|') + plugin, path.effectivePath(), &registered);
    if (!found && !project.isEmpty()) {
        found = scriptProjectResource(sessionId + QLatin1Char('|') + project, path.effectivePath(), &registered);
        // Follow-up requests from the project's page may lack the query items; with this cookie
        // requestSessionId still finds their session.
        if (found)
            cookie = QStringLiteral("session_id=") + sessionId;
    }
    if (!found)
        found = processResource(sessionId, path.effectivePath(), &registered);
    if (!found)
        return false;
    // Something registered with empty content counts as found. It is answered as not found, and
    // true is still returned, so a file of the same path does not take its place.
    if (registered.isEmpty())
        server()->notFoundResponse(httpSocketId, true);
    else
        answer(header, path, registered, Registered, cookie, httpSocketId);
    return true;
}

// Expects a path that no earlier stage has answered. Each way out sends exactly one response: not
// found, 304 or the full content.
void MobileResourceRequestHandler::answerFile(const QHttpRequestHeader &header, const QString &httpSocketId,
                                              MobileRequestPath &path)
{
    MobileProxyServer *gateway = server();
    gateway->resolvePath(path, httpSocketId, header);
    // Read only after resolvePath, because cachedFile needs the resolved path, either a ":"
    // resource or a name on disk.
    const QString effective = path.effectivePath();
    FileCache *file = cachedFile(effective);
    if (!file) {
        gateway->notFoundResponse(httpSocketId, true);
        return;
    }
    // Decided by the ending alone, so an "index.html" in any folder gets its place-holders filled
    // and is sent with no-store.
    const bool indexPage = effective.endsWith(QLatin1String("index.html"));
    // Without the web app bit the client's main scripts and the compiled-in start page are
    // withheld. Other files, such as images, are still served.
    if (!(gateway->functions() & FunctionWebApp)
        && (effective.endsWith(QLatin1String("quvmobile.js")) || effective.endsWith(QLatin1String("shareportal.js"))
            || effective == QLatin1String(":/index.html"))) {
        gateway->notFoundResponse(httpSocketId, true);
        return;
    }
    const QString asked = header.value(QStringLiteral("If-None-Match"));
    // Index pages are left out because their content depends on the request, and empty files
    // because they end as not found below. The tag is made here if no earlier answer has done so,
    // and the whole header value must equal it for a 304.
    if (!indexPage && !asked.isEmpty() && !file->content.isEmpty()) {
        if (file->etag.isEmpty())
            file->etag = sha1Hex(file->content);
        if (file->etag == asked) {
            sendNotModified(path, httpSocketId);
            return;
        }
    }
    // QByteArray shares its data until one side is modified. fillIndexPage therefore changes a
    // copy of its own, and the cached page keeps its place-holders for the next request.
    QByteArray content = file->content;
    if (indexPage)
        fillIndexPage(header, path, &content);
    // Reached with empty content when the file has no bytes or could not be read.
    if (content.isEmpty()) {
        gateway->notFoundResponse(httpSocketId, true);
        return;
    }
    answer(header, path, content, indexPage ? IndexPage : File, QString(), httpSocketId, file);
}

void MobileResourceRequestHandler::fillIndexPage(const QHttpRequestHeader &header, const MobileRequestPath &path,
                                                 QByteArray *content) const
{
    // The Referer counts as well, since a portal page may ask for an address outside
    // "/shareportal". When neither sign is present the title place-holder stays as it is.
    if (path.sharePortal() || header.value(QStringLiteral("Referer")).contains(QLatin1String("/shareportal/"))) {
        QString title = sharePortalSettingsValue(path.connectionId(), QStringLiteral("login_screen_caption")).toString();
        if (title.isEmpty())
            title = QStringLiteral("Quv Zarn Share Portal");
        // The caption is configured text placed into HTML, so it is escaped: an angle bracket in
        // it shows as a character instead of opening a tag.
        content->replace("[SHAREPORTAL_TITLE]", title.toHtmlEscaped().toUtf8());
    }
    content->replace("[QUVCLIENT_VERSION_STRING]", "2.0");
    // The place-holder is itself a JavaScript comment, so a page without a connection id keeps a
    // harmless comment line. scriptString supplies the quotes around the value.
    if (!path.connectionId().isEmpty())
        content->replace("//CUSTOM_SCRIPT", "g_connectionId=" + scriptString(path.connectionId()) + ";");
}

// Contents are stored once per digest: two paths with the same bytes share one entry and bring its
// count to 2. A digest seen for the first time starts from 0, the default the hash gives a new
// int.
void MobileResourceRequestHandler::addReference(const QByteArray &digest, const QByteArray &content)
{
    m_mapResourceContents.insert(digest, content);
    ++m_contentReferences[digest];
}

void MobileResourceRequestHandler::dropReferences(const DigestMap &paths)
{
    // Runs over the map's values, one per path, so a digest used by two paths is released twice,
    // just as it was counted. The content goes when the last reference does.
    for (const QByteArray &digest : paths) {
        auto it = m_contentReferences.find(digest);
        if (it == m_contentReferences.end())
            continue;
        if (--it.value() <= 0) {
            m_contentReferences.erase(it);
            m_mapResourceContents.remove(digest);
        }
    }
}

// Serves both the plugin and the project store. Each name in the map replaces its earlier
// registration as a whole, and names that are not mentioned keep theirs. Content registered again
// unchanged goes from one reference to two and back to one.
void MobileResourceRequestHandler::setNamedResources(QMap<QString, DigestMap> &store, const QString &sessionId,
                                                     const QVariantMap &named)
{
    for (auto n = named.cbegin(); n != named.cend(); ++n) {
        const QString key = sessionId + QLatin1Char('|') + n.key();
        qCDebug(lcGateway).noquote() << "MobileResourceRequestHandler: register resources of " + n.key();
        DigestMap paths;
        const QVariantMap resources = n.value().toMap();
        for (auto it = resources.cbegin(); it != resources.cend(); ++it) {
            const QByteArray content = it.value().toByteArray();
            const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha1);
            addReference(digest, content);
            paths.insert(it.key(), digest);
        }
        // The new references first, so that content kept across the registration stays stored.
        dropReferences(store.value(key));
        store.insert(key, paths);
    }
}

// Finds the content in two steps, from path to digest and from digest to bytes. On false the
// output is left untouched, so the caller can go on to the next place.
bool MobileResourceRequestHandler::namedResource(const QMap<QString, DigestMap> &store, const QString &key,
                                                 const QString &path, QByteArray *content) const
{
    const auto entry = store.constFind(key);
    if (entry == store.constEnd() || !entry->contains(path))
        return false;
    *content = m_mapResourceContents.value(entry->value(path));
    return true;
}

// Projects and plugins have separate stores, so a project and a plugin of the same name in one
// session do not replace each other.
void MobileResourceRequestHandler::setScriptProjectResources(const QString &sessionId, const QVariantMap &projects)
{
    setNamedResources(m_mapScriptProjectResources, sessionId, projects);
}

void MobileResourceRequestHandler::setPluginResources(const QString &sessionId, const QVariantMap &plugins)
{
    setNamedResources(m_mapPluginResources, sessionId, plugins);
}

void MobileResourceRequestHandler::registerPocessResources(const QString &sessionId, const QVariantMap &files)
{
    // Creates the session's map on first use and adds to it afterwards. These contents are held
    // directly, outside the digest store, so replacing or removing them needs no reference
    // counting.
    QMap<QString, QByteArray> &paths = m_mapProcessResources[sessionId];
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QByteArray content = it.value().toByteArray();
        qCDebug(lcGateway).noquote() << "MobileResourceRequestHandler::registerPocessResources: " + it.key() + " "
                + QString::number(content.size());
        paths.insert(it.key(), content);
    }
}

bool MobileResourceRequestHandler::scriptProjectResource(const QString &projectKey, const QString &path,
                                                         QByteArray *content) const
{
    return namedResource(m_mapScriptProjectResources, projectKey, path, content);
}

bool MobileResourceRequestHandler::pluginResource(const QString &pluginKey, const QString &path,
                                                  QByteArray *content) const
{
    return namedResource(m_mapPluginResources, pluginKey, path, content);
}

bool MobileResourceRequestHandler::processResource(const QString &sessionId, const QString &path,
                                                   QByteArray *content) const
{
    const auto entry = m_mapProcessResources.constFind(sessionId);
    if (entry == m_mapProcessResources.constEnd() || !entry->contains(path))
        return false;
    *content = entry->value(path);
    return true;
}

void MobileResourceRequestHandler::releaseSession(const QString &sessionId)
{
    // The separator belongs to the prefix: without it, releasing session "s1" would also take the
    // entries of "s10".
    const QString prefix = sessionId + QLatin1Char('|');
    for (QMap<QString, DigestMap> *store : {&m_mapPluginResources, &m_mapScriptProjectResources}) {
        // QMap keeps its keys sorted, so a session's entries lie side by side, starting at
        // lowerBound. The references are dropped before the erase, which destroys the digest map
        // they are read from.
        for (auto it = store->lowerBound(prefix); it != store->end() && it.key().startsWith(prefix);) {
            dropReferences(it.value());
            it = store->erase(it);
        }
    }
    m_mapProcessResources.remove(sessionId);
}

QVariantMap MobileResourceRequestHandler::companyCustomization(const QString &companyId) const
{
    const QVariantMap companies = Variant::byteArrayToVariantStream(globalSetting(QStringLiteral("SharePortalCustomization"))).toMap();
    // A request that names no company gets the only one configured. With several companies it
    // falls through to the lookup, where an unknown id gives an empty map and hence invalid
    // values.
    if (companyId.isEmpty() && companies.size() == 1)
        return companies.first().toMap();
    return companies.value(companyId).toMap();
}

QVariant MobileResourceRequestHandler::sharePortalSettingsValue(const QString &companyId, const QString &key) const
{
    return companyCustomization(companyId).value(key);
}

QVariantMap MobileResourceRequestHandler::sharePortalSettingsValues(const QString &companyId,
                                                                    const QStringList &keys) const
{
    // The setting is decoded once for all the keys, where sharePortalSettingsValue decodes it on
    // every call. Each key asked for appears in the result, with an invalid value if the company
    // lacks it.
    const QVariantMap company = companyCustomization(companyId);
    QVariantMap values;
    for (const QString &key : keys)
        values.insert(key, company.value(key));
    return values;
}

void MobileResourceRequestHandler::sendResponseData(const QByteArray &content, const QString &mimeType,
                                                    const QString &httpSocketId)
{
    QHttpResponseHeader response(200, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    response.setValue(QStringLiteral("Content-Length"), QString::number(content.size()));
    response.setValue(QStringLiteral("Content-Type"), mimeType);
    emit sendResponse(response, content, httpSocketId);
}

QByteArray MobileResourceRequestHandler::createTranslationsResponse(const QHttpRequestHeader &header)
{
    // The locales are gathered on the first request and then kept, so translations added later are
    // not noticed. As long as the list is empty, each request looks again.
    if (m_listLocales.isEmpty())
        m_listLocales = WebText::translationLocales(TranslationsDir);
    // Optional, so that a missing cookie stays distinct from one with an empty value. The first
    // "locale" cookie decides, whereas requestSessionId takes the last of its name.
    std::optional<QString> cookieLocale;
    const QList<QNetworkCookie> cookies = HttpHeader::parseCookieHeader(header.value(QStringLiteral("Cookie")).toLatin1());
    for (const QNetworkCookie &cookie : cookies) {
        if (cookie.name() == "locale") {
            cookieLocale = QString::fromUtf8(cookie.value());
            break;
        }
    }
    return WebText::translationsScript("\"en\"", m_defaultLanguage, cookieLocale, m_listLocales);
}

// "/translations/de.po" gives the code "de", and the body is WebComponents_de.po followed by
// quvmobile_de.po. A missing file adds nothing, and a code that is not accepted is answered with
// 200 and an empty body.
void MobileResourceRequestHandler::sendTranslationFile(const QString &effectivePath, const QString &httpSocketId)
{
    QString base = effectivePath.mid(effectivePath.lastIndexOf(QLatin1Char('/')) + 1);
    base = base.left(base.indexOf(QLatin1Char('.')));
    // The code becomes part of two file names: nothing but a language code gets that far.
    static const QRegularExpression code(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]+")));
    QByteArray content;
    if (code.match(base).hasMatch()) {
        content = readFile(TranslationsDir + QStringLiteral("/WebComponents_") + base + QStringLiteral(".po"))
            + readFile(TranslationsDir + QStringLiteral("/quvmobile_") + base + QStringLiteral(".po"));
    }
    sendResponseData(content, QStringLiteral("text/plain"), httpSocketId);
}

// A missing service, a failed read and an empty setting all come back as an empty array. The value
// is cleared on failure so that nothing a failed call left in it gets out.
QByteArray MobileResourceRequestHandler::globalSetting(const QString &key) const
{
    MobileService *service = server()->mobileService();
    QByteArray value;
    if (!service || !service->getGlobalSettingsValue(key, value))
        value.clear();
    return value;
}

// A stored value is not enough: it must also decrypt to a text that is not empty.
bool MobileResourceRequestHandler::hasExclusiveProject() const
{
    const QByteArray stored = globalSetting(QStringLiteral("exclusive_project"));
    return !stored.isEmpty() && !QString::fromUtf8(QUVSymetricCrypt::decrypt(stored, QByteArray())).isEmpty();
}

QByteArray MobileResourceRequestHandler::customStylesheet(const QString &companyId) const
{
    const QVariantMap values = sharePortalSettingsValues(
        companyId, {QStringLiteral("basic_color"), QStringLiteral("header_color"), QStringLiteral("header_logo_alignment")});
    // The settings may hold a colour as text or as a QColor. Text that names no colour gives an
    // invalid QColor, which the checks below treat like a missing one.
    const auto colour = [](const QVariant &value) {
        return value.type() == QVariant::String ? QColor(value.toString()) : value.value<QColor>();
    };
    const QColor basic = colour(values.value(QStringLiteral("basic_color")));
    QByteArray css = ":root { ";
    // The basic colour decides everything: without a valid one the header colour is ignored and
    // just the default portal colour is written. With one, a missing header colour takes the basic
    // colour.
    if (basic.isValid()) {
        QColor headerColour = colour(values.value(QStringLiteral("header_color")));
        if (!headerColour.isValid())
            headerColour = basic;
        // name() writes the parsed colour as "#rrggbb", whatever spelling the setting used.
        css += "   --shareportal-color: " + basic.name().toLatin1() + "; ";
        css += "   --header-color: " + headerColour.name().toLatin1() + "; ";
        // Weights the channels by how bright they look, to choose a readable header text.
        // "#2b579a" gives about 0.036 + 0.244 + 0.044 = 0.32, which is dark and gets white text;
        // pure green gives 0.7152 and counts as light.
        const double luminance = 0.2126 * basic.redF() + 0.7152 * basic.greenF() + 0.0722 * basic.blueF();
        if (luminance >= 0.5)
            css += "   --shareportal-is-light : 1;    --shareportal-is-dark  : 0;    --header-text-color : default; ";
        else
            css += "   --shareportal-is-light : 0;    --shareportal-is-dark  : 1;    --header-text-color : white; ";
    } else {
        css += "   --shareportal-color: #2b579a; ";
    }
    css += "} ";
    if (values.value(QStringLiteral("header_logo_alignment")).toString() == QLatin1String("center"))
        css += ".qz-header { justify-content : center; } .qz-header .header-icon { position : absolute; } ";
    return css;
}

bool MobileResourceRequestHandler::createCustomizationResponse(const QHttpRequestHeader &header,
                                                               const QString &httpSocketId, MobileRequestPath &path)
{
    const QString effective = path.effectivePath();
    const QString company = path.connectionId();
    // Tells portal visitors from users of the web client, who get the exclusive project's logo and
    // caption if there is such a project.
    const bool fromPortal = path.sharePortal() || header.value(QStringLiteral("Referer")).contains(QLatin1String("/shareportal/"));
    const QString svg = QStringLiteral("image/svg+xml");
    if (effective == QLatin1String("/images/login_screen_logo.svg")) {
        if (fromPortal) {
            const QByteArray logo = sharePortalSettingsValue(company, QStringLiteral("login_screen_logo")).toByteArray();
            if (!logo.isEmpty()) {
                sendResponseData(logo, svg, httpSocketId);
                return true;
            }
        } else if (hasExclusiveProject()) {
            const QByteArray logo = globalSetting(QStringLiteral("loginLogo"));
            if (!logo.isEmpty()) {
                sendResponseData(logo, svg, httpSocketId);
                return true;
            }
        }
        // No logo of its own: the request goes on as one for the default file. handleRequest sees
        // that the path changed and does not put "/shareportal" in front of it.
        path.changeEffectivePath(QStringLiteral("/images/logo_QUV_ZARN.svg"));
        return false;
    }
    if (effective == QLatin1String("/images/header_logo.svg")) {
        // A header logo can be configured for the portal only; other requests get the default
        // file.
        const QByteArray logo = fromPortal ? sharePortalSettingsValue(company, QStringLiteral("header_logo")).toByteArray()
                                           : QByteArray();
        if (!logo.isEmpty()) {
            sendResponseData(logo, svg, httpSocketId);
            return true;
        }
        path.changeEffectivePath(QStringLiteral("/resource/logo.svg"));
        return false;
    }
    if (effective.startsWith(QLatin1String("/shportal_var/"))) {
        // 14 is the length of "/shportal_var/". The rest is a list of keys, so "/shportal_var/a|b"
        // asks for the values of "a" and "b".
        const QStringList keys = effective.mid(14).split(QLatin1Char('|'));
        sendResponseData(JSon::stringify(sharePortalSettingsValues(company, keys)).toUtf8(),
                         QStringLiteral("application/json"), httpSocketId);
        return true;
    }
    if (effective == QLatin1String("/login_caption")) {
        QByteArray caption;
        if (fromPortal)
            caption = sharePortalSettingsValue(company, QStringLiteral("login_screen_caption")).toString().toUtf8();
        else if (hasExclusiveProject())
            caption = globalSetting(QStringLiteral("loginCaption"));
        // Sent even when empty: the client then gets 200 with no text and the request goes no
        // further.
        sendResponseData(caption, QStringLiteral("text/plain"), httpSocketId);
        return true;
    }
    // Accepts both forms of the address: the full one, and the short one that remains when the
    // router has taken "/shareportal" off.
    if (effective == QLatin1String("/shareportal/quvshareportalcustom.css")
        || (path.sharePortal() && effective == QLatin1String("/quvshareportalcustom.css"))) {
        sendResponseData(customStylesheet(company), QStringLiteral("text/css"), httpSocketId);
        return true;
    }
    return false;
}
