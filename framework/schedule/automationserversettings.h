/*
 * Declares one process-wide settings object that code reaches through instance and edits through
 * plain setters and indexed lists. The simple setters store what they get, with no range check and
 * no change signal. Contacts and start-up programs are kept by position, while automations and
 * script jobs can be found by position or name. The same automation name links an entry to the
 * script jobs that list it, so removal belongs in the methods here and not in a caller's copy of a
 * list.
 */
#ifndef QUV_AUTOMATIONSERVERSETTINGS_H
#define QUV_AUTOMATIONSERVERSETTINGS_H

#include "automationsettings.h"
#include "contact.h"
#include "program.h"
#include "scriptjob.h"

#include <QDir>
#include <QList>
#include <QVariantMap>

// The settings of an automation server, held in memory for the whole process. The model has no
// loader or writer of its own and is meant for one thread.
class AutomationServerSettings
{
public:
    // The one instance; the first call must come before a second thread uses it.
    static AutomationServerSettings *instance();

    // Stored and returned as plain text; no method of this class opens the file.
    QString filename() const { return m_filename; }
    void setFilename(const QString &filename) { m_filename = filename; }
    QString automationPath() const { return m_automationPath; }
    void setAutomationPath(const QString &path) { m_automationPath = path; }
    QString serviceLogFile() const { return m_serviceLogFile; }
    void setServiceLogFile(const QString &file) { m_serviceLogFile = file; }
    QString serviceLogLevel() const { return m_serviceLogLevel; }
    void setServiceLogLevel(const QString &level) { m_serviceLogLevel = level; }
    // Any int is accepted; a caller that opens a socket has to check the range itself.
    int serverPort() const { return m_serverPort; }
    void setServerPort(int port) { m_serverPort = port; }
    QString serverAddress() const { return m_serverAddress; }
    void setServerAddress(const QString &address) { m_serverAddress = address; }
    bool workerDisabled() const { return m_workerDisabled; }
    void setWorkerDisabled(bool disabled) { m_workerDisabled = disabled; }
    // Returned by value: to change one variable, edit the copy and give the whole map back to
    // setWorkerEnv.
    QVariantMap workerEnv() const { return m_workerEnv; }
    void setWorkerEnv(const QVariantMap &env) { m_workerEnv = env; }
    bool workerKeepLog() const { return m_workerKeepLog; }
    void setWorkerKeepLog(bool keep) { m_workerKeepLog = keep; }
    QString smtpServer() const { return m_smtpServer; }
    void setSmtpServer(const QString &server) { m_smtpServer = server; }
    QString senderEmail() const { return m_senderEmail; }
    void setSenderEmail(const QString &email) { m_senderEmail = email; }
    QString smtpUserName() const { return m_smtpUserName; }
    void setSmtpUserName(const QString &name) { m_smtpUserName = name; }
    QString smtpPassword() const { return m_smtpPassword; }
    void setSmtpPassword(const QString &password) { m_smtpPassword = password; }
    QString smtpAuthentication() const { return m_smtpAuthentication; }
    void setSmtpAuthentication(const QString &authentication) { m_smtpAuthentication = authentication; }
    bool smtpUseSSL() const { return m_smtpUseSSL; }
    void setSmtpUseSSL(bool useSSL) { m_smtpUseSSL = useSSL; }
    QString upgradesUrl() const { return m_upgradesUrl; }
    void setUpgradesUrl(const QString &url) { m_upgradesUrl = url; }
    // The list is a copy, cheap through Qt's implicit sharing; appending to it does not change the
    // settings.
    QList<Contact> upgradeContacts() const { return m_upgradeContacts; }
    void setUpgradeContacts(const QList<Contact> &contacts) { m_upgradeContacts = contacts; }
    QString upgradeDomain() const { return m_upgradeDomain; }
    void setUpgradeDomain(const QString &domain) { m_upgradeDomain = domain; }
    QString upgradeUsername() const { return m_upgradeUsername; }
    void setUpgradeUsername(const QString &name) { m_upgradeUsername = name; }
    QString upgradePassword() const { return m_upgradePassword; }
    void setUpgradePassword(const QString &password) { m_upgradePassword = password; }
    QList<Contact> notificationContacts() const { return m_notificationContacts; }
    void setNotificationContacts(const QList<Contact> &contacts) { m_notificationContacts = contacts; }
    // This list and the automations have no setter for the whole list; they grow and shrink
    // through the add, set and remove methods below.
    QList<Program> startupList() const { return m_startupList; }
    QList<AutomationSettings> automations() const { return m_automations; }
    QString messagingFolder() const { return m_messagingFolder; }
    void setMessagingFolder(const QString &folder) { m_messagingFolder = folder; }
    QList<ScriptJob> scriptJobs() const { return m_scriptJobs; }
    // Replaces the whole list and does not check that the automations named by the jobs exist.
    void setScriptJobs(const QList<ScriptJob> &jobs);

    // The folder of the service log file.
    QDir logFileDir() const;
    // Empties the automation path, log file and level, upgrades URL and the lists of upgrade and
    // notification contacts, automations, start-up programs and the worker environment.
    void clear();

    // Adds a single contact in spite of its plural name; setUpgradeContacts replaces the whole
    // list.
    void addUpgradeContacts(const Contact &contact);
    void addNotificationContact(const Contact &contact);
    // The three indexed methods for notification contacts tolerate a bad index: reading gives a
    // default contact, writing and removing do nothing and do not report it.
    Contact notificationContact(int index) const;
    void setNotificationContact(int index, const Contact &contact);
    void removeNotificationContact(int index);

    void addStartupProgram(const Program &program);
    // The indexes follow the order in which the programs were added, and removing one moves the
    // later ones down: after removing 0, the former 1 is 0.
    Program startupProgram(int index) const;
    void setStartupProgram(int index, const Program &program);
    void removeStartupProgram(int index);

    // Accepts a name that is already in the list; name lookups then find the earlier entry.
    void addAutomation(const AutomationSettings &automation);
    AutomationSettings automation(int index) const;
    // Pass the flag when a miss has to be told apart, since the result on a miss is an automation
    // with an empty name.
    AutomationSettings findAutomation(const QString &name, bool *found = nullptr) const;
    // Replaces the automation of the same name, or appends it.
    void setAutomation(const AutomationSettings &automation);
    // A negative index puts it first, one at or past the end appends it.
    void setAutomation(int index, const AutomationSettings &automation);
    // Both removals also strike the automation's name from the script jobs and return false when
    // nothing matched.
    bool removeAutomationAt(int index);
    bool removeAutomation(const QString &name);

    // Script jobs may share a name; this appends without comparing.
    void addSciptJob(const ScriptJob &job);
    ScriptJob scriptJob(int index) const;
    // Follows the same index rule as setAutomation with an index: below zero inserts first, at or
    // past the end appends.
    void setScriptJob(int index, const ScriptJob &job);
    bool removeScriptJob(const QString &name);
    // Returns false for an index outside the list and leaves the automations alone, as these hold
    // no reference back to the jobs.
    bool removeScriptJobAt(int index);

private:
    // Private, so that instance is the way to get an object; the deleted copy operations below
    // keep a caller from editing a stray copy by mistake.
    AutomationServerSettings();
    AutomationServerSettings(const AutomationServerSettings &) = delete;
    AutomationServerSettings &operator=(const AutomationServerSettings &) = delete;

    // Does the script job half of removing an automation; both removal methods call it so that
    // jobs do not keep the name.
    void removeFromScriptJobs(const QString &automationName);

    QString m_filename;
    // Starts as a folder beside the program and not empty; clear empties it without restoring that
    // value.
    QString m_automationPath;
    QString m_serviceLogFile;
    QString m_serviceLogLevel;
    // The port until setServerPort is called; clear does not touch it.
    int m_serverPort = 8078;
    QString m_serverAddress;
    bool m_workerDisabled = false;
    // Variable names map to values; emptied by clear, while the two other worker settings are
    // kept.
    QVariantMap m_workerEnv;
    bool m_workerKeepLog = false;
    QString m_smtpServer;
    QString m_senderEmail;
    QString m_smtpUserName;
    QString m_smtpPassword;
    QString m_smtpAuthentication;
    bool m_smtpUseSSL = false;
    QString m_upgradesUrl;
    // Emptied by clear together with the upgrades URL, whereas the upgrade domain, user name and
    // password remain.
    QList<Contact> m_upgradeContacts;
    QString m_upgradeDomain;
    QString m_upgradeUsername;
    QString m_upgradePassword;
    QList<Contact> m_notificationContacts;
    QList<Program> m_startupList;
    // The order matters to callers that use indexes, and the name serves as the key for lookups
    // and for script jobs.
    QList<AutomationSettings> m_automations;
    QString m_messagingFolder;
    // Each job holds automation names, not pointers or indexes, so reordering the automations does
    // not disturb it.
    QList<ScriptJob> m_scriptJobs;
};

#endif
