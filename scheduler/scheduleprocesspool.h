#ifndef QUV_SCHEDULEPROCESSPOOL_H
#define QUV_SCHEDULEPROCESSPOOL_H

#include "parameters.h"
#include "qhttpresponseheader.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QVector>
#include <QProcess>
#include <QSqlDatabase>

class QEventLoop;
class ScheduleProcess;
class ScheduleRowWriter;

// Runs the scheduler's jobs as child processes, a bounded number at a time, and records every
// start and end in the monitor and history tables.
class ScheduleProcessPool : public QObject
{
    Q_OBJECT
public:
    struct Job {
        QString id;
        Parameters parameters;
        Parameters generatedParameters;
        int idleTimeout = 0;
        QString httpSocketId;
    };

    // Restarts of one run in a row (exit code 50) after which the run is given up.
    static constexpr int MaxRestarts = 20;

    explicit ScheduleProcessPool(QObject *parent = nullptr);
    ~ScheduleProcessPool() override;

    void setProgramPath(const QString &path) { m_programPath = path; }
    void setServiceId(const QString &id) { m_serviceId = id; }
    void setStaticParameters(const Parameters &parameters) { m_staticParameters = parameters; }
    void setMaxConcurrentCount(int count) { m_maxConcurrentCount = count; }
    void setStatisticsDatabase(const QSqlDatabase &db);

    QString run(const Parameters &parameters, const Parameters &generatedParameters, int idleTimeout,
                const QString &httpSocketId = QString());
    void start();
    void stop();
    // True when no child runs and every ended run has been reported (finished).
    bool allFinished() const;
    int queuedCount() const { return m_queue.size(); }
    // Forgets the runs that wait in the queue (their children never start); the number dropped.
    int dropQueued();
    // The log path the run's latest child got, "$PID" replaced by its pid; kept until the run's
    // `finished` has been delivered, empty for an unknown run or one without a `log`.
    QString logFile(const QString &runId) const { return m_logFiles.value(runId); }
    int runningCount() const { return m_mapProcesses.size(); }
    // Waits until the last child has ended, its run has been reported and the rows are written.
    // With a limit (ms, -1 for none) the children still
    // running when it runs out are terminated, killed 5 s later, and their rows closed as failed.
    // Returns true when every child ended by itself.
    bool waitForFinished(int msecs = -1);

    static QString restartLimitText();
    static QString terminatedAtStopText();

signals:
    // A run was taken into the queue; emitted within run, before anything of the run starts.
    void queued(const QString &qsId);
    void started(const QString &qsId);
    void startFailed(const QString &qsId);
    void finished(const QString &qsId, int code, QProcess::ExitStatus status, const QDateTime &timestamp,
                  qlonglong lastPid);
    void processTerminated(const QString &qsDesc);
    void checkConnection(const QString &qsContext = QString());
    void queryError(const QString &error, const QString &qsFunction);
    void actionFinished(bool error, const QString &qsDesc);
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &qbaData, const QString &httpSocketId);

protected slots:
    virtual void handleFinished(const QString &qsId, int code, QProcess::ExitStatus status, const QDateTime &timestamp,
                                qlonglong pid);
    virtual void handleTerminated(const QString &qsId, const QString &qsDesc);

private:
    void checkQueue();
    void runNext();
    void handleStartFailed(const QString &id);
    bool restart(ScheduleProcess *process);
    void writeStartRows(ScheduleProcess *process, const Parameters &parameters, const Parameters &generated,
                        bool restarted, const QString &connectionId, const char *context);
    void closeRows(ScheduleProcess *process, bool error, const QString &text);
    void updateRows(const QVariantMap &row, const QString &context);
    QString nextRowId();
    void endRun(ScheduleProcess *process, bool error, const QString &text, int code, QProcess::ExitStatus status,
                const QDateTime &timestamp, qlonglong pid);
    void rowsWritten(quint64 batch);
    void reportEnds();
    // allFinished, and every row handed to the writer is written.
    bool settled() const;
    void quitWaitWhenDone();

    // A run that has ended for good, reported once the rows of its end are written.
    struct End {
        quint64 batch = 0;
        QString id;
        bool error = false;
        QString text;
        int code = 0;
        QProcess::ExitStatus status = QProcess::NormalExit;
        QDateTime timestamp;
        qlonglong pid = 0;
    };

    int m_maxConcurrentCount = 30;
    QString m_programPath;
    Parameters m_staticParameters;
    QSqlDatabase m_statisticsDatabase;
    QString m_serviceId;
    // The waits running now, innermost last: a stop that comes while a reload waits waits in a
    // loop of its own (a running loop cannot be entered again; its exec returns at once), and
    // the pool once settled ends them all.
    QVector<QEventLoop *> m_waits;
    bool m_stopped = false;
    // Set while this pool starts a child, whose failure the starting code handles itself.
    bool m_launching = false;
    QMap<QString, ScheduleProcess *> m_mapProcesses;
    QList<Job> m_queue;
    QMap<QString, QString> m_mapStatsIds;
    QMap<QString, QString> m_logFiles;
    QString m_lastRowStamp;
    int m_rowSequence = 0;
    ScheduleRowWriter *m_rowWriter = nullptr;
    quint64 m_rowsWritten = 0;
    QList<End> m_ends;
};

#endif
