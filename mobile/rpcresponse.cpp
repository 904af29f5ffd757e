#include "rpcresponse.h"

RpcResponse::RpcResponse(const QString &id)
    : m_id(id.isNull() ? QStringLiteral("") : id)
{
    // A null text would leave "id" out of the document; the browsers expect it, empty or not.
}

void RpcResponse::setStatus(int status) { m_status = status; }
void RpcResponse::setValue(const QVariant &value) { m_value = value; }

QVariantMap RpcResponse::toMap() const
{
    return {{QStringLiteral("t"), QStringLiteral("rs")},
            {QStringLiteral("id"), m_id},
            {QStringLiteral("status"), m_status == Ok ? QStringLiteral("Ok") : QStringLiteral("Error")},
            {QStringLiteral("value"), m_value}};
}
