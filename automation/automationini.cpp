/*
 * Builds one process-wide set of settings from two sources, the ini file first and the database
 * second. load() works out which file is meant, reads it into the shared IniSettingsEx instance
 * and only then passes the keys it found to readDatabaseRows(). That order matters because the
 * database connection is itself described by the settings just read. Rows from the table pass
 * through isFileOnlyKey() before they are merged. The result of load() depends on the file alone,
 * as database trouble is logged and leaves the file's settings in place.
 */
#include "automationini.h"

#include "ccriteria.h"
#include "database.h"
#include "databaseentry.h"
#include "databasesettingsmodel.h"
#include "inisettingsentry.h"
#include "inisettingsex.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QtDebug>

#include <cstdio>

namespace {

const char kIniName[] = "quvautomation";
const char kIniFile[] = "quvautomation.ini";

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

QString AutomationIni::settingsDir()
{
    return QStringLiteral("/etc/quvzarn");
}

bool AutomationIni::isFileOnlyKey(const QString &key)
{
    // The key is trimmed and compared without regard to case, so " PREprocesscommand12 " and
    // "postProcessCommandCount" both match. The anchors demand the whole key: "preProcessCommand"
    // with neither a number nor Count after it does not match.
    static const QRegularExpression commands(QStringLiteral("^(pre|post)ProcessCommand(Count|[0-9]+)$"),
                                             QRegularExpression::CaseInsensitiveOption);
    return commands.match(key.trimmed()).hasMatch();
}

bool AutomationIni::load(const QString &path, bool isHomeDir)
{
    qDebug().noquote() << "AutomationIni::load: begin, path=" + path + " isHomeDir=" + boolText(isHomeDir);
    IniSettingsEx *settings = IniSettingsEx::instance();
    QString file;
    if (isHomeDir) {
        QDir dir(settingsDir());
        // cd() fails when the sub-folder does not exist, which ends the load before any setting is
        // touched. With an empty path cd() is skipped, so the exists() check below has to cover
        // the settings folder itself.
        if (!path.isEmpty() && !dir.cd(path))
            return false;
        if (!dir.exists())
            return false;
        file = dir.filePath(QLatin1String(kIniFile));
    } else if (!path.isEmpty()) {
        file = path;
    } else {
        file = QDir(settingsDir()).filePath(QLatin1String(kIniFile));
    }
    // Qt finds SQL drivers as plugins, so the folder above the program's own must be on the
    // library path before the database is opened. A program in /x/bin adds /x.
    QDir programDir(QCoreApplication::applicationDirPath());
    if (programDir.cdUp())
        QCoreApplication::addLibraryPath(programDir.absolutePath());
    qDebug().noquote() << "AutomationIni::load: qsIniFilePath=" + file;

    const bool ok = settings->readFromFile(file, false);
    if (!ok) {
        const QByteArray line = (QStringLiteral("Could not open ini file ") + file + QLatin1Char('\n')).toLocal8Bit();
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    } else {
        readDatabaseRows(settings->keys());
    }
    qDebug().noquote() << "AutomationIni::load: end " + boolText(ok);
    return ok;
}

void AutomationIni::readDatabaseRows(const QStringList &fileKeys)
{
    // The deleter does nothing because the instance belongs to the process. An ordinary shared
    // pointer would destroy it when the model goes out of scope.
    QSharedPointer<IniSettings> shared(IniSettingsEx::instance(), [](IniSettings *) {});
    DatabaseSettingsModel model(shared);
    model.setPasswordEncrypted(true);
    model.addCustomKeys({QStringLiteral("serviceConnectionId")});
    model.load();
    const QString url = model.connectionUrl(0);
    bool opened = false;
    QSqlDatabase db = Database::open(url, &opened);
    if (!opened) {
        qWarning().noquote() << "AutomationIni::load: failed to connect to db, error=" + Database::lastError();
        Database::close(db);
        return;
    }
    // The file's keys travel as bound values of the query, so no key text can change it.
    CCriteria condition = CCriteria::allOf({CCriteria(QStringLiteral("ini_name"), CCriteria::Equal,
                                                      QLatin1String(kIniName))});
    // A file without keys excludes nothing, so the condition is left out rather than given an
    // empty list.
    if (!fileKeys.isEmpty()) {
        QVariantList keys;
        for (const QString &key : fileKeys)
            keys.append(key);
        condition.add(CCriteria(QStringLiteral("key_name"), CCriteria::NotIn, keys));
    }
    bool ok = false;
    const QList<QVariantMap> rows = DatabaseEntry::findEntries(db, IniSettingsEntry::tableName(),
                                                               IniSettingsEntry::properties(), condition,
                                                               CSortOrder{{QStringLiteral("key_name"), Qt::AscendingOrder}},
                                                               &ok);
    if (!ok) {
        qWarning().noquote() << "AutomationIni::load: select failed: error=" + DatabaseEntry::lastError()
                                    + " query=" + DatabaseEntry::lastQuery();
    } else {
        QList<IniSettingsEntry> entries;
        for (const QVariantMap &row : rows) {
            const QString key = row.value(QStringLiteral("key_name")).toString();
            // Keys present in the file were already excluded by the query. What is caught here is
            // a command the file does not set: the row is dropped with a warning and the remaining
            // rows still load.
            if (isFileOnlyKey(key)) {
                qWarning().noquote() << "AutomationIni::load: the settings table may not set " + key
                                            + "; only the file may";
                continue;
            }
            entries.append(IniSettingsEntry(row.value(QStringLiteral("ini_name")).toString(), key,
                                            row.value(QStringLiteral("value")).toString()));
        }
        IniSettingsEx::instance()->readDbEntries(entries);
    }
    Database::close(db);
}
