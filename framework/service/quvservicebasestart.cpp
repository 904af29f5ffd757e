// The start of a service: settings, lock, log, database, then the parts the service brings up;
// a start that fails says why in the monitor row and ends the event loop.
#include "quvservicebase.h"
#include "quvservicebase_p.h"

#include "emailmessagingplugin.h"
#include "serviceentry.h"
#include "database.h"
#include "databaseentry.h"
#include "httpserver.h"
#include "inisettingscheck.h"
#include "inisettingsex.h"
#include "logging.h"
#include "servicescriptmanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QtDebug>

#include <climits>
#include <cstdio>

namespace {

const char EntryIdTimeFormat[] = "yyyyMMddhhmmsszzz";

// More threads per listener than this serve no machine this runs on.
const int MaxHttpThreads = 256;

} // namespace

void QUVServiceBase::start()
{
    qDebug("QUVServiceBase::start");
    init(true);
}

void QUVServiceBase::init(bool writeMonitorRow)
{
    qDebug("QUVServiceBase::init: begin");
    qDebug("QUVServiceBase::init: loadSettingsCommon");
    loadSettingsCommon();

    const QString directory = dataDir();
    qDebug().noquote() << "QUVServiceBase::init: dataDir=" + directory;
    if (!QFileInfo::exists(directory) && !QDir().mkpath(directory))
        qWarning().noquote() << "QUVServiceBase::init: cannot create the data folder" << directory;
    // The lock comes before the log file: a second run of the service must leave the running
    // one's log folder, lock file and monitor row as they are.
    qDebug("QUVServiceBase::init: setLock");
    if (!setLock(directory)) {
        refuseSecondInstance(directory);
        return;
    }
    qDebug("QUVServiceBase::init: setLoggingFile");
    setLoggingFile(true);
    // The lock names this run's log, so that a crash of this run marks it in turn.
    writeLock();
    qDebug("QUVServiceBase::init: loadTranslations");
    loadTranslations();

    // The notification rules of the per-service file are known before the database is tried,
    // so that a database that cannot be reached is reported to their receivers.
    loadSettings();
    loadContacts();

    qDebug("QUVServiceBase::init: connect to database");
    QString error;
    if (!connectToDatabase(&error)) {
        m_bStartSucceeded = false;
        startError(QCoreApplication::translate("QUVServiceBase", "FAILED_TO_CONNECT_TO_DATABASE_%1",
                                               "Could not connect to the database: %1").arg(error));
        serviceMessage(ServiceError::DatabaseConnectFailed, error);
        stopInStart();
        return;
    }

    if (!applyServiceSettings())
        return;
    startServiceParts(writeMonitorRow);
    qDebug("QUVServiceBase::init: end");
}

// The start's settings once the database is there: the global ones, then the per-service file's.
bool QUVServiceBase::applyServiceSettings()
{
    qDebug("QUVServiceBase::init: loadSettingsDb");
    loadSettingsDb();
    qDebug("QUVServiceBase::init: loadSettings");
    loadSettings();
    IniSettingsCheck check(m_specialIni.data());
    int internalPort = 0;
    int httpThreads = 0;
    // A port the internal channel cannot take would otherwise be reported as no port at all.
    if (!check.port(QStringLiteral("internalPort"), 0, &internalPort)
        || !check.integer(QStringLiteral("httpThreads"), 0, MaxHttpThreads, 0, &httpThreads)) {
        failStartOnSetting(check.errorString());
        return false;
    }
    // The log folder's rule was made before the per-service file could be read; its age
    // follows that file's "logDeleteDays" once it is.
    if (!m_fileDeleteRules.isEmpty() && !m_qsLogFileName.isEmpty()) {
        m_fileDeleteRules.first().days = IniSettingsCheck(m_specialIni.data())
                                             .integerOr(QStringLiteral("logDeleteDays"), INT_MIN, INT_MAX,
                                                        m_fileDeleteRules.first().days, 0);
    }
    // The threads each HTTP listener of this program serves its connections on: "httpThreads" of
    // its settings (1: all on the main thread, as the handlers are), else the cores the program
    // may run on.
    HttpServer::setDefaultThreadCount(httpThreads);
    // The deadlines of its requests and TLS handshakes and the oldest TLS version its listeners
    // take, the same for every listener of the program; a bad value keeps its default, said so.
    QStringList boundErrors;
    HttpServer::setDefaultBounds(HttpServer::boundsFromSettings(
        [this](const QString &key) { return m_specialIni ? m_specialIni->value(key) : QString(); }, &boundErrors));
    for (const QString &error : qAsConst(boundErrors))
        qWarning().noquote() << "QUVServiceBase::init: invalid setting in" << m_specialIni->filename() + ":" << error;
    return true;
}

// What the start brings up after its settings: plug-ins, script projects, contacts, the log
// level, the monitor row and the registration.
void QUVServiceBase::startServiceParts(bool writeMonitorRow)
{
    if (!m_emailPlugin) {
        m_emailPlugin = new EmailMessagingPlugin(this);
        registerScriptPlugin(m_emailPlugin, nullptr);
    }
    DatabaseEntry::setCompressBlobs(true);
    m_scriptManager->loadScriptProjects(QSet<QString>());
    qDebug("QUVServiceBase::init: loadContacts");
    loadContacts();
    storeNotificationRecipients();

    const int level = logLevelSetting();
    qDebug() << "QUVServiceBase::init: logLevel=" << level;
    setLogLevel(level);

    if (writeMonitorRow)
        writeMonitorRowOfRun();
    qDebug("QUVServiceBase::init: registerToDatabase");
    registerToDatabase(m_db, QString());
    if (m_bDependentCompanies)
        registerDependentCompanies(m_db);
}

// This run's row in the monitor table, with the internal port once the channel listens.
void QUVServiceBase::writeMonitorRowOfRun()
{
    const qint64 pid = QCoreApplication::applicationPid();
    const QDateTime now = QDateTime::currentDateTime();
    m_qsServiceEntryId = now.toString(QString::fromLatin1(EntryIdTimeFormat)) + QLatin1Char('-') + QString::number(pid);
    qDebug().noquote() << "QUVServiceBase::init: m_qsServiceEntryId=" + m_qsServiceEntryId;

    // Rows that earlier runs of the service left behind (a crash, a kill) go first.
    ServiceEntry old(QString::fromLatin1(MonitorTable));
    old.setProperty("service", m_qsServiceId);
    if (!DatabaseEntry::removeEntry(m_db, &old, {QStringLiteral("service")}))
        setLastError(DatabaseEntry::lastError(), QStringLiteral("init"));

    ServiceEntry row(QString::fromLatin1(MonitorTable));
    row.setProperty("id", m_qsServiceEntryId);
    row.setProperty("service", m_qsServiceId);
    row.setProperty("pid", pid);
    row.setProperty("started", now);
    row.setProperty("log", m_qsLogFileName);
    row.setProperty("error", 0);
    int port = 0;
    if (startInternalHttpServer(port))
        row.setProperty("port", port);
    qDebug().noquote() << "QUVServiceBase::init: id=" + m_qsServiceEntryId << "service=" + m_qsServiceId;
    if (!DatabaseEntry::removeEntries(m_db, QString::fromLatin1(MonitorTable),
                                      CCriteria(QStringLiteral("service"), CCriteria::Equal, m_qsServiceId)))
        setLastError(DatabaseEntry::lastError(), QStringLiteral("init"));
    if (!DatabaseEntry::addEntry(m_db, &row))
        setLastError(DatabaseEntry::lastError(), QStringLiteral("init"));
}

void QUVServiceBase::afterStart()
{
    qDebug("QUVServiceBase::afterStart: begin");
    deleteOldData();
    startLogResetTimer();
    serviceMessage(ServiceError::ServiceStart);
    qDebug("QUVServiceBase::afterStart: end");
}

void QUVServiceBase::startError(const QString &qsText)
{
    qDebug().noquote() << "QUVServiceBase::startError: begin; " + qsText;
    printTo(stderr, local(qsText) + '\n');
    logMessage(qsText, Error);
    // Standard error of a daemon is /dev/null; the launching process prints this text instead.
    setErrorText(qsText);
    if (!connectToDatabase()) {
        qWarning("QUVServiceBase::startError: failed to open local database");
        return;
    }
    if (m_qsServiceEntryId.isEmpty())
        return;
    ServiceEntry row(QString::fromLatin1(MonitorTable));
    row.setProperty("id", m_qsServiceEntryId);
    row.setProperty("error", 1);
    row.setProperty("error_string", qsText);
    if (!DatabaseEntry::updateEntry(m_db, &row, {QStringLiteral("id")},
                                    {QStringLiteral("error"), QStringLiteral("error_string")}))
        setLastError(DatabaseEntry::lastError(), QStringLiteral("startError"));
    // The row keeps the reason: the stop that follows leaves it alone.
    m_qsServiceEntryId.clear();
}

void QUVServiceBase::failStartOnSetting(const QString &text)
{
    qWarning().noquote() << "QUVServiceBase::init: " + text;
    m_bStartSucceeded = false;
    startError(text);
    serviceMessage(ServiceError::ServiceStartFailed, text);
    stopInStart();
}

void QUVServiceBase::stopInStart()
{
    qDebug("QUVServiceBase::stopInStart: begin");
    // A start that ends here has failed, whether or not the caller clears the flag itself.
    m_bStartSucceeded = false;
    internalStop();
    QTimer::singleShot(0, m_application ? static_cast<QObject *>(m_application) : this, [] {
        QCoreApplication::quit();
    });
    qDebug("QUVServiceBase::stopInStart: end");
}
