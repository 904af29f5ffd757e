#ifndef QUV_QTSERVICEBASE_P_H
#define QUV_QTSERVICEBASE_P_H

#include "qtservicebase.h"
#include "qtservicecontroller.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

class QSocketNotifier;
class QtServiceSysPrivate;

// The layer's own settings store, apart from the product's settings so that neither reads or
// overwrites the other: one group per service name under ServiceStoreGroup.
const char ServiceStoreOrganisation[] = "QuvZarnServiceLayer";
const char ServiceStoreGroup[] = "services";

class QtServiceBasePrivate
{
public:
    QtServiceBasePrivate(QtServiceBase *owner, const QString &name);
    ~QtServiceBasePrivate();

    // Daemon start: false at once when a daemon of the name already answers for this user
    // (nothing is forked); else whether the daemon's event loop ended with 0. Only the daemon
    // comes back from here; the launching process ends inside.
    bool start();
    // Foreground run: the event loop in this process; it answers on the control socket and
    // stops on SIGTERM and SIGINT as a daemon does.
    int exec();
    int run(bool asService, const QStringList &arguments);
    // Absolute path of the program as it was invoked.
    QString filePath() const;

    // The owner's start, then the report to the launching process.
    void startService();
    // The owner's stop followed by the end of the event loop; a second request is ignored, so
    // the service stops once whether SIGTERM, "terminate" or both arrive.
    void stopService();

    // Prints and logs "The service %s could not start" with the error text.
    void reportStartFailure() const;

    // The actions both dispatchers share, the layer's and the service base's.
    // Foreground run: the argument that asked for it is dropped, the exit code is the loop's
    // (1 when the loop ended normally after a failed start).
    int foregroundRun();
    // Daemon start; 0, or -4 after the failure message. context names the dispatcher in the log.
    int daemonStart(const char *context);
    static void printStatus(const QString &name, const QString &program, bool installed, bool running);

    // The layer's dispatcher (QtServiceBase::exec) and the actions only it has.
    int dispatch();
    // Writes the program path, description and start-up type into the layer's store.
    bool install(const QString &account, const QString &password);
    int installAction();
    int uninstallAction();
    int versionAction();
    int terminateAction();
    int helpAction() const;

    QtServiceBase *q_ptr;
    QString errorText;
    QString serviceDescription;
    QStringList serviceArgs;
    QtServiceController::StartupType startupType = QtServiceController::ManualStartup;
    int serviceFlags = 0;
    QStringList args;
    QtServiceController controller;
    QtServiceSysPrivate *sysd = nullptr;
    // The settings folder this run serves, as the control socket's "home" gives it.
    QString instanceFolder;

private:
    void listenInForeground();
    // SIGTERM and SIGINT run stopService from the event loop, in a daemon and a foreground run.
    void installStopSignals();
    void sysInit();
    void sysCleanup();
    void reportReadiness(bool ready);
    [[noreturn]] void waitForDaemon(int readFd);

    // Storage of the argument vector handed to the application object, which keeps pointers
    // into it for its whole life.
    QList<QByteArray> m_argBytes;
    QVector<char *> m_argv;
    int m_argc = 0;

    int m_readyFd = -1;          // write end of the readiness pipe, daemon only
    bool m_stopping = false;
    QObject *m_terminator = nullptr;
};

// Runs the owner's start as the first event of the loop.
class QtServiceStarter : public QObject
{
    Q_OBJECT
public:
    explicit QtServiceStarter(QtServiceBasePrivate *service) : m_service(service) {}

public Q_SLOTS:
    void slotStart() { m_service->startService(); }

private:
    QtServiceBasePrivate *m_service;
};

// Carries SIGTERM and SIGINT from the signal handler, which only writes one byte into a pipe, to the event
// loop, where the service's stop may run.
class QtServiceTerminator : public QObject
{
    Q_OBJECT
public:
    QtServiceTerminator(QtServiceBasePrivate *service, int readFd);

private Q_SLOTS:
    void slotSignal();

private:
    QtServiceBasePrivate *m_service;
    int m_fd;
    QSocketNotifier *m_notifier;
};

#endif
