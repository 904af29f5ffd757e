#ifndef QUV_SCRIPTSOAPSERVICE_H
#define QUV_SCRIPTSOAPSERVICE_H

#include "scriptservice.h"

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

// One documentation text of a schema item; an empty language writes no xml:lang.
class ScriptSOAPDocumentation
{
public:
    ScriptSOAPDocumentation(const QString &text = QString(), const QString &language = QString())
        : m_text(text), m_language(language) {}
    QString text() const { return m_text; }
    QString language() const { return m_language; }

private:
    QString m_text;
    QString m_language;
};
using ScriptSOAPDocumentationList = QList<ScriptSOAPDocumentation>;

// A facet of a simple type; type 1 is an enumeration value.
class ScriptSOAPRestriction
{
public:
    enum Type { Enumeration = 1 };
    ScriptSOAPRestriction(int type = Enumeration, const QString &value = QString()) : m_type(type), m_value(value) {}
    int type() const { return m_type; }
    QString value() const { return m_value; }
    void addDocumentation(const ScriptSOAPDocumentation &doc) { m_docs << doc; }
    ScriptSOAPDocumentationList documentation() const { return m_docs; }

private:
    int m_type;
    QString m_value;
    ScriptSOAPDocumentationList m_docs;
};

struct ScriptSOAPTypeData;

// A schema type. Copies share one description, so a struct can be named as a member before
// its own members are added. Primitive codes: 0 none, 1 boolean, 2 integer, 3 double,
// 4 string, 5 decimal, 6 date, 7 date-time, 8 bytes (Base64 in the message).
class ScriptSOAPDataType
{
public:
    enum Kind { Primitive, Struct, Array };
    explicit ScriptSOAPDataType(int code = 0, const QString &name = QString(), const QString &ns = QString());

    Kind kind() const;
    int code() const;
    void setCode(int code);
    QString name() const;
    QString ns() const;
    // A type without primitive kind or structure, left out of a struct.
    bool isNone() const;
    int minOccurs() const;
    void setMinOccurs(int count);
    void addRestriction(const ScriptSOAPRestriction &restriction);
    QList<ScriptSOAPRestriction> restrictions() const;

    struct Member;
    QList<Member> members() const;
    ScriptSOAPDataType itemType() const;
    QString itemName() const;

    bool sameAs(const ScriptSOAPDataType &other) const { return d == other.d; }

protected:
    QSharedPointer<ScriptSOAPTypeData> d;
};

struct ScriptSOAPDataType::Member
{
    QString name;
    QString ns;
    ScriptSOAPDataType type;
    ScriptSOAPDocumentationList documentation;
};

class ScriptSOAPStruct : public ScriptSOAPDataType
{
public:
    explicit ScriptSOAPStruct(const QString &name = QString(), const QString &ns = QString());
    void addMember(const QString &name, const QString &ns, const ScriptSOAPDataType &type,
                   const ScriptSOAPDocumentationList &documentation = ScriptSOAPDocumentationList());
};

// A list of items of one type; in messages the array element holds one element per item,
// named by the item name (the item type's name, or "item" when it has none).
class ScriptSOAPArray : public ScriptSOAPDataType
{
public:
    explicit ScriptSOAPArray(const ScriptSOAPDataType &itemType, const QString &name = QString(),
                             const QString &ns = QString());
    void setItemName(const QString &name);
};

class ScriptSOAPParameter
{
public:
    ScriptSOAPParameter(const QString &name = QString(), const QString &ns = QString(),
                        const ScriptSOAPDataType &type = ScriptSOAPDataType())
        : m_name(name), m_ns(ns), m_type(type) {}
    QString name() const { return m_name; }
    QString ns() const { return m_ns; }
    ScriptSOAPDataType type() const { return m_type; }

private:
    QString m_name;
    QString m_ns;
    ScriptSOAPDataType m_type;
};

class ScriptSOAPMethod
{
public:
    explicit ScriptSOAPMethod(const QString &name = QString(), const QString &ns = QString(), bool wrapped = true)
        : m_name(name), m_ns(ns), m_wrapped(wrapped) {}
    QString name() const { return m_name; }
    QString ns() const { return m_ns; }
    bool wrapped() const { return m_wrapped; }
    QString soapAction() const { return m_soapAction; }
    void setSoapAction(const QString &action) { m_soapAction = action; }
    void addInputParameter(const ScriptSOAPParameter &p) { m_inputs << p; }
    void addOutputParameter(const ScriptSOAPParameter &p) { m_outputs << p; }
    QList<ScriptSOAPParameter> inputParameters() const { return m_inputs; }
    QList<ScriptSOAPParameter> outputParameters() const { return m_outputs; }

private:
    QString m_name;
    QString m_ns;
    bool m_wrapped;
    QString m_soapAction;
    QList<ScriptSOAPParameter> m_inputs;
    QList<ScriptSOAPParameter> m_outputs;
};

// The answer of a SOAP call as the script server sends it.
struct ScriptSOAPReply
{
    int httpStatus = 200;
    QByteArray body;
};

// A SOAP service (document/literal): its WSDL, generated once, and the dispatch of a call.
class ScriptSOAPService : public ScriptService
{
    Q_OBJECT
public:
    // Bounds of a request body.
    static constexpr int MaxBodyBytes = 16 * 1024 * 1024;
    static constexpr int MaxDepth = 64;

    explicit ScriptSOAPService(QObject *parent = nullptr) : ScriptService(parent) {}
    void setName(const QString &name, const QString &ns);
    QString ns() const { return m_ns; }
    void setEndpoint(const QString &endpoint) { m_endpoint = endpoint; m_wsdl.clear(); }
    QString endpoint() const { return m_endpoint; }
    void setStyle(const QString &style) { m_style = style; m_wsdl.clear(); }
    QString style() const { return m_style; }
    void setUse(const QString &use) { m_use = use; m_wsdl.clear(); }
    QString use() const { return m_use; }
    // Accepted for the callers' sake; the WSDL always has arrays as elements, its own schema
    // types and namespace-qualified response elements.
    void setGenerateWsdlArrayAsElement(bool on) { m_arrayAsElement = on; }
    void setUseSchemaTypes(bool on) { m_useSchemaTypes = on; }
    void setUseResponseParamsNs(bool on) { m_responseParamsNs = on; }
    bool generateWsdlArrayAsElement() const { return m_arrayAsElement; }
    bool useSchemaTypes() const { return m_useSchemaTypes; }
    bool useResponseParamsNs() const { return m_responseParamsNs; }

    void addMethod(const ScriptSOAPMethod &method, const ScriptSOAPHandler &handler);
    QList<ScriptSOAPMethod> methods() const;

    QByteArray wsdl() const;
    // Decodes the envelope, runs the method named by the SOAP action (else by the body's
    // element) and encodes its reply; a malformed, oversized or unknown call answers a fault.
    ScriptSOAPReply call(const QByteArray &body, const QString &soapAction, ScriptCall call) const;

    // The request map of a body for a method, as handlers get it; false with a reason when the
    // body is no acceptable envelope. Used by call and by the fuzz target.
    bool decodeRequest(const QByteArray &body, const QString &soapAction, int *methodIndex, QVariantMap *request,
                       QString *error) const;
    QByteArray encodeReply(int methodIndex, const QVariant &reply) const;
    static QByteArray fault(const QString &code, const QString &text);

private:
    struct Entry
    {
        ScriptSOAPMethod method;
        ScriptSOAPHandler handler;
    };
    QString m_ns;
    QString m_endpoint;
    QString m_style = QStringLiteral("document");
    QString m_use = QStringLiteral("literal");
    bool m_arrayAsElement = false;
    bool m_useSchemaTypes = true;
    bool m_responseParamsNs = false;
    QList<Entry> m_methods;
    mutable QByteArray m_wsdl;
};

#endif
