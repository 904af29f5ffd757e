// The document web services of the automation program: which document types get services,
// the SOAP and REST descriptions of one type, its content form as schema, and the handlers
// that take calls apart for the document operations.
#include "automationapplication.h"

#include "csession.h"
#include "cuserex.h"
#include "documentbuffers.h"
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

struct FormTypeRow
{
    int soap;
    int rest;
};

// The content form's data types and the schema codes they become.
const QMap<int, FormTypeRow> &formTypeTable()
{
    static const QMap<int, FormTypeRow> table{
        {1, {4, 1}}, {2, {5, 8}}, {3, {6, 9}},  {4, {7, 9}},  {5, {2, 3}},  {6, {3, 2}},  {7, {4, 1}},
        {10, {4, 1}}, {11, {4, 1}}, {12, {1, 4}}, {13, {4, 1}}, {14, {4, 1}}, {24, {4, 1}}};
    return table;
}

// The schema code of a form data type on one side, the fallback when the table has no row.
int formCode(int dataType, bool soap, int fallback)
{
    const auto &table = formTypeTable();
    if (!table.contains(dataType))
        return fallback;
    return soap ? table.value(dataType).soap : table.value(dataType).rest;
}

// The plain kind of an item that queries may name: its data type's row, or for data type 8
// the row of its variant type (a string when that has none); 0 for any other item.
int queryFieldCode(const FormItem &item, bool soap)
{
    if (formTypeTable().contains(item.dataType()))
        return formCode(item.dataType(), soap, 0);
    if (item.dataType() == 8)
        return formCode(item.variantType(), soap, soap ? 4 : 1);
    return 0;
}

} // namespace

int AutomationApplication::contentValueCode(const FormItem &item, bool column)
{
    if (item.dataType() == 10 || item.dataType() == 11)
        return 4;
    return column ? formCode(item.dataType(), true, 4) : queryFieldCode(item, true);
}

namespace {

// The debug line of an item; false for an item left out (its id holds a blank).
bool takeItem(const FormItem &item, bool soap)
{
    qDebug().noquote() << "AutomationApplication::fillSupportingData: id=" + item.id() + ", dataType="
                              + QString::number(item.dataType()) + ", code=" + QString::number(formCode(item.dataType(), soap, 0));
    return !item.id().contains(QLatin1Char(' '));
}

ScriptSOAPDocumentationList captionDocumentation(const FormItem &item)
{
    const LocalizedString caption = item.localizedCaption();
    ScriptSOAPDocumentationList docs{ScriptSOAPDocumentation(caption.source(), QString())};
    for (const QString &locale : caption.locales())
        docs << ScriptSOAPDocumentation(caption.translation(locale), locale);
    return docs;
}

ScriptSOAPDocumentationList enDoc(const QString &text)
{
    return {ScriptSOAPDocumentation(text, QStringLiteral("en"))};
}

ScriptRESTDataType restString() { return ScriptRESTDataType(1); }

// A string type whose values are listed.
ScriptSOAPDataType soapEnumeration(const QString &name, const QString &ns, const QStringList &values)
{
    ScriptSOAPDataType type(4, name, ns);
    for (const QString &v : values)
        type.addRestriction(ScriptSOAPRestriction(ScriptSOAPRestriction::Enumeration, v));
    return type;
}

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
    ScriptRESTComplex complex(name);
    complex.addType(restString());
    complex.addType(valueObject);
    return complex;
}

ScriptRESTObject complexValueObject()
{
    ScriptRESTObject object(QStringLiteral("ComplexValue"));
    object.addProperty(QStringLiteral("Value"), restString());
    object.addProperty(QStringLiteral("Display"), restString());
    return object;
}

QSet<QString> schemaNames(const QString &docType)
{
    static const QRegularExpression re(QStringLiteral("(.*)V(\\d+)"));
    QSet<QString> names;
    for (const QString &id : SchemaBuffer::instance()->getSchemasForDocType(docType)) {
        const QRegularExpressionMatch m = re.match(id);
        names.insert(m.hasMatch() ? m.captured(1) : id);
    }
    return names;
}

} // namespace

QList<FormItem> AutomationApplication::contentFormItems(const QString &companyId, const QString &docType)
{
    FormDataModel model;
    model.restoreDefinition(SupportingDocumentBuffer::instance()->formDefinition(companyId, docType), false, false, true,
                            false);
    QList<FormItem> items;
    for (int i = 0; i < model.itemCount(); ++i)
        items << model.item(i);
    return items;
}

QString AutomationApplication::documentServiceNamespace()
{
    return IniSettings::instance()->value(QStringLiteral("documentServiceNamespace"), QStringLiteral("urn:quvzarn:documents"));
}

void AutomationApplication::initSystemServices()
{
    qDebug() << "AutomationApplication::initSystemServices: begin";
    QByteArray bytes;
    session()->getGlobalSettingsValue(QStringLiteral("GenericWsSettings"), bytes);
    const QVariantMap map = bytes.isEmpty() ? QVariantMap() : Variant::byteArrayToVariantStream(bytes).toMap();
    qDebug() << "AutomationApplication::initSystemServices: map=" << map;
    if (!map.isEmpty()) {
        // The buffers hold what the database holds at this login.
        reloadDocTypes();
        SchemaBuffer::instance()->reload(session()->database());
        SupportingDocumentBuffer::instance()->reload(session()->database());
        for (const CDocType &type : docTypeBuffer()->docTypes()) {
            const QVariant options = map.value(type.id());
            if (options.type() == QVariant::Map && options.toMap().value(QStringLiteral("checked")).toBool())
                initSystemServices(type);
        }
    }
    qDebug() << "AutomationApplication::initSystemServices: end";
}

AutomationApplication::ContentFieldMapping AutomationApplication::fillSupportingData(const QString &companyId,
                                                                                     const QString &docType,
                                                                                     const QString &ns,
                                                                                     ScriptSOAPStruct &data)
{
    qDebug() << "AutomationApplication::fillSupportingData: begin";
    ContentFieldMapping mapping;
    for (const FormItem &item : contentFormItems(companyId, docType)) {
        const int type = item.dataType();
        if (!takeItem(item, true))
            continue;
        ScriptSOAPDataType dt(0, item.id(), QString());
        if (const int code = queryFieldCode(item, true)) {
            dt.setCode(code);
            mapping.insert(item.id(), qMakePair(item.id(), Key::ContentField));
        } else if (type == 9) {
            ScriptSOAPStruct row(item.id(), ns);
            for (const FormItem &column : item.columns())
                row.addMember(column.id(), ns, ScriptSOAPDataType(formCode(column.dataType(), true, 4)),
                              captionDocumentation(column));
            ScriptSOAPArray array(row, item.id());
            array.setItemName(QStringLiteral("item"));
            dt = array;
        }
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

AutomationApplication::ContentFieldMapping AutomationApplication::fillSupportingData(const QString &companyId,
                                                                                     const QString &docType,
                                                                                     ScriptRESTObject &data)
{
    qDebug() << "AutomationApplication::fillSupportingData: begin; rest, section=" << 5;
    ContentFieldMapping mapping;
    const ScriptRESTObject valueObject = complexValueObject();
    for (const FormItem &item : contentFormItems(companyId, docType)) {
        const int type = item.dataType();
        if (!takeItem(item, false))
            continue;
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
        if (type == 7 && item.typeSpecifier().type() == QVariant::Map) {
            const QVariantMap choices = item.typeSpecifier().toMap();
            for (auto it = choices.cbegin(); it != choices.cend(); ++it)
                dt.addEnumValue(it.key());
        }
        qDebug() << "AutomationApplication::fillSupportingData: dt.type=" << dt.code();
        if (!dt.isNone()) {
            dt.setDescription(item.caption());
            data.addProperty(item.id(), dt);
        }
    }
    qDebug() << "AutomationApplication::fillSupportingData: end";
    return mapping;
}

void AutomationApplication::initSystemServices(const CDocType &docType)
{
    qDebug().noquote() << "AutomationApplication::initSystemServices: doc type id:" + docType.id();
    qDebug().noquote() << "AutomationApplication::initSystemServices: qsDocType =" + docType.name();
    qDebug().noquote() << "AutomationApplication::initSystemServices: qsCompanyId =" + docType.owner();
    const QString typeName = docType.name();
    const QString companyId = docType.owner();
    const QString ns = documentServiceNamespace();
    const QString mappingKey = companyId + QLatin1Char('|') + typeName;

    documentPropertyNames.insert(QStringLiteral("ExternId"), QStringLiteral("externId"));
    documentPropertyNames.insert(QStringLiteral("ExternId2"), QStringLiteral("externId2"));
    documentPropertyNames.insert(QStringLiteral("WorkflowStatus"), QStringLiteral("externStatus"));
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
        queryMapping.insert(QLatin1String(c.field),
                            Triplet<QString, QueryMappingKey, int>(QLatin1String(c.column), QueryMappingKey::DocumentColumn, c.type));

    const QString serviceName = QStringLiteral("QUV_ZARN_%1_%2").arg(typeName, companyId);
    const QString endpoint = QStringLiteral("http://localhost/quvzarn/%1").arg(typeName);
    const QSet<QString> schemas = schemaNames(typeName);
    QList<ScriptExchangeProtocol> protocols;
    if (ScriptExchangePluginList *plugins = scriptExchangePlugins(companyId))
        for (ScriptExchangePlugin *plugin : plugins->toSortedList())
            protocols << plugin->protocols();

    // SOAP
    auto *soap = new ScriptSOAPService(this);
    soap->setCompanyId(companyId);
    soap->setUseNativeHTTPApi(false);
    soap->setName(serviceName, ns);
    soap->setEndpoint(endpoint);
    soap->setGenerateWsdlArrayAsElement(true);
    soap->setUseSchemaTypes(false);
    soap->setUseResponseParamsNs(true);
    soap->setStyle(QStringLiteral("document"));
    soap->setUse(QStringLiteral("literal"));

    const ScriptSOAPDataType sString(4), sInteger(2), sBool(1), sDate(7), sBytes(8);
    ScriptSOAPStruct addressBook(QStringLiteral("AddressBookEntry"), ns);
    for (const char *name : {"CompanyId", "Name", "ShortName", "Address", "Town", "ZipCode", "CountryCode", "CountryName",
                             "TaxNum", "ExternId", "GLN", "Email", "Phone", "Contact"})
        addressBook.addMember(QLatin1String(name), ns, sString);
    ScriptSOAPStruct document(QStringLiteral("Document"), ns);
    const ScriptSOAPDataType schemaType = soapEnumeration(QStringLiteral("Schema"), QString(), schemas.values());
    ScriptSOAPDataType protocolType(4, QStringLiteral("Protocol"));
    for (const ScriptExchangeProtocol &p : protocols) {
        ScriptSOAPRestriction r(ScriptSOAPRestriction::Enumeration, p.fullName);
        r.addDocumentation(ScriptSOAPDocumentation(p.caption, QString()));
        protocolType.addRestriction(r);
    }
    ScriptSOAPStruct data(QStringLiteral("Data"), ns);
    contentFieldMappings.insert(mappingKey, fillSupportingData(companyId, typeName, ns, data));
    const ContentFieldMapping soapMapping = contentFieldMappings.value(mappingKey);
    ScriptSOAPStruct attachment(QStringLiteral("Attachment"), ns);
    ScriptSOAPDataType required1(4), requiredBytes(8);
    required1.setMinOccurs(1);
    requiredBytes.setMinOccurs(1);
    attachment.addMember(QStringLiteral("Filename"), ns, required1);
    attachment.addMember(QStringLiteral("Data"), ns, requiredBytes);
    ScriptSOAPArray attachments(attachment, QStringLiteral("Attachment"));
    ScriptSOAPArray access(sString, QStringLiteral("Access"));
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
    document.addMember(QStringLiteral("Attachments"), ns, attachments);
    document.addMember(QStringLiteral("Access"), ns, access);

    const ScriptSOAPDataType status = soapEnumeration(QStringLiteral("Status"), ns, {QStringLiteral("OK"), QStringLiteral("ERROR")});
    ScriptSOAPStruct result(QStringLiteral("Result"), ns);
    result.addMember(QStringLiteral("Status"), ns, status);
    result.addMember(QStringLiteral("Data"), ns, ScriptSOAPArray(sString));
    result.addMember(QStringLiteral("Error"), ns, sString);
    result.addMember(QStringLiteral("Id"), ns, sString);
    ScriptSOAPStruct insertRequest(QStringLiteral("InsertRequest"), ns);
    insertRequest.addMember(QStringLiteral("Document"), ns, document);
    insertRequest.addMember(QStringLiteral("Forward"), ns, ScriptSOAPArray(sString));
    ScriptSOAPStruct updateRequest(QStringLiteral("UpdateRequest"), ns);
    updateRequest.addMember(QStringLiteral("Document"), ns, document);
    const ScriptSOAPDataType field = soapEnumeration(QStringLiteral("Field"), ns, queryMapping.keys() + soapMapping.keys());
    const ScriptSOAPDataType relation = soapEnumeration(
        QStringLiteral("Relation"), ns,
        {QStringLiteral("Less"), QStringLiteral("LessOrEqual"), QStringLiteral("Equal"), QStringLiteral("GreaterOrEqual"),
         QStringLiteral("Greater"), QStringLiteral("Contains"), QStringLiteral("StartsWith"), QStringLiteral("EndsWith"),
         QStringLiteral("Between"), QStringLiteral("In"), QStringLiteral("NotIn"), QStringLiteral("NotEqual"),
         QStringLiteral("DoesntContain")});
    const ScriptSOAPDataType sortOrder =
        soapEnumeration(QStringLiteral("SortOrder"), ns, {QStringLiteral("Ascending"), QStringLiteral("Descending")});
    ScriptSOAPStruct criteria(QStringLiteral("Criteria"), ns);
    criteria.addMember(QStringLiteral("Field"), ns, field);
    criteria.addMember(QStringLiteral("Relation"), ns, relation);
    criteria.addMember(QStringLiteral("Value"), ns, sString);
    criteria.addMember(QStringLiteral("Value2"), ns, sString);
    ScriptSOAPStruct orderBy(QStringLiteral("OrderBy"), ns);
    orderBy.addMember(QStringLiteral("Field"), ns, field);
    orderBy.addMember(QStringLiteral("Order"), ns, sortOrder);
    ScriptSOAPArray criteriaList(criteria, QStringLiteral("Criteria"));
    ScriptSOAPArray orderByList(orderBy, QStringLiteral("OrderBy"));
    ScriptSOAPStruct queryRequest(QStringLiteral("QueryRequest"), ns);
    queryRequest.addMember(QStringLiteral("CriteriaList"), ns, criteriaList);
    queryRequest.addMember(QStringLiteral("OrderByList"), ns, orderByList);
    queryRequest.addMember(QStringLiteral("Limit"), ns, sInteger);
    ScriptSOAPStruct getRequest(QStringLiteral("GetRequest"), ns);
    getRequest.addMember(QStringLiteral("Id"), ns, sString);
    getRequest.addMember(QStringLiteral("ReturnXmlData"), ns, sBool);
    getRequest.addMember(QStringLiteral("Schema"), ns, schemaType);
    getRequest.addMember(QStringLiteral("ReturnVisualisation"), ns, sBool);
    getRequest.addMember(QStringLiteral("ReturnContentObject"), ns, sBool);
    getRequest.addMember(QStringLiteral("ReturnAttachments"), ns, sBool);
    ScriptSOAPStruct getResponse(QStringLiteral("GetResponse"), ns);
    getResponse.addMember(QStringLiteral("Document"), ns, document);
    ScriptSOAPStruct deleteRequest(QStringLiteral("DeleteRequest"), ns);
    deleteRequest.addMember(QStringLiteral("Id"), ns, sString);

    auto method = [&](const char *name, const ScriptSOAPStruct &input, const ScriptSOAPStruct &output) {
        ScriptSOAPMethod m(QLatin1String(name), ns, true);
        m.setSoapAction(QLatin1String(name));
        m.addInputParameter(ScriptSOAPParameter(input.name(), ns, input));
        m.addOutputParameter(ScriptSOAPParameter(output.name(), ns, output));
        return m;
    };
    soap->addMethod(method("Insert", insertRequest, result),
                    [this, typeName, companyId](const QVariantMap &request, const QVariant &context, const QString &,
                                                const ScriptCall &call) -> QVariant {
                        const QVariantMap in = request.value(QStringLiteral("InsertRequest")).toMap();
                        WS::InsertRequest r;
                        r.document = in.value(QStringLiteral("Document")).toMap();
                        r.forward = in.value(QStringLiteral("Forward")).toStringList();
                        return webServiceInsertDocument(typeName, companyId, r, context, call.user).toMap(true);
                    });
    soap->addMethod(method("Update", updateRequest, result),
                    [this, typeName, companyId](const QVariantMap &request, const QVariant &context, const QString &,
                                                const ScriptCall &call) -> QVariant {
                        WS::UpdateRequest r;
                        r.document = request.value(QStringLiteral("UpdateRequest")).toMap().value(QStringLiteral("Document")).toMap();
                        return webServiceUpdateDocument(companyId, typeName, r, context, call.user).toMap(true);
                    });
    soap->addMethod(method("Query", queryRequest, result),
                    [this, typeName, companyId](const QVariantMap &request, const QVariant &context, const QString &,
                                     const ScriptCall &call) -> QVariant {
                        const QVariantMap in = request.value(QStringLiteral("QueryRequest")).toMap();
                        // Criteria values may be content values: only the keys reach the log.
                        qDebug() << "AutomationApplication::webServiceQueryDocuments: mapQueryRequest keys=" << in.keys();
                        WS::QueryRequest r;
                        try {
                            r.readFromSOAP(in);
                        } catch (const WS::Result &failure) {
                            return failure.toMap(true);
                        }
                        return webServiceQueryDocuments(typeName, companyId, r, context, call.user).toMap(true);
                    });
    soap->addMethod(method("Get", getRequest, getResponse),
                    [this, typeName, companyId](const QVariantMap &request, const QVariant &context, const QString &,
                                     const ScriptCall &call) -> QVariant {
                        WS::GetRequest r;
                        r.readFromSOAP(request.value(QStringLiteral("GetRequest")).toMap());
                        return webServiceGetDocument(typeName, companyId, r, context, call.user);
                    });
    soap->addMethod(method("Delete", deleteRequest, result),
                    [this, typeName, companyId](const QVariantMap &request, const QVariant &context, const QString &,
                                     const ScriptCall &call) -> QVariant {
                        WS::DeleteRequest r;
                        r.id = request.value(QStringLiteral("DeleteRequest")).toMap().value(QStringLiteral("Id")).toString();
                        return webServiceDeleteDocument(typeName, companyId, r, context, call.user).toMap(true);
                    });
    registerSOAPService(companyId, soap);

    // REST
    auto *rest = new ScriptRESTService(this);
    rest->setCompanyId(companyId);
    rest->setUseNativeHTTPApi(false);
    rest->setName(serviceName);
    rest->addServer(endpoint, QString());

    const ScriptRESTDataType rString(1), rInteger(3), rDate(9), rBytes(10);
    ScriptRESTObject rAddressBook(QStringLiteral("AddressBookEntry"));
    for (const char *name : {"CompanyId", "Name", "ShortName", "Address", "Town", "ZipCode", "CountryCode", "CountryName",
                             "TaxNum", "ExternId", "GLN", "Email", "Phone", "Contact"})
        rAddressBook.addProperty(QLatin1String(name), rString);
    ScriptRESTObject rDocument(QStringLiteral("Document"));
    ScriptRESTObject rData(QStringLiteral("Data"));
    contentFieldMappings.insert(mappingKey, fillSupportingData(companyId, typeName, rData));
    const ContentFieldMapping restMapping = contentFieldMappings.value(mappingKey);
    const ScriptRESTDataType rSchema = restEnumeration(QStringLiteral("Schema"), schemas.values());
    QStringList protocolNames;
    for (const ScriptExchangeProtocol &p : protocols)
        protocolNames << p.fullName;
    const ScriptRESTDataType rProtocol = restEnumeration(QStringLiteral("Protocol"), protocolNames);
    ScriptRESTObject rAttachment(QStringLiteral("Attachment"));
    ScriptRESTDataType fileName(1), fileData(10);
    fileName.setNullable(false);
    fileData.setNullable(false);
    rAttachment.addProperty(QStringLiteral("Filename"), fileName);
    rAttachment.addProperty(QStringLiteral("Data"), fileData);
    ScriptRESTDataType action = restEnumeration(QStringLiteral("Action"), {QStringLiteral("add"), QStringLiteral("remove")});
    action.setNullable(true);
    ScriptRESTObject connection(QStringLiteral("Connection"));
    connection.addProperty(QStringLiteral("Id"), rString);
    connection.addProperty(QStringLiteral("Action"), action);
    ScriptRESTObject insertion(QStringLiteral("Insertion"));
    insertion.addProperty(QStringLiteral("Id"), rString);
    insertion.addProperty(QStringLiteral("Action"), action);
    ScriptRESTDataType creation(9), lastChange(9), pdf(10);
    creation.setDescription(QStringLiteral("Document's creation date."));
    lastChange.setDescription(QStringLiteral("Date when any of the document's properties was last changed."));
    pdf.setDescription(QStringLiteral("Pdf presentation of the document."));
    rDocument.addProperty(QStringLiteral("Id"), rString);
    rDocument.addProperty(QStringLiteral("ExternId"), rString);
    rDocument.addProperty(QStringLiteral("ExternId2"), rString);
    rDocument.addProperty(QStringLiteral("Status"), rInteger);
    rDocument.addProperty(QStringLiteral("WorkflowStatus"), rInteger);
    rDocument.addProperty(QStringLiteral("CreationDate"), creation);
    rDocument.addProperty(QStringLiteral("LastChangeDate"), lastChange);
    rDocument.addProperty(QStringLiteral("SendDate"), rDate);
    rDocument.addProperty(QStringLiteral("ReceivedDate"), rDate);
    rDocument.addProperty(QStringLiteral("Schema"), rSchema);
    rDocument.addProperty(QStringLiteral("Form"), rString);
    rDocument.addProperty(QStringLiteral("FormName"), rString);
    rDocument.addProperty(QStringLiteral("Owner"), rAddressBook);
    rDocument.addProperty(QStringLiteral("Protocol"), rProtocol);
    rDocument.addProperty(QStringLiteral("ProtocolAddress"), rString);
    rDocument.addProperty(QStringLiteral("ProtocolData"), ScriptRESTDataType(6));
    rDocument.addProperty(QStringLiteral("Pdf"), pdf);
    rDocument.addProperty(QStringLiteral("Data"), rData);
    rDocument.addProperty(QStringLiteral("XmlData"), rBytes);
    rDocument.addProperty(QStringLiteral("Attachments"), ScriptRESTArray(rAttachment));
    rDocument.addProperty(QStringLiteral("Connections"), ScriptRESTArray(connection));
    rDocument.addProperty(QStringLiteral("Insertions"), ScriptRESTArray(insertion));
    rDocument.addProperty(QStringLiteral("Access"), ScriptRESTArray(rString));
    ScriptRESTObject rInsertRequest(QStringLiteral("InsertRequest"));
    rInsertRequest.addProperty(QStringLiteral("Document"), rDocument);
    rInsertRequest.addProperty(QStringLiteral("Forward"), ScriptRESTArray(rString));
    const ScriptRESTDataType rStatus = restEnumeration(QStringLiteral("Status"), {QStringLiteral("OK"), QStringLiteral("ERROR")});
    ScriptRESTObject rResult(QStringLiteral("Result"));
    rResult.addProperty(QStringLiteral("Status"), rStatus);
    rResult.addProperty(QStringLiteral("Data"), ScriptRESTArray(rString));
    rResult.addProperty(QStringLiteral("Error"), rString);
    rResult.addProperty(QStringLiteral("Id"), rString);

    auto operation = [](ScriptRESTOperation &op, const char *id, const char *summary, const char *description,
                        const char *tag, const ScriptRESTDataType &response) {
        op.setOperationId(QLatin1String(id));
        op.setSummary(QLatin1String(summary));
        if (description)
            op.setDescription(QLatin1String(description));
        op.addTag(QLatin1String(tag), QString());
        op.addResponse(QStringLiteral("200"), QStringLiteral("application/json"), response, QStringLiteral("OK"));
    };
    ScriptRESTPath documents(QStringLiteral("/documents"));
    ScriptRESTOperation &query = documents.getOperation();
    operation(query, "queryDocuments", "Query documents", "Returns list of document ids", "document", rResult);
    for (auto it = queryMapping.cbegin(); it != queryMapping.cend(); ++it)
        query.addParameter(ScriptRESTParameter(it.key(), ScriptRESTParameter::Query, 1, false));
    for (auto it = restMapping.cbegin(); it != restMapping.cend(); ++it)
        query.addParameter(ScriptRESTParameter(it.key(), ScriptRESTParameter::Query, 1, false));
    query.setHandler([this, typeName, companyId](const QVariantMap &parameters, const QVariant &, QString &status,
                                      const ScriptCall &call) -> QVariant {
        status = QStringLiteral("200");
        qDebug() << "AutomationApplication::webServiceQueryDocuments: parameter keys=" << parameters.keys();
        WS::QueryRequest r;
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
            r.criteria.append(WS::QueryCriteria{it.key(), 3, it.value(), QVariant()});
        return webServiceQueryDocuments(typeName, companyId, r, QVariant(), call.callerId, call.callerPassword).toMap(false);
    });
    // The most frequent call checks its caller in its own statement: one round trip, not two.
    query.setChecksCaller(true);
    ScriptRESTOperation &insert = documents.postOperation();
    operation(insert, "insertDocument", "Insert new document into the DMS", nullptr, "documents", rResult);
    insert.requestBody().addContent(QStringLiteral("application/json"), rInsertRequest);
    insert.setHandler([this, typeName, companyId](const QVariantMap &, const QVariant &body, QString &status,
                                                  const ScriptCall &call) -> QVariant {
        status = QStringLiteral("200");
        const QVariantMap in = body.toMap();
        WS::InsertRequest r;
        r.document = in.value(QStringLiteral("Document")).toMap();
        r.forward = in.value(QStringLiteral("Forward")).toStringList();
        return webServiceInsertDocument(typeName, companyId, r, QVariant(), call.user).toMap(false);
    });
    rest->addPath(documents);

    ScriptRESTPath one(QStringLiteral("/document/{DocId}"));
    one.addParameter(ScriptRESTParameter(QStringLiteral("DocId"), ScriptRESTParameter::Path, 1, true));
    const ScriptRESTParameter docId(QStringLiteral("DocId"), ScriptRESTParameter::Path, 1, true);
    ScriptRESTOperation &update = one.putOperation();
    operation(update, "updateDocument", "Update existing document", nullptr, "documents", rResult);
    update.addParameter(docId);
    update.requestBody().addContent(QStringLiteral("application/json"), rDocument);
    update.setHandler([this, typeName, companyId](const QVariantMap &parameters, const QVariant &body, QString &status,
                                                  const ScriptCall &call) -> QVariant {
        status = QStringLiteral("200");
        WS::UpdateRequest r;
        r.document = body.toMap();
        r.document.insert(QStringLiteral("Id"), parameters.value(QStringLiteral("DocId")));
        return webServiceUpdateDocument(companyId, typeName, r, QVariant(), call.user).toMap(false);
    });
    ScriptRESTOperation &get = one.getOperation();
    operation(get, "getDocument", "Get document by id", "Returns a single document", "documents", rDocument);
    get.addParameter(docId);
    get.addParameter(ScriptRESTParameter(QStringLiteral("ReturnXmlData"), ScriptRESTParameter::Query, 4, false));
    get.addParameter(ScriptRESTParameter(QStringLiteral("Schema"), ScriptRESTParameter::Query, 1, false));
    get.addParameter(ScriptRESTParameter(QStringLiteral("ReturnVisualisation"), ScriptRESTParameter::Query, 4, false));
    get.addParameter(ScriptRESTParameter(QStringLiteral("ReturnAttachments"), ScriptRESTParameter::Query, 4, false));
    get.setHandler([this, typeName, companyId](const QVariantMap &parameters, const QVariant &, QString &status,
                                    const ScriptCall &call) -> QVariant {
        status = QStringLiteral("200");
        qDebug() << "AutomationApplication::webServiceGetDocument: parameters=" << parameters;
        WS::GetRequest r;
        r.readFromREST(parameters);
        return webServiceGetDocument(typeName, companyId, r, QVariant(), call.user)
            .toMap()
            .value(QStringLiteral("GetResponse"))
            .toMap()
            .value(QStringLiteral("Document"));
    });
    ScriptRESTOperation &remove = one.deleteOperation();
    operation(remove, "deleteDocument", "Delete existing document", nullptr, "documents", rResult);
    remove.addParameter(docId);
    remove.setHandler([this, typeName, companyId](const QVariantMap &parameters, const QVariant &, QString &status,
                                       const ScriptCall &call) -> QVariant {
        status = QStringLiteral("200");
        WS::DeleteRequest r;
        r.id = parameters.value(QStringLiteral("DocId")).toString();
        return webServiceDeleteDocument(typeName, companyId, r, QVariant(), call.user).toMap(false);
    });
    rest->addPath(one);
    registerRESTService(companyId, rest);
}
