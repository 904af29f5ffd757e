// The document operations behind the web-service handlers: insert, update, get, query and delete of
// the stored documents of one document type and owner company, each run for the user accepted
// for its own call.
#include "automationapplication.h"

#include "ccriteria.h"
#include "csession.h"
#include "cuserex.h"
#include "podofohelper.h"
#include "quvenvelopedata.h"

#include <QDateTime>
#include <QSet>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QtDebug>

#include <algorithm>

namespace {

const char *const NotAuthorized = "Not authorized!";
const char *const NotFound = "Document not found!";

WS::Result failure(const char *text) { return WS::Result::failure(QLatin1String(text)); }

WS::Result ok(const QString &id = QString())
{
    WS::Result r;
    r.id = id;
    return r;
}

bool exec(QSqlQuery &q, const QVariantList &values)
{
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (q.exec())
        return true;
    qWarning().noquote() << "document store:" << q.lastError().text();
    return false;
}

// The id of a stored document of this type and owner; empty for any other id, so that ids of
// other types and companies answer as missing ones.
bool ownDocument(const QSqlDatabase &db, const QString &docType, const QString &companyId, const QString &id)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id FROM quv_documents WHERE id = ? AND doc_type = ? AND owner_id = ?"));
    return exec(q, {id, docType, companyId}) && q.next();
}

bool formExists(const QSqlDatabase &db, const QString &docType, const QString &companyId, const QString &form)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id FROM quv_forms WHERE name = ? AND doc_type = ? AND owner_id = ?"));
    return exec(q, {form, docType, companyId}) && q.next();
}

// A value for a LIKE pattern, its wildcards taken literally.
QString likeEscaped(const QString &value)
{
    QString out = value;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('%'), QLatin1String("\\%"));
    out.replace(QLatin1Char('_'), QLatin1String("\\_"));
    return out;
}

// Bytes as SOAP decodes them, or as the Base64 text a JSON body carries.
QByteArray bytesOf(const QVariant &value)
{
    if (value.type() == QVariant::String)
        return QByteArray::fromBase64(value.toString().toLatin1());
    return value.toByteArray();
}

// The order of a stored content value against a criterion's value: numerically when both are
// numbers, else as text.
int compareContent(const QVariant &stored, const QVariant &wanted)
{
    bool a = false, b = false;
    const double x = stored.toString().toDouble(&a), y = wanted.toString().toDouble(&b);
    if (a && b)
        return x < y ? -1 : (x > y ? 1 : 0);
    return QString::compare(stored.toString(), wanted.toString());
}

// Whether a document's content values meet one criterion; a complex value is its Value.
bool contentMatches(const QVariantMap &content, const WS::QueryCriteria &c)
{
    QVariant v = content.value(c.field);
    if (v.type() == QVariant::Map)
        v = v.toMap().value(QStringLiteral("Value"));
    const QString text = v.toString(), wanted = c.value.toString();
    switch (c.relation) {
    case CCriteria::Equal: return v.isValid() && compareContent(v, c.value) == 0;
    case CCriteria::NotEqual: return !v.isValid() || compareContent(v, c.value) != 0;
    case CCriteria::Less: return v.isValid() && compareContent(v, c.value) < 0;
    case CCriteria::LessOrEqual: return v.isValid() && compareContent(v, c.value) <= 0;
    case CCriteria::Greater: return v.isValid() && compareContent(v, c.value) > 0;
    case CCriteria::GreaterOrEqual: return v.isValid() && compareContent(v, c.value) >= 0;
    case CCriteria::Between: return v.isValid() && compareContent(v, c.value) >= 0 && compareContent(v, c.value2) <= 0;
    case CCriteria::Contains: return text.contains(wanted);
    case CCriteria::StartsWith: return text.startsWith(wanted);
    case CCriteria::EndsWith: return text.endsWith(wanted);
    case CCriteria::DoesntContain: return !text.contains(wanted);
    default: return false;
    }
}

bool contentRelation(int relation)
{
    return (relation >= CCriteria::Less && relation <= CCriteria::NotEqual) || relation == CCriteria::Between
           || (relation >= CCriteria::Contains && relation <= CCriteria::DoesntContain);
}

QVariant columnValue(const QVariant &value, int type)
{
    if (type == QVariant::DateTime)
        return QDateTime::fromString(value.toString(), Qt::ISODate);
    return value;
}

} // namespace

WS::Result AutomationApplication::webServiceInsertDocument(const QString &docType, const QString &companyId,
                                                           const WS::InsertRequest &request, const QVariant &,
                                                           const CUserEx *user)
{
    if (!user)
        return failure(NotAuthorized);
    const QVariantMap &doc = request.document;
    if (doc.isEmpty())
        return failure("Document data is empty!");
    const QVariantMap owner = doc.value(QStringLiteral("Owner")).toMap();
    const QString ownerId = owner.value(QStringLiteral("CompanyId")).toString();
    if (!ownerId.isEmpty() && ownerId != companyId)
        return WS::Result::failure(
            QStringLiteral("Received company id %1 doesn't match company id in path %2.").arg(ownerId, companyId));
    const QString form = doc.value(QStringLiteral("FormName")).toString();
    const QByteArray pdf = bytesOf(doc.value(QStringLiteral("Pdf")));
    if (form.isEmpty() && pdf.isEmpty())
        return failure("Request must contain Pdf visualization or FormName property!");
    QSqlDatabase db = session()->database();
    if (!form.isEmpty() && !formExists(db, docType, companyId, form))
        return WS::Result::failure(QStringLiteral("Form not found %1!").arg(form));
    if (!pdf.isEmpty() && PoDoFoHelper::pageCount(pdf) == 0)
        return failure("PDF is not valid!");
    const QString storedForm = form.isEmpty() ? QStringLiteral("extern_form") : form;

    const QString id = QUVEnvelopeData::createDocumentId(companyId);
    const QByteArray content =
        QJsonDocument(QJsonObject::fromVariantMap(doc.value(QStringLiteral("Data")).toMap())).toJson(QJsonDocument::Compact);
    const QDateTime now = QDateTime::currentDateTime();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO quv_documents (id, doc_type, owner_id, form, extern_id, extern_id2, creator, "
                             "status, extern_status, creation_date, lastchange_date, xml_data, pdf) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    const QVariant workflow = doc.value(QStringLiteral("WorkflowStatus"));
    if (!exec(q, {id, docType, companyId, storedForm, doc.value(QStringLiteral("ExternId")).toString(),
                  doc.value(QStringLiteral("ExternId2")).toString(), user->id(), 0,
                  workflow.isValid() ? QVariant(workflow.toInt()) : QVariant(QVariant::Int), now, now, content,
                  pdf.isEmpty() ? QVariant(QVariant::ByteArray) : QVariant(pdf)})) {
        WS::Result r = WS::Result::failure(QStringLiteral("Document %1 could not be stored!").arg(id));
        r.id = id;
        return r;
    }
    qDebug().noquote() << "AutomationApplication::webServiceInsertDocument: id=" + id
                              + ", content bytes=" + QString::number(content.size())
                              + ", pdf bytes=" + QString::number(pdf.size());
    return ok(id);
}

WS::Result AutomationApplication::webServiceUpdateDocument(const QString &companyId, const QString &docType,
                                                           const WS::UpdateRequest &request, const QVariant &,
                                                           const CUserEx *user)
{
    if (!user)
        return failure(NotAuthorized);
    const QVariantMap &doc = request.document;
    const QString id = doc.value(QStringLiteral("Id")).toString();
    if (id.isEmpty())
        return failure("Id is not defined!");
    static const QSet<QString> supported{QStringLiteral("Id"), QStringLiteral("ExternId"), QStringLiteral("ExternId2"),
                                         QStringLiteral("WorkflowStatus"), QStringLiteral("Data")};
    QStringList unsupported;
    for (auto it = doc.cbegin(); it != doc.cend(); ++it)
        if (!supported.contains(it.key()))
            unsupported << it.key();
    if (!unsupported.isEmpty()) {
        unsupported.sort();
        return WS::Result::failure(QStringLiteral("Unsupported fields: ") + unsupported.join(QStringLiteral(", ")));
    }
    QSqlDatabase db = session()->database();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT status, extern_id, extern_id2, extern_status, xml_data FROM quv_documents "
                             "WHERE id = ? AND doc_type = ? AND owner_id = ?"));
    if (!exec(q, {id, docType, companyId}) || !q.next())
        return failure(NotFound);
    if (q.value(0).toInt() == 3)
        return failure("Data can't be changed!");
    QVariant externId = q.value(1), externId2 = q.value(2), workflow = q.value(3);
    QVariantMap content = QJsonDocument::fromJson(q.value(4).toByteArray()).object().toVariantMap();
    if (doc.contains(QStringLiteral("ExternId")))
        externId = doc.value(QStringLiteral("ExternId")).toString();
    if (doc.contains(QStringLiteral("ExternId2")))
        externId2 = doc.value(QStringLiteral("ExternId2")).toString();
    if (doc.contains(QStringLiteral("WorkflowStatus")))
        workflow = doc.value(QStringLiteral("WorkflowStatus")).toInt();
    const QVariantMap values = doc.value(QStringLiteral("Data")).toMap();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        qDebug().noquote() << "AutomationApplication::webServiceUpdateDocument: content key=" + it.key();
        content.insert(it.key(), it.value());
    }
    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE quv_documents SET extern_id = ?, extern_id2 = ?, extern_status = ?, xml_data = ?, "
                                  "lastchange_date = ? WHERE id = ? AND doc_type = ? AND owner_id = ?"));
    if (!exec(update, {externId, externId2, workflow,
                       QJsonDocument(QJsonObject::fromVariantMap(content)).toJson(QJsonDocument::Compact),
                       QDateTime::currentDateTime(), id, docType, companyId}))
        return WS::Result::failure(update.lastError().text());
    return ok(id);
}

WS::Result AutomationApplication::webServiceQueryDocuments(const QString &docType, const QString &companyId,
                                                           const WS::QueryRequest &request, const QVariant &,
                                                           const CUserEx *user)
{
    if (!user)
        return failure(NotAuthorized);
    if (request.criteria.isEmpty())
        return failure("Criteria list must not be empty!");
    // Column names come from the fixed mapping only; every value is bound.
    QStringList conditions{QStringLiteral("doc_type = ?"), QStringLiteral("owner_id = ?")};
    QVariantList values{docType, companyId};
    // Content fields are matched against each candidate's stored values after the header
    // conditions have narrowed the rows down.
    const ContentFieldMapping contentFields = contentFieldMappings.value(companyId + QLatin1Char('|') + docType);
    QList<WS::QueryCriteria> contentCriteria;
    for (const WS::QueryCriteria &c : request.criteria) {
        if (!queryMapping.contains(c.field) && contentFields.contains(c.field)) {
            if (!contentRelation(c.relation))
                return WS::Result::failure(QStringLiteral("Invalid criteria relation for field %1!").arg(c.field));
            contentCriteria << c;
            continue;
        }
        if (!queryMapping.contains(c.field))
            return WS::Result::failure(QStringLiteral("Invalid criteria field %1!").arg(c.field));
        const auto &column = queryMapping.value(c.field);
        const QString name = column.first;
        QVariant value = columnValue(c.value, column.third);
        switch (c.relation) {
        case CCriteria::Equal:
            if (column.third == QVariant::DateTime && value.toDateTime().time() == QTime(0, 0)) {
                // A day given as its midnight means the whole day.
                conditions << name + QStringLiteral(" >= ? AND ") + name + QStringLiteral(" < ?");
                values << value << value.toDateTime().addDays(1);
                continue;
            }
            conditions << name + QStringLiteral(" = ?");
            break;
        case CCriteria::NotEqual: conditions << name + QStringLiteral(" <> ?"); break;
        case CCriteria::Less: conditions << name + QStringLiteral(" < ?"); break;
        case CCriteria::LessOrEqual: conditions << name + QStringLiteral(" <= ?"); break;
        case CCriteria::Greater: conditions << name + QStringLiteral(" > ?"); break;
        case CCriteria::GreaterOrEqual: conditions << name + QStringLiteral(" >= ?"); break;
        case CCriteria::Between:
            conditions << name + QStringLiteral(" BETWEEN ? AND ?");
            values << value;
            value = columnValue(c.value2, column.third);
            break;
        case CCriteria::Contains:
        case CCriteria::StartsWith:
        case CCriteria::EndsWith:
        case CCriteria::DoesntContain: {
            const QString v = likeEscaped(c.value.toString());
            const bool front = c.relation != CCriteria::StartsWith;
            const bool back = c.relation != CCriteria::EndsWith;
            conditions << name
                              + (c.relation == CCriteria::DoesntContain ? QStringLiteral(" NOT LIKE ? ESCAPE '\\'")
                                                                         : QStringLiteral(" LIKE ? ESCAPE '\\'"));
            value = (front ? QStringLiteral("%") : QString()) + v + (back ? QStringLiteral("%") : QString());
            break;
        }
        default:
            return WS::Result::failure(QStringLiteral("Invalid criteria relation for field %1!").arg(c.field));
        }
        values << value;
    }
    QStringList order;
    for (const WS::OrderBy &o : request.orderBy) {
        if (!queryMapping.contains(o.field))
            continue;
        order << queryMapping.value(o.field).first
                     + (o.order.compare(QLatin1String("descending"), Qt::CaseInsensitive) == 0 ? QStringLiteral(" DESC")
                                                                                                 : QStringLiteral(" ASC"));
    }
    QString sql = QStringLiteral("SELECT id") + (contentCriteria.isEmpty() ? QString() : QStringLiteral(", xml_data"))
                  + QStringLiteral(" FROM quv_documents WHERE ") + conditions.join(QStringLiteral(" AND "));
    sql += QStringLiteral(" ORDER BY ") + (order + QStringList{QStringLiteral("id")}).join(QStringLiteral(", "));
    if (request.limit > 0 && contentCriteria.isEmpty())
        sql += QStringLiteral(" LIMIT ") + QString::number(request.limit);
    QSqlQuery q(session()->database());
    q.setForwardOnly(true);
    q.prepare(sql);
    if (!exec(q, values))
        return WS::Result::failure(q.lastError().text());
    WS::Result r;
    while (q.next() && (request.limit <= 0 || r.data.size() < request.limit)) {
        if (!contentCriteria.isEmpty()) {
            const QVariantMap content = QJsonDocument::fromJson(q.value(1).toByteArray()).object().toVariantMap();
            const bool all = std::all_of(contentCriteria.cbegin(), contentCriteria.cend(),
                                         [&content](const WS::QueryCriteria &c) { return contentMatches(content, c); });
            if (!all)
                continue;
        }
        r.data << q.value(0).toString();
    }
    return r;
}

QVariant AutomationApplication::webServiceGetDocument(const QString &docType, const QString &companyId,
                                                      const WS::GetRequest &request, const QVariant &, const CUserEx *user)
{
    const QVariantMap missing{{QStringLiteral("GetResponse"), QVariant()}};
    if (!user || request.id.isEmpty())
        return missing;
    QSqlQuery q(session()->database());
    q.prepare(QStringLiteral("SELECT id, extern_id, extern_id2, status, extern_status, creation_date, lastchange_date, "
                             "form, protocol, xml_data, pdf FROM quv_documents WHERE id = ? AND doc_type = ? AND owner_id = ?"));
    if (!exec(q, {request.id, docType, companyId}) || !q.next())
        return missing;
    QVariantMap doc{{QStringLiteral("Id"), q.value(0).toString()}, {QStringLiteral("Status"), q.value(3).toInt()},
                    {QStringLiteral("FormName"), q.value(7).toString()}};
    const auto optional = [&doc, &q](const char *key, int column) {
        if (!q.value(column).isNull() && !q.value(column).toString().isEmpty())
            doc.insert(QLatin1String(key), q.value(column));
    };
    optional("ExternId", 1);
    optional("ExternId2", 2);
    optional("WorkflowStatus", 4);
    optional("Protocol", 8);
    const auto date = [&doc, &q](const char *key, int column) {
        const QDateTime d = q.value(column).toDateTime();
        if (d.isValid())
            doc.insert(QLatin1String(key), d.toString(Qt::ISODate));
    };
    date("CreationDate", 5);
    date("LastChangeDate", 6);
    doc.insert(QStringLiteral("Owner"), QVariantMap{{QStringLiteral("CompanyId"), companyId}});
    const QByteArray content = q.value(9).toByteArray();
    doc.insert(QStringLiteral("Data"), QJsonDocument::fromJson(content).object().toVariantMap());
    if (request.returnXmlData)
        doc.insert(QStringLiteral("XmlData"), content);
    if (request.returnVisualisation && !q.value(10).toByteArray().isEmpty())
        doc.insert(QStringLiteral("Pdf"), q.value(10).toByteArray());
    return QVariantMap{{QStringLiteral("GetResponse"), QVariantMap{{QStringLiteral("Document"), doc}}}};
}

WS::Result AutomationApplication::webServiceDeleteDocument(const QString &docType, const QString &companyId,
                                                           const WS::DeleteRequest &request, const QVariant &,
                                                           const CUserEx *user)
{
    if (!user)
        return failure(NotAuthorized);
    QSqlDatabase db = session()->database();
    if (request.id.isEmpty() || !ownDocument(db, docType, companyId, request.id))
        return failure(NotFound);
    QSqlQuery q(db);
    q.prepare(QStringLiteral("DELETE FROM quv_documents WHERE id = ? AND doc_type = ? AND owner_id = ?"));
    if (!exec(q, {request.id, docType, companyId}))
        return WS::Result::failure(q.lastError().text());
    return ok(request.id);
}
