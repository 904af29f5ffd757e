// Entry point of the mobile service program.
#include "mobileservice.h"
#include "programparameters.h"
#include "quvclientversion.h"
#include "servicemain.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

namespace {

// The automation program shows or resets the SQL-proxy password; it talks to the operator
// itself, so it gets this program's terminal.
int runProxyPasswordCommand(const QString &command)
{
    // The helper is taken from this program's own folder, not searched for in PATH.
    // applicationDirPath() needs a living QCoreApplication, which the one-shot branch of main()
    // creates before it calls this function.
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/quvautomation4");
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(program, {QStringLiteral("-proxypassword"), command});
    if (!process.waitForStarted(-1)) {
        std::fprintf(stderr, "Cannot start %s: %s\n", program.toLocal8Bit().constData(),
                     process.errorString().toLocal8Bit().constData());
        return -2;
    }
    // -1 turns off Qt's default limit of 30 seconds, as the operator may take any time to answer.
    process.waitForFinished(-1);
    // A crashed helper gives -1, one that did not start gave -2 above, and otherwise the helper's
    // own exit code is passed on.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QString scriptProjectFile;
    bool scriptDebug = false;
    int debugPort = 0;
    QString developerForm;
    int port = 0;
    int initialPoolSize = 0;
    QString installCertificate;
    QString proxyPasswordCommand;
    ServiceMainOptions entry;
    entry.parseFailureCode = 1;
    // The options hold pointers to the locals above, which stay valid because serviceMain() is
    // called from this same scope.
    entry.extraOptions = {
        Option(QStringLiteral("runscriptproject"), QStringLiteral("path to script project file"), 10, &scriptProjectFile),
        Option(QStringLiteral("scriptdebug"), QStringLiteral("execute scripts in debug mode"), 1, &scriptDebug),
        Option(QStringLiteral("debugport"), QStringLiteral("port for script debugger"), 2, &debugPort),
        Option(QStringLiteral("loaddeveloperform"), QStringLiteral("path to developer form file"), 10, &developerForm),
        Option(QStringLiteral("port"), QStringLiteral("listening port; overrides settings"), 2, &port),
        Option(QStringLiteral("initialpoolsize"),
               QStringLiteral("number of waiting backend processes; overrides settings"), 2, &initialPoolSize),
        Option(QStringLiteral("installhttpscert"), QStringLiteral("install server certificate"), 10, &installCertificate),
        Option(QStringLiteral("proxypassword"), QStringLiteral("Manage database proxy password. [show|reset]"), 10,
               &proxyPasswordCommand),
    };
    // Captured by reference, so it sees the option values as they stand when it runs, not the
    // defaults of this moment. The cast relies on serviceMain<MobileService> below. Options not
    // given arrive as 0 or an empty string; only the script project is skipped here in that case.
    entry.prepare = [&](QUVServiceBase &base) {
        auto &service = static_cast<MobileService &>(base);
        service.setScriptDebug(scriptDebug, debugPort);
        if (!scriptProjectFile.isEmpty())
            service.runScriptProjectFromDisk(scriptProjectFile);
        service.loadDeveloperFormFromDisk(developerForm);
        service.setPortOverride(port);
        service.setInitialPoolSizeOverride(initialPoolSize);
    };
    // Returning false says that no one-shot job was asked for. With both options given the
    // certificate wins and the password command is not run.
    entry.oneShot = [&](QUVServiceBase &base, int &appArgc, char **appArgv, int *exitCode) {
        if (installCertificate.isEmpty() && proxyPasswordCommand.isEmpty())
            return false;
        // Qt allows one application object at a time, so it is made only once a one-shot job is
        // certain.
        QCoreApplication app(appArgc, appArgv);
        if (!installCertificate.isEmpty())
            *exitCode = static_cast<MobileService &>(base).installHttpCertificate(installCertificate) ? 0 : -1;
        else
            *exitCode = runProxyPasswordCommand(proxyPasswordCommand);
        return true;
    };
    program_version = QUVClient::version().toString();
    build_time = QStringLiteral(__DATE__ " " __TIME__);
    return serviceMain<MobileService>(argc, argv, QStringLiteral("Quv Zarn Mobile Service"),
                                      QStringLiteral("quvmobileservice.log"), entry);
}
