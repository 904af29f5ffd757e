#ifndef QUV_DOCUMENTBUFFERS_H
#define QUV_DOCUMENTBUFFERS_H

#include "databasetable.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// A document type: its id, its name and the company that owns it.
class CDocType
{
public:
    CDocType() = default;
    CDocType(const QString &id, const QString &name, const QString &owner) : m_id(id), m_name(name), m_owner(owner) {}
    QString id() const { return m_id; }
    QString name() const { return m_name; }
    QString owner() const { return m_owner; }

private:
    QString m_id;
    QString m_name;
    QString m_owner;
};

// The document types of quv_document_types, by id.
class DocTypeBuffer
{
public:
    bool reload(const QSqlDatabase &db);
    QList<CDocType> docTypes() const { return m_types; }

private:
    QList<CDocType> m_types;
};

// The schema ids of each document type name (quv_schemas), read at each reload.
class SchemaBuffer
{
public:
    static SchemaBuffer *instance();
    bool reload(const QSqlDatabase &db);
    QStringList getSchemasForDocType(const QString &docTypeName) const { return m_schemas.value(docTypeName); }
    // The id of the highest version "<prefix><number>" of any type; empty when there is none.
    QString getLastVersionSchema(const QString &prefix) const;

private:
    QHash<QString, QStringList> m_schemas;
};

// The supporting document of each type: its content form's definition (quv_forms rows with
// supporting = 1), by (owner company id, type name).
class SupportingDocumentBuffer
{
public:
    static SupportingDocumentBuffer *instance();
    bool reload(const QSqlDatabase &db);
    QByteArray formDefinition(const QString &ownerId, const QString &docTypeName) const
    {
        return m_definitions.value(qMakePair(ownerId, docTypeName));
    }

private:
    QHash<QPair<QString, QString>, QByteArray> m_definitions;
};

// The tables in which the client base keeps forms, schemas and the stored documents.
QMap<QString, DatabaseTable> documentStoreTables();

#endif
