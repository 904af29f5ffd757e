#ifndef QUV_AUTOMATIONINI_H
#define QUV_AUTOMATIONINI_H

#include <QString>

// Loads "quvautomation.ini" into the process-wide settings and fills the keys that the file
// lacks from the rows of quv_ini_settings for "quvautomation".
class AutomationIni
{
public:
    AutomationIni() = default;

    // The settings folder of the installation.
    static QString settingsDir();
    // With isHomeDir the path names a sub-folder of the settings folder (empty: the folder
    // itself) that holds "quvautomation.ini"; otherwise it is the file (empty: the default
    // file). True when the file was read; a database that cannot be reached only costs its rows.
    static bool load(const QString &path, bool isHomeDir);
    // Keys that only the file may set: the commands that send and receive runs as programs.
    // Whoever can write the settings table must not be able to choose them.
    static bool isFileOnlyKey(const QString &key);

private:
    static void readDatabaseRows(const QStringList &fileKeys);
};

#endif
