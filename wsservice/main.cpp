// Entry point of the web-services service program.
#include "programparameters.h"
#include "quvclientversion.h"
#include "servicemain.h"
#include "wsservice.h"

// The option table holds the addresses of these locals and the prepare function captures them by
// reference. They must therefore live until serviceMain returns.
int main(int argc, char **argv)
{
    QString scriptProjectFile;
    bool scriptDebug = false;
    int debugPort = 0;
    int port = 0;
    int initialPoolSize = 0;
    ServiceMainOptions entry;
    entry.parseFailureCode = 1;
    entry.extraOptions = {
        Option(QStringLiteral("runscriptproject"), QStringLiteral("path to script project file"), 10, &scriptProjectFile),
        Option(QStringLiteral("scriptdebug"), QStringLiteral("execute scripts in debug mode"), 1, &scriptDebug),
        Option(QStringLiteral("debugport"), QStringLiteral("port for script debugger"), 2, &debugPort),
        Option(QStringLiteral("port"), QStringLiteral("listening port; overrides settings"), 2, &port),
        Option(QStringLiteral("initialpoolsize"),
               QStringLiteral("number of waiting backend processes; overrides settings"), 2, &initialPoolSize),
    };
    // The cast holds because serviceMain is instantiated with WSService below. By the time this
    // runs, the locals must have been filled from the command line.
    entry.prepare = [&](QUVServiceBase &base) {
        auto &service = static_cast<WSService &>(base);
        service.setScriptDebug(scriptDebug, debugPort);
        if (!scriptProjectFile.isEmpty())
            service.runScriptProjectFromDisk(scriptProjectFile);
        // Both overrides are handed over even when their option was not given; they are then 0,
        // which stands for "not set".
        service.setPortOverride(port);
        service.setInitialPoolSizeOverride(initialPoolSize);
    };
    // Set before serviceMain, which does not return until the service ends.
    program_version = QUVClient::version().toString();
    build_time = QStringLiteral(__DATE__ " " __TIME__);
    return serviceMain<WSService>(argc, argv, QStringLiteral("Quv Zarn WS Service"), QStringLiteral("quvwsservice.log"),
                                  entry);
}
