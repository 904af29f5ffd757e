#include "appdatadir.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

QString appDataDir()
{
    // The user's own data folder, so a service run by its account keeps its data in that
    // account's home (XDG_DATA_HOME is honoured). A process without any home falls back to the
    // program's folder rather than the working folder, which changes with how it was started.
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!location.isEmpty())
        return QDir::cleanPath(location);
    return QCoreApplication::applicationDirPath();
}
