#include "rpcresponse.h"

#include "rpcrequest.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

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

// One value in Qt's compact JSON form: the one element of an array, brackets cut off.
void appendJson(QByteArray &out, const QJsonValue &value)
{
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out.append(text.constData() + 1, text.size() - 2);
}

// Printable ASCII without quote or backslash is its own JSON form; anything else is escaped by
// Qt's writer.
void appendJsonText(QByteArray &out, const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u > 0x7e || u == '"' || u == '\\') {
            appendJson(out, QJsonValue(text));
            return;
        }
    }
    out += '"';
    out += text.toLatin1();
    out += '"';
}

// The values small calls mostly give, written as Qt's writer writes them (it keeps every number
// as a double, which holds integers up to 2^53 exactly); false for any other value.
bool appendPlainValue(QByteArray &out, const QVariant &value)
{
    constexpr qint64 exact = qint64(1) << 53;
    switch (value.userType()) {
    case QMetaType::Bool:
        out += value.toBool() ? "true" : "false";
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong: {
        const qint64 number = value.toLongLong();
        if (number < -exact || number > exact)
            return false;
        out += QByteArray::number(number);
        return true;
    }
    case QMetaType::QString:
        appendJsonText(out, value.toString());
        return true;
    default:
        return false;
    }
}

void appendValue(QByteArray &out, const QVariant &value)
{
    if (!appendPlainValue(out, value))
        appendJson(out, QJsonValue::fromVariant(value));
}

// A member that some other follows.
void appendMember(QByteArray &out, const char *key, const QVariant &value)
{
    if (value.isNull())
        return;
    out += '"';
    out += key;
    out += "\":";
    appendValue(out, value);
    out += ',';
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
    // The text of toMap() as the JSON writer gives it (members in key order), without building
    // the map and its JSON object first: that took most of the time of a small call.
    QByteArray out;
    out.reserve(64);
    out += '{';
    appendMember(out, "error", d->error);
    out += "\"id\":";
    appendJsonText(out, d->id);
    out += ',';
    appendMember(out, "result", d->result);
    appendMember(out, "status", d->status);
    out += "\"t\":\"rs\"";
    if (!d->value.isNull()) {
        out += ",\"value\":";
        appendValue(out, d->value);
    }
    out += '}';
    return out;
}
