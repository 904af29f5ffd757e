#ifndef RPCRESPONSE_H
#define RPCRESPONSE_H

#include <QString>
#include <QVariant>
#include <QVariantMap>

// An answer of the browsers' call form: {"t": "rs", "id", "status", "value"}.
class RpcResponse
{
public:
    enum Status { Ok = 0, Error = 1 };

    explicit RpcResponse(const QString &id = QString());
    void setStatus(int status);
    void setValue(const QVariant &value);
    QVariantMap toMap() const;

private:
    QString m_id;
    int m_status = Ok;
    QVariant m_value;
};

#endif
