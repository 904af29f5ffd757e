// The stop of a service and the commands of its control socket: the run's monitor row is closed
// and the registration withdrawn while the database is still there.
#include "quvservicebase.h"
#include "quvservicebase_p.h"

#include "serviceentry.h"
#include "database.h"
#include "databaseentry.h"
#include "httpserver.h"

#include <QTimer>
#include <QtDebug>

#include <unistd.h>

// The connection is checked before closeForStop because the database steps there are skipped when
// m_db is not open.
void QUVServiceBase::stop()
{
    qDebug("QUVServiceBase::stop: begin");
    qDebug("QUVServiceBase::stop: removeLock");
    removeLock(QString());
    qDebug("QUVServiceBase::stop: checkConnection");
    checkConnection(QStringLiteral("stop"));
    qDebug("QUVServiceBase::stop: internalStop");
    // "ServiceStop" goes out before the connection closes: its rules and accounts are read
    // through it.
    closeForStop(true);
    qDebug("QUVServiceBase::stop: end");
}

// The quiet variant, used when a start fails: the same teardown without the "ServiceStop" message.
void QUVServiceBase::internalStop()
{
    closeForStop(false);
}

// The order matters: the internal server closes first, so the registration is withdrawn when
// nothing listens any more, and the main connection closes last because the steps before it write
// through it.
void QUVServiceBase::closeForStop(bool announceStop)
{
    qDebug("QUVServiceBase::internalStop: begin");
    qDebug("QUVServiceBase::internalStop: stop http internal server");
    if (m_internalHttpServer)
        m_internalHttpServer->closeAll();
    qDebug("QUVServiceBase::internalStop: remove lock");
    removeLock(QString());
    qDebug("QUVServiceBase::internalStop: unregister");
    if (m_db.isOpen()) {
        qDebug("QUVServiceBase::internalStop: single unregisterFromDatabase");
        unregisterFromDatabase(m_db);
    }
    if (m_bDependentCompanies && m_db.isOpen()) {
        qDebug("QUVServiceBase::internalStop: single unregisterDependentCompanies");
        unregisterDependentCompanies(m_db);
    }
    qDebug("QUVServiceBase::internalStop: unregister done");
    qDebug().noquote() << "QUVServiceBase::internalStop: m_qsServiceEntryId=" + m_qsServiceEntryId;
    // An empty entry id means that this run has no row to close, or that startError has already
    // put its reason there and cleared the id.
    if (m_db.isOpen() && !m_qsServiceEntryId.isEmpty()) {
        const bool failed = !m_qsStopErrorText.isEmpty();
        ServiceEntry row(QString::fromLatin1(MonitorTable));
        row.setProperty("id", m_qsServiceEntryId);
        row.setProperty("error", failed ? 1 : 0);
        row.setProperty("error_string", m_qsStopErrorText);
        row.setProperty("stopped", QDateTime::currentDateTime());
        if (!DatabaseEntry::updateEntry(m_db, &row, {QStringLiteral("id")},
                                        {QStringLiteral("stopped"), QStringLiteral("error"), QStringLiteral("error_string")}))
            setLastError(DatabaseEntry::lastError(), QStringLiteral("internalStop"));
        // After a stop without an error text the row is removed. The match includes error, so only
        // a row that holds 0 goes; a failed stop keeps its row with the text.
        if (!failed && !DatabaseEntry::removeEntry(m_db, &row, {QStringLiteral("id"), QStringLiteral("error")}))
            setLastError(DatabaseEntry::lastError(), QStringLiteral("internalStop"));
    }
    if (announceStop) {
        qDebug("QUVServiceBase::stop: serviceMessage");
        serviceMessage(ServiceError::ServiceStop);
    }
    // Stopped before the connection goes, as the timer would otherwise keep firing with no
    // database left.
    m_connectionCheckTimer->stop();
    qDebug("QUVServiceBase::internalStop: close main db");
    delete m_driver.data();
    if (m_db.isValid())
        Database::close(m_db);
    qDebug("QUVServiceBase::internalStop: end");
}

void QUVServiceBase::pause()
{
}

void QUVServiceBase::resume()
{
}

// Code 100 reloads the settings in the running service; other codes are only logged.
void QUVServiceBase::processCommand(int code)
{
    qDebug("QUVServiceBase::processCommand(): %d", code);
    if (code == 100)
        reloadSettings();
}
