#ifndef QUV_QTSERVICEBASE_H
#define QUV_QTSERVICEBASE_H

#include "qtservicecontroller.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class QtServiceBasePrivate;

// Process base of a service program: turns the process into a daemon, runs the Qt event loop,
// starts the service from the first event of that loop, answers the per-user control socket,
// carries SIGTERM over to the service's stop and writes service messages to the system log.
// A process has one instance.
class QtServiceBase
{
public:
    enum MessageType { Success = 0, Error, Warning, Information };

    enum ServiceFlag {
        Default = 0x00,
        CanBeSuspended = 0x01,   // "pause" and "resume" are accepted
        CannotBeStopped = 0x02   // "terminate" is refused
    };

    // A name longer than 255 characters is cut, backslashes in it become U+0000 (both with a
    // warning). The arguments are kept, decoded from the local 8-bit encoding.
    QtServiceBase(int argc, char **argv, const QString &name);
    virtual ~QtServiceBase();

    // Runs what the second command-line argument asks for: -i(nstall) [account] [password],
    // -u(ninstall), -v(ersion), -e(xec), -t(erminate), -p(ause), -r(esume), -c(ommand) <code>,
    // -h(elp); anything else, or nothing, starts the daemon. Returns the exit code. Install and
    // uninstall use the layer's own settings store.
    int exec();

    QString serviceName() const;

    QString serviceDescription() const;
    void setServiceDescription(const QString &description);

    QtServiceController::StartupType startupType() const;
    void setStartupType(QtServiceController::StartupType type);

    int serviceFlags() const;
    void setServiceFlags(int flags);

    QStringList serviceArgs() const;
    void setServiceArgs(const QStringList &arguments);

    // Writes to the system log while this process is a daemon with its control socket server;
    // elsewhere (launcher, foreground run) it writes nothing. Only message and type are used.
    void logMessage(const QString &message, MessageType type = Success, int id = 0,
                    uint category = 0, const QByteArray &data = QByteArray());

    static QtServiceBase *instance();

protected:
    // Called once, as the first event of the event loop.
    virtual void start() = 0;
    // Called once when the service is told to terminate (SIGTERM or "terminate"), inside the
    // event loop; the loop is ended right after it.
    virtual void stop();
    virtual void pause();
    virtual void resume();
    // A "num:" command of the control socket.
    virtual void processCommand(int code);

    // Creates the Qt application object from the given arguments. The count and the vector stay
    // valid as long as this object lives.
    virtual void createApplication(int &argc, char **argv) = 0;
    // Runs the event loop and returns its exit code.
    virtual int executeApplication() = 0;

    // Asked right after start has returned: false tells the process that launched the daemon
    // that the start failed, so that it does not report success. The base answers true.
    virtual bool startSucceeded() const;

    // The text shown as the second line of the start and install failure messages.
    QString errorText() const;
    void setErrorText(const QString &text);

    QtServiceBasePrivate *serviceBasePrivate() const { return d_ptr; }

private:
    Q_DISABLE_COPY(QtServiceBase)
    friend class QtServiceBasePrivate;
    friend class QtServiceSysPrivate;
    QtServiceBasePrivate *d_ptr;
};

#endif
