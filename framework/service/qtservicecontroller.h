#ifndef QUV_QTSERVICECONTROLLER_H
#define QUV_QTSERVICECONTROLLER_H

#include <QString>
#include <QStringList>

class QtServiceControllerPrivate;

// Client of a service daemon by its service name. The base class talks to the daemon's control
// socket; subclasses answer the installed and running questions from the system's service
// manager instead.
class QtServiceController
{
public:
    enum StartupType { AutoStartup = 0, ManualStartup };

    explicit QtServiceController(const QString &name);
    virtual ~QtServiceController();

    // The layer's own settings store (system scope, group "services", one group per service
    // name, written by the layer's install) answers isInstalled and uninstall; start runs the
    // stored program. A subclass that knows the system's service manager answers them there.
    virtual bool isInstalled() const;
    // True when a connection to the control socket can be made.
    virtual bool isRunning() const;
    virtual bool uninstall();
    // start with no arguments.
    virtual bool start();
    // Sends "terminate" to the control socket.
    virtual bool stop();

    // The stored program, detached, with these arguments: false when the service is not in the
    // store, already answers on its control socket, or the program cannot be started.
    bool start(const QStringList &arguments);
    // What the store holds for the service; empty (0) when it holds nothing.
    QString serviceDescription() const;
    StartupType startupType() const;
    QString serviceFilePath() const;

    // Runs the program with "-i", the account and the password, and waits for it: true when it
    // exits with 0.
    static bool install(const QString &serviceFilePath, const QString &account = QString(),
                        const QString &password = QString());

    QString serviceName() const;
    // Why the last uninstall of a subclass failed; empty when nothing said.
    QString lastError() const;

    bool pause();
    bool resume();
    // Sends "num:" followed by the code.
    bool sendCommand(int code);

protected:
    // Why the last call of a subclass failed; read through lastError.
    void setLastError(const QString &text);

private:
    Q_DISABLE_COPY(QtServiceController)
    QtServiceControllerPrivate *d_ptr;
};

#endif
