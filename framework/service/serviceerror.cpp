/*
 * Implements a notification rule as a value type over shared data, together with the catalogue
 * that turns event types and severities into names, descriptions and defaults. The catalogue lives
 * in function-local tables, built on first use, which nameOf and valueOf search in both
 * directions. errorsForService joins the two halves: it picks the event types for a service id and
 * builds one rule from each, with the severity that defaultSeverity gives. A new event type
 * therefore needs an entry in the name table and in the description map, and a case in
 * defaultSeverity unless Information suits it.
 */
#include "serviceerror.h"

#include "quvservices.h"

#include <QDebug>
#include <QMap>
#include <QPair>
#include <QSharedData>

// Copies of a ServiceError share one such object until a setter runs; QSharedDataPointer then
// clones it first, so a change to one copy never shows in another. The initial values make a
// default-built rule disabled, of type None and severity Information.
class ServiceErrorData : public QSharedData
{
public:
    bool enabled = false;
    ServiceError::ErrorType error = ServiceError::None;
    ServiceError::Severity severity = ServiceError::Information;
    QStringList users;
    QStringList accounts;
    QString message;
};

namespace {

using NameTable = QList<QPair<QString, int>>;

// (name, type) in type order, the empty name of type 0 first.
const NameTable &errorNames()
{
    // These names are matched exactly when a rule is looked up by name, so changing one makes text
    // stored under the old name resolve to None.
    static const NameTable table{
        {QString(), ServiceError::None},
        {QStringLiteral("ServiceStart"), ServiceError::ServiceStart},
        {QStringLiteral("ServiceStop"), ServiceError::ServiceStop},
        {QStringLiteral("ServiceDown"), ServiceError::ServiceDown},
        {QStringLiteral("ServiceStartFailed"), ServiceError::ServiceStartFailed},
        {QStringLiteral("DatabaseConnectFailed"), ServiceError::DatabaseConnectFailed},
        {QStringLiteral("PortListenFailed"), ServiceError::PortListenFailed},
        {QStringLiteral("WriteToFileFailed"), ServiceError::WriteToFileFailed},
        {QStringLiteral("SchedulerTaskSucceeded"), ServiceError::SchedulerTaskSucceeded},
        {QStringLiteral("SchedulerTaskFailed"), ServiceError::SchedulerTaskFailed},
        {QStringLiteral("SchedulerTaskTerminated"), ServiceError::SchedulerTaskTerminated},
        {QStringLiteral("ExchangeTaskFailed"), ServiceError::ExchangeTaskFailed},
        {QStringLiteral("ExchangePersistentServerDown"), ServiceError::ExchangePersistentServerDown},
        {QStringLiteral("MessengerScheduledTaskSucceeded"), ServiceError::MessengerScheduledTaskSucceeded},
        {QStringLiteral("MessengerScheduledTaskFailed"), ServiceError::MessengerScheduledTaskFailed},
        {QStringLiteral("FirewallNewConnection"), ServiceError::FirewallNewConnection},
        {QStringLiteral("FirewallRejectConnection"), ServiceError::FirewallRejectConnection},
        {QStringLiteral("FirewallEndConnection"), ServiceError::FirewallEndConnection},
    };
    return table;
}

// Has no empty name, unlike the error table, so an empty text can only resolve through the
// fallback of valueOf.
const NameTable &severityNames()
{
    static const NameTable table{
        {QStringLiteral("Information"), ServiceError::Information},
        {QStringLiteral("Warning"), ServiceError::Warning},
        {QStringLiteral("Error"), ServiceError::Error},
        {QStringLiteral("Critical"), ServiceError::Critical},
    };
    return table;
}

const QMap<int, QString> &descriptions()
{
    // Kept apart from the names because these texts are for people and can be reworded without
    // affecting any lookup. None maps to a single space, not to an empty string.
    static const QMap<int, QString> map{
        {ServiceError::None, QStringLiteral(" ")},
        {ServiceError::ServiceStart, QStringLiteral("Service start")},
        {ServiceError::ServiceStop, QStringLiteral("Service stop")},
        {ServiceError::ServiceDown, QStringLiteral("Service down")},
        {ServiceError::ServiceStartFailed, QStringLiteral("Service start failed")},
        {ServiceError::DatabaseConnectFailed, QStringLiteral("Database connect failed")},
        {ServiceError::PortListenFailed, QStringLiteral("Port listen failed")},
        {ServiceError::WriteToFileFailed, QStringLiteral("Write to file failed")},
        {ServiceError::SchedulerTaskSucceeded, QStringLiteral("Scheduler task succeeded")},
        {ServiceError::SchedulerTaskFailed, QStringLiteral("Scheduler task failed")},
        {ServiceError::SchedulerTaskTerminated, QStringLiteral("Scheduler task terminated")},
        {ServiceError::ExchangeTaskFailed, QStringLiteral("Exchange task failed")},
        {ServiceError::ExchangePersistentServerDown, QStringLiteral("Exchange persistent server down")},
        {ServiceError::MessengerScheduledTaskSucceeded, QStringLiteral("Messenger scheduled task succeeded")},
        {ServiceError::MessengerScheduledTaskFailed, QStringLiteral("Messenger scheduled task failed")},
        {ServiceError::FirewallNewConnection, QStringLiteral("Firewall new connection")},
        {ServiceError::FirewallRejectConnection, QStringLiteral("Firewall reject connection")},
        {ServiceError::FirewallEndConnection, QStringLiteral("Firewall end connection")},
    };
    return map;
}

// Returns the first entry with the value, or a null string when there is none, so callers can pass
// any integer.
QString nameOf(const NameTable &table, int value)
{
    for (const auto &entry : table) {
        if (entry.second == value)
            return entry.first;
    }
    return QString();
}

// Gives the fallback both for an empty name and for one not in the table. For example, "error" in
// lower case does not match "Error", so nameToSeverity turns it into Information.
int valueOf(const NameTable &table, const QString &name, int fallback)
{
    if (name.isEmpty())
        return fallback;
    for (const auto &entry : table) {
        if (entry.first == name)
            return entry.second;
    }
    return fallback;
}

} // namespace

ServiceError::ServiceError()
    : d(new ServiceErrorData)
{
}

// Leaves the rule disabled and without users, accounts or message; only the type and its severity
// are filled in.
ServiceError::ServiceError(ErrorType error)
    : d(new ServiceErrorData)
{
    d->error = error;
    d->severity = defaultSeverity(error);
}

// Defaulted here and not in the header because QSharedDataPointer needs the complete
// ServiceErrorData to copy or release it, and the header only declares that class.
ServiceError::ServiceError(const ServiceError &other) = default;
ServiceError &ServiceError::operator=(const ServiceError &other) = default;
ServiceError::~ServiceError() = default;

ServiceError::ErrorType ServiceError::error() const { return d->error; }
// Leaves the severity alone: a rule changed from ServiceStart to ServiceDown stays at Information
// until setSeverity is called. Only the constructor taking a type applies the default.
void ServiceError::setError(ErrorType error) { d->error = error; }
ServiceError::Severity ServiceError::severity() const { return d->severity; }
void ServiceError::setSeverity(Severity severity) { d->severity = severity; }
bool ServiceError::enabled() const { return d->enabled; }
void ServiceError::setEnabled(bool enabled) { d->enabled = enabled; }
QStringList ServiceError::users() const { return d->users; }
void ServiceError::setUsers(const QStringList &users) { d->users = users; }
QStringList ServiceError::accounts() const { return d->accounts; }
void ServiceError::setAccounts(const QStringList &accounts) { d->accounts = accounts; }
QString ServiceError::message() const { return d->message; }
void ServiceError::setMessage(const QString &message) { d->message = message; }

QString ServiceError::errorDescription() const
{
    return errorDescription(d->error);
}

QString ServiceError::severityDescription() const
{
    return severityDescription(d->severity);
}

// Compares contents, so two rules built separately can be equal. The lists compare element by
// element: the same users in another order make the rules differ.
bool ServiceError::operator==(const ServiceError &other) const
{
    return d->enabled == other.d->enabled && d->error == other.d->error && d->severity == other.d->severity
        && d->message == other.d->message && d->users == other.d->users && d->accounts == other.d->accounts;
}

QString ServiceError::errorToName(int error)
{
    return error == None ? QString() : nameOf(errorNames(), error);
}

ServiceError::ErrorType ServiceError::nameToError(const QString &name)
{
    return static_cast<ErrorType>(valueOf(errorNames(), name, None));
}

// A number outside the catalogue gives a null string, while 0 gives the single space stored for
// None.
QString ServiceError::errorDescription(int error)
{
    return descriptions().value(error);
}

// Takes any integer. Starts, stops, successes, new and ended firewall connections, None and
// unknown numbers all fall to the default branch and count as Information.
ServiceError::Severity ServiceError::defaultSeverity(int error)
{
    switch (error) {
    case ServiceDown:
    case ServiceStartFailed:
    case DatabaseConnectFailed:
    case WriteToFileFailed:
    case ExchangePersistentServerDown:
        return Critical;
    case PortListenFailed:
    case SchedulerTaskFailed:
    case SchedulerTaskTerminated:
    case ExchangeTaskFailed:
    case MessengerScheduledTaskFailed:
        return Error;
    case FirewallRejectConnection:
        return Warning;
    default:
        return Information;
    }
}

QString ServiceError::severityToName(int severity)
{
    return nameOf(severityNames(), severity);
}

// Severities have no separate descriptions; the name serves as both, so renaming one also changes
// the text shown for it.
QString ServiceError::severityDescription(int severity)
{
    return severityToName(severity);
}

ServiceError::Severity ServiceError::nameToSeverity(const QString &name)
{
    return static_cast<Severity>(valueOf(severityNames(), name, Information));
}

// Every id, even an unknown one, gets the five common types; a known service may add its own. The
// scheduler ends up with 5 + 3 = 8 rules, the control service with 6, as it alone gets
// ServiceDown, and the worker service with 5.
QList<ServiceError> ServiceError::errorsForService(const QString &serviceId)
{
    QList<ErrorType> types{ServiceStart, ServiceStop, ServiceStartFailed, DatabaseConnectFailed, PortListenFailed};
    if (serviceId == QUVServices::id(QUVServices::SvcScheduler))
        types << SchedulerTaskSucceeded << SchedulerTaskFailed << SchedulerTaskTerminated;
    else if (serviceId == QUVServices::id(QUVServices::SvcExchange))
        types << ExchangeTaskFailed << ExchangePersistentServerDown;
    else if (serviceId == QUVServices::id(QUVServices::SvcMessenger))
        types << WriteToFileFailed << MessengerScheduledTaskSucceeded << MessengerScheduledTaskFailed;
    else if (serviceId == QUVServices::id(QUVServices::SvcFirewall))
        types << FirewallNewConnection << FirewallRejectConnection << FirewallEndConnection;
    else if (serviceId == QUVServices::id(QUVServices::SvcControl))
        types << ServiceDown;
    QList<ServiceError> rules;
    // qAsConst keeps the loop from detaching the list, which a range-based for over a non-const Qt
    // container could do.
    for (ErrorType type : qAsConst(types))
        rules.append(ServiceError(type));
    return rules;
}

// Writes the message's length instead of its text, and leaves out the accounts and the enabled
// flag. The saver restores the caller's spacing and quoting options when the function returns.
QDebug operator<<(QDebug debug, const ServiceError &error)
{
    QDebugStateSaver saver(debug);
    debug.nospace().noquote() << "ServiceError(error=" << int(error.error()) << ",severity="
                              << int(error.severity()) << ",users=(" << error.users().join(QStringLiteral(", "))
                              << "),message size=" << error.message().size() << ")";
    return debug;
}
