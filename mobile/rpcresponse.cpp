#include "rpcresponse.h"

#include "json.h"
#include "rpcrequest.h"

#include <QDebug>

class RpcResponseData : public QSharedData
{
public:
    QString id;
    QVariant result;
    QVariant error;
    QVariant status;
    QVariant value;
};

namespace {

const char *const statusTexts[] = {"Ok", "Exception", "Unexistent"};

void fromMap(RpcResponseData *d, const QVariantMap &map)
{
    d->id = map.value(QStringLiteral("id")).toString();
    d->result = map.value(QStringLiteral("result"));
    d->error = map.value(QStringLiteral("error"));
    d->status = map.value(QStringLiteral("status"));
    d->value = map.value(QStringLiteral("value"));
}

void insertValue(QVariantMap &map, const char *key, const QVariant &value)
{
    if (!value.isNull())
        map.insert(QLatin1String(key), value);
}

} // namespace

RpcResponse::RpcResponse() : d(new RpcResponseData) {}
RpcResponse::RpcResponse(const RpcResponse &other) = default;
RpcResponse::RpcResponse(const RpcRequest &request) : d(new RpcResponseData) { d->id = request.id(); }
RpcResponse::RpcResponse(const QVariantMap &map) : d(new RpcResponseData) { fromMap(d.data(), map); }
RpcResponse::~RpcResponse() = default;
RpcResponse &RpcResponse::operator=(const RpcResponse &other) = default;

RpcResponse &RpcResponse::operator=(const QVariantMap &map)
{
    fromMap(d.data(), map);
    return *this;
}

QString RpcResponse::id() const { return d->id; }
QVariant RpcResponse::result() const { return d->result; }
QVariant RpcResponse::error() const { return d->error; }
QVariant RpcResponse::status() const { return d->status; }
QVariant RpcResponse::value() const { return d->value; }

RpcResponse::StatusCode RpcResponse::statusCode() const
{
    const QString text = d->status.toString();
    for (int code = Ok; code <= Unexistent; ++code) {
        if (text == QLatin1String(statusTexts[code]))
            return StatusCode(code);
    }
    qWarning().noquote() << "RpcResponse::statusCode: invalid status=" + text;
    return Unexistent;
}

void RpcResponse::setResult(const QVariant &result) { d->result = result; }
void RpcResponse::setError(const QVariant &error) { d->error = error; }
void RpcResponse::setValue(const QVariant &value) { d->value = value; }
void RpcResponse::setStatus(const QString &status) { d->status = status; }

void RpcResponse::setStatus(StatusCode code)
{
    if (code >= Ok && code <= Unexistent)
        d->status = QString::fromLatin1(statusTexts[code]);
}

void RpcResponse::setError(ErrorOrigin origin, ErrorCode code)
{
    d->error = QVariantMap{{QStringLiteral("origin"), qint32(origin)}, {QStringLiteral("code"), qint32(code)}};
}

QVariantMap RpcResponse::errorObject(ErrorOrigin origin, ErrorCode code, const QString &message)
{
    return {{QStringLiteral("origin"), qint32(origin)}, {QStringLiteral("code"), qint32(code)},
            {QStringLiteral("message"), message}};
}

QVariantMap RpcResponse::toMap() const
{
    // A null text would be left out by the writers; readers expect the id, empty or not.
    QVariantMap map{{QStringLiteral("t"), QStringLiteral("rs")},
                    {QStringLiteral("id"), d->id.isNull() ? QStringLiteral("") : d->id}};
    insertValue(map, "result", d->result);
    insertValue(map, "error", d->error);
    insertValue(map, "status", d->status);
    insertValue(map, "value", d->value);
    return map;
}

QByteArray RpcResponse::toJSon() const
{
    return JSon::writeToByteArray(toMap());
}
