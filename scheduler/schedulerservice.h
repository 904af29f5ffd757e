#ifndef QUV_SCHEDULERSERVICE_H
#define QUV_SCHEDULERSERVICE_H

#include "parameters.h"
#include "quvservicebase.h"

#include <QDateTime>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

class IniSettings;
class ScheduleRowWriter;
class QJsonObject;
class ScheduleJob;
class ScheduleProcessPool;
class ScheduleProcessor;
class SchedulerSettingsEntry;

// The scheduler's service object: turns the rows of quv_scheduler_entries into cron-timed jobs
// on two pools of children (the automation program and the script worker), answers the
// scheduler's internal commands and records each finished run.
class SchedulerService : public QUVServiceBase
{
    Q_OBJECT

public:
    SchedulerService(int argc, char **argv, const QString &name);
    ~SchedulerService() override;

    // The two tables of the scheduler's rows, which a fresh database must have.
    static DatabaseTable entriesTable();
    static DatabaseTable historyTable();

    // The `idleTimeout` setting (minutes) of `ini` as the run-time limit of every job in ms: -1
    // for none, also, with a warning naming the value, for text that is no whole number, for a
    // negative count and for one whose milliseconds do not fit the limit's 32 bits.
    static int idleTimeoutMsecs(const IniSettings *ini);
    // The `stopTimeout` setting (seconds) in ms: 60 s when empty, and with a warning when not a
    // whole number or negative.
    static int stopTimeoutMsecs(const IniSettings *ini);

    // The text a run's rows are closed with when the scheduler ended without its stop (a kill,
    // a crash) while the run went: the next start closes them before it starts anything.
    static QString unfinishedRunText();

    ScheduleProcessPool *automationPool() const { return m_automationPool; }
    ScheduleProcessPool *workerPool() const { return m_workerPool; }

protected:
    void start() override;
    void stop() override;
    void pause() override;
    void resume() override;
    QStringList iniKeysFromDb() const override;

public slots:
    void actionFinished(bool error, const QString &qsErrorString);
    void processTerminated(const QString &text);
    void removeOnetime(const QString &qsJobId);
    void jobFinished(ScheduleJob *job, QProcess::ExitStatus status, const QDateTime &timestamp, qint64 lastPid);

protected slots:
    void newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data,
                            const QString &httpSocketId) override;

private:
    ScheduleProcessPool *createPool(const QString &program);
    bool makeFolder(const QString &path, const char *what);
    void registerCleanup(const QString &logFolder);
    void closeUnfinishedRuns();

    // Reloads the jobs. A reload asked for while one waits for its children runs once more
    // after it instead of inside it; `httpSocketId`, when given, is answered once the reload
    // that covers it has finished.
    void initEntries(const QString &httpSocketId = QString());
    void loadEntries();
    void drainPools();
    void loadRow(const SchedulerSettingsEntry &row);
    void loadScriptRow(const SchedulerSettingsEntry &row);
    bool readMetadata(const SchedulerSettingsEntry &row, QJsonObject *metadata) const;
    ScheduleJob *newJob(const SchedulerSettingsEntry &row, const QString &name, const Parameters &entryParameters,
                        const Parameters &parameters) const;
    ScheduleProcessor *processor(ScheduleProcessPool *pool, ScheduleProcessor **slot);
    QString automationIni() const;

    void answer(int status, const QString &reason, const QString &httpSocketId);
    bool handToProcessor(ScheduleProcessor *processor, const char *command, const std::function<bool()> &run,
                         const QString &what, const QString &httpSocketId);

    // Takes the history rows that the connection could not take at the end of their run (the
    // server away), and writes them once it is back.
    ScheduleRowWriter *m_historyWriter = nullptr;
    ScheduleProcessPool *m_automationPool = nullptr;
    ScheduleProcessPool *m_workerPool = nullptr;
    ScheduleProcessor *m_automationProcessor = nullptr;
    ScheduleProcessor *m_workerProcessor = nullptr;
    QString m_qsSchedulerLogFilePath;
    int m_idleTimeout = -1;
    bool m_parallelSendReceive = false;

    bool m_reloading = false;
    bool m_stopping = false;
    bool m_reloadAgain = false;
    QStringList m_refreshAnswers;
    // The log path of the run whose end the pools report now, for its history row.
    qint64 m_endedPid = 0;
    QString m_endedLogFile;
};

#endif
