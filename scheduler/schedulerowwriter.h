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

    // Queues one batch; its number grows by one with every batch, from 1.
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

    QThread *m_thread = nullptr;
    QMutex m_mutex;
    QWaitCondition m_wake;
    QList<Batch> m_queue;
    QString m_source;
    bool m_stopping = false;
    bool m_idle = false;
    // Touched on the writer's thread only: the last open failed, and that was said once.
    bool m_unavailable = false;
    quint64 m_posted = 0;
};

#endif
