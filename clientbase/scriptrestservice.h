#ifndef QUV_SCRIPTRESTSERVICE_H
#define QUV_SCRIPTRESTSERVICE_H

#include "scriptservice.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

struct ScriptRESTTypeData;

// A type of a REST description. Copies share one description. Codes: 0 none, 1 string,
// 2 number (double), 3 integer, 4 boolean, 6 protocol data (a free object), 8 number (decimal),
// 9 date-time, 10 bytes (Base64 text); other codes are described as strings.
class ScriptRESTDataType
{
public:
    enum Kind { Primitive, Object, Array, Complex };
    explicit ScriptRESTDataType(int code = 0, const QString &name = QString());

    Kind kind() const;
    int code() const;
    void setCode(int code);
    QString name() const;
    bool isNone() const;
    bool nullable() const;
    void setNullable(bool nullable);
    void addEnumValue(const QString &value);
    QStringList enumValues() const;
    QString description() const;
    void setDescription(const QString &description);

    QList<QPair<QString, ScriptRESTDataType>> properties() const;
    ScriptRESTDataType itemType() const;
    QList<ScriptRESTDataType> choices() const;
    bool sameAs(const ScriptRESTDataType &other) const { return d == other.d; }

protected:
    QSharedPointer<ScriptRESTTypeData> d;
};

class ScriptRESTObject : public ScriptRESTDataType
{
public:
    explicit ScriptRESTObject(const QString &name = QString());
    void addProperty(const QString &name, const ScriptRESTDataType &type);
};

class ScriptRESTArray : public ScriptRESTDataType
{
public:
    explicit ScriptRESTArray(const ScriptRESTDataType &itemType, const QString &name = QString());
};

// One of several types.
class ScriptRESTComplex : public ScriptRESTDataType
{
public:
    explicit ScriptRESTComplex(const QString &name = QString());
    void addType(const ScriptRESTDataType &type);
};

// A parameter; place 0 the query, 1 a header, 2 the path.
class ScriptRESTParameter
{
public:
    enum Place { Query = 0, Header = 1, Path = 2 };
    ScriptRESTParameter(const QString &name = QString(), int place = Query, int code = 1, bool required = false)
        : m_name(name), m_place(place), m_code(code), m_required(required) {}
    QString name() const { return m_name; }
    int place() const { return m_place; }
    int code() const { return m_code; }
    bool required() const { return m_required; }

private:
    QString m_name;
    int m_place;
    int m_code;
    bool m_required;
};

class ScriptRESTRequestBody
{
public:
    void addContent(const QString &contentType, const ScriptRESTDataType &type) { m_content.append(qMakePair(contentType, type)); }
    QList<QPair<QString, ScriptRESTDataType>> content() const { return m_content; }

private:
    QList<QPair<QString, ScriptRESTDataType>> m_content;
};

class ScriptRESTOperation
{
public:
    struct Response
    {
        QString code;
        QString contentType;
        ScriptRESTDataType type;
        QString description;
    };
    bool isSet() const { return !m_operationId.isEmpty() || bool(m_handler); }
    QString operationId() const { return m_operationId; }
    void setOperationId(const QString &id) { m_operationId = id; }
    QString summary() const { return m_summary; }
    void setSummary(const QString &summary) { m_summary = summary; }
    QString description() const { return m_description; }
    void setDescription(const QString &description) { m_description = description; }
    void addTag(const QString &name, const QString &description = QString()) { m_tags.append(qMakePair(name, description)); }
    QList<QPair<QString, QString>> tags() const { return m_tags; }
    void addParameter(const ScriptRESTParameter &p) { m_parameters << p; }
    QList<ScriptRESTParameter> parameters() const { return m_parameters; }
    ScriptRESTRequestBody &requestBody() { return m_body; }
    const ScriptRESTRequestBody &requestBody() const { return m_body; }
    void addResponse(const QString &code, const QString &contentType, const ScriptRESTDataType &type,
                     const QString &description)
    {
        m_responses.append(Response{code, contentType, type, description});
    }
    QList<Response> responses() const { return m_responses; }
    void setHandler(const ScriptRESTHandler &handler) { m_handler = handler; }
    ScriptRESTHandler handler() const { return m_handler; }
    // The handler authorises the caller itself from ScriptCall's credentials; the server then
    // asks no one and hands over no user. A handler that does not check refuses everyone.
    void setChecksCaller(bool checks) { m_checksCaller = checks; }
    bool checksCaller() const { return m_checksCaller; }

private:
    QString m_operationId;
    QString m_summary;
    QString m_description;
    QList<QPair<QString, QString>> m_tags;
    QList<ScriptRESTParameter> m_parameters;
    ScriptRESTRequestBody m_body;
    QList<Response> m_responses;
    ScriptRESTHandler m_handler;
    bool m_checksCaller = false;
};

// A path such as "/document/{DocId}" with its parameters and operations by HTTP method.
class ScriptRESTPath
{
public:
    explicit ScriptRESTPath(const QString &path = QString()) : m_path(path) {}
    QString path() const { return m_path; }
    void addParameter(const ScriptRESTParameter &p) { m_parameters << p; }
    QList<ScriptRESTParameter> parameters() const { return m_parameters; }
    ScriptRESTOperation &getOperation() { return m_operations[QStringLiteral("get")]; }
    ScriptRESTOperation &postOperation() { return m_operations[QStringLiteral("post")]; }
    ScriptRESTOperation &putOperation() { return m_operations[QStringLiteral("put")]; }
    ScriptRESTOperation &deleteOperation() { return m_operations[QStringLiteral("delete")]; }
    // By lower-case HTTP method.
    QMap<QString, ScriptRESTOperation> operations() const { return m_operations; }
    // Path parameters by name when the request path (below the service) fits the template.
    bool match(const QString &requestPath, QVariantMap *parameters) const;

private:
    friend class ScriptRESTService;
    QString m_path;
    QList<ScriptRESTParameter> m_parameters;
    QMap<QString, ScriptRESTOperation> m_operations;
};

struct ScriptRESTReply
{
    int httpStatus = 200;
    QByteArray body;
};

// A REST service: its OpenAPI 3 description, generated once, and the dispatch of a call.
class ScriptRESTService : public ScriptService
{
    Q_OBJECT
public:
    static constexpr int MaxBodyBytes = 16 * 1024 * 1024;

    explicit ScriptRESTService(QObject *parent = nullptr) : ScriptService(parent) {}
    void setName(const QString &name) { m_name = name; m_openApi.clear(); }
    void addServer(const QString &url, const QString &description) { m_servers.append(qMakePair(url, description)); m_openApi.clear(); }
    QList<QPair<QString, QString>> servers() const { return m_servers; }
    void addPath(const ScriptRESTPath &path) { m_paths << path; m_openApi.clear(); }
    QList<ScriptRESTPath> paths() const { return m_paths; }

    QByteArray openApi() const;
    // Runs the operation of the method on the path below the service; 404 or 405 when there
    // is none, 400 for a body that is no JSON.
    ScriptRESTReply call(const QString &method, const QString &path, const QString &query, const QByteArray &body,
                         ScriptCall call) const;
    // Whether the operation that call() would run for the method and path checks its caller.
    bool checksCaller(const QString &method, const QString &path) const;

    // The body as handlers get it; false for text that is no JSON document.
    static bool decodeBody(const QByteArray &body, QVariant *value);
    static QByteArray encodeValue(const QVariant &value);

private:
    // The first path that fits and has an operation for the lower-case verb, with its path
    // parameters; pathFound tells 405 from 404 when there is none.
    const ScriptRESTOperation *find(const QString &verb, const QString &path, QVariantMap *parameters, bool *pathFound) const;

    QList<QPair<QString, QString>> m_servers;
    QList<ScriptRESTPath> m_paths;
    mutable QByteArray m_openApi;
};

#endif
