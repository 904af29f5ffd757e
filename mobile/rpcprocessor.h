#ifndef RPCPROCESSOR_H
#define RPCPROCESSOR_H

#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "rpcrequest.h"
#include "rpcserverinterface.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QStringList>

class HttpServer;
class RpcServiceInterface;

// The gateway's JSON-RPC dispatcher: finds the named service (registered, built in, a script
// file or a plug-in library beside the program), checks the version the caller expects, calls
// it and writes the answer as JSON.
//
// A client names the service, so names are checked before any file is looked at: only
// [A-Za-z0-9_.]+ without "..", and only names listed with setFileServices are loaded from
// files. The test service is off unless switched on.
class RpcProcessor : public QObject, public RpcServerInterface
{
    Q_OBJECT
    Q_INTERFACES(RpcServerInterface)
public:
    explicit RpcProcessor(QObject *parent = nullptr);
    ~RpcProcessor() override;

    static constexpr const char *TestServiceName = "qooxdoo.test";

    void registerService(const QString &name, RpcServiceInterface *service);
    RpcServiceInterface *loadService(const QString &name);

    // The services that may be loaded from a script or a library of the program's folder.
    void setFileServices(const QStringList &names);
    QStringList fileServices() const;
    void setTestServiceEnabled(bool enabled);
    bool testServiceEnabled() const;
    // The longest wait the test service's "sleep" and "sink" park a call for (60 s unless set).
    void setTestWaitLimit(int msecs) { m_testWaitLimit = msecs; }
    int testWaitLimit() const { return m_testWaitLimit; }
    static bool validServiceName(const QString &name);

    QByteArray processPostRequest(const QHttpRequestHeader &header, const RpcRequest &request,
                                  QHttpResponseHeader &responseHeader);
    QByteArray processPostRequest(const QHttpRequestHeader &header, const QByteArray &body,
                                  QHttpResponseHeader &responseHeader);
    QByteArray processPostRequest(const RpcRequest &request, QHttpResponseHeader &responseHeader);
    QByteArray processPostRequest(const QByteArray &body, QHttpResponseHeader &responseHeader);
    QByteArray processPostRequest(const QVariantMap &map);
    QByteArray processGetRequest(const QString &service, const QString &method, const QVariant &params,
                                 QHttpResponseHeader &responseHeader);
    QByteArray processGetRequest(const QByteArray &query, QHttpResponseHeader &responseHeader);

    // The call being answered: its id and the caller's address, for services that answer later
    // or keep per-peer state. The RPC handler names the connection before each call; its
    // address is looked up only when a service asks for it, which few calls do.
    QString currentRequestId() const { return m_currentId; }
    void setCurrentPeer(const QString &peerAddress, bool secure);
    // forwardedFor and trusted: the request's X-Forwarded-For and the proxies whose word on the
    // client counts (MobileProxyServer::clientAddress).
    void setCurrentConnection(HttpServer *http, const QString &socketId, const QString &forwardedFor = QString(),
                              const QList<QHostAddress> &trusted = {});
    QString currentPeerAddress() const;
    bool currentPeerSecure() const;

    // For a service that parks its call (throws SimpleException(key)) and knows its result
    // already: after msecs the answer with the current call's id is handed out under that key.
    void answerLater(const QString &key, int msecs, const QVariant &result);
    // A key nobody can guess, for answers that no client is meant to give.
    static QString newDeferralKey();

    // The standard answer header of the gateway for a JSON answer.
    static QHttpResponseHeader jsonResponseHeader();

signals:
    void deferredResponse(const QString &key, const QHttpResponseHeader &header, const QByteArray &body);

private:
    QVariantMap parseBody(const QString &contentType, const QByteArray &body) const;
    RpcRequest readRequest(const QString &contentType, const QByteArray &body) const;
    void resolvePeer() const;
    RpcServiceInterface *loadFileService(const QString &name);

    QMap<QString, RpcServiceInterface *> m_services;
    QList<QObject *> m_owned;
    QStringList m_fileServices;
    bool m_testServiceEnabled = false;
    int m_testWaitLimit = 60 * 1000;
    QString m_currentId;
    mutable QString m_peerAddress;
    mutable bool m_peerSecure = false;
    mutable QPointer<HttpServer> m_peerServer;
    QString m_peerSocketId;
    QString m_peerForwardedFor;
    QList<QHostAddress> m_trustedProxies;
};

QVariantMap toMap(const QList<QPair<QString, QString>> &pairs);

#endif
