#include "schedulerowwriter.h"

#include "database.h"
#include "databaseentry.h"

#include <QAtomicInt>
#include <QDeadlineTimer>
#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

namespace {

QAtomicInt s_writerCount;
constexpr int GatherMsecs = 20;

bool apply(QSqlDatabase &db, const ScheduleRowWriter::Change &change)
{
    if (change.kind == ScheduleRowWriter::Change::Insert)
        return DatabaseEntry::addEntry(db, change.table, change.values);
    return DatabaseEntry::updateEntry(db, change.table, change.values, {QStringLiteral("id")});
}

} // namespace

ScheduleRowWriter::ScheduleRowWriter(QObject *parent) : QObject(parent) {}

ScheduleRowWriter::~ScheduleRowWriter()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_wake.wakeAll();
    }
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
    }
}

void ScheduleRowWriter::setSourceConnection(const QString &connectionName)
{
    QMutexLocker lock(&m_mutex);
    m_source = connectionName;
}

quint64 ScheduleRowWriter::post(const QList<Change> &changes, const QString &context)
{
    QMutexLocker lock(&m_mutex);
    if (!m_thread) {
        m_thread = QThread::create([this] { work(); });
        m_thread->setObjectName(QStringLiteral("schedulerows"));
        m_thread->start();
    }
    m_queue.append(Batch{++m_posted, changes, context});
    // While the thread gathers a batch only the end of the writer wakes it.
    if (m_idle)
        m_wake.wakeOne();
    return m_posted;
}

void ScheduleRowWriter::work()
{
    const QString name =
        Database::threadConnectionName(QStringLiteral("schedulerows%1").arg(s_writerCount.fetchAndAddRelaxed(1) + 1));
    QString clonedFrom;
    for (;;) {
        QList<Batch> batches;
        QString source;
        {
            QMutexLocker lock(&m_mutex);
            while (m_queue.isEmpty() && !m_stopping) {
                m_idle = true;
                m_wake.wait(&m_mutex);
                m_idle = false;
            }
            if (m_queue.isEmpty())
                break;
            // Rows come in bursts (a pool of 30 short children); gathering them for a moment
            // makes fewer, larger commits, and a thread that wakes seldom also makes the
            // service's forks cheaper (a fork must flush the TLB of every CPU that runs one of
            // the service's threads).
            QDeadlineTimer gather(GatherMsecs);
            while (!m_stopping && !gather.hasExpired())
                m_wake.wait(&m_mutex, gather);
            batches.swap(m_queue);
            source = m_source;
        }
        if (source != clonedFrom) {
            if (QSqlDatabase::contains(name))
                QSqlDatabase::removeDatabase(name);
            QSqlDatabase::cloneDatabase(source, name);
            clonedFrom = source;
        }
        writeBatches(batches, name);
        emit written(batches.last().number);
    }
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
}

void ScheduleRowWriter::writeBatches(const QList<Batch> &batches, const QString &connectionName)
{
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (!db.isOpen() && !db.open()) {
        const QString error = db.isValid() ? db.lastError().text() : QStringLiteral("no database connection");
        qWarning() << "ScheduleRowWriter: cannot open the connection for the scheduler rows:" << error;
        for (const Batch &batch : batches)
            for (const Change &change : batch.changes)
                if (change.reported)
                    emit failed(error, batch.context);
        return;
    }
    // The usual case: every change of every batch in one commit.
    const bool began = db.transaction();
    bool ok = began;
    for (int b = 0; ok && b < batches.size(); ++b) {
        for (int c = 0; ok && c < batches.at(b).changes.size(); ++c) {
            const Change &change = batches.at(b).changes.at(c);
            ok = apply(db, change);
            if (ok && change.kind == Change::Insert)
                qDebug().noquote() << batches.at(b).context + QStringLiteral(": addEntry=") << true;
        }
    }
    if (ok && db.commit())
        return;

    // One bad row must not take the other rows of its transaction with it, so each change is
    // written again on its own; a connection that was lost gets one fresh start first.
    if (began)
        db.rollback();
    QSqlQuery probe(db);
    if (!probe.exec(QStringLiteral("select 1"))) {
        probe.clear();
        qWarning() << "ScheduleRowWriter: the connection for the scheduler rows was lost; opening it again";
        db.close();
        db.open();
    }
    for (const Batch &batch : batches) {
        for (const Change &change : batch.changes) {
            const bool written = apply(db, change);
            if (change.kind == Change::Insert)
                qDebug().noquote() << batch.context + QStringLiteral(": addEntry=") << written;
            if (!written && change.reported)
                emit failed(DatabaseEntry::lastError(), batch.context);
        }
    }
}
