/*
 * Writes monitor rows to the database and keeps them in a bounded queue while the connection is
 * lost. `write` appends a row and calls `flush`, which applies the rows from the front and stops
 * at the first that has to wait. `apply` decides whether a row is finished or stays, reopening the
 * connection once if needed. `setDatabase` flushes too, so a new open handle takes over the
 * backlog.
 */
#include "mailmonitor.h"

#include "databaseentry.h"
#include "messengerservice.h"
#include "quvservices.h"

#include <QtDebug>

namespace {

const char MailMonitorTable[] = "quv_messenger_mail_monitor";

} // namespace

void MailMonitor::setDatabase(const QSqlDatabase &db, const QPointer<DatabaseDriver> &driver)
{
    m_database = db;
    m_driver = driver;
    m_wanted = m_wanted || db.isOpen();
    if (m_database.isOpen()) {
        m_connectionLost = false;
        flush();
    }
}

QVariantMap MailMonitor::fitRow(const QVariantMap &values)
{
    // Built on the first call and reused by all later ones.
    static const DatabaseTable table = MessengerService::mailMonitorTable();
    return QUVServices::fitToColumns(table, values);
}

void MailMonitor::write(const Row &row)
{
    // A connection its owner closed takes no row. One that a lost server closed (here, or by
    // the service's reconnect, which leaves this handle invalid) keeps the row until it is back.
    if (!m_database.isOpen() && m_database.isValid() && !m_connectionLost && m_pending.isEmpty())
        return;
    // The row goes behind those already waiting, so an update cannot overtake the insert it
    // depends on.
    m_pending.append(row);
    // At the limit, the new row pushes out the oldest, which is named in the log before it is
    // removed.
    if (m_pending.size() > maxPendingRows) {
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1: monitor row of %2 dropped: more than %3 wait for the "
                                               "database")
                                    .arg(QLatin1String(m_pending.first().function), m_pending.first().id)
                                    .arg(maxPendingRows);
        m_pending.removeFirst();
    }
    if (!flush())
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1: monitor row of %2 waits for the database (%3 waiting)")
                                    .arg(QLatin1String(row.function), row.id)
                                    .arg(m_pending.size());
}

bool MailMonitor::flush()
{
    // Counted before the loop empties the queue. One is the usual case of the row just appended;
    // more means that a backlog was written.
    const int waiting = m_pending.size();
    while (!m_pending.isEmpty()) {
        if (!apply(m_pending.first()))
            return false;
        m_pending.removeFirst();
    }
    if (waiting > 1)
        qInfo().noquote() << QStringLiteral("MessagingProcessor::flushMonitorRows: %1 monitor row change(s) written after "
                                            "the database came back")
                                 .arg(waiting);
    return true;
}

// True means the row is done with, whether written or given up after a warning; false keeps it at
// the front for the next flush.
bool MailMonitor::apply(const Row &row)
{
    const auto statement = [this, &row] {
        // Updates find their row by "id", so `values` must contain it.
        return row.insert ? DatabaseEntry::addEntry(m_database, QLatin1String(MailMonitorTable), row.values)
                          : DatabaseEntry::updateEntry(m_database, QLatin1String(MailMonitorTable), row.values, {QStringLiteral("id")});
    };
    if (m_database.isOpen() && statement()) {
        m_connectionLost = false;
        return true;
    }
    const QString error = DatabaseEntry::lastError();
    // Only a lost connection is worth one more try; any other failure would fail again.
    if (m_database.isOpen() && (!m_driver || m_driver->errorVerdict(error) != 1)) {
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1: monitor row of ").arg(QLatin1String(row.function)) + row.id
                                    + QStringLiteral(" not written: ") + error;
        return true;
    }
    // Logged once per outage, since the flag stays set until a statement succeeds or a new open
    // database is set.
    if (!m_connectionLost)
        qWarning().noquote() << QStringLiteral("MessagingProcessor::%1: connection lost, reopening it for ").arg(QLatin1String(row.function))
                                    + row.id;
    // Tells `write` that this handle was not closed by its owner, so later rows are queued and not
    // ignored.
    m_connectionLost = true;
    m_database.close();
    // The statement is tried again only on a reopened connection; if any of these steps fails, the
    // row stays queued.
    if (!m_database.isValid() || !m_database.open() || !statement())
        return false;
    m_connectionLost = false;
    return true;
}
