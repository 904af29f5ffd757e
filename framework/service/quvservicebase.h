#ifndef QUV_QUVSERVICEBASE_H
#define QUV_QUVSERVICEBASE_H

#include "qtservicebase.h"

#include "databasedriver.h"
#include "databasetable.h"
#include "inisettingsentry.h"
#include "serviceerror.h"

#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class QScriptEngine;
class HttpServer;
class MessagingAccount;
class MessagingAccountList;
class QHttpRequestHeader;
class QHttpResponseHeader;

class QCoreApplication;
class QSqlQuery;
class QTimer;
class EmailMessagingPlugin;
class IniSettingsEx;
class MessagingSender;
class ScriptMessagingPluginList;
class ScriptObjectServiceApplication;
class ServiceScriptManager;

// Base of the service object of every service program. main builds one, hands it the home name
// and the parsed command line through exec, which runs one action: install, uninstall, status,
// foreground run, stop, pause, resume, a numbered command, or the daemon start.
//
// A running service reads its settings (common "quvservices.ini" and id + ".ini" in the
// settings folder, rows of quv_ini_settings, environment entries), writes its log into the
// "log" folder of its data folder and marks itself running with the lock file id + ".lock"
// there, keeps its main database connection alive, brings the framework tables up to date,
// owns one row of quv_cc_service_monitor per run and deletes old log files and table rows by
// the clean-up rules registered with it.
class QUVServiceBase : public QObject, public QtServiceBase
{
    Q_OBJECT
public:
    // One folder whose old files are deleted.
    struct FileDeleteParams
    {
        QDir directory;
        QString pattern;
        int days = 0;
    };
    // One table clean-up rule: by age (rows whose date field lies before midnight minus `days`
    // days; with a service id only that service's rows) or by count (all but the `days` newest
    // rows by the date field). The condition is SQL of the registering service, never of
    // outside input; it narrows the rows that may be deleted.
    struct DatabaseDeleteParams
    {
        QString table;
        QString dateField;
        int days = 0;
        QString serviceId;
        QString condition;
    };

    // `name` is the name option (may be empty: the display name is then the service name).
    QUVServiceBase(int argc, char **argv, const QString &displayName, const QString &name);
    ~QUVServiceBase() override;

    // Runs the action that the parsed options ask for; the result is the process's exit code.
    int exec(const QMap<QString, QVariant> &options);
    // Writes the systemd unit file; the account and password are accepted and not used.
    bool install(const QString &account, const QString &password);

    // Sends the log output to the program's first log file (in the temporary folder, which
    // anybody may write to): a symbolic link, a file of another user or a file with further hard
    // links at that path is not written through; the output then stays on standard error.
    static bool openFirstLogFile(const QString &path);

    QCoreApplication *application() const { return m_application; }
    // A copy of the main connection (invalid before the first connect).
    QSqlDatabase globalDatabase() const { return m_db; }
    // The URL the main connection was opened with (empty before it was); it carries the
    // connection's password, so it is never logged.
    QString mainConnectionUrl() const { return m_mainConnectionUrl; }
    DatabaseDriver *databaseDriver() const { return m_driver.data(); }

    QString serviceId() const { return m_qsServiceId; }
    void setServiceId(const QString &id) { m_qsServiceId = id; }
    QString displayName() const { return m_qsDisplayName; }
    QString home() const { return m_qsHome; }
    // A name below "/etc/quvzarn"; an absolute path is the settings folder itself.
    void setHome(const QString &home) { m_qsHome = home; }
    // The per-service ini: a file name in the settings folder or an absolute path. Takes effect
    // when the per-service settings are first made, so it is set before the start.
    void setSpecialIni(const QString &name) { m_qsSpecialIniName = name; }
    QString specialIniName() const { return m_qsSpecialIniName; }

    QString settingsDir() const;
    // System settings "DataDir" (organisation "QuvZarn", application "Server"), default
    // "/quvtraffic"; the service id is appended unless the path already ends in it.
    QString dataDir() const;
    QSharedPointer<IniSettingsEx> commonIni() const { return m_commonIni; }
    QSharedPointer<IniSettingsEx> specialIni() const { return m_specialIni; }
    // The first log file of this run.
    QString logFileName() const { return m_qsLogFileName; }

    bool isStartSucceeded() const { return m_bStartSucceeded; }
    QString monitorEntryId() const { return m_qsServiceEntryId; }
    // Why the service stops; a service that stops on an error of its own sets it first, and the
    // stop keeps its monitor row with the reason.
    void setStopErrorText(const QString &text) { m_qsStopErrorText = text; }
    QString stopErrorText() const { return m_qsStopErrorText; }

    void setScriptDebug(bool on, int port);
    void runScriptProjectFromDisk(const QString &path);
    // The options the service hands to the automation programs it starts.
    QStringList scriptDebugArguments() const;

    ServiceScriptManager *scriptManager() const { return m_scriptManager; }
    ScriptMessagingPluginList *messagingPlugins() const { return m_messagingPlugins; }
    // The script object "application" of this service, made on first use; never null.
    ScriptObjectServiceApplication *scriptObject();

    // ---- Internal HTTP control channel ----
    // Listens on the internal port (per-service "internalPort", default 7000) or the next
    // free one up to 10000; in a container only on port 7000 of every address. `port` is set
    // to the port in use, the last one tried, or -1 when the container's port is taken.
    bool startInternalHttpServer(int &port);
    bool startInternalHttpServer();
    HttpServer *internalHttpServer() const { return m_internalHttpServer; }
    // "QUV_ENVIRONMENT" is "docker" (any case).
    bool isDockerInstance() const;
    // The internal port in use; before the first start the per-service "internalPort".
    virtual int servicePort() const;
    virtual QHostAddress::SpecialAddress internalListenAddresses() const;
    // Where the channel's token lies (data folder + "/internalchannel.token", 0600) and the
    // header that carries it. A channel that listens beyond loopback answers a request without
    // the token with 401 and does nothing else; on loopback no token is asked for.
    QString internalTokenFile() const;
    static QString internalTokenHeader();

    // ---- Registration in quv_server_services ----
    void registerToDatabase(QSqlDatabase &db, const QString &internalConnectionId);
    void unregisterFromDatabase(QSqlDatabase &db);
    void registerDependentCompanies(QSqlDatabase &db);
    void unregisterDependentCompanies(QSqlDatabase &db);
    // The company maps of the global setting "dependent_companies" ("database", "companyId").
    QVariantList dependentCompanies(QSqlDatabase &db) const;
    // Connection name to URL, from the global setting "ExternalDatabaseConnections".
    QVariantMap externalConnections(QSqlDatabase &db) const;
    // The text after the last dot of the first DaCapo user's id "a.b.c", else empty.
    QString companyId(QSqlDatabase db) const;
    // Stores "test" or "production" as the common ini's "endpoint"; false for anything else
    // or when the file cannot be written.
    bool storeAgencyEndpoint(const QString &environment);
    bool registersDependentCompanies() const { return m_bDependentCompanies; }

    // ---- Global settings (quv_global_settings) on the main connection ----
    // bool as "true"/"false", int as decimal text, double as 'g' with 6 digits, dates and times
    // in ISO 8601, anything else as QVariant::toByteArray.
    bool setGlobalSettingsValue(const QString &key, const QVariant &value);
    // True when the key has a row; `value` is set only then.
    bool getGlobalSettingsValue(const QString &key, QByteArray &value);
    // Adds the found keys to `values`; false when the statement failed.
    bool getGlobalSettingsValues(const QStringList &keys, QMap<QString, QByteArray> &values);
    // Replaces the account list by the one of the global setting "MessagingAccounts".
    void loadMessagingAccounts();
    // Reloads the accounts and returns the one with that id, or an empty account.
    MessagingAccount findMessagingAccount(const QString &id);
    // The SMTP keys ("SmtpServer", ...) found among the global settings. *ok is false only
    // when the connection is not open.
    QMap<QString, QByteArray> getSmtpSettings(QSqlDatabase db, bool *ok) const;
    QMap<QString, QByteArray> getSmtpSettings(bool *ok) const;
    QMap<QString, QByteArray> getSmtpSettings(const QString &qsInternalConnectionId, bool *ok) const;
    static QByteArray globalSettingsBytes(const QVariant &value);
    static QStringList smtpSettingsKeys();

    // The interval of the connection check (5000 ms); shorter ones serve tests.
    void setConnectionCheckInterval(int msecs);
    int connectionCheckInterval() const;
    // A fixed wait of the log-reset timer in place of the one computed from "logResetPeriod"
    // (0, the default, computes it); serves tests of the log-file change.
    void setLogResetTimerInterval(int msecs) { m_iLogResetOverride = msecs; }

    // Milliseconds from `now` to the next log-file change: `periodMinutes` minutes plus one
    // second, or for a period of 0 or less one second after the coming local midnight (the
    // midnight after that when the coming one is less than 2 s away). Capped at the longest
    // interval a timer takes.
    static qint64 logResetInterval(const QDateTime &now, int periodMinutes);

    // Deletes the files of `dir` matching `pattern` last changed more than `days` days before
    // today's midnight, never a ".crash" file; the number deleted.
    static int deleteLogFiles(const QDir &dir, const QString &pattern, int days);
    // Deletes the rows of an age rule dated before `reference` minus the rule's days; the number
    // deleted, or -1 with *error on failure.
    static int deleteRowsByAge(QSqlDatabase db, DatabaseDriver *driver, const DatabaseDeleteParams &rule,
                               const QDateTime &reference, QString *error = nullptr);
    // Deletes all but the rule's count newest rows (by the date field) in one statement; the
    // number deleted, or -1 with *error on failure.
    static int deleteRowsByCount(QSqlDatabase db, DatabaseDriver *driver, const DatabaseDeleteParams &rule,
                                 QString *error = nullptr);

    // Environment entries ("NAME=value", value with %NAME% references) as the service applies
    // them: references take the value the variable had when the service first applied entries
    // (or the one an earlier entry of the same pass gave it), so an entry that refers to its
    // own variable extends it once, however often the settings are applied.
    static QString expandEnvironmentValue(const QString &value, const QMap<QString, QString> &variables);

protected:
    void createApplication(int &argc, char **argv) override;
    int executeApplication() override;

    // The common start; a subclass calls it first and goes on only while isStartSucceeded().
    void start() override;
    // The common stop; a subclass stops its own machinery and calls it last.
    void stop() override;
    void pause() override;
    void resume() override;
    // 100 reloads the settings.
    void processCommand(int code) override;
    // Answers "ReloadSettings"; other commands leave the prepared 404 answer.
    virtual void processInternalCommand(const QHttpRequestHeader &header, const QByteArray &data,
                                        QHttpResponseHeader &responseHeader, QByteArray &responseData);
    // Set by the constructors of services that also register in their dependent companies.
    void setRegistersDependentCompanies(bool on) { m_bDependentCompanies = on; }

    // Reloads the common, database-held and per-service settings.
    virtual void reloadSettings();
    // LIKE patterns of per-service keys that quv_ini_settings may hold; the base: notification keys.
    virtual QStringList iniKeysFromDb() const;
    virtual QString generateLogFileName() const;

    bool startSucceeded() const override { return m_bStartSucceeded; }
    void setStartSucceeded(bool succeeded) { m_bStartSucceeded = succeeded; }

    // The common start: settings, log and lock file, translations, database and tables,
    // plug-ins and, with `writeMonitorRow`, this run's monitor row.
    void init(bool writeMonitorRow);
    // False when a setting of the framework's own breaks its rule; the start has then failed.
    bool applyServiceSettings();
    void startServiceParts(bool writeMonitorRow);
    // The common end of a successful start: clean-up, log-reset timer, "ServiceStart".
    void afterStart();
    // Ends a failing start: the event loop ends at its following turn, and the process that
    // launched the daemon reports the failure.
    void stopInStart();
    // Closes what the start opened: internal server, lock file, monitor row, connection.
    void internalStop();

    void ensureCommonIni();
    void ensureSpecialIni();
    void loadSettingsCommon();
    void loadSettings();
    void loadSettingsDb();
    IniSettingsEntryList getIniEntries(const QString &iniName);
    void setEnvironment();
    void setEnvironment(IniSettingsEx *ini);
    void loadTranslations();
    bool loadTranslationFile(const QString &fileName, const QString &folder);

    void setLoggingFile(bool p_bAddDeleteLogDir);
    void resetLoggingFile();
    // Takes the lock file (folder + "/" + service id + ".lock", the data folder when empty) and
    // holds it locked for the life of the process. False when another process holds it: this
    // service runs already. A lock file found unlocked was left by a run that did not stop; the
    // log it names becomes a ".crash" file.
    bool setLock(const QString &folder);
    // Removes the lock file this process holds.
    void removeLock(const QString &folder);

    // Opens (or reopens) the main connection, binds a driver to it and brings the framework
    // tables up to date; false with *error when the connection cannot be used.
    bool connectToDatabase(QString *error = nullptr);
    // Closes and reopens the main connection from the common settings, without table upkeep;
    // the driver stays, bound to the new connection.
    void reconnectDatabase();
    // Called after connectToDatabase has replaced an open connection by a new one (the server
    // went away and came back): the handle and the driver of globalDatabase() and
    // databaseDriver() are new, and whatever a subclass handed the old ones must take these.
    virtual void databaseReopened() {}
    QList<DatabaseTable> &frameworkTables() { return m_frameworkTables; }

    // Registers a plug-in object; messaging plug-ins join the service's plug-in list. The
    // service's script manager hands it the plug-ins of the projects it loads.
    void registerScriptPlugin(QObject *plugin, QScriptEngine *engine);
    friend class ServiceScriptManager;

    // Reads the notification rules ("serviceErrorCount" and the numbered "serviceError..." keys
    // of the per-service settings), replacing those read before.
    void loadContacts();
    QMap<int, ServiceError> notificationRules() const { return m_notificationRules; }
    // The sender of the accounts of one owner, made on first use and handed the current main
    // connection and plug-in list on every call; never null.
    MessagingSender *messagingSender(const QString &qsOwner);
    // Where a user is told through a plug-in of an owner's account: the user's own address for
    // that owner and plug-in (quv_users_messaging), else the e-mail of quv_users_ex; empty when
    // neither is known.
    QString messagingAddress(const QString &qsUserId, const QString &qsPluginName, const QString &qsOwner);
    // Every enabled rule's receivers as the database names them now (account owners and
    // settings, addresses), kept in a 0600 file of the data folder, so that notices still
    // reach them while the database cannot be reached ("DatabaseConnectFailed" above all).
    void storeNotificationRecipients();
    QString notificationRecipientsFile() const;

protected Q_SLOTS:
    virtual void newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data, const QString &httpSocketId);
    virtual void sendInternalResponse(const QHttpResponseHeader &header, const QByteArray &qbaData,
                                      const QString &httpSocketId);
    virtual void internalHttpSocketDisconnected(const QString &httpSocketId);

    // Records why the start failed: standard error, the system log, the launching process and
    // this run's monitor row.
    void startError(const QString &qsText);
    // A start that cannot go on with the settings it found: the text (which names the file, the
    // key and the value) as a start error and a "ServiceStartFailed" notice, then the stop.
    void failStartOnSetting(const QString &text);

    void addDeleteLogDir(const QDir &qDir, const QString &qsPattern, int days);
    void addDeleteTableEntries(const QString &qsTable, const QString &qsDateField, int days,
                               const QString &qsServiceId, const QString &qsWhere = QString());
    void addDeleteTableEntriesLimit(const QString &qsTable, const QString &qsDateField, int iEntriesCount,
                                    const QString &qsWhere = QString());
    void startLogResetTimer();
    void onLogReset();
    void deleteOldData();

    void exitApplication(int code);
    void exitApplicationDelayed(int code);
    void exitApplicationTimer();

    // True when the main connection answers; else it is reopened.
    bool checkConnection(const QString &qsContext = QString());
    void checkConnectionOnTimer();

    // Hands a database error to the database layer, which closes a lost connection.
    void setLastError(const QString &error, const QString &qsFunction);
    void setLastError(const QSqlQuery &error, const QString &qsFunction);

    void smtpError(const QString &qsErrorString);
    void smtpAccessTokenChanged(const QString &qsAccessToken);
    void smtpAccessTokenChanged(const QString &qsInternalConnectionId, const QString &qsAccessToken);
    void smtpAccessTokenChanged(QSqlDatabase db, const QString &qsAccessToken);
    void smtpRefreshTokenChanged(const QString &qsRefreshToken);
    void smtpRefreshTokenChanged(const QString &qsInternalConnectionId, const QString &qsRefreshToken);
    void smtpRefreshTokenChanged(QSqlDatabase db, const QString &qsRefreshToken);
    void externalConnections(QSqlDatabase db, QVariantMap &map);
    void getSmtpSettings(const QString &qsInternalConnectionId, QMap<QString, QByteArray> &mapSettings);

    // A service event; the notification rules decide who is told.
    void serviceMessage(ServiceError::ErrorType err, const QString &qsDetails = QString());
    // Connected by services with process pools; nothing to do here.
    void processStarted(qint64 id, const QString &qsProgram, qint64 pid);
    void processFinished(qint64 id, qint64 pid);

private Q_SLOTS:
    void receiveInternalRequest(const QHttpRequestHeader &header, const QByteArray &data, const QString &httpSocketId);

private:
    // The command-line actions of exec; each result is the process's exit code.
    int installAction(const QMap<QString, QVariant> &options);
    int uninstallAction();
    int statusAction();
    int foregroundAction();
    int daemonStartAction();

    // The instance that answers on this program's control socket: whether one does, and the
    // settings folder it says it serves (empty when it cannot say).
    struct Answering
    {
        bool answers = false;
        QString folder;
        QString socket;
    };
    Answering answeringInstance() const;
    // This run's settings folder in the one form the control socket gives it.
    QString instanceFolder() const;
    // A start while an instance answers on the socket: true, with the refusal as error text.
    bool refuseWhileAnswered();
    // An action of the command line while an instance of another settings folder answers:
    // true after telling so on standard error, followed by `consequence`.
    bool refuseOtherInstance(const QString &consequence) const;

    // The part of init that is this run's monitor row.
    void writeMonitorRowOfRun();

    // Reads (and on first need creates) the token when `required`; without a usable token
    // every request is refused.
    void requireInternalToken(bool required);
    bool internalRequestAuthorized(const QHttpRequestHeader &header) const;
    void closeForStop(bool announceStop);
    void deliverWithoutDatabase(const ServiceError &rule, QVariantMap msg);
    // Opens the URL of the common settings' first connection into the main connection.
    bool openMainConnection(const QStringList &encryptedKeys, QString *url, QString *type, QString *failure);
    void applyEnvironment(IniSettingsEx *ini, QMap<QString, QString> &variables);
    void applyEnvironmentEntry(const QString &line, bool logIt, QMap<QString, QString> &variables);
    QStringList translationFolders() const;
    // Installs quv4_<language>.qm from the first of the folders that holds it.
    bool loadOwnTranslation(const QString &language, const QStringList &folders);
    void writeLock() const;
    QString lockFilePath(const QString &folder) const;
    static int openHeldLock(const QString &lockPath, bool *heldElsewhere);
    void refuseSecondInstance(const QString &directory);
    void encipherPlainSecrets();
    int logLevelSetting() const;
    void storeSmtpToken(QSqlDatabase db, const char *key, const QString &token, const char *context);
    // Opens each dependent company's database in list order, hands the opened ones to `work`
    // and closes every one again.
    void forEachDependentCompany(QSqlDatabase &db, const char *context,
                                 const std::function<void(QSqlDatabase &)> &work);

    QCoreApplication *m_application = nullptr;
    QTimer *m_exitTimer = nullptr;
    QString m_qsServiceId;
    QString m_qsDisplayName;
    QString m_qsHome;
    QString m_qsLogFileName;
    bool m_bStartSucceeded = true;
    QString m_qsSpecialIniName;
    QSharedPointer<IniSettingsEx> m_commonIni;
    QSharedPointer<IniSettingsEx> m_specialIni;
    QString m_qsScriptProjectPath;
    bool m_bScriptDebug = false;
    int m_iDebugPort = 0;
    QString m_mainConnectionUrl;
    // A connection was open once: a later successful open replaces it (databaseReopened).
    bool m_mainConnectionOpened = false;
    QSqlDatabase m_db;
    QPointer<DatabaseDriver> m_driver;
    QList<DatabaseTable> m_frameworkTables;
    QString m_qsServiceEntryId;
    QString m_qsStopErrorText;
    // The locked lock file of this run, -1 when none is held.
    int m_lockFd = -1;
    QString m_qsLockPath;
    QTimer *m_logResetTimer = nullptr;
    int m_iLogResetOverride = 0;
    QList<FileDeleteParams> m_fileDeleteRules;
    QList<DatabaseDeleteParams> m_ageDeleteRules;
    QList<DatabaseDeleteParams> m_countDeleteRules;
    QTimer *m_connectionCheckTimer = nullptr;
    ServiceScriptManager *m_scriptManager = nullptr;
    ScriptMessagingPluginList *m_messagingPlugins = nullptr;
    ScriptObjectServiceApplication *m_scriptObject = nullptr;
    EmailMessagingPlugin *m_emailPlugin = nullptr;
    HttpServer *m_internalHttpServer = nullptr;
    mutable int m_iInternalPort = 0;
    bool m_bInternalTokenRequired = false;
    QByteArray m_internalToken;
    bool m_bDependentCompanies = false;
    MessagingAccountList *m_messagingAccounts = nullptr;
    // Notification rules by event type; senders by account owner; addresses by user, owner
    // and plug-in name.
    QMap<int, ServiceError> m_notificationRules;
    QMap<QString, MessagingSender *> m_messagingSenders;
    QMap<QString, QMap<QString, QMap<QString, QString>>> m_addressCache;
    // The environment as the service found it, taken when entries are first applied.
    QMap<QString, QString> m_startEnvironment;
    bool m_bEnvironmentTaken = false;
};

#endif
