/*
 * Keeps the columns of two tables as constant lists and builds DatabaseTable definitions from
 * them. The constructor passes each list through addColumns(), which also picks the key column.
 * The static tables() and findTable() read one shared object that instance() makes on the first
 * call, and they return by value, so a caller's changes do not reach the shared definitions.
 */
#include "quvautomationtables.h"

#include "databasefield.h"

#include <QVariant>

namespace {

// One column of a definition. Text columns carry their length; the other types have 0.
struct Column
{
    const char *name;
    QVariant::Type type;
    int length;
};

const QVariant::Type S = QVariant::String;
const QVariant::Type I = QVariant::Int;
const QVariant::Type B = QVariant::ByteArray;
const QVariant::Type T = QVariant::DateTime;

const Column k_documentsExchange[] = {
    {"id", S, 60}, {"status", I, 0}, {"wrapper_type", S, 60}, {"document_type", S, 60}, {"content_type", S, 60},
    {"quv_document_id", S, 60}, {"extern_id", S, 255}, {"form_name", S, 60}, {"sender_tax", S, 60},
    {"sender_gln", S, 60}, {"sender_regid", S, 60}, {"receiver_tax", S, 60}, {"receiver_gln", S, 60},
    {"receiver_org_unit", S, 255}, {"receiver_regid", S, 60}, {"subject", S, 255}, {"date_received", T, 0},
    {"object", B, 0}, {"object_compression", S, 20}, {"response_status", S, 20}, {"response_date", T, 0},
    {"response_description", S, 1500}, {"response_info", S, 255}, {"rejection_reason", S, 2000},
    {"rejection_date", T, 0}, {"cancellation_reason", S, 2000}, {"cancellation_date", T, 0},
    {"liquidation_text", S, 255}, {"liquidation_date", T, 0}, {"attachment_name", S, 255},
    {"reference_id", S, 255}, {"supporting_document", B, 0}, {"userid", S, 60}, {"username", S, 255},
    {"extern_userid", S, 255}, {"extern_status", I, 0}, {"source", S, 70}, {"original_document", B, 0},
    {"liquidate", I, 0}, {"sender_externid", S, 255}, {"receiver_externid", S, 255}, {"presentation", B, 0},
    {"presentation_type", S, 255}, {"quv_status", I, 0}, {"receiver_email", S, 255}, {"receiver_name", S, 255},
    {"send_type", I, 0}, {"receiver_companyid", S, 70},
};

// This list has no "id"; "taxnum" is its key.
const Column k_addressBookEntries[] = {
    {"taxnum", S, 60}, {"name", S, 255}, {"short_name", S, 255}, {"street", S, 255}, {"town", S, 255},
    {"country", S, 255}, {"zipcode", S, 255}, {"postoffice", S, 255}, {"email", S, 255}, {"phone", S, 255},
    {"fax", S, 255}, {"contact", S, 255}, {"regid", S, 60}, {"gln", S, 255}, {"vatid", S, 255},
    {"status", I, 0}, {"extern_id", S, 255},
};

// N is deduced from the array, so lists of different sizes need no separate count or end marker.
template <size_t N>
void addColumns(DatabaseTable &table, const Column (&columns)[N])
{
    for (const Column &c : columns) {
        const QString name = QLatin1String(c.name);
        // The key is chosen by exact name: "id" matches in the first list and "taxnum" in the
        // second, while "sender_tax" or "extern_id" does not. A further column with either name
        // would be marked as a key too.
        const bool key = name == QLatin1String("id") || name == QLatin1String("taxnum");
        table.addDatabaseField(DatabaseField(name, c.type, c.length, key, false, true, false, false, false));
    }
}

} // namespace

QUVAutomationTables::QUVAutomationTables()
{
    DatabaseTable table(QStringLiteral("quv_documents_exchange"));
    addColumns(table, k_documentsExchange);
    m_tables.append(table);
    // The list already holds its own copy, so the object can be reused. It is emptied first to
    // keep the exchange columns out of the address book, and its name is set afterwards.
    table.clear();
    table.setTableName(QStringLiteral("quv_address_book_entries"));
    addColumns(table, k_addressBookEntries);
    m_tables.append(table);
}

QUVAutomationTables *QUVAutomationTables::instance()
{
    // Made on first use and kept for the life of the process, plug-ins included.
    static QUVAutomationTables *shared = new QUVAutomationTables;
    return shared;
}

QList<DatabaseTable> QUVAutomationTables::tables()
{
    return instance()->m_tables;
}

DatabaseTable QUVAutomationTables::findTable(const QString &name)
{
    const QString wanted = name.toLower();
    // qAsConst keeps the loop from detaching, and so copying, the shared list.
    for (const DatabaseTable &table : qAsConst(instance()->m_tables)) {
        if (table.tableName().toLower() == wanted)
            return table;
    }
    return DatabaseTable();
}
