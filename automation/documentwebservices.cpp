// The document web services of the automation program: which document types get services,
// the SOAP and REST descriptions of one type, its content form as schema, and the handlers
// that take calls apart for the document operations.
#include "automationapplication.h"

#include "csession.h"
#include "cuserex.h"
#include "documentbuffers.h"
#include "documentcontentform.h"
#include "formdatamodel.h"
#include "inisettings.h"
#include "scriptexchangepluginlist.h"
#include "scriptrestservice.h"
#include "scriptsoapservice.h"
#include "variant.h"

#include <QRegularExpression>
#include <QtDebug>

namespace {

using Key = AutomationApplication::QueryMappingKey;
using DocumentContentForm::formCode;
using DocumentContentForm::queryFieldCode;

// The debug line of an item; false for an item left out (its id holds a blank).
bool takeItem(const FormItem &item, bool soap)
{
    // The + operators bind tighter than <<, so the text reaches the log as one string and
    // noquote() keeps it free of quotation marks. The line is written before the blank test, so
    // items that are left out show up in the log too.
    qDebug().noquote() << "AutomationApplication::fillSupportingData: id=" + item.id() + ", dataType="
                              + QString::number(item.dataType()) + ", code=" + QString::number(formCode(item.dataType(), soap, 0));
    // XML names may not contain a blank, and the id becomes an element name in the SOAP
    // description. The REST side applies the same rule, so a field left out of one service is left
    // out of the other as well.
    return !item.id().contains(QLatin1Char(' '));
}

// The list starts with the untranslated caption under an empty locale and goes on with one entry
// for each locale the caption knows. It therefore holds at least one entry, even for a caption
// without translations.
ScriptSOAPDocumentationList captionDocumentation(const FormItem &item)
{
    const LocalizedString caption = item.localizedCaption();
    ScriptSOAPDocumentationList docs{ScriptSOAPDocumentation(caption.source(), QString())};
    for (const QString &locale : caption.locales())
        docs << ScriptSOAPDocumentation(caption.translation(locale), locale);
    return docs;
}

// The fixed members of the document have hard-coded English texts rather than localized captions,
// so a single entry marked "en" is enough for them.
ScriptSOAPDocumentationList enDoc(const QString &text)
{
    return {ScriptSOAPDocumentation(text, QStringLiteral("en"))};
}

// Type codes differ between the two services: 1 is the string here, while the SOAP side uses 4 for
// strings and 1 for booleans. A code must not be carried from one side to the other.
ScriptRESTDataType restString() { return ScriptRESTDataType(1); }

// A string type whose values are listed.
ScriptSOAPDataType soapEnumeration(const QString &name, const QString &ns, const QStringList &values)
{
    // An empty list of values adds no restriction, so the result is then a named string type
    // without listed values. That happens, for example, for the schema type of a document type
    // that has no schemas.
    ScriptSOAPDataType type(4, name, ns);
    for (const QString &v : values)
        type.addRestriction(ScriptSOAPRestriction(ScriptSOAPRestriction::Enumeration, v));
    return type;
}

// REST counterpart of soapEnumeration(). It has no namespace, and the values carry no
// documentation of their own; an empty list again leaves a named string type.
ScriptRESTDataType restEnumeration(const QString &name, const QStringList &values)
{
    ScriptRESTDataType type(1, name);
    for (const QString &v : values)
        type.addEnumValue(v);
    return type;
}

// A plain string, or an object of the value and its display text.
ScriptRESTComplex complexValue(const QString &name, const ScriptRESTObject &valueObject)
{
    // The name may be empty: table columns pass an empty one, because there the property of the
    // row already carries the column id.
    ScriptRESTComplex complex(name);
    complex.addType(restString());
    complex.addType(valueObject);
    return complex;
}

// fillSupportingData() builds this object once and hands the same value to each complex field.
// Building it anew for each field would give the description several equal "ComplexValue" schemas,
// for the reason told at restLinkAction().
ScriptRESTObject complexValueObject()
{
    ScriptRESTObject object(QStringLiteral("ComplexValue"));
    object.addProperty(QStringLiteral("Value"), restString());
    object.addProperty(QStringLiteral("Display"), restString());
    return object;
}

// Strips the version from the schema ids, so that callers name a schema without its version.
// "InvoiceV1" and "InvoiceV2" both give "Invoice", which the set keeps once; an id without "V" and
// digits, such as "Order", is taken whole.
QSet<QString> schemaNames(const QString &docType)
{
    // The first group is greedy, so the split is made at the last "V" that digits follow: "AV1V2"
    // gives "AV1". The pattern is not anchored at its end, so "InvoiceV2b" also gives "Invoice".
    // Being static, it is built once for the life of the process.
    static const QRegularExpression re(QStringLiteral("(.*)V(\\d+)"));
    QSet<QString> names;
    for (const QString &id : SchemaBuffer::instance()->getSchemasForDocType(docType)) {
        const QRegularExpressionMatch m = re.match(id);
        names.insert(m.hasMatch() ? m.captured(1) : id);
    }
    return names;
}

} // namespace

// The setting is read again for each type that is registered. The value qualifies the names in the
// SOAP messages, so changing it changes what SOAP clients have to send; the REST description makes
// no use of it.
QString AutomationApplication::documentServiceNamespace()
{
    return IniSettings::instance()->value(QStringLiteral("documentServiceNamespace"), QStringLiteral("urn:quvzarn:documents"));
}

// The settings value is a map from document type id to a map of options, and a type gets its
// services when its "checked" option is true. With no settings stored, nothing is registered and
// the buffers are not reloaded either.
void AutomationApplication::initSystemServices()
{
    qDebug() << "AutomationApplication::initSystemServices: begin";
    QByteArray bytes;
    session()->getGlobalSettingsValue(QStringLiteral("GenericWsSettings"), bytes);
    // Absent settings are not decoded at all but stand for an empty map. A stored value that is
    // not a map ends the same way, because toMap() then returns an empty one.
    const QVariantMap map = bytes.isEmpty() ? QVariantMap() : Variant::byteArrayToVariantStream(bytes).toMap();
    qDebug() << "AutomationApplication::initSystemServices: map=" << map;
    if (!map.isEmpty()) {
        // The buffers hold what the database holds at this login.
        reloadDocTypes();
        // Has to come before the loop below, since schemaNames() reads this buffer while each type
        // is being registered and would otherwise list the schemas of an earlier load.
        SchemaBuffer::instance()->reload(session()->database());
        SupportingDocumentBuffer::instance()->reload(session()->database());
        // The loop runs over the known types and not over the settings, so a settings entry whose
        // type no longer exists is passed over.
        for (const CDocType &type : docTypeBuffer()->docTypes()) {
            // A type that the settings do not mention yields an invalid QVariant, which fails the
            // Map test below and leaves the type without services. The settings are keyed by type
            // id, whereas the services are later built from the type's name.
            const QVariant options = map.value(type.id());
            if (options.type() == QVariant::Map && options.toMap().value(QStringLiteral("checked")).toBool())
                initSystemServices(type);
        }
    }
    qDebug() << "AutomationApplication::initSystemServices: end";
}

// Turns the content form into members of the SOAP "Data" struct and returns the fields that
// queries may name. An item takes one of three ways: a query field gets its code and a mapping
// entry, a table (type 9) becomes an array of rows, and one that is neither gets no type and no
// member. The caller stores the returned mapping; nothing is stored here.
AutomationApplication::ContentFieldMapping AutomationApplication::fillSupportingData(const QString &companyId,
                                                                                     const QString &docType,
                                                                                     const QString &ns,
                                                                                     ScriptSOAPStruct &data)
{
    qDebug() << "AutomationApplication::fillSupportingData: begin";
    ContentFieldMapping mapping;
    for (const FormItem &item : DocumentContentForm::items(companyId, docType)) {
        const int type = item.dataType();
        if (!takeItem(item, true))
            continue;
        // Starts with code 0, that is, without a type. An item for which neither branch below
        // supplies one is meant to be dropped by the isNone() test at the end of the loop.
        ScriptSOAPDataType dt(0, item.id(), QString());
        if (const int code = queryFieldCode(item, true)) {
            dt.setCode(code);
            // The key is the name used in a query and the pair tells where its value is found.
            // ContentField sets these entries apart from the fixed DocumentColumn ones in
            // queryMapping. Table columns get no entry, so queries cannot name them.
            mapping.insert(item.id(), qMakePair(item.id(), Key::ContentField));
        } else if (type == 9) {
            // Each table row is a struct named after the item, with one member for each column.
            // The last argument of formCode() is the string code of the service at hand: 4 here, 1
            // in the REST overload.
            ScriptSOAPStruct row(item.id(), ns);
            for (const FormItem &column : item.columns())
                row.addMember(column.id(), ns, ScriptSOAPDataType(formCode(column.dataType(), true, 4)),
                              captionDocumentation(column));
            // The assignment below replaces dt as a whole, including the name it was created with,
            // so the array has to be given the item id itself. Its elements are called "item" in
            // the message.
            ScriptSOAPArray array(row, item.id());
            array.setItemName(QStringLiteral("item"));
            dt = array;
        }
        // The keys of the type specifier are the values a caller may send, and the texts behind
        // them serve as documentation: {"A": "Approved"} lists the value A, documented as
        // "Approved". QVariantMap iterates in key order, so the list does not depend on the order
        // in which the choices were defined. A specifier of another kind adds no restriction.
        if (type == 7 && item.typeSpecifier().type() == QVariant::Map) {
            const QVariantMap choices = item.typeSpecifier().toMap();
            for (auto it = choices.cbegin(); it != choices.cend(); ++it) {
                ScriptSOAPRestriction r(ScriptSOAPRestriction::Enumeration, it.key());
                r.addDocumentation(ScriptSOAPDocumentation(it.value().toString(), QString()));
                dt.addRestriction(r);
            }
        }
        if (!dt.isNone())
            data.addMember(item.id(), ns, dt, captionDocumentation(item));
    }
    qDebug() << "AutomationApplication::fillSupportingData: end";
    return mapping;
}

// REST counterpart of the overload above, with the same skipping and mapping rules. It differs in
// that types 10 and 11 become a string-or-object choice, and that a field carries one plain
// caption instead of documentation for each locale.
AutomationApplication::ContentFieldMapping AutomationApplication::fillSupportingData(const QString &companyId,
                                                                                     const QString &docType,
                                                                                     ScriptRESTObject &data)
{
    qDebug() << "AutomationApplication::fillSupportingData: begin; rest, section=" << 5;
    ContentFieldMapping mapping;
    const ScriptRESTObject valueObject = complexValueObject();
    for (const FormItem &item : DocumentContentForm::items(companyId, docType)) {
        const int type = item.dataType();
        if (!takeItem(item, false))
            continue;
        // These fields accept either a plain string or an object with "Value" and "Display". The
        // continue bypasses the mapping below, so they are not offered as query parameters of the
        // REST service.
        if (type == 10 || type == 11) {
            ScriptRESTComplex complex = complexValue(item.id(), valueObject);
            complex.setDescription(item.caption());
            data.addProperty(item.id(), complex);
            continue;
        }
        ScriptRESTDataType dt(0, QString());
        if (const int code = queryFieldCode(item, false)) {
            dt.setCode(code);
            mapping.insert(item.id(), qMakePair(item.id(), Key::ContentField));
        } else if (type == 9) {
            ScriptRESTObject row(item.id());
            // A column is treated like a field of its own: types 10 and 11 allow the value object
            // here as well, and other types take their form code with the string code 1 as last
            // argument.
            for (const FormItem &column : item.columns()) {
                ScriptRESTDataType ct;
                if (column.dataType() == 10 || column.dataType() == 11)
                    ct = complexValue(QString(), valueObject);
                else
                    ct = ScriptRESTDataType(formCode(column.dataType(), false, 1));
                ct.setDescription(column.caption());
                row.addProperty(column.id(), ct);
            }
            dt = ScriptRESTArray(row);
        }
        // Only the keys are listed here; unlike the SOAP overload, this one leaves out the display
        // texts of the choices.
        if (type == 7 && item.typeSpecifier().type() == QVariant::Map) {
            const QVariantMap choices = item.typeSpecifier().toMap();
            for (auto it = choices.cbegin(); it != choices.cend(); ++it)
                dt.addEnumValue(it.key());
        }
        qDebug() << "AutomationApplication::fillSupportingData: dt.type=" << dt.code();
        // The description is set once the type is complete, because the table branch replaces dt
        // and would discard a description set earlier.
        if (!dt.isNone()) {
            dt.setDescription(item.caption());
            data.addProperty(item.id(), dt);
        }
    }
    qDebug() << "AutomationApplication::fillSupportingData: end";
    return mapping;
}

namespace {

// What both services of one document type are described from.
struct DocumentServiceSpec
{
    // The name of the type, not its id. The handlers pass it on to the document operations, so it
    // identifies the type in calls.
    QString typeName;
    QString companyId;
    QString ns;
    // Company and type joined by a bar, such as "C1|Invoice" for type Invoice of company C1. Both
    // services store their content mapping under this one key, so the one described later replaces
    // the earlier one.
    QString mappingKey;
    QString serviceName;
    QString endpoint;
    // Schema names without their version, each held once. A QSet has no defined order, so the
    // order in which the descriptions list them may change from one start to the next.
    QSet<QString> schemas;
    // Stays empty when the company has no list of exchange plugins; the "Protocol" type is then
    // described without listed values.
    QList<ScriptExchangeProtocol> protocols;
};

// Collects everything once, so that the SOAP and REST descriptions of a type cannot differ in
// their names, schemas or protocols.
DocumentServiceSpec documentServiceSpec(const AutomationApplication *app, const CDocType &docType)
{
    DocumentServiceSpec spec;
    spec.typeName = docType.name();
    spec.companyId = docType.owner();
    spec.ns = AutomationApplication::documentServiceNamespace();
    spec.mappingKey = spec.companyId + QLatin1Char('|') + spec.typeName;
    // The two-argument arg() fills both places in one pass, so a "%2" inside a type name would not
    // be taken for a placeholder. Type Invoice of company C1 gives "QUV_ZARN_Invoice_C1".
    spec.serviceName = QStringLiteral("QUV_ZARN_%1_%2").arg(spec.typeName, spec.companyId);
    spec.endpoint = QStringLiteral("http://localhost/quvzarn/%1").arg(spec.typeName);
    spec.schemas = schemaNames(spec.typeName);
    // The plugin list may be null for a company, which simply contributes no protocols. A plugin
    // can bring several protocols, and all of them are appended in the sorted order of the
    // plugins.
    if (ScriptExchangePluginList *plugins = app->scriptExchangePlugins(spec.companyId))
        for (ScriptExchangePlugin *plugin : plugins->toSortedList())
            spec.protocols << plugin->protocols();
    return spec;
}

// The document columns that queries may name, alike for every type; the property names are
// those of the document record behind the exchange fields.
void addFixedQueryFields(AutomationApplication *app)
{
    // This runs again for each registered type. Inserting under an existing key replaces the value
    // with an equal one, so the repetition leaves both maps as they were.
    app->documentPropertyNames.insert(QStringLiteral("ExternId"), QStringLiteral("externId"));
    app->documentPropertyNames.insert(QStringLiteral("ExternId2"), QStringLiteral("externId2"));
    app->documentPropertyNames.insert(QStringLiteral("WorkflowStatus"), QStringLiteral("externStatus"));
    // Each row gives the name used in calls, the database column and the value type:
    // "WorkflowStatus" stands for extern_status, an integer. A row added here turns up by itself
    // in the SOAP "Field" values and among the REST query parameters. Members of the document
    // without a row, such as SendDate, cannot be named in a query unless a content field has that
    // id.
    const struct
    {
        const char *field;
        const char *column;
        int type;
    } columns[] = {{"Id", "id", QVariant::String},
                   {"ExternId", "extern_id", QVariant::String},
                   {"ExternId2", "extern_id2", QVariant::String},
                   {"Status", "status", QVariant::Int},
                   {"Protocol", "protocol", QVariant::String},
                   {"WorkflowStatus", "extern_status", QVariant::Int},
                   {"CreationDate", "creation_date", QVariant::DateTime},
                   {"LastChangeDate", "lastchange_date", QVariant::DateTime}};
    for (const auto &c : columns)
        app->queryMapping.insert(QLatin1String(c.field),
                                 Triplet<QString, Key, int>(QLatin1String(c.column), Key::DocumentColumn, c.type));
}

// The members of an address-book entry, alike on both sides.
const char *const AddressBookFields[] = {"CompanyId", "Name",    "ShortName", "Address", "Town",  "ZipCode", "CountryCode",
                                         "CountryName", "TaxNum", "ExternId", "GLN",     "Email", "Phone",   "Contact"};

// The relations a SOAP query criterion may name.
const char *const SoapRelations[] = {"Less",     "LessOrEqual", "Equal", "GreaterOrEqual", "Greater",  "Contains",     "StartsWith",
                                     "EndsWith", "Between",     "In",    "NotIn",          "NotEqual", "DoesntContain"};

// The SOAP description of one type: the messages that its methods take and give.
struct SoapMessages
{
    // Insert, Update, Query and Delete answer with the common result; Get alone has a response
    // message of its own.
    ScriptSOAPStruct result, insertRequest, updateRequest, queryRequest, getRequest, getResponse, deleteRequest;
};

// The full name of a protocol is the value that travels in the message, and its caption is merely
// documentation. The REST side lists the same full names, so a value valid in one service is valid
// in the other.
ScriptSOAPDataType soapProtocolType(const QList<ScriptExchangeProtocol> &protocols)
{
    ScriptSOAPDataType protocolType(4, QStringLiteral("Protocol"));
    for (const ScriptExchangeProtocol &p : protocols) {
        ScriptSOAPRestriction r(ScriptSOAPRestriction::Enumeration, p.fullName);
        r.addDocumentation(ScriptSOAPDocumentation(p.caption, QString()));
        protocolType.addRestriction(r);
    }
    return protocolType;
}

// The one struct serves the insert and update requests and the get response, so a member added
// here appears in all three. The data struct must already hold its content fields when it is
// passed in.
ScriptSOAPStruct soapDocument(const QString &ns, const ScriptSOAPDataType &schemaType, const ScriptSOAPDataType &protocolType,
                              const ScriptSOAPStruct &data)
{
    // SOAP type codes: 4 is a string, 2 an integer, 7 a date and 8 binary data. The REST side
    // numbers the same kinds 1, 3, 9 and 10.
    const ScriptSOAPDataType sString(4), sInteger(2), sDate(7), sBytes(8);
    ScriptSOAPStruct addressBook(QStringLiteral("AddressBookEntry"), ns);
    for (const char *name : AddressBookFields)
        addressBook.addMember(QLatin1String(name), ns, sString);
    ScriptSOAPStruct attachment(QStringLiteral("Attachment"), ns);
    // Separate type objects, because the minimum occurrence belongs to the type and not to the
    // member. Filename and Data must be present in an attachment, while members using the shared
    // types keep their default.
    ScriptSOAPDataType required1(4), requiredBytes(8);
    required1.setMinOccurs(1);
    requiredBytes.setMinOccurs(1);
    attachment.addMember(QStringLiteral("Filename"), ns, required1);
    attachment.addMember(QStringLiteral("Data"), ns, requiredBytes);
    ScriptSOAPStruct document(QStringLiteral("Document"), ns);
    document.addMember(QStringLiteral("Id"), ns, sString, enDoc(QStringLiteral("Uniques identified of document in Quv Zarn system.")));
    document.addMember(QStringLiteral("ExternId"), ns, sString,
                       enDoc(QStringLiteral("Additional identifier that server as idetificator for third-party systems.")));
    document.addMember(QStringLiteral("ExternId2"), ns, sString);
    document.addMember(QStringLiteral("Status"), ns, sInteger);
    document.addMember(QStringLiteral("WorkflowStatus"), ns, sInteger);
    document.addMember(QStringLiteral("CreationDate"), ns, sDate, enDoc(QStringLiteral("Document's creation date.")));
    document.addMember(QStringLiteral("LastChangeDate"), ns, sDate,
                       enDoc(QStringLiteral("Date when any of the document's properties was last changed.")));
    document.addMember(QStringLiteral("SendDate"), ns, sDate);
    document.addMember(QStringLiteral("ReceivedDate"), ns, sDate);
    document.addMember(QStringLiteral("Schema"), ns, schemaType);
    document.addMember(QStringLiteral("Form"), ns, sString);
    document.addMember(QStringLiteral("FormName"), ns, sString);
    document.addMember(QStringLiteral("Owner"), ns, addressBook);
    document.addMember(QStringLiteral("Protocol"), ns, protocolType);
    document.addMember(QStringLiteral("ProtocolAddress"), ns, sString);
    document.addMember(QStringLiteral("Pdf"), ns, sBytes, enDoc(QStringLiteral("Pdf presentation of the document.")));
    document.addMember(QStringLiteral("Data"), ns, data);
    document.addMember(QStringLiteral("XmlData"), ns, sBytes);
    document.addMember(QStringLiteral("Attachments"), ns, ScriptSOAPArray(attachment, QStringLiteral("Attachment")));
    document.addMember(QStringLiteral("Access"), ns, ScriptSOAPArray(sString, QStringLiteral("Access")));
    return document;
}

// Has the same four members as the REST "Result" built in restTypes(). Both sides are filled from
// the same kind of operation result through toMap(), so the two descriptions have to stay in step.
ScriptSOAPStruct soapResult(const QString &ns)
{
    const ScriptSOAPDataType sString(4);
    const ScriptSOAPDataType status = soapEnumeration(QStringLiteral("Status"), ns, {QStringLiteral("OK"), QStringLiteral("ERROR")});
    ScriptSOAPStruct result(QStringLiteral("Result"), ns);
    result.addMember(QStringLiteral("Status"), ns, status);
    result.addMember(QStringLiteral("Data"), ns, ScriptSOAPArray(sString));
    result.addMember(QStringLiteral("Error"), ns, sString);
    result.addMember(QStringLiteral("Id"), ns, sString);
    return result;
}

// The query request: criteria and sort keys over the fields that queries may name.
ScriptSOAPStruct soapQueryRequest(const QString &ns, const QStringList &fields)
{
    const ScriptSOAPDataType sString(4), sInteger(2);
    // Criteria and sort keys use this same type, so whatever can be filtered by can also be sorted
    // by, and nothing else can.
    const ScriptSOAPDataType field = soapEnumeration(QStringLiteral("Field"), ns, fields);
    QStringList relations;
    for (const char *name : SoapRelations)
        relations << QLatin1String(name);
    const ScriptSOAPDataType relation = soapEnumeration(QStringLiteral("Relation"), ns, relations);
    const ScriptSOAPDataType sortOrder =
        soapEnumeration(QStringLiteral("SortOrder"), ns, {QStringLiteral("Ascending"), QStringLiteral("Descending")});
    ScriptSOAPStruct criteria(QStringLiteral("Criteria"), ns);
    criteria.addMember(QStringLiteral("Field"), ns, field);
    criteria.addMember(QStringLiteral("Relation"), ns, relation);
    // Both values are described as strings whatever the type of the field, so numbers and dates
    // travel as text in a criterion.
    criteria.addMember(QStringLiteral("Value"), ns, sString);
    criteria.addMember(QStringLiteral("Value2"), ns, sString);
    ScriptSOAPStruct orderBy(QStringLiteral("OrderBy"), ns);
    orderBy.addMember(QStringLiteral("Field"), ns, field);
    orderBy.addMember(QStringLiteral("Order"), ns, sortOrder);
    ScriptSOAPStruct queryRequest(QStringLiteral("QueryRequest"), ns);
    queryRequest.addMember(QStringLiteral("CriteriaList"), ns, ScriptSOAPArray(criteria, QStringLiteral("Criteria")));
    queryRequest.addMember(QStringLiteral("OrderByList"), ns, ScriptSOAPArray(orderBy, QStringLiteral("OrderBy")));
    queryRequest.addMember(QStringLiteral("Limit"), ns, sInteger);
    return queryRequest;
}

// Puts the request and response messages together from finished parts. The structs given here must
// be complete, for they are only placed into the messages and not extended any more. The struct
// names matter beyond the description, because the handlers look up the request by them.
SoapMessages soapMessages(const QString &ns, const ScriptSOAPStruct &document, const ScriptSOAPDataType &schemaType,
                          const QStringList &queryFields)
{
    const ScriptSOAPDataType sString(4), sBool(1);
    SoapMessages m;
    m.result = soapResult(ns);
    m.insertRequest = ScriptSOAPStruct(QStringLiteral("InsertRequest"), ns);
    m.insertRequest.addMember(QStringLiteral("Document"), ns, document);
    m.insertRequest.addMember(QStringLiteral("Forward"), ns, ScriptSOAPArray(sString));
    m.updateRequest = ScriptSOAPStruct(QStringLiteral("UpdateRequest"), ns);
    m.updateRequest.addMember(QStringLiteral("Document"), ns, document);
    m.queryRequest = soapQueryRequest(ns, queryFields);
    m.getRequest = ScriptSOAPStruct(QStringLiteral("GetRequest"), ns);
    m.getRequest.addMember(QStringLiteral("Id"), ns, sString);
    m.getRequest.addMember(QStringLiteral("ReturnXmlData"), ns, sBool);
    m.getRequest.addMember(QStringLiteral("Schema"), ns, schemaType);
    m.getRequest.addMember(QStringLiteral("ReturnVisualisation"), ns, sBool);
    // This flag exists in the SOAP request only; the REST get operation declares no parameter for
    // it.
    m.getRequest.addMember(QStringLiteral("ReturnContentObject"), ns, sBool);
    m.getRequest.addMember(QStringLiteral("ReturnAttachments"), ns, sBool);
    m.getResponse = ScriptSOAPStruct(QStringLiteral("GetResponse"), ns);
    m.getResponse.addMember(QStringLiteral("Document"), ns, document);
    m.deleteRequest = ScriptSOAPStruct(QStringLiteral("DeleteRequest"), ns);
    m.deleteRequest.addMember(QStringLiteral("Id"), ns, sString);
    return m;
}

// The parameter takes the name of its struct, so an incoming request map holds the message under
// that name, for instance "InsertRequest". Renaming a struct in soapMessages() therefore calls for
// the same change in the handler that reads it. The SOAP action is the bare method name.
ScriptSOAPMethod soapMethod(const char *name, const QString &ns, const ScriptSOAPStruct &input, const ScriptSOAPStruct &output)
{
    ScriptSOAPMethod m(QLatin1String(name), ns, true);
    m.setSoapAction(QLatin1String(name));
    m.addInputParameter(ScriptSOAPParameter(input.name(), ns, input));
    m.addOutputParameter(ScriptSOAPParameter(output.name(), ns, output));
    return m;
}

// The SOAP handlers take the request message apart for the document operations.
void addSoapWriteMethods(ScriptSOAPService *soap, AutomationApplication *app, const DocumentServiceSpec &spec,
                         const SoapMessages &m)
{
    // The handlers run long after the spec, a local of initSystemServices(), is gone. They capture
    // copies of these two strings rather than a reference to the spec; app is captured as a
    // pointer and has to outlive the service.
    const QString typeName = spec.typeName;
    const QString companyId = spec.companyId;
    soap->addMethod(soapMethod("Insert", spec.ns, m.insertRequest, m.result),
                    [app, typeName, companyId](const QVariantMap &request, const QVariant &context, const QString &,
                                               const ScriptCall &call) -> QVariant {
                        // A missing or malformed part does not stop the handler here: toMap() and
                        // toStringList() then give an empty map or list, and it is up to the
                        // document operation to deal with it.
                        const QVariantMap in = request.value(QStringLiteral("InsertRequest")).toMap();
                        WS::InsertRequest r;
                        r.document = in.value(QStringLiteral("Document")).toMap();
                        r.forward = in.value(QStringLiteral("Forward")).toStringList();
                        return app->webServiceInsertDocument(typeName, companyId, r, context, call.user).toMap(true);
                    });
    soap->addMethod(soapMethod("Update", spec.ns, m.updateRequest, m.result),
                    [app, typeName, companyId](const QVariantMap &request, const QVariant &context, const QString &,
                                               const ScriptCall &call) -> QVariant {
                        WS::UpdateRequest r;
                        // The id of the document to update travels inside the document itself,
                        // whereas the REST handler takes it from the path.
                        r.document = request.value(QStringLiteral("UpdateRequest")).toMap().value(QStringLiteral("Document")).toMap();
                        // The update operation takes the company first and the type second, the
                        // reverse of the other document operations. Both are strings, so a swap
                        // would compile without complaint. The true given to toMap() asks for the
                        // SOAP form of the result; the REST handlers pass false.
                        return app->webServiceUpdateDocument(companyId, typeName, r, context, call.user).toMap(true);
                    });
}

void addSoapReadMethods(ScriptSOAPService *soap, AutomationApplication *app, const DocumentServiceSpec &spec,
                        const SoapMessages &m)
{
    const QString typeName = spec.typeName;
    const QString companyId = spec.companyId;
    soap->addMethod(soapMethod("Query", spec.ns, m.queryRequest, m.result),
                    [app, typeName, companyId](const QVariantMap &request, const QVariant &context, const QString &,
                                               const ScriptCall &call) -> QVariant {
                        const QVariantMap in = request.value(QStringLiteral("QueryRequest")).toMap();
                        // Criteria values may be content values: only the keys reach the log.
                        qDebug() << "AutomationApplication::webServiceQueryDocuments: mapQueryRequest keys=" << in.keys();
                        WS::QueryRequest r;
                        // readFromSOAP() reports a request it cannot read by throwing a
                        // WS::Result. Turning that into the ordinary result message gives the
                        // caller the same kind of answer as a failed query. Exceptions of other
                        // types are not caught here.
                        try {
                            r.readFromSOAP(in);
                        } catch (const WS::Result &failure) {
                            return failure.toMap(true);
                        }
                        return app->webServiceQueryDocuments(typeName, companyId, r, context, call.user).toMap(true);
                    });
    soap->addMethod(soapMethod("Get", spec.ns, m.getRequest, m.getResponse),
                    [app, typeName, companyId](const QVariantMap &request, const QVariant &context, const QString &,
                                               const ScriptCall &call) -> QVariant {
                        WS::GetRequest r;
                        r.readFromSOAP(request.value(QStringLiteral("GetRequest")).toMap());
                        // There is no toMap(true) here, because the operation already returns the
                        // complete message with "GetResponse" and "Document" inside; the REST
                        // handler unpacks that same structure.
                        return app->webServiceGetDocument(typeName, companyId, r, context, call.user);
                    });
    soap->addMethod(soapMethod("Delete", spec.ns, m.deleteRequest, m.result),
                    [app, typeName, companyId](const QVariantMap &request, const QVariant &context, const QString &,
                                               const ScriptCall &call) -> QVariant {
                        WS::DeleteRequest r;
                        r.id = request.value(QStringLiteral("DeleteRequest")).toMap().value(QStringLiteral("Id")).toString();
                        return app->webServiceDeleteDocument(typeName, companyId, r, context, call.user).toMap(true);
                    });
}

// The steps depend on each other: the content fields fill the data struct and the mapping, the
// document is built around the data, the messages around the document, and the methods are added
// last from the messages. The fixed query fields must already be in queryMapping, since its keys
// become "Field" values.
ScriptSOAPService *documentSoapService(AutomationApplication *app, const DocumentServiceSpec &spec)
{
    auto *soap = new ScriptSOAPService(app);
    soap->setCompanyId(spec.companyId);
    soap->setUseNativeHTTPApi(false);
    soap->setName(spec.serviceName, spec.ns);
    soap->setEndpoint(spec.endpoint);
    soap->setGenerateWsdlArrayAsElement(true);
    soap->setUseSchemaTypes(false);
    soap->setUseResponseParamsNs(true);
    // Document style with literal use means that the message element itself, such as
    // InsertRequest, stands in the SOAP body without type attributes. It fits soapMethod(), which
    // gives each method a single input and a single output struct.
    soap->setStyle(QStringLiteral("document"));
    soap->setUse(QStringLiteral("literal"));

    ScriptSOAPStruct data(QStringLiteral("Data"), spec.ns);
    // Fills data as well as the mapping, so it has to run before soapDocument() takes data in. The
    // mapping is kept in the application because queries need it long after this function has
    // returned.
    app->contentFieldMappings.insert(spec.mappingKey, app->fillSupportingData(spec.companyId, spec.typeName, spec.ns, data));
    const AutomationApplication::ContentFieldMapping soapMapping = app->contentFieldMappings.value(spec.mappingKey);
    const ScriptSOAPDataType schemaType = soapEnumeration(QStringLiteral("Schema"), QString(), spec.schemas.values());
    const ScriptSOAPStruct document = soapDocument(spec.ns, schemaType, soapProtocolType(spec.protocols), data);
    // The names a query may use are the fixed document columns followed by the content fields of
    // this type.
    const SoapMessages messages = soapMessages(spec.ns, document, schemaType, app->queryMapping.keys() + soapMapping.keys());
    addSoapWriteMethods(soap, app, spec, messages);
    addSoapReadMethods(soap, app, spec, messages);
    return soap;
}

// The REST description of one type: its document object and the result of a call.
struct RestTypes
{
    // There are fewer messages than in SOAP because REST puts queries, ids and flags into
    // parameters. An update sends the bare document as its body, and get answers with it, so
    // neither needs a wrapper.
    ScriptRESTObject document, insertRequest, result;
};

ScriptRESTObject restAttachment()
{
    ScriptRESTObject attachment(QStringLiteral("Attachment"));
    // Types of their own, since setNullable() acts on the type. Both parts of an attachment are
    // required, as they are on the SOAP side through the minimum occurrence.
    ScriptRESTDataType fileName(1), fileData(10);
    fileName.setNullable(false);
    fileData.setNullable(false);
    attachment.addProperty(QStringLiteral("Filename"), fileName);
    attachment.addProperty(QStringLiteral("Data"), fileData);
    return attachment;
}

// Whether to add or remove a link. Connections and insertions share the one value: the
// description lists a type once for each value it was built from, so two equal copies would
// appear as two schemas.
ScriptRESTDataType restLinkAction()
{
    ScriptRESTDataType action = restEnumeration(QStringLiteral("Action"), {QStringLiteral("add"), QStringLiteral("remove")});
    action.setNullable(true);
    return action;
}

// A connection or an insertion: a document id and whether to add or remove the link.
ScriptRESTObject restLink(const QString &name, const ScriptRESTDataType &action)
{
    ScriptRESTObject link(name);
    link.addProperty(QStringLiteral("Id"), restString());
    link.addProperty(QStringLiteral("Action"), action);
    return link;
}

// Describes the same document as soapDocument() and adds ProtocolData, Connections and Insertions,
// which the SOAP description does not offer. A member meant for both services has to be added in
// both functions.
ScriptRESTObject restDocument(const DocumentServiceSpec &spec, const ScriptRESTObject &data)
{
    const ScriptRESTDataType rString(1), rInteger(3), rDate(9), rBytes(10);
    ScriptRESTObject addressBook(QStringLiteral("AddressBookEntry"));
    for (const char *name : AddressBookFields)
        addressBook.addProperty(QLatin1String(name), rString);
    QStringList protocolNames;
    for (const ScriptExchangeProtocol &p : spec.protocols)
        protocolNames << p.fullName;
    // Made once and passed to both kinds of link below; calling restLinkAction() for each would
    // create the duplicate schemas that its comment warns of.
    const ScriptRESTDataType action = restLinkAction();
    // A description belongs to the type and not to the property, so members with a text of their
    // own need their own type object. SendDate and ReceivedDate share the undescribed rDate.
    ScriptRESTDataType creation(9), lastChange(9), pdf(10);
    creation.setDescription(QStringLiteral("Document's creation date."));
    lastChange.setDescription(QStringLiteral("Date when any of the document's properties was last changed."));
    pdf.setDescription(QStringLiteral("Pdf presentation of the document."));
    ScriptRESTObject document(QStringLiteral("Document"));
    document.addProperty(QStringLiteral("Id"), rString);
    document.addProperty(QStringLiteral("ExternId"), rString);
    document.addProperty(QStringLiteral("ExternId2"), rString);
    document.addProperty(QStringLiteral("Status"), rInteger);
    document.addProperty(QStringLiteral("WorkflowStatus"), rInteger);
    document.addProperty(QStringLiteral("CreationDate"), creation);
    document.addProperty(QStringLiteral("LastChangeDate"), lastChange);
    document.addProperty(QStringLiteral("SendDate"), rDate);
    document.addProperty(QStringLiteral("ReceivedDate"), rDate);
    document.addProperty(QStringLiteral("Schema"), restEnumeration(QStringLiteral("Schema"), spec.schemas.values()));
    document.addProperty(QStringLiteral("Form"), rString);
    document.addProperty(QStringLiteral("FormName"), rString);
    document.addProperty(QStringLiteral("Owner"), addressBook);
    document.addProperty(QStringLiteral("Protocol"), restEnumeration(QStringLiteral("Protocol"), protocolNames));
    document.addProperty(QStringLiteral("ProtocolAddress"), rString);
    document.addProperty(QStringLiteral("ProtocolData"), ScriptRESTDataType(6));
    document.addProperty(QStringLiteral("Pdf"), pdf);
    document.addProperty(QStringLiteral("Data"), data);
    document.addProperty(QStringLiteral("XmlData"), rBytes);
    document.addProperty(QStringLiteral("Attachments"), ScriptRESTArray(restAttachment()));
    document.addProperty(QStringLiteral("Connections"), ScriptRESTArray(restLink(QStringLiteral("Connection"), action)));
    document.addProperty(QStringLiteral("Insertions"), ScriptRESTArray(restLink(QStringLiteral("Insertion"), action)));
    document.addProperty(QStringLiteral("Access"), ScriptRESTArray(rString));
    return document;
}

// The document is completed first and then embedded in the insert request, so the update body, the
// get response and the insert request all describe the same structure.
RestTypes restTypes(const DocumentServiceSpec &spec, const ScriptRESTObject &data)
{
    const ScriptRESTDataType rString(1);
    RestTypes t;
    t.document = restDocument(spec, data);
    t.insertRequest = ScriptRESTObject(QStringLiteral("InsertRequest"));
    t.insertRequest.addProperty(QStringLiteral("Document"), t.document);
    t.insertRequest.addProperty(QStringLiteral("Forward"), ScriptRESTArray(rString));
    const ScriptRESTDataType status = restEnumeration(QStringLiteral("Status"), {QStringLiteral("OK"), QStringLiteral("ERROR")});
    t.result = ScriptRESTObject(QStringLiteral("Result"));
    t.result.addProperty(QStringLiteral("Status"), status);
    t.result.addProperty(QStringLiteral("Data"), ScriptRESTArray(rString));
    t.result.addProperty(QStringLiteral("Error"), rString);
    t.result.addProperty(QStringLiteral("Id"), rString);
    return t;
}

// The description may be null and is then left unset. Status 200 is the one response declared,
// because the handlers set it before they call the operation; a failed insert, update, query or
// delete is told by "Status" and "Error" in the result body.
void describeOperation(ScriptRESTOperation &op, const char *id, const char *summary, const char *description, const char *tag,
                       const ScriptRESTDataType &response)
{
    op.setOperationId(QLatin1String(id));
    op.setSummary(QLatin1String(summary));
    if (description)
        op.setDescription(QLatin1String(description));
    op.addTag(QLatin1String(tag), QString());
    op.addResponse(QStringLiteral("200"), QStringLiteral("application/json"), response, QStringLiteral("OK"));
}

// "/documents": the query over the fields that queries may name, and the insertion.
ScriptRESTPath restDocumentsPath(AutomationApplication *app, const DocumentServiceSpec &spec, const RestTypes &t,
                                 const AutomationApplication::ContentFieldMapping &restMapping)
{
    const QString typeName = spec.typeName;
    const QString companyId = spec.companyId;
    ScriptRESTPath documents(QStringLiteral("/documents"));
    // The operation is filled in through a reference into the path. A copy would be described
    // instead, and the returned path would lack its query.
    ScriptRESTOperation &query = documents.getOperation();
    describeOperation(query, "queryDocuments", "Query documents", "Returns list of document ids", "document", t.result);
    // Parameters are declared as optional strings, whatever the type of the column. The fixed
    // fields must be in queryMapping by now, and those of the content form come from the REST
    // mapping in the next loop.
    for (auto it = app->queryMapping.cbegin(); it != app->queryMapping.cend(); ++it)
        query.addParameter(ScriptRESTParameter(it.key(), ScriptRESTParameter::Query, 1, false));
    for (auto it = restMapping.cbegin(); it != restMapping.cend(); ++it)
        query.addParameter(ScriptRESTParameter(it.key(), ScriptRESTParameter::Query, 1, false));
    query.setHandler([app, typeName, companyId](const QVariantMap &parameters, const QVariant &, QString &status,
                                                const ScriptCall &call) -> QVariant {
        status = QStringLiteral("200");
        qDebug() << "AutomationApplication::webServiceQueryDocuments: parameter keys=" << parameters.keys();
        WS::QueryRequest r;
        // Each parameter becomes one criterion with the fixed relation code 3 and no second value.
        // "?Status=2&ExternId=A1" gives two criteria, ExternId before Status, because the map
        // iterates in key order. A REST caller cannot choose a relation, a sort order or a limit;
        // those parts of the request keep their defaults.
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
            r.criteria.append(WS::QueryCriteria{it.key(), 3, it.value(), QVariant()});
        // Passes the caller's id and password instead of call.user, which the other handlers use.
        // This belongs together with setChecksCaller(true) below: changing one without the other
        // would break the check of the caller.
        return app->webServiceQueryDocuments(typeName, companyId, r, QVariant(), call.callerId, call.callerPassword).toMap(false);
    });
    // The most frequent call checks its caller in its own statement: one round trip, not two.
    query.setChecksCaller(true);
    ScriptRESTOperation &insert = documents.postOperation();
    describeOperation(insert, "insertDocument", "Insert new document into the DMS", nullptr, "documents", t.result);
    insert.requestBody().addContent(QStringLiteral("application/json"), t.insertRequest);
    insert.setHandler([app, typeName, companyId](const QVariantMap &, const QVariant &body, QString &status,
                                                 const ScriptCall &call) -> QVariant {
        status = QStringLiteral("200");
        // The JSON body is the content of the request itself, with "Document" and "Forward" at its
        // top level. The SOAP handler first has to take the message out from under its name.
        const QVariantMap in = body.toMap();
        WS::InsertRequest r;
        r.document = in.value(QStringLiteral("Document")).toMap();
        r.forward = in.value(QStringLiteral("Forward")).toStringList();
        return app->webServiceInsertDocument(typeName, companyId, r, QVariant(), call.user).toMap(false);
    });
    return documents;
}

// "/document/{DocId}": update, get and delete of one document.
ScriptRESTPath restDocumentPath(AutomationApplication *app, const DocumentServiceSpec &spec, const RestTypes &t)
{
    const QString typeName = spec.typeName;
    const QString companyId = spec.companyId;
    ScriptRESTPath one(QStringLiteral("/document/{DocId}"));
    one.addParameter(ScriptRESTParameter(QStringLiteral("DocId"), ScriptRESTParameter::Path, 1, true));
    // The same parameter is declared on the path and on each of its three operations, so a change
    // to its name or type must be made in both places and in the handlers that read "DocId".
    const ScriptRESTParameter docId(QStringLiteral("DocId"), ScriptRESTParameter::Path, 1, true);
    ScriptRESTOperation &update = one.putOperation();
    describeOperation(update, "updateDocument", "Update existing document", nullptr, "documents", t.result);
    update.addParameter(docId);
    update.requestBody().addContent(QStringLiteral("application/json"), t.document);
    update.setHandler([app, typeName, companyId](const QVariantMap &parameters, const QVariant &body, QString &status,
                                                 const ScriptCall &call) -> QVariant {
        status = QStringLiteral("200");
        WS::UpdateRequest r;
        r.document = body.toMap();
        // The id in the path wins: insert() replaces an "Id" from the body or adds a missing one.
        // A put to /document/D7 whose body says D9 updates D7.
        r.document.insert(QStringLiteral("Id"), parameters.value(QStringLiteral("DocId")));
        return app->webServiceUpdateDocument(companyId, typeName, r, QVariant(), call.user).toMap(false);
    });
    ScriptRESTOperation &get = one.getOperation();
    describeOperation(get, "getDocument", "Get document by id", "Returns a single document", "documents", t.document);
    get.addParameter(docId);
    // The flags use REST code 4, where the SOAP request uses its boolean code 1. They are
    // optional, so readFromREST() has to cope with calls that name none of them.
    get.addParameter(ScriptRESTParameter(QStringLiteral("ReturnXmlData"), ScriptRESTParameter::Query, 4, false));
    get.addParameter(ScriptRESTParameter(QStringLiteral("Schema"), ScriptRESTParameter::Query, 1, false));
    get.addParameter(ScriptRESTParameter(QStringLiteral("ReturnVisualisation"), ScriptRESTParameter::Query, 4, false));
    get.addParameter(ScriptRESTParameter(QStringLiteral("ReturnAttachments"), ScriptRESTParameter::Query, 4, false));
    get.setHandler([app, typeName, companyId](const QVariantMap &parameters, const QVariant &, QString &status,
                                              const ScriptCall &call) -> QVariant {
        status = QStringLiteral("200");
        qDebug() << "AutomationApplication::webServiceGetDocument: parameters=" << parameters;
        WS::GetRequest r;
        r.readFromREST(parameters);
        // The operation returns the SOAP-shaped message, while the REST description promises the
        // bare document, so the two outer levels are taken off here. If a level is missing,
        // toMap() gives an empty map and the handler returns an invalid QVariant.
        return app->webServiceGetDocument(typeName, companyId, r, QVariant(), call.user)
            .toMap()
            .value(QStringLiteral("GetResponse"))
            .toMap()
            .value(QStringLiteral("Document"));
    });
    ScriptRESTOperation &remove = one.deleteOperation();
    describeOperation(remove, "deleteDocument", "Delete existing document", nullptr, "documents", t.result);
    remove.addParameter(docId);
    remove.setHandler([app, typeName, companyId](const QVariantMap &parameters, const QVariant &, QString &status,
                                                 const ScriptCall &call) -> QVariant {
        status = QStringLiteral("200");
        WS::DeleteRequest r;
        // The id comes from the path alone; a delete declares no request body.
        r.id = parameters.value(QStringLiteral("DocId")).toString();
        return app->webServiceDeleteDocument(typeName, companyId, r, QVariant(), call.user).toMap(false);
    });
    return one;
}

// Follows the same order as documentSoapService(): content fields, document, then the paths with
// their handlers. A namespace, style and use do not exist on this side, and the server entry takes
// the place of the endpoint.
ScriptRESTService *documentRestService(AutomationApplication *app, const DocumentServiceSpec &spec)
{
    auto *rest = new ScriptRESTService(app);
    rest->setCompanyId(spec.companyId);
    rest->setUseNativeHTTPApi(false);
    rest->setName(spec.serviceName);
    rest->addServer(spec.endpoint, QString());

    // Must be filled before restTypes() embeds it in the document. The call below does that while
    // it returns the mapping of the query fields.
    ScriptRESTObject data(QStringLiteral("Data"));
    app->contentFieldMappings.insert(spec.mappingKey, app->fillSupportingData(spec.companyId, spec.typeName, data));
    const AutomationApplication::ContentFieldMapping restMapping = app->contentFieldMappings.value(spec.mappingKey);
    const RestTypes types = restTypes(spec, data);
    rest->addPath(restDocumentsPath(app, spec, types, restMapping));
    rest->addPath(restDocumentPath(app, spec, types));
    return rest;
}

} // namespace

// Registers both services for one type under the company that owns it. It relies on the buffers
// having been loaded, which the overload without arguments does before it calls this one.
void AutomationApplication::initSystemServices(const CDocType &docType)
{
    qDebug().noquote() << "AutomationApplication::initSystemServices: doc type id:" + docType.id();
    qDebug().noquote() << "AutomationApplication::initSystemServices: qsDocType =" + docType.name();
    qDebug().noquote() << "AutomationApplication::initSystemServices: qsCompanyId =" + docType.owner();
    // Comes first because both services read the keys of queryMapping while they are described;
    // with an empty map the fixed columns would be absent from the "Field" values and the query
    // parameters of the first type.
    addFixedQueryFields(this);
    const DocumentServiceSpec spec = documentServiceSpec(this, docType);
    // SOAP before REST: the REST side's content mapping replaces the SOAP one, and it is the
    // one that queries of both sides are read by.
    registerSOAPService(spec.companyId, documentSoapService(this, spec));
    registerRESTService(spec.companyId, documentRestService(this, spec));
}
