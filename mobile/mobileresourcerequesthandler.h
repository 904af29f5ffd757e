#ifndef MOBILERESOURCEREQUESTHANDLER_H
#define MOBILERESOURCEREQUESTHANDLER_H

#include "mobilerequesthandler.h"

#include <QDateTime>

#include <QHash>
#include <QMap>
#include <QVariantMap>

class QFileInfo;

// The resource handler (name "resource"), last in the routing order: every GET no other
// handler took is answered from the registered resources, the development disk roots or the
// compiled-in web files, with entity tags, 304 answers and deflate.
class MobileResourceRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileResourceRequestHandler(MobileProxyServer *server, QObject *parent);

    void setDefaultLanguage(const QString &language);
    QString defaultLanguage() const;

    // Resources the session's worker registered, kept by session id for serving them.
    void setScriptProjectResources(const QString &sessionId, const QVariantMap &resources);
    void setPluginResources(const QString &sessionId, const QVariantMap &resources);
    void registerPocessResources(const QString &sessionId, const QVariantMap &resources);
    QVariantMap scriptProjectResources(const QString &sessionId) const;
    QVariantMap pluginResources(const QString &sessionId) const;
    QVariantMap processResources(const QString &sessionId) const;

    // One customisation value of a company's share portal (invalid when absent), and several.
    QVariant sharePortalSettingsValue(const QString &companyId, const QString &key) const;
    QVariantMap sharePortalSettingsValues(const QString &companyId, const QStringList &keys) const;

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;

    // Whether a request may name a file at all: no "..", backslash or NUL, decoded or
    // percent-encoded, and no encoded dot or slash. rawTarget: the request line's target.
    static bool safeRequestPath(const QString &decodedPath, const QString &rawTarget);
    // text as a JavaScript string literal that can end neither the string nor the script element.
    static QByteArray scriptString(const QString &text);
    // The form of Last-Modified.
    static QString httpDate(const QDateTime &time);

private:
    // What is known of one served file: the stamp it was seen with (empty for compiled-in
    // files, which cannot change; size and modification time of a disk file), its tag and,
    // once asked for, its deflated bytes.
    struct FileCache {
        QString stamp;
        QString etag;
        QByteArray deflated;
        bool haveDeflated = false;
    };
    QVariantMap companyCustomization(const QString &companyId) const;
    static QString fileStamp(const QString &path);
    // The cache entry of a file, emptied first when the file changed since it was made.
    FileCache &fileCache(const QString &path);
    void answer(const QHttpRequestHeader &header, const MobileRequestPath &path, const QByteArray &content,
                bool indexPage, const QString &cookie, const QString &httpSocketId);
    void sendNotModified(const MobileRequestPath &path, const QString &httpSocketId);
    QHttpResponseHeader baseHeader(int status, const MobileRequestPath &path) const;

    QHash<QString, FileCache> m_files;
    QString m_defaultLanguage;
    QMap<QString, QVariantMap> m_scriptProjectResources;
    QMap<QString, QVariantMap> m_pluginResources;
    QMap<QString, QVariantMap> m_processResources;
};

#endif
