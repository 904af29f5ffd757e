/*
 * Describes database tables as data: each function builds its tables column by column and returns
 * them in a map under their table names. The functions share no state and build a new map on every
 * call. A column is given by name and value type, then a length and a key flag where needed. Code
 * that looks a table up has to use the exact name given here.
 */
#include "clientbasetables.h"

#include "databasefield.h"

// QMap orders by key, not by insertion: a walk over the result meets quv_automation_responses
// first and quv_users_replacing last. Anything that needs the tables in another order must arrange
// that itself.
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
    // User data is repeated in each certificate row: a user with three certificates has three
    // copies of these values. A change to them has to select by user_id, since selecting by
    // cert_hash would leave the other rows with the old values.
    users.addDatabaseField(DatabaseField(QStringLiteral("twofa_secret"), QVariant::String, 255));
    users.addDatabaseField(DatabaseField(QStringLiteral("twofa_expires"), QVariant::DateTime));
    users.addDatabaseField(DatabaseField(QStringLiteral("twofa_confirmed"), QVariant::Int));
    // The map takes a copy, so the table goes in after its last field; a field added to the local
    // variable later would be missing from the result. Taking the key from tableName() keeps key
    // and table name equal.
    tables.insert(users.tableName(), users);

    DatabaseTable units(QStringLiteral("quv_org_units"));
    units.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 255, true));
    // As wide as id, so that an id of the full 255 characters fits here too.
    units.addDatabaseField(DatabaseField(QStringLiteral("parent_id"), QVariant::String, 255));
    units.addDatabaseField(DatabaseField(QStringLiteral("group_id"), QVariant::String, 255));
    units.addDatabaseField(DatabaseField(QStringLiteral("unit_type"), QVariant::Int));
    units.addDatabaseField(DatabaseField(QStringLiteral("headquarters"), QVariant::Int));
    // The one String column without a length; the default of DatabaseField applies.
    units.addDatabaseField(DatabaseField(QStringLiteral("permissions"), QVariant::String));
    tables.insert(units.tableName(), units);

    DatabaseTable workplaces(QStringLiteral("quv_org_workplaces"));
    // Neither column is a key, so a user can have several rows, one for each workplace.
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
    // One row holds one pair in one role: standing in for two users in the same role takes two
    // rows, and so does standing in for one user in two roles.
    replacing.addDatabaseField(DatabaseField(QStringLiteral("replaced_user_id"), QVariant::String, 255));
    replacing.addDatabaseField(DatabaseField(QStringLiteral("role"), QVariant::String, 255));
    tables.insert(replacing.tableName(), replacing);

    // Responses of the exchange waiting for the automation program to write them out.
    DatabaseTable responses(QStringLiteral("quv_automation_responses"));
    responses.addDatabaseField(DatabaseField(QStringLiteral("docid"), QVariant::String, 255));
    responses.addDatabaseField(DatabaseField(QStringLiteral("external_id"), QVariant::String, 255));
    // An integer, unlike the DateTime columns of the other tables, so it has to be written and
    // compared as a number.
    responses.addDatabaseField(DatabaseField(QStringLiteral("added"), QVariant::LongLong));
    tables.insert(responses.tableName(), responses);
    return tables;
}

// Shares no table name with clientBaseTables, so the two maps can be merged without one entry
// replacing another.
QMap<QString, DatabaseTable> productReadTables()
{
    QMap<QString, DatabaseTable> tables;
    DatabaseTable projects(QStringLiteral("quv_script_projects"));
    // The length 0 is written out only to reach the key flag behind it; the other Int columns
    // leave both to their defaults.
    projects.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::Int, 0, true));
    projects.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
    projects.addDatabaseField(DatabaseField(QStringLiteral("flags"), QVariant::Int));
    projects.addDatabaseField(DatabaseField(QStringLiteral("load_flags"), QVariant::Int));
    projects.addDatabaseField(DatabaseField(QStringLiteral("project"), QVariant::ByteArray));
    // Not the same column as project_settings further down. Both are ByteArray, so confusing them
    // shows up only in the content.
    projects.addDatabaseField(DatabaseField(QStringLiteral("settings"), QVariant::ByteArray));
    projects.addDatabaseField(DatabaseField(QStringLiteral("authorizations"), QVariant::ByteArray));
    // Text, so the database compares it character by character: "10" sorts before "9".
    projects.addDatabaseField(DatabaseField(QStringLiteral("project_version"), QVariant::String, 64));
    projects.addDatabaseField(DatabaseField(QStringLiteral("imported_on"), QVariant::DateTime));
    projects.addDatabaseField(DatabaseField(QStringLiteral("imported_by"), QVariant::String, 255));
    projects.addDatabaseField(DatabaseField(QStringLiteral("activated_on"), QVariant::DateTime));
    projects.addDatabaseField(DatabaseField(QStringLiteral("activated_by"), QVariant::String, 255));
    projects.addDatabaseField(DatabaseField(QStringLiteral("project_settings"), QVariant::ByteArray));
    // 64 characters here, but 255 for the owner column of quv_users_messaging; a value taken from
    // there may be too long for this one.
    projects.addDatabaseField(DatabaseField(QStringLiteral("owner"), QVariant::String, 64));
    tables.insert(projects.tableName(), projects);

    DatabaseTable messaging(QStringLiteral("quv_users_messaging"));
    messaging.addDatabaseField(DatabaseField(QStringLiteral("user_id"), QVariant::String, 255));
    messaging.addDatabaseField(DatabaseField(QStringLiteral("owner"), QVariant::String, 255));
    messaging.addDatabaseField(DatabaseField(QStringLiteral("messaging_plugin"), QVariant::String, 255));
    messaging.addDatabaseField(DatabaseField(QStringLiteral("messaging_address"), QVariant::String, 255));
    tables.insert(messaging.tableName(), messaging);

    // The messenger only deletes the old rows (by date_added).
    DatabaseTable reminders(QStringLiteral("quv_user_reminders"));
    reminders.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 255, true));
    reminders.addDatabaseField(DatabaseField(QStringLiteral("user_id"), QVariant::String, 255));
    reminders.addDatabaseField(DatabaseField(QStringLiteral("date_added"), QVariant::DateTime));
    tables.insert(reminders.tableName(), reminders);

    DatabaseTable schema(QStringLiteral("quv_organizationschema"));
    // Ids are 64 wide here against 255 in quv_org_units, and the parent column is spelled parentid
    // instead of parent_id, so a query written for one table does not fit the other.
    schema.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    schema.addDatabaseField(DatabaseField(QStringLiteral("parentid"), QVariant::String, 64));
    schema.addDatabaseField(DatabaseField(QStringLiteral("unit_type"), QVariant::Int));
    schema.addDatabaseField(DatabaseField(QStringLiteral("extra_data"), QVariant::ByteArray));
    tables.insert(schema.tableName(), schema);
    return tables;
}
