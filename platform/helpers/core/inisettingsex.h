#ifndef QUV_INISETTINGSEX_H
#define QUV_INISETTINGSEX_H

#include "inisettings.h"
#include "inisettingsentry.h"

// Settings of a file together with the rows that quv_ini_settings holds for the same ini.
class IniSettingsEx : public IniSettings
{
public:
    IniSettingsEx();
    explicit IniSettingsEx(const QString &fileName);

    static IniSettingsEx *instance();

    // Adds the rows' keys and values. A key that the file holds keeps the file's value; rows
    // of the same key replace each other in list order.
    void readDbEntries(const QList<IniSettingsEntry> &entries);
    // Selects the rows of `iniName` matching `keyPatterns` (LIKE patterns, all keys when empty)
    // and adds them; false when the selection fails (nothing is added then).
    bool readDbEntries(const QSqlDatabase &db, const QString &iniName, const QStringList &keyPatterns = {},
                       QString *error = nullptr);
};

#endif
