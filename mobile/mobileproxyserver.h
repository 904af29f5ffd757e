#ifndef MOBILEPROXYSERVER_H
#define MOBILEPROXYSERVER_H

#include "mobilerequesthandler.h"
#include "mobilerequestpath.h"
#include "proxyserverbase.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QHostAddress>
#include <QMap>
#include <QSet>
#include <QStringList>

class HttpServer;
class MobileProxyProcess;
class MobileProxyServerPrivate;
class MobileWebSocket;
class ProxyServerEvent;
class RpcProcessor;

// What routes one browser socket to a worker.
struct ForwardData
{
    QString qsSessionId;
    QString qsSignaturePin;
    QString qsKey;
    bool bFixed = false;
    QString qsLocale;
    QString qsProtocol;
    QByteArray qbaProjectData;
};
class MobileService;

// The mobile gateway: routes every HTTP request to the first enabled request handler that
// claims it, answers 403 and 404 itself, listens on plain and TLS ports and keeps the pool of
// mobile workers.
class MobileProxyServer : public ProxyServerBase
{
    Q_OBJECT
public:
    enum Function {
        FunctionEdgeApps = 1,
        FunctionWebApi = 2,
        FunctionWebApp = 4,
        FunctionPortal = 8,
    };

    // service may be null (then the gateway has no parent).
    MobileProxyServer(MobileService *service, int functions);
    ~MobileProxyServer() override;

    ProxyServerProcess *createProcess() override;

    MobileService *mobileService() const;
    HttpServer *httpServer() const;
    RpcProcessor *rpcProcessor() const;
    int functions() const;
    QStringList connectionIds() const;
    QMap<QString, QString> companyIdMapping() const;
    bool clientSupported(const QHttpRequestHeader &header);

    void setRootPath(const QString &rootPath);
    QString rootPath() const;
    void setConnectionIds(const QStringList &ids);
    void setCompanyIdAliasMapping(const QMap<QString, QString> &aliases);
    void setDefaultLanguage(const QString &language);
    void setChallengeDirectory(const QString &directory);
    bool setServerCertificate(const QByteArray &pem, const QString &password, const QByteArray &chain);
    void setProxyCertificate(const QByteArray &certificate);
    QByteArray proxyCertificate() const;
    // For workers made from now on: how long a worker without browsers waits before "Quit",
    // and how long after "Quit" it may run before it is terminated.
    void setWorkerShutdownIntervals(int deleteMsecs, int killMsecs);

    // A browser may send a script project with its upgrade, to be run by a worker of its own.
    // That is code from the network: refused unless allowed, larger archives refused, and only
    // an archive whose descriptor is signed by a certificate of the authorities stored in the
    // database at authorityDatabaseUrl (not revoked) is run. Debugging it from the browser also
    // needs allowScriptDebug; its relay listens on the loopback address only.
    static constexpr qint64 DefaultMaxBrowserProjectSize = 16 * 1024 * 1024;
    void setBrowserProjectsAllowed(bool allowed);
    bool browserProjectsAllowed() const;
    void setMaxBrowserProjectSize(qint64 bytes);
    void setScriptDebugAllowed(bool allowed);
    bool scriptDebugAllowed() const;
    void setAuthorityDatabaseUrl(const QString &url);

    void registerRequestHandler(MobileRequestHandler *handler, int index = -1);
    MobileRequestHandler *handler(const QString &name) const;
    QList<MobileRequestHandler *> handlers() const;
    void enableHandler(const QString &name);
    void enableHandler(bool tls, const QString &name);
    void disableHandler(const QString &name);
    void disableHandler(bool tls, const QString &name);
    void enableAllHandlers();
    void enableAllHandlers(bool tls);
    void disableAllHandlers();
    void disableAllHandlers(bool tls);

    // Rewrites the effective path of a request served from files: versioned script names, the
    // disk roots (for clients the filter admits), else the compiled-in resources (":" in front).
    void resolvePath(MobileRequestPath &path, const QString &httpSocketId, const QHttpRequestHeader &header);

    // Worker lookups; safe from any thread (they hold the pool lock).
    MobileProxyProcess *findProcessByKey(const QString &key) const;
    MobileProxyProcess *findProcessBySessionId(const QString &sessionId) const;
    MobileProxyProcess *findProcessByUserId(const QString &userId) const;
    MobileProxyProcess *findReadyProcess() const;
    // {"SessionId", "UserId"} of every pooled worker that serves a session, in pool order; read
    // from a worker's thread, so it walks the pool under the pool lock.
    QVariantList liveSessions() const;

signals:
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &data, const QString &httpSocketId);
    void fillFirewallSettings(QUVSqlProxySettings *settings);

public slots:
    // Hands a browser socket (made and answered on this thread) to the first worker in pool
    // order that matches it or is ready; the socket moves to that worker's thread. False when
    // none took it; a socket bound to a fixed key, or asking for a project worker, is then
    // closed and deleted, any other is left to the caller.
    bool forwardSocket(MobileWebSocket *wsock, const ForwardData &data, const QSet<quintptr> &skip = QSet<quintptr>());
    bool startListen(int port, const QHostAddress &address, bool tls, QString *errorString);
    bool startListen(int port, const QHostAddress &address, bool tls);
    bool stopListen(int port, const QHostAddress &address, QString *errorString);
    bool stopListen(int port, const QHostAddress &address);
    // Whether the HTTP server listens on that port and address, with TLS or without.
    bool isListening(int port, const QHostAddress &address, bool tls) const;
    void start();
    void stop();
    void stop(int code);
    void newRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId);

    // Reverse proxies in front of the gateway whose X-Forwarded-For names the client.
    void setTrustedProxies(const QList<QHostAddress> &proxies);
    QList<QHostAddress> trustedProxies() const;
    // Who a request comes from, for every decision that depends on it (loopback-only paths,
    // login locks, the firewall): the peer, or for a peer that is a trusted proxy the address
    // its X-Forwarded-For ends with, the one that proxy added.
    static QHostAddress clientAddress(const QHostAddress &peer, const QString &forwardedFor, const QList<QHostAddress> &trusted);
    QHostAddress clientAddress(const QString &httpSocketId, const QHttpRequestHeader &header) const;

private:
    // Routing of a request whose target is in canonical form; path: its canonical path.
    void routeRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId, QString path);
    // On the thread serving the connection: routes the request there when the handlers at the
    // head of the routing order answer there, one of them claims it and no earlier answer on
    // the connection is owed; false leaves it to the gateway's thread.
    bool routeOnConnectionThread(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId);
    // The path below the root path; false when it lies outside.
    bool belowRootPath(QString *path) const;
    // The walk of the handlers in routing order; true when one took the request.
    bool offerRequest(const QList<MobileRequestHandler *> &handlers, const QHttpRequestHeader &header,
                      const QByteArray &body, const QString &httpSocketId, const MobileRequestPath &path, bool tls);
    void updateConnectionRoutes();

protected slots:
    void httpServerStarted(int port, QHostAddress address, bool listening, QString errorString);

public slots:
    void notFoundResponse(const QString &httpSocketId, bool withPage = true);
    void redirectResponse(const QString &location, const QString &httpSocketId);

protected slots:
    void failedLoginAttempt(const QString &peerAddress);
    void successfulLogin(const QString &peerAddress);

protected:
    void customEvent(QEvent *event) override;

private:
    Q_DECLARE_PRIVATE(MobileProxyServer)
    // What customEvent does with a worker's event, by kind.
    void workerFinished(const ProxyServerEvent &e);
    void workerStateChanged(const ProxyServerEvent &e);
    void workerResources(const ProxyServerEvent &e);
    void socketHandedBack(const ProxyServerEvent &e);
    void createHandlers();
    void readDiskRoots();
    bool startProjectWorker(MobileWebSocket *wsock, const ForwardData &data);
    // The phases of a project sent with the upgrade: the archive written and its signature
    // checked (empty, or the refusal the browser gets), and the debug relay it asked for.
    QString acceptProject(const QByteArray &projectData, QVariantMap *document, QString *folder, QString *archive);
    void addScriptDebugRelay(MobileWebSocket *wsock, QStringList *arguments);
    QString writeProjectArchive(const QVariantMap &document, QString *folder);
    bool projectSignedByAuthority(const QString &archive);
    void removeProjectFolder(quint64 processId);
    void releaseSessionResources(quint64 processId);
};

// The gateway's extra tracing (QUV_DEBUG_PROXYSERVER is "true").
bool mobileProxyTracing();
void setMobileProxyTracing(bool on);
// A secret (session id, key, token) as a trace may show it: its first four characters and a
// short hash, so that lines about the same secret can be matched without revealing it.
QString maskedSecret(const QString &secret);

#endif
