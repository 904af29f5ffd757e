#ifndef MOBILERESOURCEREQUESTHANDLER_H
#define MOBILERESOURCEREQUESTHANDLER_H

#include "mobilerequesthandler.h"

#include <QDateTime>

#include <QHash>
#include <QMap>
#include <QVariantMap>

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

    // Resources a session's worker registered. projects and plugins: name to a map of resource
    // path to content, each name's earlier registration dropped as a whole; files: path to
    // content, each replacing only its own path.
    void setScriptProjectResources(const QString &sessionId, const QVariantMap &projects);
    void setPluginResources(const QString &sessionId, const QVariantMap &plugins);
    void registerPocessResources(const QString &sessionId, const QVariantMap &files);
    // The lookups of request handling; false when nothing is registered under key and path.
    bool scriptProjectResource(const QString &projectKey, const QString &path, QByteArray *content) const;
    bool pluginResource(const QString &pluginKey, const QString &path, QByteArray *content) const;
    bool processResource(const QString &sessionId, const QString &path, QByteArray *content) const;
    // The session's worker ended: its registrations go, and contents nobody refers to any more.
    void releaseSession(const QString &sessionId);
    int storedContents() const { return m_mapResourceContents.size(); }

    // Bytes the cache of served files may hold (each file counted twice, for its deflated
    // bytes); a file beyond it is served without being kept. The default holds every
    // compiled-in file many times over.
    static constexpr qint64 DefaultFileCacheLimit = 32 * 1024 * 1024;
    void setFileCacheLimit(qint64 bytes);
    int cachedFileCount() const;

    // The script telling the web client its languages and the one to start with.
    QByteArray createTranslationsResponse(const QHttpRequestHeader &header);
    // 200 with only "Server", "Content-Length" and "Content-Type": no compression, no caching.
    void sendResponseData(const QByteArray &content, const QString &mimeType, const QString &httpSocketId);

    // Logos, caption, colour stylesheet and values of a company's share portal. True when it
    // answered; it may instead have pointed path at a default file.
    bool createCustomizationResponse(const QHttpRequestHeader &header, const QString &httpSocketId,
                                     MobileRequestPath &path);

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
    // One served file as last seen: its bytes, tag, deflated bytes (made on first demand) and
    // type, so that a request for an unchanged file reads, hashes and compresses nothing. A
    // disk file is stamped with its size and modification time and made afresh when they
    // change; a compiled-in file cannot change and has no stamp.
    struct FileCache {
        qint64 size = -1;
        qint64 modified = 0;
        QByteArray content;
        QString etag;
        QByteArray deflated;
        bool haveDeflated = false;
        QString mimeType;
    };
    // The phases of a request: the paths answered by name (redirects, refusals, translations),
    // the resources a session's worker registered, then the files of the roots. The first two
    // say whether they answered.
    bool answerByPath(const QHttpRequestHeader &header, const QString &httpSocketId, MobileRequestPath &path);
    bool answerRegistered(const QHttpRequestHeader &header, const QString &httpSocketId, const MobileRequestPath &path);
    void answerFile(const QHttpRequestHeader &header, const QString &httpSocketId, MobileRequestPath &path);
    // The index page's place-holders: the portal's caption, the client version, the connection.
    void fillIndexPage(const QHttpRequestHeader &header, const MobileRequestPath &path, QByteArray *content) const;

    QVariantMap companyCustomization(const QString &companyId) const;
    QByteArray globalSetting(const QString &key) const;
    bool hasExclusiveProject() const;
    QByteArray customStylesheet(const QString &companyId) const;
    // The file at a resolved path, null when there is none (or a folder). Only existing files
    // get an entry, so the cache holds no more than the roots and resources hold.
    FileCache *cachedFile(const QString &path);
    enum Kind { File, IndexPage, Registered };
    void answer(const QHttpRequestHeader &header, const MobileRequestPath &path, const QByteArray &content, Kind kind,
                const QString &cookie, const QString &httpSocketId, FileCache *file = nullptr);
    void sendNotModified(const MobileRequestPath &path, const QString &httpSocketId);
    QHttpResponseHeader baseHeader(int status) const;

    FileCache *keepFile(const QString &path, const FileCache &entry);
    void dropFile(const QString &path);

    QHash<QString, FileCache> m_files;
    qint64 m_fileCacheBytes = 0;
    qint64 m_fileCacheLimit = DefaultFileCacheLimit;
    FileCache m_uncachedFile;
    void sendTranslationFile(const QString &effectivePath, const QString &httpSocketId);

    QString m_defaultLanguage;
    QVariantList m_listLocales;
    using DigestMap = QMap<QString, QByteArray>;
    void setNamedResources(QMap<QString, DigestMap> &store, const QString &sessionId, const QVariantMap &named);
    bool namedResource(const QMap<QString, DigestMap> &store, const QString &key, const QString &path,
                       QByteArray *content) const;
    // Each store entry holds a reference to its content; a content without any is dropped.
    void addReference(const QByteArray &digest, const QByteArray &content);
    void dropReferences(const DigestMap &paths);

    QMap<QString, DigestMap> m_mapPluginResources;
    QMap<QString, DigestMap> m_mapScriptProjectResources;
    QMap<QByteArray, QByteArray> m_mapResourceContents;
    QHash<QByteArray, int> m_contentReferences;
    QMap<QString, QMap<QString, QByteArray>> m_mapProcessResources;
};

#endif
