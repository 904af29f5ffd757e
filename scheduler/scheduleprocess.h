#ifndef QUV_SCHEDULEPROCESS_H
#define QUV_SCHEDULEPROCESS_H

#include "parameters.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QBasicTimer>
#include <QDateTime>
#include <QPointer>
#include <QProcess>

class HttpSocket;
class HttpSocketServer;
class SpawnedChild;

// One run of a scheduled job as a child process. The child reports its progress on a loopback
// HTTP connection to a server of this object (the task-status channel) and is asked to stop by
// a response on that connection.
// The child is spawned (SpawnedChild) where the system gives pidfds, else started by QProcess;
// state, processId, kill, terminate and waitForFinished answer for either, so they are called
// on a ScheduleProcess, never on it as a QProcess.
class ScheduleProcess : public QProcess
{
    Q_OBJECT
public:
    // The child's standard output kept for the run's error text; older output is dropped.
    static constexpr int MaxKeptOutput = 64 * 1024;
    static constexpr int FirstPort = 8000;
    static constexpr int LastPort = 10000;

    ScheduleProcess(const QString &id, const QString &httpSocketId, QObject *parent = nullptr);
    ScheduleProcess(const QString &id, QObject *parent = nullptr);
    ~ScheduleProcess() override;

    QString id() const { return m_id; }
    QString httpSocketId() const { return m_httpSocketId; }
    // Set when the run-time limit killed the child; empty otherwise.
    QString errorString() const { return m_errorString; }
    qint64 childPid() const { return m_pid; }
    // The task-status port; 0 when the port search found none.
    int taskStatusPort() const { return m_port; }
    // Standard output of the child that ended last (at most MaxKeptOutput bytes, the newest).
    QByteArray output() const { return m_lastOutput; }

    // True when the child runs; false with startFailed emitted (also when its exec failed).
    bool start(const QString &program, const Parameters &parameters, Parameters &generatedParameters,
               int idleTimeout);
    bool restart(Parameters &parameters, Parameters &generatedParameters);
    void stop();

    QProcess::ProcessState state() const;
    qint64 processId() const;
    void kill();
    void terminate();
    bool waitForFinished(int msecs = 30000);

    // Tests: start children through QProcess even where they could be spawned.
    static void setForkStart(bool fork);

    // The range the port search covers, FirstPort to LastPort unless set; the search begins again
    // at `first`. Tests narrow it so that a wrap or an exhausted range takes a few ports.
    static void setPortRange(int first, int last);

    static QString terminatedText(int idleTimeout);

    // How a report of the child on the task-status channel is read. It counts only when it
    // carries the run's token exactly (an empty `token` accepts none); the scheduler then relays
    // it, as `response`, to the connection that asked for the run (`relaying`), except "Started".
    static bool reportCarriesToken(const QByteArray &token, const QHttpRequestHeader &header);
    static bool relayedReport(const QHttpRequestHeader &header, bool relaying, QHttpResponseHeader *response);

    // The argument line as logs and the monitor table show it: login passwords masked.
    static QString loggedArguments(const Parameters &parameters, const Parameters &generatedParameters);
    // The quoted argument string of the monitor table, login passwords masked.
    static QString maskedArgumentsString(const Parameters &parameters);

signals:
    void started(const QString &id);
    void startFailed(const QString &id);
    void finished(const QString &id, int code, QProcess::ExitStatus status, const QDateTime &timestamp,
                  qlonglong pid);
    void processTerminated(const QString &id, const QString &qsDesc);
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &qbaData, const QString &httpSocketId);

protected:
    void timerEvent(QTimerEvent *event) override;

protected slots:
    void handleFinished(int code, QProcess::ExitStatus status);
    void handleError(QProcess::ProcessError err);
    void handleReadyReadStandardError();
    void handleReadyReadStandardOutput();
    void handleStarted();
    void handleStateChanged(QProcess::ProcessState newState);

private:
    void sendStop();
    void handleConnection(HttpSocket *socket);
    void handleRequest(HttpSocket *socket, const QHttpRequestHeader &header, const QByteArray &body);
    bool findPort();
    bool relaunch(Parameters &generatedParameters, const char *caller);
    bool launch(const char *caller);
    bool spawn(const QStringList &arguments, QString *error);
    bool forkStart(const QStringList &arguments, QString *error);
    void keepOutput(const QByteArray &data);
    void logErrorOutput(const QByteArray &data);
    bool spawning() const;

    qint64 m_pid = 0;
    QString m_id;
    QString m_program;
    Parameters m_parameters;
    Parameters m_generatedParameters;
    QStringList m_arguments;
    QString m_login;
    QByteArray m_token;
    QByteArray m_output;
    QByteArray m_lastOutput;
    qint64 m_droppedOutput = 0;
    int m_idleTimeout = 0;
    QBasicTimer m_timer;
    QString m_errorString;
    QPointer<HttpSocket> m_httpSocket;
    quint64 m_httpSocketOrder = 0;
    // A stop asked before the child had opened its channel: it is told as soon as it has.
    bool m_stopWanted = false;
    quint64 m_connectionCount = 0;
    HttpSocketServer *m_httpSocketServer = nullptr;
    QString m_httpSocketId;
    int m_port = 0;
    SpawnedChild *m_child = nullptr;
};

#endif
