#ifndef HTTPPROXYCLIENT_H
#define HTTPPROXYCLIENT_H

#include "proxyclientbase.h"
#include "qhttpresponseheader.h"

#include <QByteArray>
#include <QStringList>

// The worker side of a front-end proxy: a process that the proxy started serves requests the
// proxy hands it and answers through this client. The request being served is named by the
// dynamic property "RequestId", which the client's owner keeps current; answers carry it back.
// The proxy's message channel is a local socket whose address follows the key argument on the
// worker's command line. A worker that listens to httpCall takes the pool's calls as they come
// and answers each with sendAnswer; one that does not gets them as httpRequest, in text, as it
// gets the "HttpRequest" messages of any other sender, and answers with sendResponse.
class HttpProxyClient : public ProxyClientBase
{
    Q_OBJECT
public:
    explicit HttpProxyClient(QObject *parent = nullptr);
    ~HttpProxyClient() override;

    // The value after keyArgument in the arguments; empty when it is missing.
    static QString channelAddress(const QStringList &arguments, const QString &keyArgument);
    // The header of the "HttpResponse" message that answers the request (the body is its
    // payload), for any client of a pool's channel.
    static QVariantMap responseMessage(const QString &requestId, const QHttpResponseHeader &header);

public slots:
    // Hands an answer to the proxy; false when it cannot leave (no connection to a proxy).
    virtual bool sendResponse(const QHttpResponseHeader &header, const QByteArray &body);

signals:
    // The pool handed this stand-by worker its database connection.
    void startConnection(const QString &connectionId);
    void httpRequest(const QString &requestId, const QByteArray &header, const QByteArray &body);
    void httpCall(const ProxyHttpMessage &call);

protected:
    void handleMessage(const QVariantMap &header, const QByteArray &payload) override;
    bool handleCall(const ProxyHttpMessage &call) override;
};

#endif
