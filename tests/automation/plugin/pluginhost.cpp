// Loads a plug-in at run time the way the automation program does and runs it; linked and
// exported like the program, so the plug-in finds the same classes in it.
#include "automationresources.h"

#include <QCoreApplication>
#include <QLibrary>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    registerAutomationResources();
    if (argc != 3)
        return 10;
    QLibrary plugin(QString::fromLocal8Bit(argv[1]));
    plugin.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!plugin.load()) {
        std::fprintf(stderr, "%s\n", qPrintable(plugin.errorString()));
        return 11;
    }
    using Run = int (*)(const char *);
    auto run = reinterpret_cast<Run>(plugin.resolve("quvTestExchangeRun"));
    return run ? run(argv[2]) : 12;
}
