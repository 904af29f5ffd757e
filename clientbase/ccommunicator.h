#ifndef QUV_CCOMMUNICATOR_H
#define QUV_CCOMMUNICATOR_H

#include <QList>
#include <QObject>
#include <QString>

// Carries out the send and receive of the companies' exchange tasks and tells its progress
// through the signals below; the application relays them to whoever watches the run.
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

    // One task per exchange plug-in, in list order; tasks already begun run to their end after
    // stop(). sentReceived comes from the event loop, also for a run without plug-ins (status 0).
    void sendReceiveBegin(const QList<ScriptExchangePluginList *> &lists);

public slots:
    // Asks a running send and receive to end after the step it is in.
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
    bool m_stopped = false;
    bool m_parallel = false;
    QString m_fault;
};

#endif
