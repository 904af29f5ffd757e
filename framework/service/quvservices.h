#ifndef QUV_QUVSERVICES_H
#define QUV_QUVSERVICES_H

#include "databasetable.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

// Process-wide registry of the product's services (numbers, ids, display names) and of the
// framework's table definitions. Reached only through static operations.
class QUVServices
{
public:
    enum SVC : int {
        SvcNone = 0,
        SvcExchange = 1,
        SvcWS = 2,
        SvcWorker = 3,
        SvcSqlQueue = 4,
        SvcSettings = 5,
        SvcScheduler = 6,
        SvcMobile = 7,
        SvcMessenger = 8,
        SvcFirewall = 9,
        SvcControl = 10
    };

    // Stored integers of a service's state and of its registration status (1 while it runs).
    enum State {
        StateStopped = 0,
        StateRunning = 1,
        StatePaused = 2
    };
    enum Status {
        StatusStopped = 0,
        StatusRunning = 1,
        StatusFailed = 2
    };

    // The one instance, created on first use (main thread, before other threads exist).
    static QUVServices *instance();

    // The id of a service number; a null string for 0 and for numbers outside 1 to 10.
    static QString id(SVC svc);
    // The number of an id (exact, case-sensitive); SvcNone when no id matches.
    static SVC svc(const QString &id);
    static QString baseName(SVC svc);
    static QString baseName(const QString &id);

    static State intToState(int value);
    static Status intToStatus(int value);

    // ---- Table catalogue -------------------------------------------------------------------
    // Copies of every definition, ordered by table name.
    static QList<DatabaseTable> allTables();
    // A copy of the definition of exactly that name; an empty definition for any other text.
    static DatabaseTable table(const QString &name);
    // `row` with each text cut to the size of its column in `table`: a monitor row whose
    // address, subject or path runs past its column is refused whole by PostgreSQL, and with it
    // the record of the run or the mail. Columns the table does not know are left as they are.
    static QVariantMap fitToColumns(const DatabaseTable &table, QVariantMap row);
    // ---- end of table catalogue ------------------------------------------------------------

private:
    QUVServices();
    QUVServices(const QUVServices &) = delete;
    QUVServices &operator=(const QUVServices &) = delete;

    static QUVServices *m_instance;
    QMap<QString, DatabaseTable> m_tables;
};

#endif
