// The layer's command-line dispatcher, driven by the process's own arguments, and the actions
// it shares with the service base's dispatcher of parsed options.
#include "qtservicebase.h"
#include "qtservicebase_p.h"

#include <QCoreApplication>
#include <QSettings>
#include <QVariant>
#include <QtDebug>

#include <cstdio>

namespace {

// A printf format, not plain text: helpAction fills its one %s with the program name, so a literal
// percent sign added here must be doubled.
const char HelpText[] =
    "\n%s -[i|u|e|s|v|h]\n"
    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
    "\t-u(ninstall)\t: Uninstall the service.\n"
    "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
    "\t-t(erminate)\t: Stop the service.\n"
    "\t-v(ersion)\t: Print version and status information.\n"
    "\t-h(elp)   \t: Show this help\n"
    "\tNo arguments\t: Start the service.\n";

// Writes the bytes by length and never as a format, so a percent sign in a service name or path
// comes out unchanged. The flush keeps pieces written by successive calls in order with what goes
// to the other stream.
void printTo(FILE *stream, const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
}

QByteArray local(const QString &text)
{
    return text.toLocal8Bit();
}

} // namespace

int QtServiceBase::exec()
{
    return d_ptr->dispatch();
}

// args[0] is the program, so the action is args[1] and its operands follow from args[2]. value()
// gives an empty string for a missing argument, which matches no action and falls through to the
// daemon start.
int QtServiceBasePrivate::dispatch()
{
    const QString action = args.value(1);
    // Matches the whole argument, case included and with a single dash: "-i" and "-install" are
    // the same action, while "--install" is not recognised and ends in the daemon start.
    auto is = [&action](const char *shortForm, const char *longForm) {
        return action == QLatin1String(shortForm) || action == QLatin1String(longForm);
    };
    if (is("-i", "-install"))
        return installAction();
    if (is("-u", "-uninstall"))
        return uninstallAction();
    if (is("-v", "-version"))
        return versionAction();
    if (is("-e", "-exec"))
        return foregroundRun();
    if (is("-t", "-terminate"))
        return terminateAction();
    if (is("-p", "-pause")) {
        controller.pause();
        return 0;
    }
    if (is("-r", "-resume")) {
        controller.resume();
        return 0;
    }
    if (is("-c", "-command")) {
        // A missing or non-numeric code becomes 0. "-c 12" sends "num:12", "-c" alone sends
        // "num:0".
        controller.sendCommand(args.value(2).toInt(nullptr, 10));
        return 0;
    }
    if (is("-h", "-help"))
        return helpAction();
    qDebug("QtServiceBase::exec: start");
    // In the launching process this returns only if nothing was forked; otherwise the process ends
    // inside sysInit and the daemon alone comes back, after its event loop has ended.
    return daemonStart("QtServiceBase::exec");
}

int QtServiceBasePrivate::foregroundRun()
{
    // exec() builds the application's argument vector from args, so the action must go first:
    // {prog, -e, x} becomes {prog, x}. The size check covers a caller whose list holds only the
    // program.
    if (args.size() > 1)
        args.removeAt(1);
    int result = exec();
    // The event loop of a failed start ends normally; the caller still learns of the failure.
    if (result == 0 && !q_ptr->startSucceeded())
        result = 1;
    if (result != 0)
        qErrnoWarning("The service could not be started.");
    return result;
}

// start() is false in two different situations: another daemon already answers, or this run's
// event loop was missing or ended with a non-zero code. The already-running text is filled in only
// for the first, and only if no error text was set before.
int QtServiceBasePrivate::daemonStart(const char *context)
{
    if (start()) {
        qDebug("%s: end", context);
        return 0;
    }
    qWarning("%s: start failed!", context);
    // The launching process comes back here without an application only when a daemon of this
    // name answers on the control socket already.
    if (!QCoreApplication::instance() && errorText.isEmpty())
        errorText = QStringLiteral("The service %1 is already running.").arg(controller.serviceName());
    reportStartFailure();
    // As a process exit status -4 is seen as 252, the same value waitForDaemon passes to _exit as
    // 256 - 4, so both ways of failing look alike to the caller.
    return -4;
}

void QtServiceBasePrivate::printStatus(const QString &name, const QString &program, bool installed, bool running)
{
    printTo(stdout, "The service\n\t" + name.toLatin1() + "\n\t" + program.toLatin1() + "\n\n");
    printTo(stdout, QByteArray("is ") + (installed ? "installed" : "not installed"));
    printTo(stdout, QByteArray(" and ") + (running ? "running" : "not running") + "\n\n");
}

bool QtServiceBasePrivate::install(const QString &, const QString &)
{
    QSettings settings(QSettings::SystemScope, QString::fromLatin1(ServiceStoreOrganisation));
    settings.beginGroup(QString::fromLatin1(ServiceStoreGroup));
    settings.beginGroup(controller.serviceName());
    // The path is made absolute because a later start may come from another directory: "./svc"
    // installed from /opt/app is stored as /opt/app/svc.
    settings.setValue(QStringLiteral("path"), filePath());
    settings.setValue(QStringLiteral("description"), serviceDescription);
    // One key for the start-up type, the one the controller reads back.
    settings.setValue(QStringLiteral("startupType"), int(startupType));
    settings.endGroup();
    settings.endGroup();
    // Values set so far may still be held in memory. sync() writes them out, so the status read
    // next covers the write itself; without it a denied write could pass as success.
    settings.sync();
    if (settings.status() == QSettings::AccessError)
        printTo(stderr, "Cannot install \"" + local(controller.serviceName()) + "\". Cannot write to: "
                            + local(settings.fileName()) + ". Check permissions.\n");
    return settings.status() == QSettings::NoError;
}

int QtServiceBasePrivate::installAction()
{
    const QString name = controller.serviceName();
    // An existing entry is left as it is and counts as success, so a changed path, description or
    // start-up type reaches the store only after an uninstall.
    if (controller.isInstalled()) {
        printTo(stderr, "The service " + local(name) + " is already installed\n");
        return 0;
    }
    if (!install(args.value(2), args.value(3))) {
        printTo(stderr, "The service " + local(name) + " could not be installed\n" + local(errorText) + '\n');
        return -1;
    }
    printTo(stdout, "The service " + local(name) + " has been installed under: " + local(filePath()) + '\n');
    return 0;
}

// Removes the store entry only; a daemon that is running goes on running. A service that is not
// installed gives 0, so repeating the action is harmless to scripts that check the exit code.
int QtServiceBasePrivate::uninstallAction()
{
    const QString name = controller.serviceName();
    if (!controller.isInstalled()) {
        printTo(stderr, "The service " + local(name) + " is not installed\n");
        return 0;
    }
    if (!controller.uninstall()) {
        printTo(stderr, "The service " + local(name) + " could not be uninstalled\n" + local(controller.lastError()) + '\n');
        return -1;
    }
    printTo(stdout, "The service " + local(name) + " has been uninstalled.\n");
    return 0;
}

int QtServiceBasePrivate::versionAction()
{
    // The program is shown as it was typed, not as the absolute path in the store. Installed and
    // running are independent: a daemon started without an install shows "is not installed and
    // running".
    printStatus(controller.serviceName(), args.value(0), controller.isInstalled(), controller.isRunning());
    return 0;
}

int QtServiceBasePrivate::terminateAction()
{
    // A failed request is reported as a warning with the current errno text, while the exit code
    // stays 0.
    if (!controller.stop())
        qErrnoWarning("The service could not be stopped.");
    return 0;
}

int QtServiceBasePrivate::helpAction() const
{
    std::fprintf(stdout, HelpText, local(args.value(0)).constData());
    std::fflush(stdout);
    return 0;
}
