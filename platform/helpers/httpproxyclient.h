#ifndef HTTPPROXYCLIENT_H
#define HTTPPROXYCLIENT_H

#include "qhttpresponseheader.h"

#include <QByteArray>
#include <QObject>

// The worker side of a front-end proxy: a process that the proxy started serves requests the
// proxy hands it and answers through this client. The request being served is named by the
// dynamic property "RequestId", which the client's owner keeps current; answers carry it back.
// This is the part the script runtime relies on; the connection to the proxy is added by the
// programs that run as such workers.
class HttpProxyClient : public QObject
{
    Q_OBJECT
public:
    explicit HttpProxyClient(QObject *parent = nullptr);
    ~HttpProxyClient() override;

public slots:
    // Hands an answer to the proxy; false when it cannot leave (no connection to a proxy).
    virtual bool sendResponse(const QHttpResponseHeader &header, const QByteArray &body);
};

#endif
