/*
 * Describes a REST service as an OpenAPI document and runs its calls. Both work from the same list
 * of paths: openApi() walks them once, collecting schemas and tags on the way, and keeps the text
 * until a setter of the service clears it. A call goes from path and verb lookup through merging
 * the parameters and decoding the body to the operation's handler, whose result and status text
 * become the reply. The type classes are thin handles on one shared description, so a change made
 * through one copy shows in the others.
 */
#include "scriptrestservice.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>
#include <QVector>
#include <QtDebug>

// The description behind every copy of a type. The kind is kept here rather than in the C++ class,
// so an object or array type stored as a plain ScriptRESTDataType still knows what it is.
struct ScriptRESTTypeData
{
    ScriptRESTDataType::Kind kind = ScriptRESTDataType::Primitive;
    int code = 0;
    QString name;
    bool nullable = false;
    QStringList enumValues;
    QString description;
    QList<QPair<QString, ScriptRESTDataType>> properties;
    QList<ScriptRESTDataType> items; // the array's item type, or the complex type's choices
};

namespace {
// Codes without a case of their own, 0 and 1 among them, come out as plain strings.
QJsonObject primitiveSchema(int code)
{
    QJsonObject o;
    switch (code) {
    case 2: o.insert("type", "number"); o.insert("format", "double"); break;
    case 3: o.insert("type", "integer"); o.insert("format", "int64"); break;
    case 4: o.insert("type", "boolean"); break;
    case 6: o.insert("type", "object"); o.insert("additionalProperties", true); break;
    case 8: o.insert("type", "number"); break;
    case 9: o.insert("type", "string"); o.insert("format", "date-time"); break;
    case 10: o.insert("type", "string"); o.insert("format", "byte"); break;
    default: o.insert("type", "string"); break;
    }
    return o;
}

// Component names of one description: every distinct named type gets its own name, a second
// type of a name already taken a numbered one.
class Components
{
public:
    // Unnamed types are written in place and named ones once, as a component that later uses refer
    // to. Two types count as the same only when they share one description; equal names or equal
    // properties are not enough.
    QJsonObject refTo(const ScriptRESTDataType &type)
    {
        if (type.name().isEmpty())
            return schemaOf(type);
        for (const auto &e : qAsConst(m_names))
            if (e.first.sameAs(type))
                return ref(e.second);
        QString name = type.name();
        // With "Item" taken, a second type of that name becomes "Item_1" and a third "Item_2".
        for (int n = 1; m_used.contains(name); ++n)
            name = type.name() + QLatin1Char('_') + QString::number(n);
        // The name has to be registered before schemaOf() runs, because a type may contain itself:
        // the inner use then finds the name and returns a reference instead of recursing without
        // end. This works for named types only, so a cycle of types needs at least one name in it.
        m_used.insert(name);
        m_names.append(qMakePair(type, name));
        m_schemas.insert(name, schemaOf(type));
        return ref(name);
    }
    QJsonObject schemas() const { return m_schemas; }

private:
    static QJsonObject ref(const QString &name)
    {
        // Only the reference is percent-encoded, as it is a URI fragment; the key in the schemas
        // keeps the plain name. "Order Item" is referred to as "Order%20Item".
        return QJsonObject{{"$ref", QStringLiteral("#/components/schemas/") + QString::fromLatin1(QUrl::toPercentEncoding(name))}};
    }
    // Calls back into refTo() for nested types, so building one schema can register further
    // components before its own is stored.
    QJsonObject schemaOf(const ScriptRESTDataType &type)
    {
        QJsonObject o;
        switch (type.kind()) {
        case ScriptRESTDataType::Primitive:
            o = primitiveSchema(type.code());
            if (!type.enumValues().isEmpty())
                o.insert("enum", QJsonArray::fromStringList(type.enumValues()));
            break;
        case ScriptRESTDataType::Object: {
            o.insert("type", "object");
            QJsonObject props;
            for (const auto &p : type.properties())
                props.insert(p.first, refTo(p.second));
            o.insert("properties", props);
            break;
        }
        case ScriptRESTDataType::Array:
            o.insert("type", "array");
            o.insert("items", refTo(type.itemType()));
            break;
        case ScriptRESTDataType::Complex: {
            QJsonArray choices;
            for (const ScriptRESTDataType &c : type.choices())
                choices << refTo(c);
            o.insert("oneOf", choices);
            break;
        }
        }
        // Nullability and description belong to the shared type, so for a named type they stand in
        // the component and apply wherever it is referred to.
        if (type.nullable())
            o.insert("nullable", true);
        if (!type.description().isEmpty())
            o.insert("description", type.description());
        return o;
    }

    QList<QPair<ScriptRESTDataType, QString>> m_names;
    QSet<QString> m_used;
    QJsonObject m_schemas;
};

// Whether an object of the text repeats a key, or the text nests deeper than MaxDepth. Qt's
// parser keeps the last of repeated keys but loses memory on the way when the repeated value
// holds containers, so a caller could drain a long-running process one request at a time; RFC
// 8259 leaves repeated keys undefined anyway. Only called on text that then has to parse.
bool repeatsKeysOrNestsTooDeep(const QByteArray &text)
{
    // 256 open containers are accepted; the bracket that would open the 257th ends the scan.
    const int MaxDepth = 256;
    struct Frame
    {
        bool object;
        // Tells a key from a string value: set after the opening brace and after each comma of the
        // object, cleared once the key is read.
        bool expectKey;
        // Kept per container, so {"a":{"a":1}} passes while {"a":1,"a":2} does not.
        QSet<QString> keys;
    };
    QVector<Frame> stack;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') {
            if (stack.size() >= MaxDepth)
                return true;
            stack.append(Frame{c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (!stack.isEmpty())
                stack.removeLast();
        } else if (c == ',') {
            if (!stack.isEmpty() && stack.last().object)
                stack.last().expectKey = true;
        } else if (c == '"') {
            QByteArray raw;
            // Reads the whole string, so brackets and commas inside it never reach the branches
            // above. A backslash takes the next character along, which keeps an escaped quote from
            // ending the string.
            for (++i; i < n && text[i] != '"'; ++i) {
                raw += text[i];
                if (text[i] == '\\' && i + 1 < n)
                    raw += text[++i];
            }
            if (!stack.isEmpty() && stack.last().object && stack.last().expectKey) {
                // The key as the parser reads it, escapes resolved.
                const QString key = QJsonDocument::fromJson("[\"" + raw + "\"]").array().at(0).toString();
                if (stack.last().keys.contains(key))
                    return true;
                stack.last().keys.insert(key);
                stack.last().expectKey = false;
            }
        }
    }
    return false;
}

QJsonObject parameterJson(const ScriptRESTParameter &p)
{
    static const char *const places[] = {"query", "header", "path"};
    QJsonObject o;
    o.insert("name", p.name());
    // A place outside the range is clamped: -1 gives "query" and 7 gives "path".
    o.insert("in", QString::fromLatin1(places[qBound(0, p.place(), 2)]));
    // OpenAPI demands that path parameters are marked required, whatever the parameter itself
    // says.
    o.insert("required", p.place() == ScriptRESTParameter::Path || p.required());
    o.insert("schema", primitiveSchema(p.code()));
    return o;
}

// Texts for JSON: bytes as Base64, times in ISO 8601; lists and maps walked.
QJsonValue toJson(const QVariant &value, int depth = 0)
{
    // Ends the recursion on very deep values: the outermost value has depth 0, and whatever lies
    // at depth 65 becomes null.
    if (depth > 64)
        return QJsonValue();
    switch (value.type()) {
    case QVariant::Invalid: return QJsonValue();
    case QVariant::Map:
    case QVariant::Hash: {
        QJsonObject o;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            o.insert(it.key(), toJson(it.value(), depth + 1));
        return o;
    }
    case QVariant::List:
    case QVariant::StringList: {
        QJsonArray a;
        for (const QVariant &v : value.toList())
            a << toJson(v, depth + 1);
        return a;
    }
    case QVariant::ByteArray: return QString::fromLatin1(value.toByteArray().toBase64());
    case QVariant::DateTime: return value.toDateTime().toString(Qt::ISODateWithMs);
    case QVariant::Date: return value.toDate().toString(Qt::ISODate);
    default: return QJsonValue::fromVariant(value);
    }
}
// The document's tag list, each tag once, in the order the operations first name them.
struct OperationTags
{
    QJsonArray list;
    // The names already in the list, for a quick lookup.
    QSet<QString> names;
};

QJsonObject responsesJson(const ScriptRESTOperation &op, Components &components)
{
    QJsonObject responses;
    for (const auto &r : op.responses()) {
        QJsonObject response{{"description", r.description}};
        // A response without a content type has no body to describe, and its type is then not
        // registered as a component either.
        if (!r.contentType.isEmpty())
            response.insert("content", QJsonObject{{r.contentType, QJsonObject{{"schema", components.refTo(r.type)}}}});
        // The code is the key, so a later response with the same code replaces the earlier one.
        responses.insert(r.code, response);
    }
    // OpenAPI wants at least one response per operation.
    if (responses.isEmpty())
        responses.insert("200", QJsonObject{{"description", "OK"}});
    return responses;
}

QJsonObject operationJson(const ScriptRESTOperation &op, Components &components, OperationTags &tagList)
{
    QJsonObject o;
    o.insert("operationId", op.operationId());
    if (!op.summary().isEmpty())
        o.insert("summary", op.summary());
    if (!op.description().isEmpty())
        o.insert("description", op.description());
    QJsonArray tags;
    for (const auto &t : op.tags()) {
        tags << t.first;
        // The first operation to use a tag settles its description; later descriptions of the same
        // tag are dropped.
        if (!tagList.names.contains(t.first)) {
            tagList.names.insert(t.first);
            tagList.list << QJsonObject{{"name", t.first}, {"description", t.second}};
        }
    }
    if (!tags.isEmpty())
        o.insert("tags", tags);
    QJsonArray parameters;
    for (const auto &p : op.parameters())
        parameters << parameterJson(p);
    if (!parameters.isEmpty())
        o.insert("parameters", parameters);
    if (!op.requestBody().content().isEmpty()) {
        QJsonObject content;
        for (const auto &c : op.requestBody().content())
            content.insert(c.first, QJsonObject{{"schema", components.refTo(c.second)}});
        o.insert("requestBody", QJsonObject{{"content", content}});
    }
    o.insert("responses", responsesJson(op, components));
    return o;
}

// A path's item: its own parameters and one entry per method.
QJsonObject pathJson(const ScriptRESTPath &path, Components &components, OperationTags &tags)
{
    QJsonObject item;
    QJsonArray pathParameters;
    for (const auto &p : path.parameters())
        pathParameters << parameterJson(p);
    if (!pathParameters.isEmpty())
        item.insert("parameters", pathParameters);
    // operations() returns a copy, so it is held here: both iterators must come from the same map.
    const QMap<QString, ScriptRESTOperation> operations = path.operations();
    for (auto it = operations.cbegin(); it != operations.cend(); ++it)
        item.insert(it.key(), operationJson(it.value(), components, tags));
    return item;
}

} // namespace

// Starts as a primitive; the derived classes set their kind in their own constructors, after this
// one has created the description.
ScriptRESTDataType::ScriptRESTDataType(int code, const QString &name) : d(new ScriptRESTTypeData)
{
    d->code = code;
    d->name = name;
}

ScriptRESTDataType::Kind ScriptRESTDataType::kind() const { return d->kind; }
int ScriptRESTDataType::code() const { return d->code; }
void ScriptRESTDataType::setCode(int code) { d->code = code; }
QString ScriptRESTDataType::name() const { return d->name; }
// The kind matters here, since objects, arrays and complex types carry code 0 as well.
bool ScriptRESTDataType::isNone() const { return d->kind == Primitive && d->code == 0; }
bool ScriptRESTDataType::nullable() const { return d->nullable; }
void ScriptRESTDataType::setNullable(bool nullable) { d->nullable = nullable; }
void ScriptRESTDataType::addEnumValue(const QString &value) { d->enumValues << value; }
QStringList ScriptRESTDataType::enumValues() const { return d->enumValues; }
QString ScriptRESTDataType::description() const { return d->description; }
void ScriptRESTDataType::setDescription(const QString &description) { d->description = description; }
QList<QPair<QString, ScriptRESTDataType>> ScriptRESTDataType::properties() const { return d->properties; }
// Array and complex types share the items list, so the kind decides who may read it. Any other
// type gives a fresh type of code 0.
ScriptRESTDataType ScriptRESTDataType::itemType() const { return d->kind == Array ? d->items.value(0) : ScriptRESTDataType(); }
QList<ScriptRESTDataType> ScriptRESTDataType::choices() const { return d->kind == Complex ? d->items : QList<ScriptRESTDataType>(); }

ScriptRESTObject::ScriptRESTObject(const QString &name) : ScriptRESTDataType(0, name) { d->kind = Object; }
// Types may be filled in after they have been used elsewhere, but before the first openApi() call:
// changing a type does not clear the service's stored text.
void ScriptRESTObject::addProperty(const QString &name, const ScriptRESTDataType &type) { d->properties.append(qMakePair(name, type)); }

ScriptRESTArray::ScriptRESTArray(const ScriptRESTDataType &itemType, const QString &name) : ScriptRESTDataType(0, name)
{
    d->kind = Array;
    d->items = {itemType};
}

ScriptRESTComplex::ScriptRESTComplex(const QString &name) : ScriptRESTDataType(0, name) { d->kind = Complex; }
void ScriptRESTComplex::addType(const ScriptRESTDataType &type) { d->items << type; }

bool ScriptRESTPath::match(const QString &requestPath, QVariantMap *parameters) const
{
    // Empty parts are dropped, so "/document/7/" and "//document/7" fit "/document/{DocId}" too.
    const QStringList pattern = m_path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList parts = requestPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pattern.size() != parts.size())
        return false;
    // Collected apart, so that the caller's map stays as it was when a later segment does not fit.
    QVariantMap found;
    for (int i = 0; i < pattern.size(); ++i) {
        const QString &p = pattern[i];
        // Decoding comes after the split, so an encoded slash stays within its segment:
        // "/document/A%2F7" gives DocId "A/7". Decoding first would yield three segments and no
        // match.
        const QString value = QUrl::fromPercentEncoding(parts[i].toUtf8());
        // The length check leaves "{}" as literal text, since it holds no name.
        if (p.size() > 2 && p.startsWith(QLatin1Char('{')) && p.endsWith(QLatin1Char('}')))
            found.insert(p.mid(1, p.size() - 2), value);
        else if (p != value)
            return false;
    }
    *parameters = found;
    return true;
}

QByteArray ScriptRESTService::openApi() const
{
    // The text is built on the first request and reused until setName(), addServer() or addPath()
    // clears it.
    if (!m_openApi.isEmpty())
        return m_openApi;
    Components components;
    QJsonObject root;
    root.insert("openapi", "3.0.3");
    root.insert("info", QJsonObject{{"title", m_name}, {"version", "1.0"}});
    QJsonArray servers;
    for (const auto &s : m_servers)
        servers << QJsonObject{{"url", s.first}, {"description", s.second}};
    root.insert("servers", servers);
    QJsonObject paths;
    OperationTags tags;
    // The paths come first because walking them fills both the tag list and the components, which
    // are written below.
    for (const ScriptRESTPath &path : m_paths)
        paths.insert(path.path(), pathJson(path, components, tags));
    root.insert("paths", paths);
    if (!tags.list.isEmpty())
        root.insert("tags", tags.list);
    root.insert("components", QJsonObject{{"schemas", components.schemas()}});
    m_openApi = QJsonDocument(root).toJson(QJsonDocument::Compact);
    return m_openApi;
}

// Turns a body into a map or a list. An empty or blank body is no error: it succeeds with an
// invalid QVariant, which lets a handler tell "no body" from an empty object.
bool ScriptRESTService::decodeBody(const QByteArray &body, QVariant *value)
{
    if (body.trimmed().isEmpty()) {
        *value = QVariant();
        return true;
    }
    // The size is compared first, so that an oversized body is turned away without being scanned.
    // Both checks must stay ahead of the parser.
    if (body.size() > MaxBodyBytes || repeatsKeysOrNestsTooDeep(body))
        return false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    *value = doc.isArray() ? QVariant(doc.array().toVariantList()) : QVariant(doc.object().toVariantMap());
    return true;
}

QByteArray ScriptRESTService::encodeValue(const QVariant &value)
{
    const QJsonValue v = toJson(value);
    if (v.isObject())
        return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    if (v.isArray())
        return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    // A single value: Qt writes documents only, so it goes out as the one element of an array.
    QByteArray text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    // Strips the brackets of the helper array: "[42]" becomes "42". An invalid value goes out as
    // "null".
    return text.mid(1, text.size() - 2);
}

// The pointer returned leads into m_paths and holds only as long as the paths are not changed.
const ScriptRESTOperation *ScriptRESTService::find(const QString &verb, const QString &path, QVariantMap *parameters,
                                                    bool *pathFound) const
{
    *pathFound = false;
    for (const ScriptRESTPath &p : m_paths) {
        // Paths are tried in the order they were added, so "/document/{DocId}" added before
        // "/document/new" also takes "new" for the verbs it has. A path that fits but lacks the
        // verb does not end the search.
        if (!p.match(path, parameters))
            continue;
        *pathFound = true;
        // Taken by reference from the member: operations() would return a temporary copy, and the
        // pointer returned below would dangle.
        const auto &operations = p.m_operations;
        const auto it = operations.constFind(verb);
        if (it != operations.cend())
            return &it.value();
    }
    return nullptr;
}

// Uses the same lookup as call(), so both settle on the same operation. False when no operation
// fits.
bool ScriptRESTService::checksCaller(const QString &method, const QString &path) const
{
    QVariantMap parameters;
    bool pathFound = false;
    const ScriptRESTOperation *op = find(method.toLower(), path, &parameters, &pathFound);
    return op && op->checksCaller();
}

ScriptRESTReply ScriptRESTService::call(const QString &method, const QString &path, const QString &query,
                                        const QByteArray &body, ScriptCall call) const
{
    ScriptRESTReply reply;
    QVariantMap parameters;
    bool pathFound = false;
    const ScriptRESTOperation *found = find(method.toLower(), path, &parameters, &pathFound);
    if (!found) {
        // 405 means that some path fitted but none of the fitting ones had the verb.
        reply.httpStatus = pathFound ? 405 : 404;
        reply.body = encodeValue(QVariantMap{{QStringLiteral("error"), pathFound ? QStringLiteral("Method not allowed")
                                                                                 : QStringLiteral("Not found")}});
        return reply;
    }
    const ScriptRESTOperation &op = *found;
    const QUrlQuery q(query);
    for (const auto &item : q.queryItems(QUrl::FullyDecoded))
        if (!parameters.contains(item.first))
            parameters.insert(item.first, item.second);
    QVariant decoded;
    if (!decodeBody(body, &decoded)) {
        reply.httpStatus = 400;
        reply.body = encodeValue(QVariantMap{{QStringLiteral("error"), QStringLiteral("The body is no JSON document")}});
        return reply;
    }
    // Credentials reach only a handler that checks its caller itself. The ScriptCall was passed by
    // value, so clearing them here leaves the caller's object alone.
    if (!op.checksCaller()) {
        call.callerId.clear();
        call.callerPassword.clear();
    }
    call.operation = op.operationId();
    // Stands unless the handler puts another status in its place; an operation without a handler
    // answers 200 with the body "null".
    QString status = QStringLiteral("200");
    QVariant result;
    try {
        if (op.handler())
            result = op.handler()(parameters, decoded, status, call);
    } catch (...) {
        // An exception ends here and does not reach the server. The log names the operation, while
        // the client only gets a general text.
        qWarning().noquote() << "ScriptRESTService::call: " + m_name + "." + call.operation + " failed";
        reply.httpStatus = 500;
        reply.body = encodeValue(QVariantMap{{QStringLiteral("error"), QStringLiteral("The operation failed")}});
        return reply;
    }
    bool ok = false;
    // Only the first three characters count, so "404 Not Found" gives 404. Text that is no number,
    // or a number outside 100 to 599 such as "99", falls back to 200.
    const int code = status.trimmed().left(3).toInt(&ok);
    reply.httpStatus = ok && code >= 100 && code <= 599 ? code : 200;
    reply.body = encodeValue(result);
    return reply;
}
