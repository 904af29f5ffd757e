#ifndef QUV_WSRESOURCEREQUESTHANDLER_H
#define QUV_WSRESOURCEREQUESTHANDLER_H

#include "wsproxyserver.h"

#include <QDateTime>
#include <QHash>
#include <QVariantList>

// Serves the built-in pages, scripts and translations for GETs that no back end announced,
// with validation (ETag, Last-Modified) and optional deflate.
class WSResourceRequestHandler : public WSRequestHandler
{
    Q_OBJECT
public:
    explicit WSResourceRequestHandler(WSProxyServer *server);

    bool canHandleRequest(const QHttpRequestHeader &header, const QString &path, const QString &baseUrl,
                          const QString &connectionId) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       QString path, const QString &baseUrl, const QString &connectionId) override;
    void setDefaultLanguage(const QString &language);
    void setPluginResources(const QString &first, const QString &second, const QVariantMap &resources);

    // text as a JavaScript string literal that cannot end the string or the script element.
    static QByteArray scriptString(const QString &text);
    // The form of Last-Modified.
    static QByteArray httpDate(const QDateTime &time);

private:
    void translationsScript(const QHttpRequestHeader &header, const QString &path, const QString &httpSocketId);
    void translationFile(const QString &path, const QString &httpSocketId);
    // True when path named a plug-in resource of the query's session and was answered.
    bool answerPluginResource(const QHttpRequestHeader &header, const QString &path, const QString &httpSocketId);
    void answerFile(const QHttpRequestHeader &header, const QString &path, const QString &baseUrl,
                    const QString &connectionId, const QString &httpSocketId);
    // `contentHash` names replaceable content (plug-in resources); compiled-in files have none.
    static QString tagKey(const QString &path, const QByteArray &contentHash, bool deflate);
    static QHttpResponseHeader validatedHeader(int status, const QString &path, const QString &tag);
    // Sends 304 when the request names the tag already given out for what it asks; else false.
    bool answerNotModified(const QHttpRequestHeader &header, const QString &path, const QByteArray &contentHash,
                           const QString &httpSocketId);
    void answer(const QHttpRequestHeader &header, const QString &path, QByteArray body, int status, bool indexPage,
                const QString &httpSocketId, const QByteArray &contentHash = QByteArray());

    QHash<QString, QString> m_etags;
    QVariantList m_locales;
    QString m_defaultLanguage;
    QMap<QString, QMap<QString, QByteArray>> m_mapPluginResources;
    QHash<QByteArray, QByteArray> m_contents;
    static const QDateTime m_qdtStartTime;
};

#endif
