#ifndef QUV_QTSERVICECONTROLLER_H
#define QUV_QTSERVICECONTROLLER_H

#include <QString>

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

    // The control socket alone cannot tell whether a service is installed, so the base answers
    // false to isInstalled, uninstall and start; a subclass that knows the service manager
    // answers them.
    virtual bool isInstalled() const;
    // True when a connection to the control socket can be made.
    virtual bool isRunning() const;
    virtual bool uninstall();
    virtual bool start();
    // Sends "terminate" to the control socket.
    virtual bool stop();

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
