#ifndef QUV_SERVICEMAIN_H
#define QUV_SERVICEMAIN_H

#include "logging.h"
#include "option.h"
#include "os.h"
#include "programparameters.h"
#include "quvservicebase.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QMap>
#include <QVariant>

#include <cstdio>
#include <functional>

// What one program's entry point writes and returns beyond the shared behaviour.
struct ServiceMainOptions
{
    // Written with a line feed to standard output before the command line is read; empty: none.
    QByteArray startLine;
    // A command line that does not parse: this text with a line feed on standard error (empty:
    // none) and this exit code.
    QByteArray parseFailureText;
    int parseFailureCode = 0;
    // Rows of the program's own, between the shared ones and the help row; their targets must
    // outlive the call.
    QList<Option> extraOptions;
    // Runs on the service object before its action, for what the program's own rows ask.
    std::function<void(QUVServiceBase &)> prepare;
    // A mode of the program's own that runs instead of the service action (the service is
    // never started): it returns true and sets the exit code when the options ask for it.
    // argc and argv are those of the application object the mode may make.
    std::function<bool(QUVServiceBase &, int &argc, char **argv, int *exitCode)> oneShot;
};

// The targets of the shared option rows. Of them the entry point reads only the name, the
// home and the ini file; the action is taken from the parsed values.
struct ServiceCommandLine
{
    QString serviceName;
    QString home;
    QString iniFile;
    bool install = false;
    bool uninstall = false;
    bool exec = false;
    bool stop = false;
    bool pause = false;
    bool resume = false;
    bool status = false;
    int command = 0;

    // The shared rows, the program's own after them, the help row last.
    QList<Option> options(const QList<Option> &extraOptions)
    {
        QList<Option> table = {
            Option(QStringLiteral("name"), QStringLiteral("service name"), 10, &serviceName),
            Option(QStringLiteral("home"), QStringLiteral("home name"), 10, &home),
            Option(QStringLiteral("i"), QStringLiteral("Install the service, optionally using given account and password"), 1, &install),
            Option(QStringLiteral("u"), QStringLiteral("Uninstall the service"), 1, &uninstall),
            Option(QStringLiteral("e"), QStringLiteral("Run as a regular application. Useful for debugging."), 1, &exec),
            Option(QStringLiteral("t"), QStringLiteral("Stop the service."), 1, &stop),
            Option(QStringLiteral("p"), QStringLiteral("Pause the service."), 1, &pause),
            Option(QStringLiteral("r"), QStringLiteral("Resume the service."), 1, &resume),
            Option(QStringLiteral("c"), QStringLiteral("Send command to the service."), 2, &command),
            Option(QStringLiteral("s"), QStringLiteral("Print status information."), 1, &status),
            Option(QStringLiteral("ini"), QStringLiteral("<file> path to init file"), 10, &iniFile),
        };
        table += extraOptions;
        table.append(Option(QStringList{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("show this help"), 0, nullptr));
        return table;
    }
};

// The first log file in the temporary folder, until the service opens its own.
inline void openServiceFirstLog(const QString &programName, const QString &logName)
{
    program_name = programName;
    setLogThreadId(true);
    QUVServiceBase::openFirstLogFile(QDir::tempPath() + QLatin1Char('/') + logName);
    qDebug("main(): service");
    QCoreApplication::addLibraryPath(QStringLiteral("/usr/local/lib64/quv"));
}

// The entry point that every service program shares: its option table, the first log file in
// the temporary folder (named by `logName`), then one service object of type Service, built
// from the command line and the name option, runs the action the options ask for.
template <typename Service>
int serviceMain(int argc, char **argv, const QString &programName, const QString &logName,
                const ServiceMainOptions &entry = ServiceMainOptions())
{
    OS::prepareDateTimes();
    if (!entry.startLine.isEmpty()) {
        std::fprintf(stdout, "%s\n", entry.startLine.constData());
        std::fflush(stdout);
    }
    ServiceCommandLine line;
    QMap<QString, QVariant> values;
    if (!ProgramParameters::parseArguments(argc, argv, line.options(entry.extraOptions), Qt::CaseSensitive, nullptr, 7,
                                           &values, {})) {
        if (!entry.parseFailureText.isEmpty())
            std::fprintf(stderr, "%s\n", entry.parseFailureText.constData());
        return entry.parseFailureCode;
    }
    openServiceFirstLog(programName, logName);

    Service service(argc, argv, line.serviceName);
    service.setHome(line.home);
    if (!line.iniFile.isEmpty())
        service.setSpecialIni(line.iniFile);
    if (entry.prepare)
        entry.prepare(service);
    int result = 0;
    if (entry.oneShot && entry.oneShot(service, argc, argv, &result)) {
        qDebug("main(): one-shot mode ended with %d", result);
        return result;
    }
    result = service.exec(values);
    qDebug("main(): end %d", result);
    return result;
}

#endif
