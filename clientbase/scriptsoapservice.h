#ifndef QUV_SCRIPTSOAPSERVICE_H
#define QUV_SCRIPTSOAPSERVICE_H

#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "scriptservice.h"

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

class QXmlStreamWriter;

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
    // Parameters that travel in the envelope's Header (a session, a token) instead of its Body.
    void addHeaderParameter(const ScriptSOAPParameter &p) { m_headers << p; }
    QList<ScriptSOAPParameter> inputParameters() const { return m_inputs; }
    QList<ScriptSOAPParameter> outputParameters() const { return m_outputs; }
    QList<ScriptSOAPParameter> headerParameters() const { return m_headers; }
    // The type of the detail element of the method's faults (a struct); none by default.
    void setFaultDetail(const ScriptSOAPDataType &type) { m_faultDetail = type; m_hasFaultDetail = true; }
    bool hasFaultDetail() const { return m_hasFaultDetail; }
    ScriptSOAPDataType faultDetail() const { return m_faultDetail; }

private:
    QString m_name;
    QString m_ns;
    bool m_wrapped;
    QString m_soapAction;
    QList<ScriptSOAPParameter> m_inputs;
    QList<ScriptSOAPParameter> m_outputs;
    QList<ScriptSOAPParameter> m_headers;
    ScriptSOAPDataType m_faultDetail;
    bool m_hasFaultDetail = false;
};

// A fault as a service answers it. The code is a qualified name ("SOAP-ENV:Client") or a bare
// SOAP 1.1 code; either way the envelope's own prefix is written, so that the name resolves.
// A detail is written only together with its type.
class ScriptSOAPFault
{
public:
    ScriptSOAPFault(const QString &code = QString(), const QString &string = QString(), const QString &language = QString())
        : m_code(code), m_string(string), m_language(language) {}
    QString code() const { return m_code; }
    QString string() const { return m_string; }
    QString language() const { return m_language; }
    void setDetail(const ScriptSOAPDataType &type, const QVariant &value) { m_detailType = type; m_detail = value; m_hasDetail = true; }
    bool hasDetail() const { return m_hasDetail; }
    ScriptSOAPDataType detailType() const { return m_detailType; }
    QVariant detail() const { return m_detail; }

private:
    QString m_code;
    QString m_string;
    QString m_language;
    ScriptSOAPDataType m_detailType;
    QVariant m_detail;
    bool m_hasDetail = false;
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
    enum Version { Soap11 = 1, Soap12 = 2 };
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

    // The envelope namespace of answers and faults, the WSDL binding and the content type of
    // answers follow it; SOAP 1.1 unless set.
    int SOAPVersion() const { return m_version; }
    void setSOAPVersion(int version);
    QString contentType() const;

    void addMethod(const ScriptSOAPMethod &method, const ScriptSOAPHandler &handler);
    // The receiver's slot named like the method, QVariant name(QVariant request), answers the
    // calls; the request holds the body's and the header's parameters. Without a receiver the
    // method is only described (its calls are served elsewhere).
    void addMethod(const ScriptSOAPMethod &method, QObject *receiver);
    QList<ScriptSOAPMethod> methods() const;

    QByteArray wsdl() const;
    QString generateWsdlString() const { return QString::fromUtf8(wsdl()); }
    // The methods as an OpenAPI 3 document: one POST path per method, its JSON request and
    // answer, its fault detail as the default answer; header parameters as query items.
    QString generateOpenAPISpecificationString() const;
    // The envelope of a fault in this service's SOAP version.
    QString generateResponse(const ScriptSOAPFault &fault) const;

    // The action of an HTTP call: its "SOAPAction" header, else the "action" parameter of a
    // SOAP 1.2 content type; without quotes.
    static QString soapAction(const QHttpRequestHeader &header);
    // The method an HTTP call names and its parameters: request = {body parameter: value},
    // headerValues = {header parameter: value}; false (method left as it was) when the body is
    // no acceptable envelope of one of the methods.
    bool parseRequest(const QHttpRequestHeader &header, const QByteArray &body, ScriptSOAPMethod *method,
                      QVariant *request, QVariant *headerValues, QString *error = nullptr) const;
    // Runs the call and answers through sendResponse (fault: whether the answer is one).
    void serveRequest(const QHttpRequestHeader &header, const QByteArray &body);
    // Decodes the envelope, runs the method named by the SOAP action (else by the body's
    // element) and encodes its reply; a malformed, oversized or unknown call answers a fault.
    ScriptSOAPReply call(const QByteArray &body, const QString &soapAction, ScriptCall call) const;

    // The request map of a body for a method, as handlers get it; false with a reason when the
    // body is no acceptable envelope. Used by call and by the fuzz target.
    bool decodeRequest(const QByteArray &body, const QString &soapAction, int *methodIndex, QVariantMap *request,
                       QString *error, QVariantMap *headerValues = nullptr) const;
    QByteArray encodeReply(int methodIndex, const QVariant &reply) const;
    static QByteArray fault(const QString &code, const QString &text);

signals:
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &body, bool fault);

private:
    struct Entry
    {
        ScriptSOAPMethod method;
        ScriptSOAPHandler handler;
    };
    QString envelopeNs() const;
    // The pieces of the description.
    QByteArray wsdlHead() const;
    QByteArray wsdlTypes() const;
    QByteArray wsdlTail() const;
    void writeWsdlMessages(QXmlStreamWriter &w, const ScriptSOAPMethod &method) const;
    void writeWsdlBindingOperation(QXmlStreamWriter &w, const ScriptSOAPMethod &method) const;
    // The method a request names by its action, or else by its body's element; -1 for none.
    int methodForAction(const QString &soapAction) const;
    int methodForElement(const QString &element) const;
    QString m_ns;
    int m_version = Soap11;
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
