#ifndef RPCSERVICEINTERFACE_H
#define RPCSERVICEINTERFACE_H

#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtPlugin>

class RpcServerInterface;

// A JSON-RPC service: the mobile service itself, the built-in test service, a script file or
// a plug-in library's root object. The slot order is what plug-ins are built against.
class RpcServiceInterface
{
public:
    virtual ~RpcServiceInterface() = default;
    virtual void init(RpcServerInterface *server) = 0;
    virtual QByteArray processGetRequest(const QHttpRequestHeader &header, const QString &method, const QVariantMap &params,
                                         QHttpResponseHeader &responseHeader) = 0;
    // The result when the service sets invoked, else the error value of the answer.
    virtual QVariant processPostRequest(const QHttpRequestHeader &header, const QString &method, const QVariant &params,
                                        QHttpResponseHeader &responseHeader, bool &invoked) = 0;
    virtual QVariant processRpcMessage(const QString &method, const QVariant &params, bool &invoked) = 0;
    virtual QString version() const = 0;
    virtual QString info() const = 0;
};

#define RpcServiceInterface_iid "quv.qxrpcserver.RpcServiceInterface/1."
Q_DECLARE_INTERFACE(RpcServiceInterface, RpcServiceInterface_iid)

#endif
