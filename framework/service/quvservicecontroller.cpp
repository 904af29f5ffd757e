/*
 * Controls a systemd unit by running the systemctl program and reading what it prints. Starting
 * and stopping issue the command, wait a second and then ask for the unit's status, because the
 * outcome is judged by the reported state and not by the command's exit code. The status queries
 * pick one line out of the "systemctl status" text and compare its beginning. The calls block the
 * calling thread until systemctl ends or a time limit passes.
 */
#include "quvservicecontroller.h"
#include "quvservicecontroller_p.h"

#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <QtDebug>

#include <cerrno>
#include <ctime>

namespace {

// Both limits are in milliseconds, so 30 seconds each.
const int StartTimeout = 30000;
const int FinishTimeout = 30000;

// A unit needs a moment after systemctl returns before its state settles.
void sleepOneSecond()
{
    // When a signal interrupts the sleep, nanosleep stores the remaining time in left and the loop
    // sleeps only for that: after an interruption at 0.4 s, another 0.6 s.
    timespec left {1, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

// True means that systemctl ran to its end, whatever its exit code, which is only logged. A
// systemctl still running at the time limit is killed when the QProcess is destroyed.
bool QUVServiceControllerPrivate::systemctl(const QString &command) const
{
    qDebug().noquote() << "QUVServiceControllerPrivate::systemctl: systemctl" << command << unitName();
    QProcess process;
    process.start(QStringLiteral("systemctl"), {command, unitName()}, QIODevice::ReadWrite);
    if (!process.waitForStarted(StartTimeout)) {
        qWarning() << "QUVServiceControllerPrivate::systemctl: failed to start, error=" << process.error();
        return false;
    }
    if (!process.waitForFinished(FinishTimeout)) {
        qWarning() << "QUVServiceControllerPrivate::systemctl: failed to stop, error=" << process.error();
        return false;
    }
    qDebug() << "QUVServiceControllerPrivate::systemctl: exitCode=" << process.exitCode();
    return true;
}

// The exit code is not looked at, because systemctl also reports a stopped unit with a non-zero
// one and its text is still wanted.
QByteArray QUVServiceControllerPrivate::systemctlStatus() const
{
    QProcess process;
    process.start(QStringLiteral("systemctl"), {QStringLiteral("status"), unitName()}, QIODevice::ReadWrite);
    if (!process.waitForStarted(StartTimeout)) {
        qWarning().noquote() << "QUVServiceControllerPrivate::systemctlStatus: failed to start " << process.errorString();
        return QByteArray();
    }
    if (!process.waitForFinished(FinishTimeout)) {
        qWarning().noquote() << "QUVServiceControllerPrivate::systemctlStatus: failed to stop " << process.errorString();
        return QByteArray();
    }
    return process.readAllStandardOutput();
}

bool QUVServiceControllerPrivate::daemonReload() const
{
    QProcess process;
    process.start(QStringLiteral("systemctl"), {QStringLiteral("daemon-reload")}, QIODevice::ReadWrite);
    if (!process.waitForStarted(StartTimeout) || !process.waitForFinished(FinishTimeout))
        return false;
    qDebug() << "QUVServiceControllerPrivate::daemonReload: exitCode=" << process.exitCode();
    return true;
}

QString QUVServiceControllerPrivate::statusLine(const QString &prefix) const
{
    const QByteArray output = systemctlStatus();
    if (output.isEmpty())
        return QString();
    QTextStream stream(output);
    QString line;
    while (stream.readLineInto(&line)) {
        // systemctl indents these lines, so the prefix would not match without trimming.
        line = line.trimmed();
        if (line.startsWith(prefix))
            return line;
    }
    return QString();
}

// ---------------------------------------------------------------------------------------------

QUVServiceController::QUVServiceController(const QString &serviceName, const QString &serviceId, QObject *parent)
    : QObject(parent), QtServiceController(serviceName), d_ptr(new QUVServiceControllerPrivate)
{
    d_ptr->q_ptr = this;
    d_ptr->serviceId = serviceId;
}

QUVServiceController::~QUVServiceController()
{
    delete d_ptr;
}

QString QUVServiceController::unitFilePath(const QString &serviceId)
{
    return QStringLiteral("/usr/lib/systemd/system/") + serviceId + QStringLiteral(".service");
}

bool QUVServiceController::isInstalled() const
{
    // "Loaded: loaded (...)" counts as installed, "Loaded: not-found (...)" does not, nor does an
    // empty status.
    return d_ptr->statusLine(QStringLiteral("Loaded:")).startsWith(QLatin1String("Loaded: loaded"));
}

bool QUVServiceController::isRunning() const
{
    // "Active: active (running)" matches, while "Active: activating" and "Active: inactive" do
    // not.
    return d_ptr->statusLine(QStringLiteral("Active:")).startsWith(QLatin1String("Active: active"));
}

// The unit file goes first, so that the reload makes systemd forget it. If the reload fails, the
// file is already gone. A running unit is not stopped here.
bool QUVServiceController::uninstall()
{
    QFile file(unitFilePath(d_ptr->serviceId));
    if (!file.remove()) {
        setLastError(file.fileName() + QStringLiteral(": ") + file.errorString());
        return false;
    }
    if (!d_ptr->daemonReload()) {
        setLastError(QStringLiteral("systemctl daemon-reload did not run"));
        return false;
    }
    // Clears the error of an earlier failed call.
    setLastError(QString());
    return true;
}

// With every limit used up this can block for about 121 seconds: 60 for the command, 1 for the
// pause and 60 for the status.
bool QUVServiceController::start()
{
    qDebug("QUVServiceController::start: begin");
    bool result = false;
    if (d_ptr->systemctl(QStringLiteral("start"))) {
        sleepOneSecond();
        result = isRunning();
    }
    qDebug("QUVServiceController::start: end %s", result ? "true" : "false");
    return result;
}

bool QUVServiceController::stop()
{
    qDebug("QUVServiceController::stop: begin");
    bool result = false;
    if (d_ptr->systemctl(QStringLiteral("stop"))) {
        sleepOneSecond();
        result = !isRunning();
    }
    qDebug("QUVServiceController::stop: end %s", result ? "true" : "false");
    return result;
}
