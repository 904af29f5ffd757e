#ifndef QUV_PROGRAMPARAMETERS_H
#define QUV_PROGRAMPARAMETERS_H

#include "option.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>

// Process-wide identity texts that logging, database connections and help output read.
extern QString program_name;     // program title, for example "Quv Zarn Messenger Service"
extern QString program_version;  // version text of the program, may be empty
extern QString build_time;       // build date and time of day, may be empty

// Command-line parser over a table of Option records. Options are written with one leading
// dash ("-ini file"); a value-taking option takes its value from the following argument.
class ProgramParameters
{
public:
    enum Flag {
        HelpOption = 0x1,          // a help option prints the option table and rejects the run
        KeepUnknownOptions = 0x2,  // options missing from the table go into the map instead of failing
        PrintMessages = 0x4,       // help and error texts are printed (or handed to the callback)
        DefaultFlags = HelpOption | KeepUnknownOptions | PrintMessages
    };

    // Gives the help text of one option; null means the option's description.
    using OptionTextFunction = QString (*)(const Option &);
    // Receives every text the parser prints; empty means standard output (help) and
    // standard error (errors).
    using MessageCallback = std::function<void(const QString &)>;

    // argv[0] is the program. Returns false when the command line is rejected (unknown option
    // without KeepUnknownOptions, a missing value, a help request). Otherwise every given option
    // has been written to its target and, under its first name, into `values` (may be null).
    // `defaults` gives the value of an integer option that is given without a number.
    static bool parseArguments(int argc, char **argv, const QList<Option> &options,
                               Qt::CaseSensitivity cs, OptionTextFunction optionText, int flags,
                               QMap<QString, QVariant> *values, const MessageCallback &callback = {},
                               const QVariantMap &defaults = {});
    static bool parseArguments(const QStringList &arguments, const QList<Option> &options,
                               Qt::CaseSensitivity cs, OptionTextFunction optionText, int flags,
                               QMap<QString, QVariant> *values, const MessageCallback &callback = {},
                               const QVariantMap &defaults = {});

    // The table as printed for a help option.
    static QString helpText(const QString &program, const QList<Option> &options,
                            OptionTextFunction optionText = nullptr);
};

#endif
