/*
 * Adds database rows to file settings: the database overload selects the rows, then hands them to
 * the list overload, which stores each through setDbValue.
 */
#include "inisettingsex.h"

IniSettingsEx::IniSettingsEx() = default;

IniSettingsEx::IniSettingsEx(const QString &fileName) : IniSettings(fileName) {}

IniSettingsEx *IniSettingsEx::instance()
{
    static IniSettingsEx settings;
    return &settings;
}

void IniSettingsEx::readDbEntries(const QList<IniSettingsEntry> &entries)
{
    for (const IniSettingsEntry &entry : entries)
        setDbValue(entry.keyName(), entry.value());
}

bool IniSettingsEx::readDbEntries(const QSqlDatabase &db, const QString &iniName,
                                  const QStringList &keyPatterns, QString *error)
{
    IniSettingsEntryList entries;
    // Returning before anything is added leaves the present settings unchanged when the query
    // fails.
    if (!entries.select(db, iniName, keyPatterns, error))
        return false;
    readDbEntries(entries);
    return true;
}
