#ifndef RPCTESTSERVICE_H
#define RPCTESTSERVICE_H

#include "rpcserviceinterface.h"

#include <QObject>

// The built-in service "qooxdoo.test": the calls a JSON-RPC client library checks a server
// with. Its waits ("sleep", "sink") park the call and are answered by the processor's timer,
// so the gateway's thread goes on serving everyone else meanwhile; they are capped, because
// any caller can ask for them.
class Test : public QObject, public RpcServiceInterface
{
    Q_OBJECT
    Q_INTERFACES(RpcServiceInterface)
public:
    explicit Test(QObject *parent = nullptr);

    void init(RpcServerInterface *server) override;
    QByteArray processGetRequest(const QHttpRequestHeader &header, const QString &method, const QVariantMap &params,
                                 QHttpResponseHeader &responseHeader) override;
    QVariant processPostRequest(const QHttpRequestHeader &header, const QString &method, const QVariant &params,
                                QHttpResponseHeader &responseHeader, bool &invoked) override;
    QVariant processRpcMessage(const QString &method, const QVariant &params, bool &invoked) override;
    QString version() const override;
    QString info() const override;

    Q_INVOKABLE QVariant echo(const QVariant &params);
    Q_INVOKABLE QVariant sink(const QVariant &params);
    Q_INVOKABLE QVariant sleep(const QVariant &params);
    Q_INVOKABLE QVariant getInteger(const QVariant &params);
    Q_INVOKABLE QVariant getFloat(const QVariant &params);
    Q_INVOKABLE QVariant getString(const QVariant &params);
    Q_INVOKABLE QVariant getArrayInteger(const QVariant &params);
    Q_INVOKABLE QVariant getArrayString(const QVariant &params);
    Q_INVOKABLE QVariant getObject(const QVariant &params);
    Q_INVOKABLE QVariant getTrue(const QVariant &params);
    Q_INVOKABLE QVariant getFalse(const QVariant &params);
    Q_INVOKABLE QVariant getNull(const QVariant &params);
    Q_INVOKABLE QVariant isInteger(const QVariant &params);
    Q_INVOKABLE QVariant isFloat(const QVariant &params);
    Q_INVOKABLE QVariant isString(const QVariant &params);
    Q_INVOKABLE QVariant isBoolean(const QVariant &params);
    Q_INVOKABLE QVariant isArray(const QVariant &params);
    Q_INVOKABLE QVariant isObject(const QVariant &params);
    Q_INVOKABLE QVariant isNull(const QVariant &params);
    Q_INVOKABLE QVariant getParams(const QVariant &params);
    Q_INVOKABLE QVariant getParam(const QVariant &params);
    Q_INVOKABLE QVariant getCurrentTimestamp(const QVariant &params);
    Q_INVOKABLE QVariant getNow(const QVariant &params);

private:
    QVariant invoke(const QString &method, const QVariant &params, bool &invoked);
    // Parks the call: the processor answers it with result after seconds.
    QVariant answerLater(int seconds, const QVariant &result);

    QString m_deferKey;
    int m_objectId = 0;
};

#endif
