/*
 * Describes one automation as a copyable value: its name, ini file, three service ports and the
 * options of its SOAP script service. The values sit behind a QSharedDataPointer, so copies share
 * one block until a non-const access detaches it.
 */
#ifndef QUV_AUTOMATIONSETTINGS_H
#define QUV_AUTOMATIONSETTINGS_H

#include <QSharedDataPointer>
#include <QString>

// The settings of one automation that an automation server serves.
class AutomationSettings
{
public:
    // Incomplete here, so the copy operations and the destructor must be defined where this class
    // is complete.
    class AutomationSettingsData;

    explicit AutomationSettings(const QString &name);
    AutomationSettings(const AutomationSettings &other);
    AutomationSettings &operator=(const AutomationSettings &other);
    ~AutomationSettings();

    QString name() const;
    void setName(const QString &name);
    QString automationIniFile() const;
    void setAutomationIniFile(const QString &file);
    int webServicePort() const;
    void setWebServicePort(int port);
    int httpServicePort() const;
    void setHttpServicePort(int port);
    int scriptSoapServicePort() const;
    void setScriptSoapServicePort(int port);
    bool scriptSoapSkipSSL() const;
    void setScriptSoapSkipSSL(bool skip);
    int scriptSoapMaxServeCount() const;
    void setScriptSoapMaxServeCount(int count);

private:
    QSharedDataPointer<AutomationSettingsData> d;
};

#endif
