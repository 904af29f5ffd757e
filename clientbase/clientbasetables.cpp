#include "clientbasetables.h"

#include "databasefield.h"

QMap<QString, DatabaseTable> clientBaseTables()
{
    QMap<QString, DatabaseTable> tables;
    // One row per certificate of a user, so user_id is no key of its own.
    DatabaseTable users(QStringLiteral("quv_users_ex"));
    users.addDatabaseField(DatabaseField(QStringLiteral("user_id"), QVariant::String, 255));
    users.addDatabaseField(DatabaseField(QStringLiteral("user_name"), QVariant::String, 255));
    users.addDatabaseField(DatabaseField(QStringLiteral("company_id"), QVariant::String, 255));
    users.addDatabaseField(DatabaseField(QStringLiteral("cert_hash"), QVariant::String, 255));
    users.addDatabaseField(DatabaseField(QStringLiteral("email"), QVariant::String, 255));
    users.addDatabaseField(DatabaseField(QStringLiteral("is_da_capo"), QVariant::Int));
    users.addDatabaseField(DatabaseField(QStringLiteral("twofa_secret"), QVariant::String, 255));
    users.addDatabaseField(DatabaseField(QStringLiteral("twofa_expires"), QVariant::DateTime));
    users.addDatabaseField(DatabaseField(QStringLiteral("twofa_confirmed"), QVariant::Int));
    tables.insert(users.tableName(), users);

    DatabaseTable units(QStringLiteral("quv_org_units"));
    units.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 255, true));
    units.addDatabaseField(DatabaseField(QStringLiteral("parent_id"), QVariant::String, 255));
    units.addDatabaseField(DatabaseField(QStringLiteral("group_id"), QVariant::String, 255));
    units.addDatabaseField(DatabaseField(QStringLiteral("unit_type"), QVariant::Int));
    units.addDatabaseField(DatabaseField(QStringLiteral("headquarters"), QVariant::Int));
    units.addDatabaseField(DatabaseField(QStringLiteral("permissions"), QVariant::String));
    tables.insert(units.tableName(), units);

    DatabaseTable workplaces(QStringLiteral("quv_org_workplaces"));
    workplaces.addDatabaseField(DatabaseField(QStringLiteral("user_id"), QVariant::String, 255));
    workplaces.addDatabaseField(DatabaseField(QStringLiteral("workplace_id"), QVariant::String, 255));
    tables.insert(workplaces.tableName(), workplaces);

    DatabaseTable docTypes(QStringLiteral("quv_document_types"));
    docTypes.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 255, true));
    docTypes.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
    // The company that owns the type; its services are published under it.
    docTypes.addDatabaseField(DatabaseField(QStringLiteral("owner_id"), QVariant::String, 255));
    tables.insert(docTypes.tableName(), docTypes);

    // The users a user stands in for, by role.
    DatabaseTable replacing(QStringLiteral("quv_users_replacing"));
    replacing.addDatabaseField(DatabaseField(QStringLiteral("user_id"), QVariant::String, 255));
    replacing.addDatabaseField(DatabaseField(QStringLiteral("replaced_user_id"), QVariant::String, 255));
    replacing.addDatabaseField(DatabaseField(QStringLiteral("role"), QVariant::String, 255));
    tables.insert(replacing.tableName(), replacing);

    // Responses of the exchange waiting for the automation program to write them out.
    DatabaseTable responses(QStringLiteral("quv_automation_responses"));
    responses.addDatabaseField(DatabaseField(QStringLiteral("docid"), QVariant::String, 255));
    responses.addDatabaseField(DatabaseField(QStringLiteral("external_id"), QVariant::String, 255));
    responses.addDatabaseField(DatabaseField(QStringLiteral("added"), QVariant::LongLong));
    tables.insert(responses.tableName(), responses);
    return tables;
}
