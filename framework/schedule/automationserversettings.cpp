/*
 * Edits the in-memory lists of contacts, start-up programs, automations and script jobs behind the
 * one settings object. Lists are addressed by index, automations and script jobs also by name,
 * where the first match counts. Script jobs refer to automations by name, so removing an
 * automation also strikes its name from the jobs. Getters return copies: to change an element, a
 * caller fetches it, edits the copy and stores it through a setter.
 */
#include "automationserversettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

namespace {

// Before the first element for a negative index, after the last for one at or past the end,
// else in place of the element at the index.
template <typename T>
void placeAt(QList<T> &list, int index, const T &value, const char *method)
{
    // With three elements, index -1 puts the value first, 3 appends it and 2 replaces the last
    // one. No index is rejected, and an insert at the front moves the others up by one.
    if (index < 0) {
        qDebug().noquote() << QLatin1String(method) + QLatin1String("prepend");
        list.prepend(value);
    } else if (index >= list.size()) {
        qDebug().noquote() << QLatin1String(method) + QLatin1String("append");
        list.append(value);
    } else {
        list[index] = value;
    }
}

} // namespace

// The object is never deleted, so the pointer stays valid even while other static objects are
// being destroyed at exit.
AutomationServerSettings *AutomationServerSettings::instance()
{
    // created on first use and kept for the life of the process
    static AutomationServerSettings *settings = new AutomationServerSettings;
    return settings;
}

// The program folder comes from QCoreApplication, so the application object has to exist before
// the first call of instance. A program in /opt/app gets the path /opt/app/quvautomation4.
AutomationServerSettings::AutomationServerSettings()
    : m_automationPath(QCoreApplication::applicationDirPath() + QStringLiteral("/quvautomation4"))
    , m_serviceLogLevel(QStringLiteral("Debug"))
{
}

void AutomationServerSettings::setScriptJobs(const QList<ScriptJob> &jobs)
{
    qDebug() << "AutomationServerSettings::setScriptJobs";
    m_scriptJobs = jobs;
}

// Works on the path text, so the file need not exist: /var/log/a.log gives /var/log, and a bare
// a.log gives the current folder.
QDir AutomationServerSettings::logFileDir() const
{
    return QFileInfo(m_serviceLogFile).dir();
}

// Does not go back to the constructor's defaults: the automation path and log level end up empty.
// Script jobs, the server address and port, the mail login and the upgrade login keep their
// values.
void AutomationServerSettings::clear()
{
    m_automationPath.clear();
    m_serviceLogFile.clear();
    m_serviceLogLevel.clear();
    m_upgradesUrl.clear();
    m_upgradeContacts.clear();
    m_automations.clear();
    m_notificationContacts.clear();
    m_startupList.clear();
    m_workerEnv.clear();
}

void AutomationServerSettings::addUpgradeContacts(const Contact &contact)
{
    m_upgradeContacts.append(contact);
}

void AutomationServerSettings::addNotificationContact(const Contact &contact)
{
    m_notificationContacts.append(contact);
}

// An index outside the list, negative ones included, gives a default-built contact.
Contact AutomationServerSettings::notificationContact(int index) const
{
    return m_notificationContacts.value(index);
}

// Ignores an index outside the list, unlike the setters for automations and script jobs, which
// insert the value in that case.
void AutomationServerSettings::setNotificationContact(int index, const Contact &contact)
{
    if (index >= 0 && index < m_notificationContacts.size())
        m_notificationContacts[index] = contact;
}

void AutomationServerSettings::removeNotificationContact(int index)
{
    if (index >= 0 && index < m_notificationContacts.size())
        m_notificationContacts.removeAt(index);
}

void AutomationServerSettings::addStartupProgram(const Program &program)
{
    m_startupList.append(program);
}

Program AutomationServerSettings::startupProgram(int index) const
{
    return m_startupList.value(index);
}

// Can replace an existing entry but not add one; addStartupProgram does that.
void AutomationServerSettings::setStartupProgram(int index, const Program &program)
{
    if (index >= 0 && index < m_startupList.size())
        m_startupList[index] = program;
}

void AutomationServerSettings::removeStartupProgram(int index)
{
    if (index >= 0 && index < m_startupList.size())
        m_startupList.removeAt(index);
}

// Appends without looking for the same name. Use setAutomation without an index to keep names
// unique.
void AutomationServerSettings::addAutomation(const AutomationSettings &automation)
{
    m_automations.append(automation);
}

// An index outside the list gives an automation with an empty name.
AutomationSettings AutomationServerSettings::automation(int index) const
{
    return m_automations.value(index, AutomationSettings(QString()));
}

// The flag is written on both outcomes, and a null pointer is accepted. It tells a miss apart from
// a stored automation whose name is empty, as both return an empty name.
AutomationSettings AutomationServerSettings::findAutomation(const QString &name, bool *found) const
{
    if (found)
        *found = false;
    for (const AutomationSettings &automation : m_automations) {
        if (automation.name() == name) {
            if (found)
                *found = true;
            return automation;
        }
    }
    return AutomationSettings(QString());
}

// Keeps the position of an automation that is replaced, so indexes held by callers stay right; a
// new name goes to the end.
void AutomationServerSettings::setAutomation(const AutomationSettings &automation)
{
    qDebug() << "AutomationServerSettings::setAutomation(): name " << automation.name();
    for (AutomationSettings &existing : m_automations) {
        if (existing.name() == automation.name()) {
            existing = automation;
            return;
        }
    }
    qDebug() << "AutomationServerSettings::setAutomation(): append";
    m_automations.append(automation);
}

// Goes by position alone and does not compare names, so it can store a name that another entry
// already has.
void AutomationServerSettings::setAutomation(int index, const AutomationSettings &automation)
{
    qDebug() << "AutomationServerSettings::setAutomation(): pos " << index << ", name " << automation.name();
    placeAt(m_automations, index, automation, "AutomationServerSettings::setAutomation(): ");
}

void AutomationServerSettings::removeFromScriptJobs(const QString &automationName)
{
    for (ScriptJob &job : m_scriptJobs) {
        // Works on a copy of the job's names and stores it back if something was removed. Removing
        // A from A, B, A leaves B; a job left with no names stays in the list.
        QStringList names = job.automations();
        if (names.removeAll(automationName) > 0)
            job.setAutomations(names);
    }
}

bool AutomationServerSettings::removeAutomationAt(int index)
{
    qDebug() << "AutomationServerSettings::removeAutomationAt: begin; " << index;
    if (index < 0 || index >= m_automations.size())
        return false;
    // The name is taken before the removal, since afterwards the index refers to the next
    // automation or to none.
    const QString name = m_automations.at(index).name();
    m_automations.removeAt(index);
    removeFromScriptJobs(name);
    qDebug() << "AutomationServerSettings::removeAutomationAt: end";
    return true;
}

// Compares names exactly, case included; false means no match, with the script jobs untouched.
bool AutomationServerSettings::removeAutomation(const QString &name)
{
    for (int i = 0; i < m_automations.size(); ++i) {
        if (m_automations.at(i).name() == name) {
            removeFromScriptJobs(name);
            m_automations.removeAt(i);
            return true;
        }
    }
    return false;
}

void AutomationServerSettings::addSciptJob(const ScriptJob &job)
{
    m_scriptJobs.append(job);
}

ScriptJob AutomationServerSettings::scriptJob(int index) const
{
    return m_scriptJobs.value(index);
}

// Shares the index rules of placeAt, so a negative index or one past the end adds the job instead
// of failing.
void AutomationServerSettings::setScriptJob(int index, const ScriptJob &job)
{
    qDebug() << "AutomationServerSettings::setScriptJob(): pos " << index << ", name " << job.name();
    placeAt(m_scriptJobs, index, job, "AutomationServerSettings::setScriptJob(): ");
}

bool AutomationServerSettings::removeScriptJob(const QString &name)
{
    for (int i = 0; i < m_scriptJobs.size(); ++i) {
        if (m_scriptJobs.at(i).name() == name) {
            // Returning at once matters, because the removal shifts the later jobs down under the
            // loop index.
            m_scriptJobs.removeAt(i);
            return true;
        }
    }
    return false;
}

bool AutomationServerSettings::removeScriptJobAt(int index)
{
    if (index < 0 || index >= m_scriptJobs.size())
        return false;
    m_scriptJobs.removeAt(index);
    return true;
}
