/*
 * Holds the fields of a call in one implicitly shared block and converts them from and to a map.
 * Copies share the block until one of them is written to; the setters and the assignment from a
 * map then detach, so other copies keep their values.
 */
#include "rpcrequest.h"

class RpcRequestData : public QSharedData
{
public:
    QString id;
    QString service;
    QString target;
    QString method;
    QString version;
    QVariant params;
};

namespace {

// Overwrites each field, so nothing of an earlier request survives: a missing text becomes empty
// and missing "params" an invalid variant, which toMap leaves out again.
void fromMap(RpcRequestData *d, const QVariantMap &map)
{
    // A client may send its id as a number; answers always carry it back as text.
    d->id = map.value(QStringLiteral("id")).toString();
    d->service = map.value(QStringLiteral("service")).toString();
    d->target = map.value(QStringLiteral("target")).toString();
    d->method = map.value(QStringLiteral("method")).toString();
    d->version = map.value(QStringLiteral("version")).toString();
    d->params = map.value(QStringLiteral("params"));
}

void insertText(QVariantMap &map, const char *key, const QString &value)
{
    if (!value.isEmpty())
        map.insert(QLatin1String(key), value);
}

} // namespace

RpcRequest::RpcRequest() : d(new RpcRequestData) {}
// Defaulted here and not in the header, because copying and destroying the shared pointer need the
// complete RpcRequestData.
RpcRequest::RpcRequest(const RpcRequest &other) = default;
RpcRequest::RpcRequest(const QVariantMap &map) : d(new RpcRequestData) { fromMap(d.data(), map); }
RpcRequest::~RpcRequest() = default;
RpcRequest &RpcRequest::operator=(const RpcRequest &other) = default;

RpcRequest &RpcRequest::operator=(const QVariantMap &map)
{
    fromMap(d.data(), map);
    return *this;
}

QString RpcRequest::id() const { return d->id; }
QString RpcRequest::service() const { return d->service; }
QString RpcRequest::target() const { return d->target; }
QString RpcRequest::method() const { return d->method; }
QString RpcRequest::version() const { return d->version; }
QVariant RpcRequest::arguments() const { return d->params; }

void RpcRequest::setId(const QString &id) { d->id = id; }
void RpcRequest::setService(const QString &service) { d->service = service; }
void RpcRequest::setTarget(const QString &target) { d->target = target; }
void RpcRequest::setMethod(const QString &method) { d->method = method; }
void RpcRequest::setVersion(const QString &version) { d->version = version; }
void RpcRequest::setArguments(const QVariant &arguments) { d->params = arguments; }

QVariantMap RpcRequest::toMap() const
{
    QVariantMap map{{QStringLiteral("t"), QStringLiteral("rq")}};
    insertText(map, "id", d->id);
    insertText(map, "service", d->service);
    insertText(map, "target", d->target);
    insertText(map, "method", d->method);
    insertText(map, "version", d->version);
    // Tests isValid, not isNull: a null value that has a type, such as a null QString, is still
    // written.
    if (d->params.isValid())
        map.insert(QStringLiteral("params"), d->params);
    return map;
}
