#ifndef MOBILEREQUESTHANDLER_H
#define MOBILEREQUESTHANDLER_H

#include "mobilerequestpath.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "quvsqlproxysettings.h"

#include <QObject>

#include <atomic>

class MobileProxyServer;
class ProxyServerProcess;

// The base of the gateway's request handlers: a name, a switch per connection kind (plain,
// TLS), the claim and the service of a request, and the one way to answer.
class MobileRequestHandler : public QObject
{
    Q_OBJECT
public:
    MobileRequestHandler(MobileProxyServer *server, QObject *parent);
    ~MobileRequestHandler() override;

    MobileProxyServer *server() const;
    // tls: the connection kind asked about.
    bool enabled(bool tls) const;
    void setEnabled(bool tls, bool value);
    void setEnabled(bool value);
    // Whether claim and answer touch nothing but what was fixed when the handler was made, so
    // that they may run on the thread serving the connection, the answer going straight to it.
    // False (the default): they run on the gateway's thread.
    virtual bool answersOnConnectionThread() const;

public slots:
    virtual QString name() const;
    virtual bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) = 0;
    virtual void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                               MobileRequestPath path) = 0;
    // A worker just became ready; true when this handler took it for a waiting connection.
    virtual bool useReadyProcess(ProxyServerProcess *process);
    virtual void discardPendingConnections();
    virtual void sendResponseForKey(const QString &key, const QHttpResponseHeader &header, const QByteArray &body);

signals:
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &data, const QString &httpSocketId);
    void fillFirewallSettings(QUVSqlProxySettings *settings);

protected:
    QString m_name;

private:
    MobileProxyServer *m_server;
    // Read where requests are routed, which may be a connection's thread.
    std::atomic<bool> m_plainEnabled{true};
    std::atomic<bool> m_tlsEnabled{true};
};

#endif
