// Entry point of the test service program: the shape every service program's main has.
#include "option.h"
#include "programparameters.h"
#include "quvservicebase.h"
#include "shelltestservice.h"

#include "logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QMap>
#include <QVariant>
#include <QtDebug>

namespace {

QString g_qsServiceName;
QString g_qsHome;
bool g_bInstall = false;
bool g_bUninstall = false;
bool g_bExec = false;
bool g_bStop = false;
bool g_bPause = false;
bool g_bResume = false;
int g_iCommand = 0;
bool g_bStatus = false;
QString g_qsIniFile;

const QList<Option> options = {
    Option(QStringLiteral("name"), QStringLiteral("service name"), 10, &g_qsServiceName),
    Option(QStringLiteral("home"), QStringLiteral("home name"), 10, &g_qsHome),
    Option(QStringLiteral("i"), QStringLiteral("Install the service, optionally using given account and password"), 1, &g_bInstall),
    Option(QStringLiteral("u"), QStringLiteral("Uninstall the service"), 1, &g_bUninstall),
    Option(QStringLiteral("e"), QStringLiteral("Run as a regular application. Useful for debugging."), 1, &g_bExec),
    Option(QStringLiteral("t"), QStringLiteral("Stop the service."), 1, &g_bStop),
    Option(QStringLiteral("p"), QStringLiteral("Pause the service."), 1, &g_bPause),
    Option(QStringLiteral("r"), QStringLiteral("Resume the service."), 1, &g_bResume),
    Option(QStringLiteral("c"), QStringLiteral("Send command to the service."), 2, &g_iCommand),
    Option(QStringLiteral("s"), QStringLiteral("Print status information."), 1, &g_bStatus),
    Option(QStringLiteral("ini"), QStringLiteral("<file> path to init file"), 10, &g_qsIniFile),
    Option(QStringList{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("show this help"), 0, nullptr),
};

} // namespace

int main(int argc, char **argv)
{
    QMap<QString, QVariant> values;
    if (!ProgramParameters::parseArguments(argc, argv, options, Qt::CaseSensitive, nullptr, 7, &values, {}))
        return 0;
    program_name = QStringLiteral("Quv Zarn Messenger Service");
    setLogThreadId(true);
    QUVServiceBase::openFirstLogFile(QDir::tempPath() + QStringLiteral("/quvmessengerservice.log"));
    qDebug("main(): service");
    QCoreApplication::addLibraryPath(QStringLiteral("/usr/local/lib64/quv"));

    ShellTestService service(argc, argv, g_qsServiceName);
    service.setHome(g_qsHome);
    const int result = service.exec(values);
    qDebug("main(): end %d", result);
    return result;
}
