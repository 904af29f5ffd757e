#ifndef QUV_AUTOMATIONRUN_H
#define QUV_AUTOMATIONRUN_H

#include <QString>

struct AutomationOptions;

// User, password and connection of one run, from -login (or QUV_LOGIN).
struct LoginArguments
{
    QString user;
    QString password;
    QString connection;
};

// "user:password@connection": the last "@" ends the password, since connection names carry no
// "@" and passwords may; the first ":" ends the user. Without "@" the connection is the
// -connection value; without ":" user and password stay empty.
LoginArguments parseLoginArguments(const QString &login, const QString &connectionOption);

// The modes in the order in which the options choose them.
enum class AutomationMode {
    None,
    TestConnection,
    InstallHttpsCertificate,
    ProxyPassword,
    Backup,
    AutoBackup,
    Restore,
    Notifications,
    ExternArchive,
    UpdateSearchIndex,
    RecreateSearchIndex,
    UpdateTableContextual,
    RenewSupportingData,
    UpdateSignatureData,
    CheckCertValidity,
    ServeExchange,
    ServeScript,
    ServeScriptSoap,
    ScriptWorker,
    SendEnvelope,
    SendReceive,
    RuleAction
};

struct ModeChoice
{
    AutomationMode mode = AutomationMode::None;
    // The option that chose the mode, without its dash; empty for no mode.
    QString option;
};

ModeChoice chooseMode(const AutomationOptions &options);

// The exit code after the report rule: a warning, or an error outside the script worker,
// makes 1 of any code but 50, 100 and 101.
int reportRuleExitCode(int code, bool hasWarnings, bool hasErrors, bool scriptWorker);

// The whole program: parse, start-up, one mode, end of the run. Returns the exit code.
int automationMain(int argc, char **argv);

#endif
