#ifndef RPCSERVERINTERFACE_H
#define RPCSERVERINTERFACE_H

#include <QtPlugin>

// What a JSON-RPC service is handed in init: the processor that hosts it.
class RpcServerInterface
{
public:
    virtual ~RpcServerInterface() = default;
};

#define RpcServerInterface_iid "quv.qxrpcserver.RpcServerInterface/1."
Q_DECLARE_INTERFACE(RpcServerInterface, RpcServerInterface_iid)

#endif
