/*
 * Builds the definitions of the framework's own database tables and returns them in a map keyed by
 * table name. The constant arrays hold the raw data: Column rows describe a table in full, while
 * Index rows describe only the indexes of a table that shares another's columns. frameworkTables()
 * passes one work object through define() and defineCopy(), and each call stores a copy of it in
 * the map. Because defineCopy() keeps the columns left in the work object, it must directly follow
 * the define() call of the table it copies.
 */
#include "frameworktables.h"

#include <QStringList>
#include <QVariant>

namespace {

// One column of a definition with the index on it, if any.
struct Column
{
    // Also the column name given to the index in the same row, so renaming a column here renames
    // it there too, but not in an Index array that mentions it.
    const char *name;
    QVariant::Type type;
    // Characters for text columns. Columns of other types have 0 here, as does the text column
    // line_string.
    int length;
    // May be set on more than one column of a table; quv_ini_settings has two, which form the key
    // together.
    bool key;
    // Null when the column has no index, as for the key columns in these tables. Index names must
    // differ across the whole set, because several databases keep them in one namespace per schema
    // rather than per table.
    const char *index;
};

// One index of a table that takes the columns of the table defined just before it.
struct Index
{
    const char *name;
    // Must be spelled exactly like a column of the table defined before. The compiler cannot check
    // this, and nothing here compares the two.
    const char *column;
};

// Short type names that keep the rows below readable. They are undefined right after the last
// array, since macros of one letter would otherwise replace any identifier of that name in the
// code that follows.
#define S QVariant::String
#define I QVariant::Int
#define L QVariant::LongLong
#define D QVariant::Double
#define B QVariant::ByteArray
#define T QVariant::DateTime

// Gives 13 columns and 11 indexes: only id, the key, and requests_served have none. The index
// names in these arrays run to at most 27 characters, which is why column names are shortened in
// them, such as memrati for mem_ratio.
const Column k_quv_cc_processes_monitor[] = {
    {"id", S, 255, true, nullptr},
    {"service", S, 255, false, "quv_cc_proc_mon_service_idx"},
    {"name", S, 255, false, "quv_cc_proc_mon_name_idx"},
    {"program", S, 255, false, "quv_cc_proc_mon_program_idx"},
    {"pid", I, 0, false, "quv_cc_proc_mon_pid_idx"},
    {"started", T, 0, false, "quv_cc_proc_mon_started_idx"},
    {"log", S, 255, false, "quv_cc_proc_mon_log_idx"},
    {"mem_ratio", D, 0, false, "quv_cc_proc_mon_memrati_idx"},
    {"mem_used", I, 0, false, "quv_cc_proc_mon_memused_idx"},
    {"user_id", S, 255, false, "quv_cc_proc_mon_user_id_idx"},
    {"user_name", S, 255, false, "quv_cc_proc_mon_user_na_idx"},
    {"connectionid", S, 255, false, "quv_cc_proc_mon_connid_idx"},
    {"requests_served", I, 0, false, nullptr},
};

// processid is a text column and separate from pid, the integer; both are indexed.
const Column k_quv_cc_scripts_monitor[] = {
    {"id", S, 255, true, nullptr},
    {"processid", S, 255, false, "quv_cc_scri_mon_procid_idx"},
    {"service", S, 255, false, "quv_cc_scri_mon_service_idx"},
    {"pid", I, 0, false, "quv_cc_scri_mon_pid_idx"},
    {"project", S, 255, false, "quv_cc_scri_mon_project_idx"},
    {"error", I, 0, false, "quv_cc_scri_mon_error_idx"},
    {"error_string", S, 255, false, "quv_cc_scri_mon_errstr_idx"},
};

// line holds a number and is indexed, while line_string is text of length 0 and has no index.
const Column k_quv_cc_script_exceptions[] = {
    {"id", S, 255, true, nullptr},
    {"service", S, 255, false, "quv_cc_scri_exc_service_idx"},
    {"pid", I, 0, false, "quv_cc_scri_exc_pid_idx"},
    {"project", S, 255, false, "quv_cc_scri_exc_project_idx"},
    {"error_string", S, 255, false, "quv_cc_scri_exc_errstr_idx"},
    {"log", S, 255, false, "quv_cc_scri_exc_log_idx"},
    {"time", T, 0, false, "quv_cc_scri_exc_time_idx"},
    {"line", I, 0, false, "quv_cc_scri_exc_line_idx"},
    {"line_string", S, 0, false, nullptr},
};

// thread_id is the one LongLong column in these tables; the other whole numbers, pid and port
// included, are Int.
const Column k_quv_cc_firewall_monitor[] = {
    {"id", S, 255, true, nullptr},
    {"thread_id", L, 0, false, "quv_cc_fire_mon_threadi_idx"},
    {"started", T, 0, false, "quv_cc_fire_mon_started_idx"},
    {"stopped", T, 0, false, "quv_cc_fire_mon_stopped_idx"},
    {"client_ip", S, 25, false, "quv_cc_fire_mon_clienti_idx"},
    {"connection", S, 255, false, "quv_cc_fire_mon_conn_idx"},
    {"dbname", S, 255, false, "quv_cc_fire_mon_dbname_idx"},
    {"error", I, 0, false, "quv_cc_fire_mon_error_idx"},
    {"error_string", S, 255, false, "quv_cc_fire_mon_errstr_idx"},
    {"intraffic", I, 0, false, "quv_cc_fire_mon_intraff_idx"},
    {"outtraffic", I, 0, false, "quv_cc_fire_mon_outtraf_idx"},
};

// Keyed by id, so the same service can have many rows, for instance one for each start.
// quv_server_services below is keyed differently.
const Column k_quv_cc_service_monitor[] = {
    {"id", S, 255, true, nullptr},
    {"service", S, 255, false, "quv_cc_srvc_mon_service_idx"},
    {"pid", I, 0, false, "quv_cc_srvc_mon_pid_idx"},
    {"started", T, 0, false, "quv_cc_srvc_mon_started_idx"},
    {"stopped", T, 0, false, "quv_cc_srvc_mon_stopped_idx"},
    {"error", I, 0, false, "quv_cc_srvc_mon_error_idx"},
    {"error_string", S, 255, false, "quv_cc_srvc_mon_errstr_idx"},
    {"port", I, 0, false, "quv_cc_srvc_mon_port_idx"},
    {"log", S, 255, false, "quv_cc_srvc_mon_log_idx"},
};

// The service column itself is the key, so there can be only one row per service, and a new state
// has to replace the old one.
const Column k_quv_server_services[] = {
    {"service", S, 255, true, nullptr},
    {"name", S, 255, false, "quv_serv_srvc_name_idx"},
    {"address", S, 255, false, "quv_serv_srvc_address_idx"},
    {"port", I, 0, false, "quv_serv_srvc_port_idx"},
    {"status", I, 0, false, "quv_serv_srvc_status_idx"},
    {"start_date", T, 0, false, "quv_serv_srvc_startdt_idx"},
    {"stop_date", T, 0, false, "quv_serv_srvc_stopdt_idx"},
    {"session_id", S, 120, false, "quv_serv_srvc_sessid_idx"},
    {"internal_connection_id", S, 120, false, "quv_serv_srvc_intconn_idx"},
};

// These 15 columns also become those of quv_cc_exchange_requests, so adding, removing or resizing
// one changes both tables. The copy has 12 indexes, on every column but id and the two binary
// ones, header and data; a new indexed column needs a row in each array.
const Column k_quv_cc_exchange_monitor[] = {
    {"id", S, 255, true, nullptr},
    {"service", S, 255, false, "quv_cc_exch_mon_service_idx"},
    {"parentid", S, 255, false, "quv_cc_exch_mon_parenti_idx"},
    {"time", T, 0, false, "quv_cc_exch_mon_time_idx"},
    {"type", I, 0, false, "quv_cc_exch_mon_type_idx"},
    {"pid", I, 0, false, "quv_cc_exch_mon_pid_idx"},
    {"sizer", I, 0, false, "quv_cc_exch_mon_sizer_idx"},
    {"protocol", S, 255, false, "quv_cc_exch_mon_protoco_idx"},
    {"protocol_name", S, 255, false, "quv_cc_exch_mon_protnam_idx"},
    {"plugin", S, 255, false, "quv_cc_exch_mon_plugin_idx"},
    {"plugin_name", S, 255, false, "quv_cc_exch_mon_plugnam_idx"},
    {"header", B, 0, false, nullptr},
    {"data", B, 0, false, nullptr},
    {"error", I, 0, false, "quv_cc_exch_mon_error_idx"},
    {"error_string", S, 255, false, "quv_cc_exch_mon_errstr_idx"},
};

// Columns of quv_cc_exchange_monitor.
const Index k_quv_cc_exchange_requests[] = {
    {"quv_cc_exch_req_service_idx", "service"},
    {"quv_cc_exch_req_parenti_idx", "parentid"},
    {"quv_cc_exch_req_time_idx", "time"},
    {"quv_cc_exch_req_type_idx", "type"},
    {"quv_cc_exch_req_pid_idx", "pid"},
    {"quv_cc_exch_req_sizer_idx", "sizer"},
    {"quv_cc_exch_req_protoco_idx", "protocol"},
    {"quv_cc_exch_req_protnam_idx", "protocol_name"},
    {"quv_cc_exch_req_plugin_idx", "plugin"},
    {"quv_cc_exch_req_plugnam_idx", "plugin_name"},
    {"quv_cc_exch_req_error_idx", "error"},
    {"quv_cc_exch_req_errstr_idx", "error_string"},
};

// Shared with quv_cc_scheduler_history: 12 columns, of which all but id and computername are
// indexed in both tables, which makes 10 indexes each.
const Column k_quv_cc_scheduler_monitor[] = {
    {"id", S, 255, true, nullptr},
    {"service", S, 255, false, "quv_cc_sche_mon_service_idx"},
    {"program", S, 255, false, "quv_cc_sche_mon_program_idx"},
    {"arguments", S, 255, false, "quv_cc_sche_mon_argumen_idx"},
    {"pid", I, 0, false, "quv_cc_sche_mon_pid_idx"},
    {"started", T, 0, false, "quv_cc_sche_mon_started_idx"},
    {"stopped", T, 0, false, "quv_cc_sche_mon_stopped_idx"},
    {"log", S, 255, false, "quv_cc_sche_mon_log_idx"},
    {"error", I, 0, false, "quv_cc_sche_mon_error_idx"},
    {"error_string", S, 255, false, "quv_cc_sche_mon_errstr_idx"},
    {"connectionid", S, 255, false, "quv_cc_sche_mon_connid_idx"},
    {"computername", S, 255, false, nullptr},
};

// Columns of quv_cc_scheduler_monitor.
const Index k_quv_cc_scheduler_history[] = {
    {"quv_cc_sche_his_service_idx", "service"},
    {"quv_cc_sche_his_program_idx", "program"},
    {"quv_cc_sche_his_argumen_idx", "arguments"},
    {"quv_cc_sche_his_pid_idx", "pid"},
    {"quv_cc_sche_his_started_idx", "started"},
    {"quv_cc_sche_his_stopped_idx", "stopped"},
    {"quv_cc_sche_his_log_idx", "log"},
    {"quv_cc_sche_his_error_idx", "error"},
    {"quv_cc_sche_his_errstr_idx", "error_string"},
    {"quv_cc_sche_his_connid_idx", "connectionid"},
};

// username is the key, so a name can occur only once. The table has no further index.
const Column k_quv_cc_admin_users[] = {
    {"username", S, 255, true, nullptr},
    {"pwd", S, 255, false, nullptr},
    {"added", T, 0, false, nullptr},
    {"updated", T, 0, false, nullptr},
};

// The key is a separate id, so one user or one ini can appear in any number of rows; the other
// four columns are all indexed.
const Column k_quv_cc_settings_changes[] = {
    {"id", S, 255, true, nullptr},
    {"ts", T, 0, false, "quv_cc_sett_cha_ts_idx"},
    {"username", S, 255, false, "quv_cc_sett_cha_usernam_idx"},
    {"connectionid", S, 255, false, "quv_cc_sett_cha_connid_idx"},
    {"ini", S, 255, false, "quv_cc_sett_cha_ini_idx"},
};

// The two key columns identify a row together: the same key_name may occur under several ini_name
// values, but only once under each.
const Column k_quv_ini_settings[] = {
    {"ini_name", S, 70, true, nullptr},
    {"key_name", S, 70, true, nullptr},
    {"value", S, 4000, false, nullptr},
};

// The database session fills owner and is_gui_editable when it adds a row, so a table made
// from here must have them.
const Column k_quv_global_settings[] = {
    {"settings_key", S, 255, true, nullptr},
    {"settings_value", B, 0, false, nullptr},
    {"owner", S, 255, false, nullptr},
    {"is_gui_editable", I, 0, false, nullptr},
};

// Shared with quv_cc_worker_history: 11 columns, with an index on each but id, so 10 indexes in
// either table.
const Column k_quv_cc_worker_monitor[] = {
    {"id", S, 255, true, nullptr},
    {"service", S, 255, false, "quv_cc_work_mon_service_idx"},
    {"time", T, 0, false, "quv_cc_work_mon_time_idx"},
    {"pid", I, 0, false, "quv_cc_work_mon_pid_idx"},
    {"project", S, 255, false, "quv_cc_work_mon_project_idx"},
    {"files", S, 255, false, "quv_cc_work_mon_files_idx"},
    {"func", S, 255, false, "quv_cc_work_mon_func_idx"},
    {"user_id", S, 255, false, "quv_cc_work_mon_userid_idx"},
    {"user_name", S, 255, false, "quv_cc_work_mon_usernam_idx"},
    {"connectionid", S, 255, false, "quv_cc_work_mon_connid_idx"},
    {"log", S, 255, false, "quv_cc_work_mon_log_idx"},
};

// Columns of quv_cc_worker_monitor.
const Index k_quv_cc_worker_history[] = {
    {"quv_cc_work_his_service_idx", "service"},
    {"quv_cc_work_his_time_idx", "time"},
    {"quv_cc_work_his_pid_idx", "pid"},
    {"quv_cc_work_his_project_idx", "project"},
    {"quv_cc_work_his_files_idx", "files"},
    {"quv_cc_work_his_func_idx", "func"},
    {"quv_cc_work_his_userid_idx", "user_id"},
    {"quv_cc_work_his_usernam_idx", "user_name"},
    {"quv_cc_work_his_connid_idx", "connectionid"},
    {"quv_cc_work_his_log_idx", "log"},
};

// Shared with quv_cc_ws_requests: 16 columns, less id, header and data, leave 13 indexed ones in
// both tables.
const Column k_quv_cc_ws_monitor[] = {
    {"id", S, 255, true, nullptr},
    {"parentid", S, 255, false, "quv_cc_ws_mon_parenti_idx"},
    {"service", S, 255, false, "quv_cc_ws_mon_service_idx"},
    {"time", T, 0, false, "quv_cc_ws_mon_time_idx"},
    {"type", I, 0, false, "quv_cc_ws_mon_type_idx"},
    {"pid", I, 0, false, "quv_cc_ws_mon_pid_idx"},
    {"isize", I, 0, false, "quv_cc_ws_mon_isize_idx"},
    {"servicetype", S, 255, false, "quv_cc_ws_mon_svctype_idx"},
    {"servicename", S, 255, false, "quv_cc_ws_mon_svcname_idx"},
    {"method", S, 255, false, "quv_cc_ws_mon_method_idx"},
    {"header", B, 0, false, nullptr},
    {"data", B, 0, false, nullptr},
    {"error", I, 0, false, "quv_cc_ws_mon_error_idx"},
    {"error_string", S, 255, false, "quv_cc_ws_mon_errstr_idx"},
    {"connectionid", S, 255, false, "quv_cc_ws_mon_connid_idx"},
    {"log", S, 255, false, "quv_cc_ws_mon_log_idx"},
};

// Columns of quv_cc_ws_monitor.
const Index k_quv_cc_ws_requests[] = {
    {"quv_cc_ws_req_parenti_idx", "parentid"},
    {"quv_cc_ws_req_service_idx", "service"},
    {"quv_cc_ws_req_time_idx", "time"},
    {"quv_cc_ws_req_type_idx", "type"},
    {"quv_cc_ws_req_pid_idx", "pid"},
    {"quv_cc_ws_req_isize_idx", "isize"},
    {"quv_cc_ws_req_svctype_idx", "servicetype"},
    {"quv_cc_ws_req_svcname_idx", "servicename"},
    {"quv_cc_ws_req_method_idx", "method"},
    {"quv_cc_ws_req_error_idx", "error"},
    {"quv_cc_ws_req_errstr_idx", "error_string"},
    {"quv_cc_ws_req_connid_idx", "connectionid"},
    {"quv_cc_ws_req_log_idx", "log"},
};

// Only protocol, orgunit and status are indexed, and these index names carry no _idx ending. They
// are names like any other: changing one to fit the pattern above would define a different index.
const Column k_quv_exchange_data[] = {
    {"id", S, 40, true, nullptr},
    {"date_created", T, 0, false, nullptr},
    {"protocol", S, 255, false, "quv_exc_data_protocol"},
    {"orgunit", S, 70, false, "quv_exc_data_orgunit"},
    {"object", B, 0, false, nullptr},
    {"status", I, 0, false, "quv_exc_data_status"},
    {"custom_text", S, 255, false, nullptr},
    {"retry_count", I, 0, false, nullptr},
    {"error_text", S, 255, false, nullptr},
    {"docid", S, 50, false, nullptr},
};

#undef S
#undef I
#undef L
#undef D
#undef B
#undef T

// Every index made here is a plain one over a single column; an index over several columns would
// need another way to describe it than Column and Index offer.
DatabaseIndex makeIndex(const char *name, const char *column)
{
    return DatabaseIndex(QLatin1String(name), QLatin1String(column), DatabaseIndex::Plain, QStringList());
}

// A table of its own: columns in order, then the indexes in the order of their columns.
template <size_t N>
void define(QMap<QString, DatabaseTable> &tables, DatabaseTable &work, const char *name, const Column (&columns)[N])
{
    // Drops the columns and indexes of the table before, which would otherwise be carried into
    // this one. N is deduced from the array, so a row can be added without keeping a count
    // anywhere.
    work.clear();
    work.setTableName(QLatin1String(name));
    // Every column has the same further flags: not unique, nullable, no identity, no sequence.
    for (const Column &c : columns)
        work.addDatabaseField(DatabaseField(QLatin1String(c.name), c.type, c.length, c.key, false, true, false, false, false));
    for (const Column &c : columns) {
        if (c.index)
            work.addDatabaseIndex(makeIndex(c.index, c.name));
    }
    // insert() stores a copy, which leaves work free for the next table. A second table of the
    // same name would replace the first without notice.
    tables.insert(work.tableName(), work);
}

// A table with the columns of the one defined just before and indexes of its own.
template <size_t N>
void defineCopy(QMap<QString, DatabaseTable> &tables, DatabaseTable &work, const char *name, const Index (&indexes)[N])
{
    work.setTableName(QLatin1String(name));
    // Only the indexes are dropped; the columns stay, which is the point of the copy. Kept indexes
    // would give the new table the names already used by its model, such as
    // quv_cc_exch_mon_pid_idx beside quv_cc_exch_req_pid_idx.
    work.clearIndexes();
    for (const Index &i : indexes)
        work.addDatabaseIndex(makeIndex(i.name, i.column));
    tables.insert(work.tableName(), work);
}

} // namespace

// The map is built anew on each call and holds 19 tables, 15 with columns of their own and 4
// copies. QMap iterates in key order, so callers see the tables sorted by name and not in the
// order below.
QMap<QString, DatabaseTable> frameworkTables()
{
    QMap<QString, DatabaseTable> tables;
    // Carries the columns from one call to the next, so the calls below are not independent of
    // each other.
    DatabaseTable work;
    define(tables, work, "quv_cc_processes_monitor", k_quv_cc_processes_monitor);
    define(tables, work, "quv_cc_scripts_monitor", k_quv_cc_scripts_monitor);
    define(tables, work, "quv_cc_script_exceptions", k_quv_cc_script_exceptions);
    define(tables, work, "quv_cc_firewall_monitor", k_quv_cc_firewall_monitor);
    define(tables, work, "quv_cc_service_monitor", k_quv_cc_service_monitor);
    define(tables, work, "quv_server_services", k_quv_server_services);
    define(tables, work, "quv_cc_exchange_monitor", k_quv_cc_exchange_monitor);
    // Takes its columns from quv_cc_exchange_monitor on the line above. A define() put between the
    // two would still compile, but would give this table the columns of the wrong one.
    defineCopy(tables, work, "quv_cc_exchange_requests", k_quv_cc_exchange_requests);
    define(tables, work, "quv_cc_scheduler_monitor", k_quv_cc_scheduler_monitor);
    defineCopy(tables, work, "quv_cc_scheduler_history", k_quv_cc_scheduler_history);
    define(tables, work, "quv_cc_admin_users", k_quv_cc_admin_users);
    define(tables, work, "quv_cc_settings_changes", k_quv_cc_settings_changes);
    define(tables, work, "quv_ini_settings", k_quv_ini_settings);
    define(tables, work, "quv_global_settings", k_quv_global_settings);
    define(tables, work, "quv_cc_worker_monitor", k_quv_cc_worker_monitor);
    defineCopy(tables, work, "quv_cc_worker_history", k_quv_cc_worker_history);
    define(tables, work, "quv_cc_ws_monitor", k_quv_cc_ws_monitor);
    defineCopy(tables, work, "quv_cc_ws_requests", k_quv_cc_ws_requests);
    // A new table with its own columns can be added here or anywhere else that does not separate a
    // defineCopy() from its model.
    define(tables, work, "quv_exchange_data", k_quv_exchange_data);
    return tables;
}
