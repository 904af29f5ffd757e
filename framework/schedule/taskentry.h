/*
 * Defines the abstract base of background tasks. The bookkeeping common to them is stored here,
 * while a subclass turns its own fields into bytes and back through data() and setData(). The
 * subclass sets the type once through the protected constructor, and there is no setter for it.
 */
#ifndef QUV_TASKENTRY_H
#define QUV_TASKENTRY_H

#include <QByteArray>
#include <QDateTime>
#include <QString>

// A background task: identity, type, status and times; the type-specific payload is bytes.
class TaskEntry
{
public:
    // These values index the name arrays in typeToString() and statusToString(), so a new one
    // needs a name at the same position.
    enum TaskType { Undefined = 0, MoveArchive = 1 };
    enum Status { Prepared = 0, Pending = 1, Running = 2, Finished = 3, Error = 4 };

    virtual ~TaskEntry();

    virtual QByteArray data() const = 0;
    virtual QString description() const = 0;
    virtual void setData(const QByteArray &data) = 0;

    QString id() const { return m_id; }
    void setId(const QString &id) { m_id = id; }
    TaskType type() const { return m_type; }
    int status() const { return m_status; }
    // Stores the number only: the times are not touched and the range is not checked.
    void setStatus(int status) { m_status = status; }
    QDateTime created() const { return m_created; }
    void setCreated(const QDateTime &created) { m_created = created; }
    QDateTime started() const { return m_started; }
    void setStarted(const QDateTime &started) { m_started = started; }
    QDateTime finished() const { return m_finished; }
    void setFinished(const QDateTime &finished) { m_finished = finished; }

    // Translated names (context "QObject"); empty for an unknown number.
    static QString typeToString(int type);
    static QString statusToString(int status);

protected:
    explicit TaskEntry(TaskType type);

private:
    QString m_id;
    TaskType m_type;
    int m_status = Prepared;
    // The three times are null until they are set.
    QDateTime m_created;
    QDateTime m_started;
    QDateTime m_finished;
};

#endif
