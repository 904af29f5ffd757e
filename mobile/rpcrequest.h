#ifndef RPCREQUEST_H
#define RPCREQUEST_H

#include <QSharedDataPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class RpcRequestData;

// One JSON-RPC call: the service and method to run, the caller's id (always kept as text) and
// the parameters. Plug-ins build and read it too, so its layout is part of what they link to.
class RpcRequest
{
public:
    RpcRequest();
    RpcRequest(const RpcRequest &other);
    RpcRequest(const QVariantMap &map);
    ~RpcRequest();
    RpcRequest &operator=(const RpcRequest &other);
    RpcRequest &operator=(const QVariantMap &map);

    QString id() const;
    QString service() const;
    QString target() const;
    QString method() const;
    QString version() const;
    QVariant arguments() const;

    void setId(const QString &id);
    void setService(const QString &service);
    void setTarget(const QString &target);
    void setMethod(const QString &method);
    void setVersion(const QString &version);
    void setArguments(const QVariant &arguments);

    // {"t": "rq", ...}: the texts only when not empty, "params" only when it holds a value.
    QVariantMap toMap() const;

private:
    QSharedDataPointer<RpcRequestData> d;
};

#endif
