/*
 * The functions here build table descriptions in memory and return them by value, and they open no
 * connection and run no SQL. Each call starts from a new DatabaseTable and appends its fields in
 * the order written, so a caller can change its copy without affecting another test.
 */
#ifndef QUV_AUDITTABLES_H
#define QUV_AUDITTABLES_H

// The audit tables of a shard with the columns the session writes, for tests that store audit
// actions.

#include "databasetable.h"

namespace QuvTest {

inline DatabaseTable auditLogTable()
{
    DatabaseTable t(QStringLiteral("quv_audit_log"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 32, true));
    // The names come from a loop variable, so they go through QLatin1String; QStringLiteral
    // accepts only a literal.
    for (const char *c : {"docid", "packageid", "userid", "sourceid", "authorizeruserid"})
        t.addDatabaseField(DatabaseField(QLatin1String(c), QVariant::String, 64));
    t.addDatabaseField(DatabaseField(QStringLiteral("action_time"), QVariant::DateTime));
    t.addDatabaseField(DatabaseField(QStringLiteral("type"), QVariant::Int));
    for (const char *c : {"username", "data", "sourcename", "authorizerusername"})
        t.addDatabaseField(DatabaseField(QLatin1String(c), QVariant::String, 255));
    return t;
}

// A different name gives the same columns under another table name.
inline DatabaseTable auditDetailsTable(const QString &name = QStringLiteral("quv_audit_log_details"))
{
    DatabaseTable t(name);
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 32, true));
    // As wide as the id of auditLogTable(), so the id of a log row fits without being cut.
    t.addDatabaseField(DatabaseField(QStringLiteral("action_id"), QVariant::String, 32));
    t.addDatabaseField(DatabaseField(QStringLiteral("detail_id"), QVariant::String, 255));
    t.addDatabaseField(DatabaseField(QStringLiteral("detail_name"), QVariant::String, 4000));
    t.addDatabaseField(DatabaseField(QStringLiteral("detail_data"), QVariant::ByteArray));
    t.addDatabaseField(DatabaseField(QStringLiteral("is_context"), QVariant::Int));
    return t;
}

inline DatabaseTable documentsObjectsTable()
{
    DatabaseTable t(QStringLiteral("quv_documents_objects"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    t.addDatabaseField(DatabaseField(QStringLiteral("audit_actions"), QVariant::ByteArray));
    return t;
}

} // namespace QuvTest

#endif
