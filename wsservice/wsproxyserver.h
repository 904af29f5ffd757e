#ifndef QUV_WSPROXYSERVER_H
#define QUV_WSPROXYSERVER_H

#include "httpproxyprocess.h"
#include "httpproxyserver.h"

#include <QHash>
#include <QMap>
#include <QStringList>
#include <QVariantList>

class WSProxyServer;

// One request handler of the front end; the first one that takes a request answers it.
class WSRequestHandler : public QObject
{
    Q_OBJECT
public:
    explicit WSRequestHandler(WSProxyServer *server, const QString &name = QString());
    WSProxyServer *server() const { return m_server; }
    virtual QString name() const { return m_name; }
    virtual bool canHandleRequest(const QHttpRequestHeader &header, const QString &path, const QString &baseUrl,
                                  const QString &connectionId) = 0;
    virtual void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                               QString path, const QString &baseUrl, const QString &connectionId) = 0;
    virtual bool useReadyProcess() const { return false; }

signals:
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &data, const QString &httpSocketId);

private:
    WSProxyServer *m_server;
    QString m_name;
};

// Everything the resource handler leaves goes to a back end, with the header as the client sent it.
class WSMainRequestHandler : public WSRequestHandler
{
    Q_OBJECT
public:
    explicit WSMainRequestHandler(WSProxyServer *server);
    bool canHandleRequest(const QHttpRequestHeader &, const QString &, const QString &, const QString &) override
    {
        return true;
    }
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       QString path, const QString &baseUrl, const QString &connectionId) override;
};

// A pooled automation back end that announces the paths it serves ("Paths" messages).
class WSProxyProcess : public HttpProxyProcess
{
    Q_OBJECT
public:
    explicit WSProxyProcess(ProxyServerBase *server, QObject *parent = nullptr);
    QVariantList paths() const { return m_paths; }

public slots:
    void handleProcessMessage(const QVariantMap &header, const QByteArray &payload) override;
    void slotProcessFinished(int exitCode, QProcess::ExitStatus exitStatus) override;

signals:
    // The back end's whole list; an empty list when it ended.
    void wsPaths(quint64 processId, const QVariantList &paths);

private:
    QVariantList m_paths;
};

// The web-services front end: built-in resources for GETs no back end claimed, a back end of
// the pool for everything else.
class WSProxyServer : public HttpProxyServer
{
    Q_OBJECT
public:
    explicit WSProxyServer(QObject *parent = nullptr);
    ~WSProxyServer() override;

    ProxyServerProcess *createProcess() override;
    void newRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId) override;
    void registerRequestHandler(WSRequestHandler *handler);
    void setConnectionIds(const QStringList &ids);
    void setCompanyIdMapping(const QMap<QString, QString> &mapping);
    // The paths every running back end announced, each entry once.
    QVariantList wsPaths() const { return m_wsPaths; }
    // The folder of the .po files the browser pages load.
    void setTranslationsDir(const QString &dir) { m_translationsDir = dir; }
    QString translationsDir() const { return m_translationsDir; }
    static void resolvePath(QString &path, const QString &unused = QString());
    // Path, connection id and base URL of a request path as the front end routes it.
    void routePath(const QString &requestPath, QString *path, QString *connectionId, QString *baseUrl) const;

public slots:
    void notFoundResponse(const QString &httpSocketId);
    void redirectResponse(const QString &qsLocation, const QString &httpSocketId);
    void addWsPaths(quint64 processId, const QVariantList &paths);

private:
    QStringList m_qslConnectionIds;
    QMap<QString, QString> m_companyIdMapping;
    QList<WSRequestHandler *> m_handlers;
    QHash<quint64, QVariantList> m_pathsByProcess;
    QVariantList m_wsPaths;
    QString m_translationsDir;
};

#endif
