#include "schedulerowwriter.h"

#include "database.h"
#include "databaseentry.h"
#include "pgconnection.h"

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
// How long a writer whose server is away waits before it tries again.
constexpr int RetryMsecs = 1000;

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

void ScheduleRowWriter::setMaxWaitingChanges(int count)
{
    QMutexLocker lock(&m_mutex);
    m_maxWaiting = qMax(1, count);
}

int ScheduleRowWriter::maxWaitingChanges() const
{
    QMutexLocker lock(&m_mutex);
    return m_maxWaiting;
}

quint64 ScheduleRowWriter::post(const QList<Change> &changes, const QString &context)
{
    QMutexLocker lock(&m_mutex);
    if (!m_thread) {
        m_thread = QThread::create([this] { work(); });
        m_thread->setObjectName(QStringLiteral("schedulerows"));
        m_thread->start();
    }
    if (fits(changes)) {
        m_queue.append(Batch{++m_posted, changes, context});
        m_waitingChanges += changes.size();
    } else if (!m_queue.isEmpty() && m_queue.last().changes.isEmpty()) {
        // A dropped batch keeps its number, so that `written` still reaches it; one empty
        // batch stands for all dropped in a row.
        m_queue.last().number = ++m_posted;
    } else {
        m_queue.append(Batch{++m_posted, {}, context});
    }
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
    bool retrying = false;
    for (;;) {
        QList<Batch> batches;
        QString source;
        bool stopping = false;
        if (!takeBatches(retrying, &batches, &source, &stopping))
            break;
        if (source != clonedFrom) {
            if (QSqlDatabase::contains(name))
                QSqlDatabase::removeDatabase(name);
            QSqlDatabase::cloneDatabase(source, name);
            clonedFrom = source;
        }
        QString error;
        retrying = !writeBatches(batches, name, &error);
        if (retrying && !stopping) {
            // Back to the front of the queue, ahead of what came meanwhile, for the next try.
            QMutexLocker lock(&m_mutex);
            m_queue = batches + m_queue;
            continue;
        }
        if (retrying)
            dropBatches(batches, error);
        done(batches);
        retrying = false;
        emit written(batches.last().number);
    }
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
}

bool ScheduleRowWriter::fits(const QList<Change> &changes)
{
    bool closes = false;
    for (const Change &change : changes)
        closes = closes || change.kind == Change::Update;
    const int room = closes ? 2 * m_maxWaiting : m_maxWaiting;
    if (m_waitingChanges == 0 || m_waitingChanges + changes.size() <= room)
        return true;
    if (m_droppedChanges == 0)
        qWarning().noquote() << QStringLiteral("ScheduleRowWriter: %1 scheduler row change(s) wait for the database; the rows "
                                               "of newer runs are dropped until it is back")
                                    .arg(m_waitingChanges);
    m_droppedChanges += changes.size();
    return false;
}

// Batches in the thread's hands still count against the bound until they are written.
void ScheduleRowWriter::done(const QList<Batch> &batches)
{
    QMutexLocker lock(&m_mutex);
    for (const Batch &batch : batches)
        m_waitingChanges -= batch.changes.size();
    if (m_droppedChanges == 0)
        return;
    qWarning().noquote() << QStringLiteral("ScheduleRowWriter: %1 scheduler row change(s) were dropped while the database "
                                           "was away")
                                .arg(m_droppedChanges);
    m_droppedChanges = 0;
}

bool ScheduleRowWriter::takeBatches(bool retrying, QList<Batch> *batches, QString *source, bool *stopping)
{
    QMutexLocker lock(&m_mutex);
    // After a failed write the thread waits before it tries again, unless the writer ends.
    QDeadlineTimer pause(retrying ? RetryMsecs : 0);
    while (!m_stopping && !pause.hasExpired())
        m_wake.wait(&m_mutex, pause);
    while (m_queue.isEmpty() && !m_stopping) {
        m_idle = true;
        m_wake.wait(&m_mutex);
        m_idle = false;
    }
    if (m_queue.isEmpty())
        return false;
    // Rows come in bursts (a pool of 30 short children); gathering them for a moment makes
    // fewer, larger commits, and a thread that wakes seldom also makes the service's forks
    // cheaper (a fork must flush the TLB of every CPU that runs one of the service's threads).
    QDeadlineTimer gather(GatherMsecs);
    while (!m_stopping && !gather.hasExpired())
        m_wake.wait(&m_mutex, gather);
    batches->swap(m_queue);
    *source = m_source;
    *stopping = m_stopping;
    return true;
}

// The writer ends while the server is away: what it still holds cannot be written any more.
void ScheduleRowWriter::dropBatches(const QList<Batch> &batches, const QString &error)
{
    int rows = 0;
    for (const Batch &batch : batches) {
        for (const Change &change : batch.changes) {
            ++rows;
            if (change.reported)
                emit failed(error, batch.context);
        }
    }
    qWarning().noquote() << QStringLiteral("ScheduleRowWriter: %1 scheduler row change(s) dropped at the end: %2").arg(rows).arg(error);
}

// False when the connection cannot be had: nothing is lost then, the caller tries again.
bool ScheduleRowWriter::openConnection(QSqlDatabase &db, QString *error)
{
    if (db.isOpen() && !PgConnection::isBroken(db))
        return true;
    db.close();
    if (db.isValid() && db.open()) {
        if (m_unavailable) {
            qInfo() << "ScheduleRowWriter: the connection for the scheduler rows is open again";
            m_unavailable = false;
        }
        return true;
    }
    *error = db.isValid() ? db.lastError().text() : QStringLiteral("no database connection");
    if (!m_unavailable)
        qWarning().noquote() << "ScheduleRowWriter: cannot open the connection for the scheduler rows; they wait for it: " + *error;
    m_unavailable = true;
    return false;
}

bool ScheduleRowWriter::writeBatches(const QList<Batch> &batches, const QString &connectionName, QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (!openConnection(db, error))
        return false;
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
        return true;
    if (began)
        db.rollback();
    // A connection that went away took the transaction with it: all of it again, on a fresh one.
    QSqlQuery probe(db);
    if (!probe.exec(QStringLiteral("select 1"))) {
        probe.clear();
        qWarning() << "ScheduleRowWriter: the connection for the scheduler rows was lost; opening it again";
        db.close();
        return false;
    }
    probe.clear();
    // One bad row must not take the other rows of its transaction with it, so each change is
    // written again on its own.
    for (const Batch &batch : batches) {
        for (const Change &change : batch.changes) {
            const bool written = apply(db, change);
            if (change.kind == Change::Insert)
                qDebug().noquote() << batch.context + QStringLiteral(": addEntry=") << written;
            if (!written && change.reported)
                emit failed(DatabaseEntry::lastError(), batch.context);
        }
    }
    return true;
}
