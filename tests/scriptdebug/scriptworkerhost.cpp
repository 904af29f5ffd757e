// A host program that runs one worker project the way a parent process would start it, for
// tests that need a process of its own (standard output, the end of the process).
//   scriptworkerhost [-function NAME] [-args BASE64] [-file PATH]... [-pipe NAME]
//                    [-project DESCRIPTOR -name NAME] [-debug RELAYPORT -plugins DIR] [-stay]
//                    [-scriptdebug] [-debugport RELAYPORT]
// -scriptdebug with -debugport is the debug start as a worker program gets it; -debug N is both.
// Without -project the worker files form the project ("run_files_from_disk"); with it the
// descriptor on disk is the worker project (only such a project runs under the debugger).
// -stay keeps the process running after the worker run, until something quits it.

#include "cscriptmanager.h"
#include "scriptedapplicationinterface.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

namespace {

// A host that lets project files from disk run and serves nothing else.
class DiskProjectHost : public ScriptedApplicationInterface
{
public:
    QString textByKey(const QString &) const override { return QString(); }
    bool fileProjectsAllowed() const override { return true; }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    DiskProjectHost host;
    // Only the worker messages go to standard output; the log goes to standard error.
    CScriptManager manager(&host);
    manager.setWorkerMode(CScriptManager::WM_Function);
    manager.setWorkerProject(QStringLiteral("run_files_from_disk"));

    QStringList files;
    bool stay = false;
    bool debug = false;
    quint16 debugPort = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &option = args.at(i);
        const QString value = i + 1 < args.size() ? args.at(i + 1) : QString();
        if (option == QLatin1String("-function")) {
            manager.setWorkerFunction(value);
            ++i;
        } else if (option == QLatin1String("-args")) {
            manager.setWorkerArguments(value);
            ++i;
        } else if (option == QLatin1String("-file")) {
            files.append(value);
            ++i;
        } else if (option == QLatin1String("-pipe")) {
            manager.setWorkerPipeName(value);
            ++i;
        } else if (option == QLatin1String("-debug")) {
            debug = true;
            debugPort = quint16(value.toUInt());
            ++i;
        } else if (option == QLatin1String("-scriptdebug")) {
            debug = true;
        } else if (option == QLatin1String("-debugport")) {
            debugPort = quint16(value.toUInt());
            ++i;
        } else if (option == QLatin1String("-plugins")) {
            QCoreApplication::addLibraryPath(value);
            ++i;
        } else if (option == QLatin1String("-project")) {
            manager.runScriptProjectFromDisk(value);
            ++i;
        } else if (option == QLatin1String("-name")) {
            manager.setWorkerProject(value);
            ++i;
        } else if (option == QLatin1String("-stay")) {
            stay = true;
        }
    }
    manager.setWorkerFiles(files);
    if (debug)
        manager.setScriptDebug(true, debugPort);

    // The run starts from the running event loop, as in a host program.
    QTimer::singleShot(0, &manager, [&]() {
        manager.loadWorkerProject(false, false);
        if (!stay)
            QCoreApplication::quit();
    });
    return app.exec();
}
