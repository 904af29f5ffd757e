// Entry point of the exchange service program.
#include "exchangeservice.h"
#include "programparameters.h"
#include "quvclientversion.h"
#include "servicemain.h"

int main(int argc, char **argv)
{
    QString scriptProjectFile;
    bool scriptDebug = false;
    int debugPort = 0;
    ServiceMainOptions entry;
    // A command line that does not parse ends as in the other programs, not as a success.
    entry.parseFailureCode = 1;
    entry.extraOptions = {
        Option(QStringLiteral("runscriptproject"), QStringLiteral("path to script project file"), 10, &scriptProjectFile),
        Option(QStringLiteral("scriptdebug"), QStringLiteral("execute scripts in debug mode"), 1, &scriptDebug),
        Option(QStringLiteral("debugport"), QStringLiteral("port for script debugger"), 2, &debugPort),
    };
    entry.prepare = [&](QUVServiceBase &service) {
        // -ini is read but not applied: the per-service file is always the service id's.
        service.setSpecialIni(service.serviceId() + QStringLiteral(".ini"));
        service.setScriptDebug(scriptDebug, debugPort);
        if (!scriptProjectFile.isEmpty())
            service.runScriptProjectFromDisk(scriptProjectFile);
    };
    program_version = QUVClient::version().toString();
    build_time = QStringLiteral(__DATE__ " " __TIME__);
    return serviceMain<ExchangeService>(argc, argv, QStringLiteral("Quv Zarn Exchange Service"),
                                        QStringLiteral("quvexchangeservice.log"), entry);
}
