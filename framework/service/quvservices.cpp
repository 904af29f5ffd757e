/*
 * Translates between service numbers, ids and display names through a fixed array, and hands out
 * table definitions from a map filled once from frameworkTables(). The service lookups and integer
 * conversions work without the instance; only allTables and table go through instance(), which
 * creates it on first use.
 */
#include "quvservices.h"

#include "frameworktables.h"

namespace {

struct ServiceName
{
    const char *id;
    const char *baseName;
};

// Indexed by service number.
const ServiceName kServices[] = {
    {nullptr, nullptr},
    {"quvexchangeservice", "Quv Zarn Exchange Service"},
    {"quvwsservice", "Quv Zarn WS Service"},
    {"quvworkerservice", "Quv Zarn Worker Service"},
    {"quvsqlqueueservice", "Quv Zarn Sql Queue Service"},
    {"quvsettingsservice", "Quv Zarn Settings Service"},
    {"quvschedulerservice", "Quv Zarn Scheduler Service"},
    {"quvmobileservice", "Quv Zarn Mobile Service"},
    {"quvmessengerservice", "Quv Zarn Messenger Service"},
    {"quvfirewallservice", "Quv Zarn Firewall Service"},
    {"quvcontrolservice", "Quv Zarn Control Service"},
};

// Upper bound of every lookup in kServices. A new service needs its row at the index equal to its
// number and this constant moved to it, or the lookups will not reach it.
const int kLastService = QUVServices::SvcControl;

} // namespace

QUVServices *QUVServices::m_instance = nullptr;

QUVServices::QUVServices()
    : m_tables(frameworkTables())
{
}

QUVServices *QUVServices::instance()
{
    // No lock: the first call comes from the service object's construction on the main thread.
    if (!m_instance)
        m_instance = new QUVServices();
    return m_instance;
}

QString QUVServices::id(SVC svc)
{
    if (svc <= SvcNone || svc > kLastService)
        return QString();
    return QString::fromLatin1(kServices[svc].id);
}

QUVServices::SVC QUVServices::svc(const QString &id)
{
    for (int n = 1; n <= kLastService; ++n) {
        if (id == QLatin1String(kServices[n].id))
            return static_cast<SVC>(n);
    }
    return SvcNone;
}

QString QUVServices::baseName(SVC svc)
{
    if (svc <= SvcNone || svc > kLastService)
        return QString();
    return QString::fromLatin1(kServices[svc].baseName);
}

// An unknown id becomes SvcNone on the way, so the result is a null string.
QString QUVServices::baseName(const QString &id)
{
    return baseName(svc(id));
}

// Only 1 and 2 pass through; 0, 7 or -1 all become StateStopped, so the cast cannot yield a value
// outside the enum.
QUVServices::State QUVServices::intToState(int value)
{
    return value == StateRunning || value == StatePaused ? static_cast<State>(value) : StateStopped;
}

QUVServices::Status QUVServices::intToStatus(int value)
{
    return value == StatusRunning || value == StatusFailed ? static_cast<Status>(value) : StatusStopped;
}

QList<DatabaseTable> QUVServices::allTables()
{
    return instance()->m_tables.values();
}

DatabaseTable QUVServices::table(const QString &name)
{
    return instance()->m_tables.value(name);
}

// Works on its own copy of the row. With a column size of 5, "abcdefg" becomes "abcde"; values
// that are not QString, and columns whose maxLen is 0 or less, stay as they are.
QVariantMap QUVServices::fitToColumns(const DatabaseTable &table, QVariantMap row)
{
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (it.value().userType() != QMetaType::QString)
            continue;
        bool found = false;
        const DatabaseField field = table.find(it.key(), &found);
        if (found && field.fieldType() == QVariant::String && field.maxLen() > 0
            && it.value().toString().size() > field.maxLen())
            it.value() = it.value().toString().left(field.maxLen());
    }
    return row;
}
