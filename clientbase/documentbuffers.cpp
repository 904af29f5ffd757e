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

QMap<QString, DatabaseTable> documentStoreTables()
{
    QMap<QString, DatabaseTable> tables;
    DatabaseTable forms(QStringLiteral("quv_forms"));
    forms.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 255, true));
    forms.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
    forms.addDatabaseField(DatabaseField(QStringLiteral("caption"), QVariant::String, 255));
    forms.addDatabaseField(DatabaseField(QStringLiteral("doc_type"), QVariant::String, 255));
    forms.addDatabaseField(DatabaseField(QStringLiteral("owner_id"), QVariant::String, 255));
    forms.addDatabaseField(DatabaseField(QStringLiteral("supporting"), QVariant::Int));
    forms.addDatabaseField(DatabaseField(QStringLiteral("age"), QVariant::Int));
    forms.addDatabaseField(DatabaseField(QStringLiteral("definition"), QVariant::ByteArray));
    tables.insert(forms.tableName(), forms);

    DatabaseTable schemas(QStringLiteral("quv_schemas"));
    schemas.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 255, true));
    schemas.addDatabaseField(DatabaseField(QStringLiteral("doc_type"), QVariant::String, 255));
    schemas.addDatabaseField(DatabaseField(QStringLiteral("definition"), QVariant::ByteArray));
    tables.insert(schemas.tableName(), schemas);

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
    tables.insert(documents.tableName(), documents);
    return tables;
}
