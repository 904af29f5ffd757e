#ifndef RPCSCRIPTSERVICE_H
#define RPCSCRIPTSERVICE_H

#include "rpcserviceinterface.h"

#include <QObject>

class QScriptEngine;

// A JSON-RPC service written as a script file: its global functions processPostRequest,
// processGetRequest, version and info answer. The file is evaluated once; its global state
// lasts from call to call.
class RpcScriptService : public QObject, public RpcServiceInterface
{
    Q_OBJECT
    Q_INTERFACES(RpcServiceInterface)
public:
    RpcScriptService(const QString &path, QObject *parent = nullptr);

    void init(RpcServerInterface *server) override;
    QByteArray processGetRequest(const QHttpRequestHeader &header, const QString &method, const QVariantMap &params,
                                 QHttpResponseHeader &responseHeader) override;
    QVariant processPostRequest(const QHttpRequestHeader &header, const QString &method, const QVariant &params,
                                QHttpResponseHeader &responseHeader, bool &invoked) override;
    QVariant processRpcMessage(const QString &method, const QVariant &params, bool &invoked) override;
    QString version() const override;
    QString info() const override;

private:
    QString callText(const char *function) const;

    QScriptEngine *m_engine;
    RpcServerInterface *m_server = nullptr;
};

#endif
