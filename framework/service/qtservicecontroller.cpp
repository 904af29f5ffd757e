/*
 * Queries and drives a service by its name from outside the service's own code. Two sources
 * answer: the system-wide settings store tells what is installed, and the control socket tells
 * what is running and takes commands. Nothing read from either is cached, so each query reflects
 * the state at the time of the call. Installing and starting run the service's program as a
 * separate process, and the installed program writes the store entry that the queries here read
 * back.
 */
#include "qtservicecontroller.h"

#include "qtservicebase_p.h"
#include "qtservicesocket.h"
#include "qtunixsocket.h"

#include <QProcess>
#include <QSettings>
#include <QVariant>

#include <cstdio>

namespace {

// Reads services/<name>/<key>, the layout QtServiceBasePrivate::install writes; groups and keys
// must be changed in both places together. A missing entry gives an invalid QVariant, which the
// callers turn into an empty string or 0.
QVariant storeValue(const QString &name, const char *key)
{
    QSettings settings(QSettings::SystemScope, QString::fromLatin1(ServiceStoreOrganisation));
    settings.beginGroup(QString::fromLatin1(ServiceStoreGroup));
    settings.beginGroup(name);
    return settings.value(QString::fromLatin1(key));
}

} // namespace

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
    QSettings settings(QSettings::SystemScope, QString::fromLatin1(ServiceStoreOrganisation));
    settings.beginGroup(QString::fromLatin1(ServiceStoreGroup));
    // Compares whole names with case, so "Svc" does not count as installed when the store holds
    // "svc".
    return settings.childGroups().contains(d_ptr->serviceName, Qt::CaseSensitive);
}

// A successful connection is the whole test; no command is sent, so the service's state is not
// touched.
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
    QSettings settings(QSettings::SystemScope, QString::fromLatin1(ServiceStoreOrganisation));
    settings.beginGroup(QString::fromLatin1(ServiceStoreGroup));
    // Removing the group drops all keys below it, after which isInstalled no longer finds the
    // name.
    settings.remove(d_ptr->serviceName);
    settings.endGroup();
    settings.sync();
    if (settings.status() == QSettings::AccessError)
        std::fprintf(stderr, "Cannot uninstall \"%s\". Cannot write to: %s. Check permissions.\n",
                     d_ptr->serviceName.toLocal8Bit().constData(), settings.fileName().toLocal8Bit().constData());
    return settings.status() == QSettings::NoError;
}

bool QtServiceController::start()
{
    return start(QStringList());
}

bool QtServiceController::start(const QStringList &arguments)
{
    if (!isInstalled() || isRunning())
        return false;
    // True means only that the process was launched; whether the service came up is not waited
    // for. With an empty list the program gets no action argument, which its dispatcher takes as a
    // daemon start.
    return QProcess::startDetached(serviceFilePath(), arguments);
}

QString QtServiceController::serviceDescription() const
{
    return storeValue(d_ptr->serviceName, "description").toString();
}

QtServiceController::StartupType QtServiceController::startupType() const
{
    // The stored number is cast without a range check, and a missing key reads as 0.
    return StartupType(storeValue(d_ptr->serviceName, "startupType").toInt());
}

QString QtServiceController::serviceFilePath() const
{
    return storeValue(d_ptr->serviceName, "path").toString();
}

bool QtServiceController::install(const QString &serviceFilePath, const QString &account, const QString &password)
{
    QProcess process;
    // The program's own messages say what it did; they reach whoever asked for the install.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // The order matches installAction, which reads the account from args[2] and the password from
    // args[3]; an empty account is still passed and keeps the password in its place.
    process.start(serviceFilePath, {QStringLiteral("-i"), account, password});
    // -1 waits without a time limit. False here also covers a program that could not be launched.
    if (!process.waitForFinished(-1))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A service whose flags include CannotBeStopped refuses this command.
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

// Accepted only by a service that has the CanBeSuspended flag, as is resume.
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
    // Code 12 travels as "num:12" and ends in the service's processCommand.
    return sendCmd(d_ptr->serviceName, QStringLiteral("num:") + QString::number(code));
}
