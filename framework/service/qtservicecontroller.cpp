#include "qtservicecontroller.h"

#include "qtservicesocket.h"
#include "qtunixsocket.h"

class QtServiceControllerPrivate
{
public:
    QString serviceName;
    QString lastError;
};

QtServiceController::QtServiceController(const QString &name)
    : d_ptr(new QtServiceControllerPrivate)
{
    d_ptr->serviceName = name;
}

QtServiceController::~QtServiceController()
{
    delete d_ptr;
}

bool QtServiceController::isInstalled() const
{
    return false;
}

bool QtServiceController::isRunning() const
{
    QtUnixSocket socket;
    if (!socket.connectTo(socketPath(d_ptr->serviceName)))
        return false;
    socket.close();
    return true;
}

bool QtServiceController::uninstall()
{
    return false;
}

bool QtServiceController::start()
{
    return false;
}

bool QtServiceController::stop()
{
    return sendCmd(d_ptr->serviceName, QStringLiteral("terminate"));
}

QString QtServiceController::serviceName() const
{
    return d_ptr->serviceName;
}

QString QtServiceController::lastError() const
{
    return d_ptr->lastError;
}

void QtServiceController::setLastError(const QString &text)
{
    d_ptr->lastError = text;
}

bool QtServiceController::pause()
{
    return sendCmd(d_ptr->serviceName, QStringLiteral("pause"));
}

bool QtServiceController::resume()
{
    return sendCmd(d_ptr->serviceName, QStringLiteral("resume"));
}

bool QtServiceController::sendCommand(int code)
{
    return sendCmd(d_ptr->serviceName, QStringLiteral("num:") + QString::number(code));
}
