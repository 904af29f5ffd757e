#ifndef QUV_INISETTINGSENTRY_H
#define QUV_INISETTINGSENTRY_H

#include <QList>
#include <QSharedDataPointer>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

class IniSettingsEntryData;

// One row of quv_ini_settings: a key of the ini named `ini_name`, held in the database.
// Columns are reached by name as well, so that a row reader can fill it column by column.
class IniSettingsEntry
{
public:
    IniSettingsEntry();
    IniSettingsEntry(const QString &iniName, const QString &keyName, const QString &value);
    IniSettingsEntry(const IniSettingsEntry &other);
    IniSettingsEntry &operator=(const IniSettingsEntry &other);
    ~IniSettingsEntry();

    static QString tableName();        // "quv_ini_settings"
    static QStringList properties();   // "ini_name", "key_name", "value"

    QVariant property(const QString &column) const;
    bool setProperty(const QString &column, const QVariant &value);

    QString iniName() const;
    void setIniName(const QString &iniName);
    QString keyName() const;
    void setKeyName(const QString &keyName);
    QString value() const;
    void setValue(const QString &value);

    bool operator==(const IniSettingsEntry &other) const;

private:
    QSharedDataPointer<IniSettingsEntryData> d;
};

class IniSettingsEntryList : public QList<IniSettingsEntry>
{
public:
    // Replaces the list with the rows of `iniName` whose key_name is LIKE one of `keyPatterns`
    // (every key of the ini when there are none), ordered by key. All values are bound.
    // On failure the list is left empty and `error` (when given) holds the driver's text.
    bool select(const QSqlDatabase &db, const QString &iniName, const QStringList &keyPatterns = {},
                QString *error = nullptr);
};

#endif
