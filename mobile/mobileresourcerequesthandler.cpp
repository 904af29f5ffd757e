#include "mobileresourcerequesthandler.h"

#include "mimetype.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "mobileservice.h"
#include "quvzlib.h"
#include "variant.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

MobileResourceRequestHandler::MobileResourceRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("resource");
}

void MobileResourceRequestHandler::setDefaultLanguage(const QString &language)
{
    qCDebug(lcGateway).noquote() << "MobileResourceRequestHandler::setDefaultLanguage: " + language;
    m_defaultLanguage = language;
}

QString MobileResourceRequestHandler::defaultLanguage() const
{
    return m_defaultLanguage;
}

bool MobileResourceRequestHandler::canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &)
{
    return header.method().compare(QLatin1String("get"), Qt::CaseInsensitive) == 0;
}

namespace {

constexpr int FunctionWebApp = 4;
constexpr int FunctionSharePortal = 8;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sha1Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

QString contentLocation(const QString &path)
{
    QString location = path;
    if (location.startsWith(QLatin1Char(':')))
        location.remove(0, 1);
    if (!location.startsWith(QLatin1Char('/')))
        location.prepend(QLatin1Char('/'));
    return location;
}

} // namespace

bool MobileResourceRequestHandler::safeRequestPath(const QString &decodedPath, const QString &rawTarget)
{
    if (decodedPath.contains(QLatin1Char('\\')) || decodedPath.contains(QChar(0)))
        return false;
    const QStringList segments = decodedPath.split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral("..")))
        return false;
    // An encoded dot, slash, backslash or NUL has no business in a file name; refusing them
    // keeps a second decoding anywhere below from turning them into a way out of the root.
    QString rawPath = rawTarget.left(rawTarget.indexOf(QLatin1Char('?'))).toLower();
    if (rawPath.contains(QLatin1Char('\\')))
        return false;
    for (const char *encoded : {"%2e", "%2f", "%5c", "%00", "%25"}) {
        if (rawPath.contains(QLatin1String(encoded)))
            return false;
    }
    return true;
}

QByteArray MobileResourceRequestHandler::scriptString(const QString &text)
{
    QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    json = json.mid(1, json.size() - 2);
    // JSON leaves "</" and the two line separators alone; inside a page they end the script or
    // the line.
    json.replace("</", "<\\/");
    json.replace("\xe2\x80\xa8", "\\u2028");
    json.replace("\xe2\x80\xa9", "\\u2029");
    return json;
}

QString MobileResourceRequestHandler::httpDate(const QDateTime &time)
{
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, d MMM yyyy hh:mm:ss")) + QStringLiteral(" GMT");
}

QString MobileResourceRequestHandler::fileStamp(const QString &path)
{
    if (path.startsWith(QLatin1Char(':')))
        return QString();
    const QFileInfo info(path);
    return QString::number(info.size()) + QLatin1Char('|')
        + QString::number(info.lastModified().toMSecsSinceEpoch());
}

MobileResourceRequestHandler::FileCache &MobileResourceRequestHandler::fileCache(const QString &path)
{
    const QString stamp = fileStamp(path);
    FileCache &entry = m_files[path];
    if (entry.stamp != stamp) {
        // A disk file changed: its old tag and compressed bytes describe content gone.
        entry = FileCache();
        entry.stamp = stamp;
    }
    return entry;
}

QHttpResponseHeader MobileResourceRequestHandler::baseHeader(int status, const MobileRequestPath &path) const
{
    QHttpResponseHeader response(status, QString(), 1, 1);
    response.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    return response;
}

void MobileResourceRequestHandler::sendNotModified(const MobileRequestPath &path, const QString &httpSocketId)
{
    QHttpResponseHeader response = baseHeader(304, path);
    response.setValue(QStringLiteral("Content-Location"), contentLocation(path.effectivePath()));
    emit sendResponse(response, QByteArray(), httpSocketId);
}

void MobileResourceRequestHandler::answer(const QHttpRequestHeader &header, const MobileRequestPath &path,
                                          const QByteArray &content, bool indexPage, const QString &cookie,
                                          const QString &httpSocketId)
{
    const QString effective = path.effectivePath();
    QHttpResponseHeader response = baseHeader(200, path);
    if (!cookie.isEmpty())
        response.setValue(QStringLiteral("Set-Cookie"), cookie);
    response.setValue(QStringLiteral("Content-Location"), contentLocation(effective));
    QByteArray body = content;
    FileCache *cache = indexPage ? nullptr : &fileCache(effective);
    if (header.value(QStringLiteral("Accept-Encoding")).contains(QLatin1String("deflate"))) {
        // A file is compressed once per content; index pages carry per-request values.
        if (cache && !cache->haveDeflated) {
            cache->deflated = QUVZlib::deflate(content);
            cache->haveDeflated = true;
        }
        body = cache ? cache->deflated : QUVZlib::deflate(content);
        response.setValue(QStringLiteral("Content-Encoding"), QStringLiteral("deflate"));
    }
    response.setValue(QStringLiteral("Content-Length"), QString::number(body.size()));
    response.setValue(QStringLiteral("Content-Type"), MimeType::mimeFromFileName(contentLocation(effective)));
    if (indexPage) {
        response.setValue(QStringLiteral("Cache-Control"),
                          QStringLiteral("no-store, no-cache, max-age=0, must-revalidate, proxy-revalidate"));
    } else {
        static const QString lastModified = httpDate(m_qdtStartTime);
        // The tag names the content, not how it travels, so that a conditional request is
        // answered alike whichever encoding it asks for.
        if (cache->etag.isEmpty())
            cache->etag = sha1Hex(content);
        response.setValue(QStringLiteral("Last-Modified"), lastModified);
        response.setValue(QStringLiteral("Cache-control"), QStringLiteral("must-revalidate"));
        response.setValue(QStringLiteral("ETag"), cache->etag);
        response.setValue(QStringLiteral("Max-Age"), QStringLiteral("0"));
    }
    if (mobileProxyTracing())
        qCDebug(lcGateway).noquote() << "MobileResourceRequestHandler::handleRequest: sendResponse "
                + contentLocation(effective) + QLatin1Char(' ') + QString::number(body.size());
    emit sendResponse(response, body, httpSocketId);
}

void MobileResourceRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &,
                                                 const QString &httpSocketId, MobileRequestPath path)
{
    MobileProxyServer *gateway = server();
    const QString requested = path.effectivePath();
    if (requested == QLatin1String("/shareportal") || requested == QLatin1String("/doc")) {
        QHttpResponseHeader response(301, QStringLiteral("Moved Permanently"), 1, 1);
        response.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
        response.setValue(QStringLiteral("Location"), path.originalPath() + QLatin1Char('/'));
        emit sendResponse(response, QByteArray(), httpSocketId);
        return;
    }
    if (!(gateway->functions() & FunctionSharePortal) && path.sharePortal()) {
        gateway->notFoundResponse(httpSocketId, true);
        return;
    }
    if (!safeRequestPath(requested, header.path())) {
        qCWarning(lcGateway) << "MobileResourceRequestHandler::handleRequest: refused path";
        gateway->notFoundResponse(httpSocketId, true);
        return;
    }
    path.checkForIndexDefault();

    gateway->resolvePath(path, httpSocketId);
    const QString effective = path.effectivePath();
    const QFileInfo info(effective);
    if (!info.exists() || info.isDir()) {
        gateway->notFoundResponse(httpSocketId, true);
        return;
    }
    const bool indexPage = effective.endsWith(QLatin1String("index.html"));
    if (!(gateway->functions() & FunctionWebApp)
        && (effective.endsWith(QLatin1String("quvmobile.js")) || effective.endsWith(QLatin1String("shareportal.js"))
            || effective == QLatin1String(":/index.html"))) {
        gateway->notFoundResponse(httpSocketId, true);
        return;
    }
    QByteArray content;
    bool haveContent = false;
    const QString asked = header.value(QStringLiteral("If-None-Match"));
    if (!indexPage && !asked.isEmpty()) {
        FileCache &cache = fileCache(effective);
        if (cache.etag.isEmpty()) {
            content = readFile(effective);
            haveContent = true;
            if (!content.isEmpty())
                cache.etag = sha1Hex(content);
        }
        if (!cache.etag.isEmpty() && cache.etag == asked) {
            sendNotModified(path, httpSocketId);
            return;
        }
    }
    if (!haveContent)
        content = readFile(effective);
    if (indexPage) {
        if (path.sharePortal() || header.value(QStringLiteral("Referer")).contains(QLatin1String("/shareportal/"))) {
            QString title = sharePortalSettingsValue(path.connectionId(), QStringLiteral("login_screen_caption")).toString();
            if (title.isEmpty())
                title = QStringLiteral("Quv Zarn Share Portal");
            content.replace("[SHAREPORTAL_TITLE]", title.toHtmlEscaped().toUtf8());
        }
        content.replace("[QUVCLIENT_VERSION_STRING]", "2.0");
        if (!path.connectionId().isEmpty())
            content.replace("//CUSTOM_SCRIPT", "g_connectionId=" + scriptString(path.connectionId()) + ";");
    }
    if (content.isEmpty()) {
        gateway->notFoundResponse(httpSocketId, true);
        return;
    }
    answer(header, path, content, indexPage, QString(), httpSocketId);
}

namespace {

void merge(QVariantMap &into, const QVariantMap &entries)
{
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        into.insert(it.key(), it.value());
}

} // namespace

void MobileResourceRequestHandler::setScriptProjectResources(const QString &sessionId, const QVariantMap &resources)
{
    merge(m_scriptProjectResources[sessionId], resources);
}

void MobileResourceRequestHandler::setPluginResources(const QString &sessionId, const QVariantMap &resources)
{
    merge(m_pluginResources[sessionId], resources);
}

void MobileResourceRequestHandler::registerPocessResources(const QString &sessionId, const QVariantMap &resources)
{
    merge(m_processResources[sessionId], resources);
}

QVariantMap MobileResourceRequestHandler::scriptProjectResources(const QString &sessionId) const
{
    return m_scriptProjectResources.value(sessionId);
}

QVariantMap MobileResourceRequestHandler::pluginResources(const QString &sessionId) const
{
    return m_pluginResources.value(sessionId);
}

QVariantMap MobileResourceRequestHandler::processResources(const QString &sessionId) const
{
    return m_processResources.value(sessionId);
}

QVariantMap MobileResourceRequestHandler::companyCustomization(const QString &companyId) const
{
    MobileService *service = server()->mobileService();
    QByteArray stored;
    if (!service || !service->getGlobalSettingsValue(QStringLiteral("SharePortalCustomization"), stored))
        stored.clear();
    const QVariantMap companies = Variant::byteArrayToVariantStream(stored).toMap();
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
    const QVariantMap company = companyCustomization(companyId);
    QVariantMap values;
    for (const QString &key : keys)
        values.insert(key, company.value(key));
    return values;
}
