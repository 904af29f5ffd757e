#include "documentbuffers.h"

#include "databasefield.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtDebug>

namespace {
bool select(const QSqlDatabase &db, const QString &sql, QSqlQuery *q, const char *who)
{
    *q = QSqlQuery(db);
    if (q->exec(sql))
        return true;
    qWarning().noquote() << QString::fromLatin1(who) + ": select failed, error=" + q->lastError().text();
    return false;
}
} // namespace

bool DocTypeBuffer::reload(const QSqlDatabase &db)
{
    m_types.clear();
    QSqlQuery q;
    if (!select(db, QStringLiteral("SELECT id, name, owner_id FROM quv_document_types ORDER BY id"), &q,
                "DocTypeBuffer::reload"))
        return false;
    while (q.next())
        m_types << CDocType(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
    return true;
}

SchemaBuffer *SchemaBuffer::instance()
{
    static SchemaBuffer buffer;
    return &buffer;
}

bool SchemaBuffer::reload(const QSqlDatabase &db)
{
    m_schemas.clear();
    QSqlQuery q;
    if (!select(db, QStringLiteral("SELECT id, doc_type FROM quv_schemas ORDER BY id"), &q, "SchemaBuffer::reload"))
        return false;
    while (q.next())
        m_schemas[q.value(1).toString()] << q.value(0).toString();
    return true;
}

SupportingDocumentBuffer *SupportingDocumentBuffer::instance()
{
    static SupportingDocumentBuffer buffer;
    return &buffer;
}

QString SchemaBuffer::getLastVersionSchema(const QString &prefix) const
{
    // "<name>V<n>": the highest n wins, numerically.
    QString best;
    int bestVersion = -1;
    for (const QStringList &ids : m_schemas)
        for (const QString &id : ids) {
            if (!id.startsWith(prefix))
                continue;
            bool ok = false;
            const int version = id.midRef(prefix.size()).toInt(&ok);
            if (ok && version > bestVersion) {
                best = id;
                bestVersion = version;
            }
        }
    return best;
}

bool SupportingDocumentBuffer::reload(const QSqlDatabase &db)
{
    m_definitions.clear();
    QSqlQuery q;
    if (!select(db, QStringLiteral("SELECT owner_id, doc_type, definition FROM quv_forms WHERE supporting = 1 ORDER BY id"),
                &q, "SupportingDocumentBuffer::reload"))
        return false;
    while (q.next()) {
        const auto key = qMakePair(q.value(0).toString(), q.value(1).toString());
        // One supporting form per type; the first by id wins, as for every later reader.
        if (!m_definitions.contains(key))
            m_definitions.insert(key, q.value(2).toByteArray());
    }
    return true;
}

namespace {

DatabaseTable formsTable()
{
    DatabaseTable forms(QStringLiteral("quv_forms"));
    forms.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 255, true));
    forms.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
    forms.addDatabaseField(DatabaseField(QStringLiteral("caption"), QVariant::String, 255));
    forms.addDatabaseField(DatabaseField(QStringLiteral("doc_type"), QVariant::String, 255));
    forms.addDatabaseField(DatabaseField(QStringLiteral("owner_id"), QVariant::String, 255));
    forms.addDatabaseField(DatabaseField(QStringLiteral("supporting"), QVariant::Int));
    forms.addDatabaseField(DatabaseField(QStringLiteral("age"), QVariant::Int));
    forms.addDatabaseField(DatabaseField(QStringLiteral("definition"), QVariant::ByteArray));
    return forms;
}

DatabaseTable schemasTable()
{
    DatabaseTable schemas(QStringLiteral("quv_schemas"));
    schemas.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 255, true));
    schemas.addDatabaseField(DatabaseField(QStringLiteral("doc_type"), QVariant::String, 255));
    schemas.addDatabaseField(DatabaseField(QStringLiteral("definition"), QVariant::ByteArray));
    return schemas;
}

DatabaseTable documentsTable()
{
    // The stored documents: header columns, the content document and its visualisation.
    DatabaseTable documents(QStringLiteral("quv_documents"));
    documents.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    for (const char *name : {"doc_type", "owner_id", "form", "extern_id", "extern_id2", "protocol", "creator"})
        documents.addDatabaseField(DatabaseField(QLatin1String(name), QVariant::String, 255));
    documents.addDatabaseField(DatabaseField(QStringLiteral("status"), QVariant::Int));
    documents.addDatabaseField(DatabaseField(QStringLiteral("extern_status"), QVariant::Int));
    documents.addDatabaseField(DatabaseField(QStringLiteral("creation_date"), QVariant::DateTime));
    documents.addDatabaseField(DatabaseField(QStringLiteral("lastchange_date"), QVariant::DateTime));
    documents.addDatabaseField(DatabaseField(QStringLiteral("xml_data"), QVariant::ByteArray));
    documents.addDatabaseField(DatabaseField(QStringLiteral("pdf"), QVariant::ByteArray));
    documents.addDatabaseField(DatabaseField(QStringLiteral("exchange_status"), QVariant::Int));
    documents.addDatabaseField(DatabaseField(QStringLiteral("schema_id"), QVariant::String, 255));
    documents.addDatabaseField(DatabaseField(QStringLiteral("protocol_address"), QVariant::String, 255));
    // The names of the document's receivers joined with ", ", as the default receivers set them.
    documents.addDatabaseField(DatabaseField(QStringLiteral("receivers"), QVariant::String, 1024));
    // Third-party systems find their documents by their own id.
    documents.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_documents_extern_id"), QStringLiteral("extern_id")));
    return documents;
}

DatabaseTable addressBookTable()
{
    // The companies a document may name as its owner.
    DatabaseTable addressBook(QStringLiteral("quv_addressbook"));
    addressBook.addDatabaseField(DatabaseField(QStringLiteral("quvid"), QVariant::String, 255, true));
    for (const char *name : {"company_name", "street", "town", "zip_code", "country", "country_name", "tax_num", "extern_id"})
        addressBook.addDatabaseField(DatabaseField(QLatin1String(name), QVariant::String, 255));
    return addressBook;
}

void addLinkTables(QMap<QString, DatabaseTable> &tables)
{
    // The rows a document links to. Every row has an id of its own, so that one document may name
    // the same other document twice (a connection and an insertion).
    const auto linkTable = [&tables](const char *name, std::initializer_list<const char *> texts, const char *number) {
        DatabaseTable table{QLatin1String(name)};
        table.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
        for (const char *text : texts)
            table.addDatabaseField(DatabaseField(QLatin1String(text), QVariant::String, 255));
        if (number)
            table.addDatabaseField(DatabaseField(QLatin1String(number), QVariant::Int));
        // The order in which the request gave the rows.
        table.addDatabaseField(DatabaseField(QStringLiteral("position"), QVariant::Int));
        tables.insert(table.tableName(), table);
    };
    // Connections: conntype 0 for every connection the services make.
    linkTable("quv_doc_connections", {"doc_id", "ref_id", "user_id"}, "conntype");
    // Case links: an inserted document has case_doc_id the inserting one (link_type 0); a case
    // link has case_doc_id the case and ref_doc_id the document in it (link_type 1).
    linkTable("quv_doc_case_links", {"case_doc_id", "ref_doc_id", "user_id"}, "link_type");
    // Organisation groups that may read the document.
    linkTable("quv_doc_access", {"doc_id", "group_id"}, nullptr);
    // The document's users; forwarded 1 for those it was forwarded to.
    linkTable("quv_doc_receivers", {"doc_id", "group_id"}, "forwarded");
    linkTable("quv_doc_attachments", {"doc_id", "name"}, "flag");
    DatabaseTable attachmentObjects(QStringLiteral("quv_doc_attachments_objects"));
    attachmentObjects.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    attachmentObjects.addDatabaseField(DatabaseField(QStringLiteral("attachment"), QVariant::ByteArray));
    tables.insert(attachmentObjects.tableName(), attachmentObjects);
}

} // namespace

QMap<QString, DatabaseTable> documentStoreTables()
{
    QMap<QString, DatabaseTable> tables;
    for (const DatabaseTable &table : {formsTable(), schemasTable(), documentsTable(), addressBookTable()})
        tables.insert(table.tableName(), table);
    addLinkTables(tables);
    return tables;
}
