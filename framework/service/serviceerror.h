#ifndef QUV_SERVICEERROR_H
#define QUV_SERVICEERROR_H

#include <QList>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>

class QDebug;
class ServiceErrorData;

// One service event type with its notification rule: whether it is enabled, how severe it is,
// which users and messaging accounts are told, and an extra message. The static part is the
// catalogue of event types, their names (used in the settings), descriptions (used in
// notification texts) and default severities.
class ServiceError
{
public:
    enum ErrorType : int {
        None = 0,
        ServiceStart = 1,
        ServiceStop = 2,
        ServiceDown = 3,
        ServiceStartFailed = 4,
        DatabaseConnectFailed = 5,
        PortListenFailed = 6,
        WriteToFileFailed = 7,
        SchedulerTaskSucceeded = 8,
        SchedulerTaskFailed = 9,
        SchedulerTaskTerminated = 10,
        ExchangeTaskFailed = 11,
        ExchangePersistentServerDown = 12,
        MessengerScheduledTaskSucceeded = 13,
        MessengerScheduledTaskFailed = 14,
        FirewallNewConnection = 15,
        FirewallRejectConnection = 16,
        FirewallEndConnection = 17
    };

    enum Severity : int {
        Information = 0,
        Warning = 1,
        Error = 2,
        Critical = 3
    };

    ServiceError();
    // A disabled rule for the type with the type's default severity.
    explicit ServiceError(ErrorType error);
    ServiceError(const ServiceError &other);
    ServiceError &operator=(const ServiceError &other);
    ~ServiceError();

    ErrorType error() const;
    void setError(ErrorType error);
    Severity severity() const;
    void setSeverity(Severity severity);
    bool enabled() const;
    void setEnabled(bool enabled);
    QStringList users() const;
    void setUsers(const QStringList &users);
    QStringList accounts() const;
    void setAccounts(const QStringList &accounts);
    QString message() const;
    void setMessage(const QString &message);

    QString errorDescription() const;
    QString severityDescription() const;

    bool operator==(const ServiceError &other) const;
    bool operator!=(const ServiceError &other) const { return !(*this == other); }

    // Empty for 0 and for numbers outside the table.
    static QString errorToName(int error);
    // Exact, case-sensitive; None for an empty or unknown name.
    static ErrorType nameToError(const QString &name);
    static QString errorDescription(int error);
    static Severity defaultSeverity(int error);
    static QString severityToName(int severity);
    static QString severityDescription(int severity);
    // Exact; Information for an unknown name.
    static Severity nameToSeverity(const QString &name);
    // The rules of the event types that belong to a service id, in catalogue order.
    static QList<ServiceError> errorsForService(const QString &serviceId);

private:
    QSharedDataPointer<ServiceErrorData> d;
};

QDebug operator<<(QDebug debug, const ServiceError &error);

#endif
