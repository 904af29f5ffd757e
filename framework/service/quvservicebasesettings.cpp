// Where a service's settings and data live, and how they are read, from the files and from the
// database, and read again while it runs.
#include "quvservicebase.h"
#include "quvservicebase_p.h"

#include "quvservices.h"
#include "messagingsender.h"
#include "inisettingsex.h"
#include "logging.h"

#include <QDir>
#include <QSettings>
#include <QtDebug>

// An empty m_qsHome means the standard settings folder, a relative one a folder below it, and an
// absolute one replaces it entirely.
QString QUVServiceBase::settingsDir() const
{
    if (m_qsHome.isEmpty())
        return QString::fromLatin1(SettingsDirectory);
    if (QDir::isAbsolutePath(m_qsHome))
        return QDir::cleanPath(m_qsHome);
    return QString::fromLatin1(SettingsDirectory) + QLatin1Char('/') + m_qsHome;
}

// The folder comes from the system-wide "DataDir" setting, or from a fixed default when that is
// empty. Nothing is created here; init() makes the folder if it does not exist.
QString QUVServiceBase::dataDir() const
{
    QSettings settings(QSettings::SystemScope, QStringLiteral("QuvZarn"), QStringLiteral("Server"));
    qDebug().noquote() << "QUVServiceBase::dataDir: file=" + settings.fileName();
    qDebug() << "QUVServiceBase::dataDir: childGroups=" << settings.childGroups();
    QString directory = settings.value(QStringLiteral("DataDir")).toString();
    if (directory.isEmpty())
        directory = QStringLiteral("/quvtraffic/") + m_qsServiceId;
    const QDir dir(directory);
    // The last folder has to be the service id, so that services sharing one DataDir keep their
    // data apart. For the id "abc", "/srv/data" becomes "/srv/data/abc", while "/srv/abc" stays as
    // it is.
    if (dir.dirName() != m_qsServiceId)
        directory = dir.absoluteFilePath(m_qsServiceId);
    qDebug().noquote() << "QUVServiceBase::dataDir: " + directory;
    return directory;
}

// The file name is set only when the object is made, so a later change of m_qsHome does not move
// it. Reading the file is left to the caller.
void QUVServiceBase::ensureCommonIni()
{
    if (m_commonIni)
        return;
    m_commonIni.reset(new IniSettingsEx);
    m_commonIni->setFilename(settingsDir() + QStringLiteral("/quvservices.ini"));
}

// m_specialIni stays null for a service without a special ini name, which is why its users test
// the pointer first.
void QUVServiceBase::ensureSpecialIni()
{
    if (m_qsSpecialIniName.isEmpty() || m_specialIni)
        return;
    m_specialIni.reset(new IniSettingsEx);
    m_specialIni->setFilename(QDir::isAbsolutePath(m_qsSpecialIniName)
                                  ? m_qsSpecialIniName
                                  : settingsDir() + QLatin1Char('/') + m_qsSpecialIniName);
}

void QUVServiceBase::loadSettingsCommon()
{
    qDebug("QUVServiceBase::loadSettingsCommon: begin");
    ensureCommonIni();
    m_commonIni->readFromFile(QString(), false);
    qDebug("QUVServiceBase::loadSettingsCommon: setEnvironment");
    setEnvironment();
    qDebug("QUVServiceBase::loadSettingsCommon: end");
}

// A start runs this twice: before the database is tried, and again after loadSettingsDb.
void QUVServiceBase::loadSettings()
{
    qDebug("QUVServiceBase::loadSettings: begin");
    ensureSpecialIni();
    if (m_specialIni)
        m_specialIni->readFromFile(QString(), false);
    qDebug("QUVServiceBase::loadSettings: setEnvironment");
    setEnvironment();
    qDebug("QUVServiceBase::loadSettings: end");
}

// Needs the main connection, since getIniEntries selects through m_db.
void QUVServiceBase::loadSettingsDb()
{
    qDebug("QUVServiceBase::loadSettingsDb: begin");
    ensureSpecialIni();
    const IniSettingsEntryList entries = getIniEntries(m_qsServiceId);
    if (m_specialIni)
        m_specialIni->readDbEntries(entries);
    qDebug("QUVServiceBase::loadSettingsDb: setEnvironment");
    setEnvironment();
    qDebug("QUVServiceBase::loadSettingsDb: end");
}

// Key patterns that getIniEntries passes to its select; an empty list skips the query altogether.
QStringList QUVServiceBase::iniKeysFromDb() const
{
    return {QStringLiteral("serviceError%")};
}

IniSettingsEntryList QUVServiceBase::getIniEntries(const QString &iniName)
{
    qDebug().noquote() << "QUVServiceBase::getIniEntries: begin, ini name=" + iniName;
    IniSettingsEntryList entries;
    const QStringList patterns = iniKeysFromDb();
    if (patterns.isEmpty())
        return entries;
    QString error;
    // A failed select is only logged, so loading goes on with the settings from the files.
    if (!entries.select(m_db, iniName, patterns, &error))
        qWarning().noquote() << "QUVServiceBase::getIniEntries: select failed: error=" + error;
    qDebug() << "QUVServiceBase::getIniEntries: end, count=" << entries.size();
    return entries;
}

// Both inis are emptied before anything is read, so that a key since removed from its source does
// not linger. The order then matches a start: common file, database, per-service file. The
// contacts and the log level follow because they depend on the settings just read.
void QUVServiceBase::reloadSettings()
{
    qDebug("QUVServiceBase::reloadSettings: begin");
    qDebug("QUVServiceBase::reloadSettings: clear common ini");
    ensureCommonIni();
    m_commonIni->clear();
    qDebug("QUVServiceBase::reloadSettings: clear special ini");
    ensureSpecialIni();
    if (m_specialIni)
        m_specialIni->clear();
    qDebug("QUVServiceBase::reloadSettings: loadSettingsCommon");
    loadSettingsCommon();
    qDebug("QUVServiceBase::reloadSettings: loadSettingsDb");
    loadSettingsDb();
    qDebug("QUVServiceBase::reloadSettings: loadSettings");
    loadSettings();
    qDebug("QUVServiceBase::reloadSettings: loadContacts");
    loadContacts();
    // A changed server, password or account applies to the next notice, without a restart.
    for (MessagingSender *sender : qAsConst(m_messagingSenders))
        sender->clearSettingsCache();
    storeNotificationRecipients();
    const int level = logLevelSetting();
    qDebug() << "QUVServiceBase::reloadSettings: setLogLevel" << level;
    setLogLevel(level);
    qDebug("QUVServiceBase::reloadSettings: end");
}

int QUVServiceBase::logLevelSetting() const
{
    const QString value = m_specialIni ? m_specialIni->value(QStringLiteral("logLevel")) : QString();
    // An empty value, which is also what a service without a special ini gets, and exactly "Debug"
    // give 7. Anything else gives 6, "debug" in lower case included.
    return value.isEmpty() || value == QLatin1String("Debug") ? 7 : 6;
}
