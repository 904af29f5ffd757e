#ifndef QUV_CCOMMUNICATOR_H
#define QUV_CCOMMUNICATOR_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

// Carries out the send and receive of the companies' exchange tasks and tells its progress
// through the signals below; the application relays them to whoever watches the run.
class ScriptExchangePlugin;
class ScriptExchangePluginList;

class CCommunicator : public QObject
{
    Q_OBJECT
public:
    explicit CCommunicator(QObject *parent = nullptr);
    ~CCommunicator() override;

    bool isStopped() const;
    bool parallelizedTasks() const;
    // The text of the last fault of the exchange partner.
    QString lastFault() const { return m_fault; }

    // One task per exchange plug-in, in list order, each begun on an event-loop turn of its own
    // once the one before has finished. sentReceived comes from the event loop, also for a run
    // without plug-ins (status 0).
    void sendReceiveBegin(const QList<ScriptExchangePluginList *> &lists);
    bool isRunning() const { return m_running; }

public slots:
    // Ends a running send and receive: the task in progress is told to stop and not waited for
    // (its partner may never answer), no further task begins.
    void stop();
    // Whether the tasks of one run are worked on at the same time.
    void setParallelizedTasks(bool parallel);
    // Reports a fault of the exchange partner for the task.
    void fault(const QString &text, const QString &task = QString());

signals:
    void sentReceived(int status);
    void signalSetTask(int number, const QString &name);
    void signalTaskStatus(int status);
    void signalTaskStatus(int status, const QString &name);
    void connectFailed();
    void networkDown();
    void sent(int value, int total, const QString &task);
    void received(int value, int total, const QString &task);
    void signalTaskProgress(int value, int total, const QString &task);
    void signalTaskNum(int count);
    void signalSubtaskNum(int count);
    void signalSubtask(int number);
    void signalSoapFault(const QString &text, const QString &task);
    void signalEndpointName(const QString &name);
    void signalCallStatus(const QString &status, bool error);
    void callBegin();
    void callFinished();
    void documentsSent(int code);

private:
    void nextTask(int run);
    void taskFinished();
    void endRun(int run);

    QList<QPointer<ScriptExchangePlugin>> m_tasks;
    QPointer<ScriptExchangePlugin> m_current;
    int m_next = 0;
    // Counts the runs, so that a turn queued by a run that has ended does nothing to the next.
    int m_run = 0;
    bool m_running = false;
    bool m_stopped = false;
    bool m_parallel = false;
    QString m_fault;
};

#endif
