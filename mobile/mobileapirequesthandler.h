#ifndef MOBILEAPIREQUESTHANDLER_H
#define MOBILEAPIREQUESTHANDLER_H

#include "mobilerequesthandler.h"
#include "proxyserverevent.h"

#include <QList>
#include <QPointer>
#include <QVariantMap>

class MobileApiService;
class MobileWebSocket;
class ScriptSOAPFault;

// The web API handler ("api"): SOAP and JSON calls under "/api", the WSDL and OpenAPI
// documents, and the web API's WebSockets. "Login" opens a session on a free worker; every
// later call goes to the worker that holds its session. Calls and sockets that find no free
// worker wait, oldest first and calls before sockets, until one is ready or their time is up.
class MobileApiRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    static constexpr int DefaultQueueTimeout = 30000;

    MobileApiRequestHandler(MobileProxyServer *server, QObject *parent);
    ~MobileApiRequestHandler() override;

    MobileApiService *apiService() const { return m_service; }

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;
    bool useReadyProcess(ProxyServerProcess *process) override;

    // Session errors are faults in a 200 answer, as SOAP clients expect them.
    void returnSoapFault(const ScriptSOAPFault &fault, const QString &httpSocketId, int status = 200);

    // A web API socket whose "Login" no worker took yet: {"socket": the socket}. More workers
    // are started while fewer are starting than sockets wait.
    void addPendingSocket(const QVariantMap &entry);
    int pendingRequestCount() const { return m_pendingRequests.size(); }
    int pendingSocketCount() const { return m_pendingSockets.size(); }
    // How long a call or socket waits for a worker before it is answered 503 or closed.
    void setQueueTimeout(int msecs) { m_queueTimeout = msecs > 0 ? msecs : DefaultQueueTimeout; }
    int queueTimeout() const { return m_queueTimeout; }
    // The gateway stops: every waiting call is answered and every waiting socket closed now,
    // while their connections are still there.
    void releasePending();

    // Whether a session id from a call has the form of one a worker hands out.
    static bool validSessionId(const QString &sessionId);
    static bool isUpgrade(const QHttpRequestHeader &header);
    // A method or service name as a log line may show it: a client can send any text there.
    static QString loggedName(const QString &name);

private:
    struct PendingRequest
    {
        ProxyServerEvent::Call request;
        quint64 serial;
    };
    struct PendingSocket
    {
        QPointer<MobileWebSocket> socket;
        quint64 serial;
    };
    // One published document as it is sent: plain and deflated, each with its tag.
    struct Document
    {
        QByteArray plain;
        QByteArray deflated;
        QString plainTag;
        QString deflatedTag;
        QString contentType;
    };

    void upgrade(const QHttpRequestHeader &header, const QString &httpSocketId);
    void watch(MobileWebSocket *socket);
    void sendDocument(const QHttpRequestHeader &header, const MobileRequestPath &path, Document &document,
                      const QString &httpSocketId);
    void routeCall(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId);
    void enqueue(ProxyServerEvent::Call request);
    void expire(quint64 serial);
    QHttpResponseHeader faultAnswer(const ScriptSOAPFault &fault, int status, QByteArray *body) const;
    void answerUnserved(const QString &httpSocketId, bool now);
    void closeUnserved(MobileWebSocket *socket);
    void schedule(quint64 serial);

    MobileApiService *m_service;
    QList<PendingRequest> m_pendingRequests;
    QList<PendingSocket> m_pendingSockets;
    int m_queueTimeout = DefaultQueueTimeout;
    quint64 m_serial = 0;
    Document m_wsdl;
    Document m_openApi;
};

#endif
