#ifndef QUV_SCHEDULEROWWRITER_H
#define QUV_SCHEDULEROWWRITER_H

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantMap>
#include <QWaitCondition>

class QThread;

// Writes the pool's monitor and history rows on a thread of its own, over its own connection
// cloned from the pool's database, so that a slow commit (SQLite's fsync, a PostgreSQL round
// trip per row) never holds the service's event loop. Batches are written in the order they
// were posted; what has piled up meanwhile goes into one transaction. While the server is away
// (the connection cannot be opened, or it broke before the commit) the batches wait and are
// tried again each second; only the end of the writer drops what still waits, with a warning.
// What waits is bounded (maxWaitingChanges): past the bound the rows of new runs are dropped,
// the changes that close rows already waiting up to twice the bound, with a warning when the
// dropping begins and one naming the count once the rows are written again. The newest go, not
// the oldest: a dropped start row would also lose the close that follows it, and the runs
// longest ago are the ones no later write can tell of.
class ScheduleRowWriter : public QObject
{
    Q_OBJECT
public:
    struct Change {
        enum Kind { Insert, Update };
        Kind kind = Insert;
        QString table;
        QVariantMap values;
        // Failed inserts are reported (failed), failed updates only logged.
        bool reported = false;
    };

    explicit ScheduleRowWriter(QObject *parent = nullptr);
    // Writes everything posted, then ends the thread and drops its connection.
    ~ScheduleRowWriter() override;

    // The Qt connection the writer's own connection is cloned from; taken at the next batch.
    void setSourceConnection(const QString &connectionName);

    // The most row changes that wait while the server is away; 20000 unless set.
    void setMaxWaitingChanges(int count);
    int maxWaitingChanges() const;

    // Queues one batch; its number grows by one with every batch, from 1, also for a batch
    // dropped past the bound.
    quint64 post(const QList<Change> &changes, const QString &context);
    quint64 lastPosted() const { return m_posted; }

signals:
    // The batches up to this number are done (each change written or failed); queued to the
    // writer's own thread.
    void written(quint64 batch);
    void failed(const QString &error, const QString &context);

private:
    struct Batch {
        quint64 number = 0;
        QList<Change> changes;
        QString context;
    };
    void work();
    bool takeBatches(bool retrying, QList<Batch> *batches, QString *source, bool *stopping);
    bool openConnection(QSqlDatabase &db, QString *error);
    bool writeBatches(const QList<Batch> &batches, const QString &connectionName, QString *error);
    void dropBatches(const QList<Batch> &batches, const QString &error);
    // Under the mutex: whether the batch fits the bound; counts and warns when not.
    bool fits(const QList<Change> &changes);
    // The batches are written or dropped; says how many were dropped past the bound.
    void done(const QList<Batch> &batches);

    QThread *m_thread = nullptr;
    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    QList<Batch> m_queue;
    QString m_source;
    bool m_stopping = false;
    bool m_idle = false;
    // Touched on the writer's thread only: the last open failed, and that was said once.
    bool m_unavailable = false;
    quint64 m_posted = 0;
    int m_maxWaiting = 20000;
    // Changes in m_queue, and those dropped past the bound since the rows were last written.
    int m_waitingChanges = 0;
    int m_droppedChanges = 0;
};

#endif
