/*
 * Implements a small value type whose fields live in a separate reference-counted data object
 * reached through d. The getters and setters pass values straight through with no checks, so
 * ranges are up to the caller.
 */
#include "automationsettings.h"

class AutomationSettings::AutomationSettingsData : public QSharedData
{
public:
    QString name;
    QString automationIniFile;
    // The three ports start at 0 until a setter is called.
    int webServicePort = 0;
    int httpServicePort = 0;
    int scriptSoapServicePort = 0;
    bool scriptSoapSkipSSL = false;
    // Starts at -1 and not 0, so an untouched count differs from one set to zero.
    int scriptSoapMaxServeCount = -1;
};

// An empty name is accepted; AutomationServerSettings returns such an object when a lookup finds
// nothing.
AutomationSettings::AutomationSettings(const QString &name)
    : d(new AutomationSettingsData)
{
    d->name = name;
}

// Defaulted here, below the data class, because copying and destroying the handle needs its full
// definition.
AutomationSettings::AutomationSettings(const AutomationSettings &other) = default;
AutomationSettings &AutomationSettings::operator=(const AutomationSettings &other) = default;
AutomationSettings::~AutomationSettings() = default;

QString AutomationSettings::name() const { return d->name; }
// Script jobs keep automation names as text, so a rename does not reach them.
void AutomationSettings::setName(const QString &name) { d->name = name; }
QString AutomationSettings::automationIniFile() const { return d->automationIniFile; }
void AutomationSettings::setAutomationIniFile(const QString &file) { d->automationIniFile = file; }
int AutomationSettings::webServicePort() const { return d->webServicePort; }
void AutomationSettings::setWebServicePort(int port) { d->webServicePort = port; }
int AutomationSettings::httpServicePort() const { return d->httpServicePort; }
void AutomationSettings::setHttpServicePort(int port) { d->httpServicePort = port; }
int AutomationSettings::scriptSoapServicePort() const { return d->scriptSoapServicePort; }
void AutomationSettings::setScriptSoapServicePort(int port) { d->scriptSoapServicePort = port; }
bool AutomationSettings::scriptSoapSkipSSL() const { return d->scriptSoapSkipSSL; }
void AutomationSettings::setScriptSoapSkipSSL(bool skip) { d->scriptSoapSkipSSL = skip; }
int AutomationSettings::scriptSoapMaxServeCount() const { return d->scriptSoapMaxServeCount; }
void AutomationSettings::setScriptSoapMaxServeCount(int count) { d->scriptSoapMaxServeCount = count; }
