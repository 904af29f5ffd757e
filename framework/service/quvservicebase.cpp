#include "quvservicebase.h"

#include "qtservicebase_p.h"
#include "qtservicesocket.h"
#include "quvservicecontroller.h"
#include "quvservices.h"
#include "emailmessagingplugin.h"
#include "messagingsender.h"
#include "scriptmessagingplugin.h"
#include "scriptmessagingpluginlist.h"
#include "scriptobjectserviceapplication.h"
#include "servicescriptmanager.h"
#include "serviceentry.h"

#include "database.h"
#include "databasedetail.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "databasesettingsmodel.h"
#include "fileio.h"
#include "httpserver.h"
#include "messagingaccountlist.h"
#include "inisettingscheck.h"
#include "inisettingsex.h"
#include "localization.h"
#include "logging.h"
#include "quvsymetriccrypt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QLibraryInfo>
#include <QTranslator>
#include <QVector>
#include <QtConcurrent>
#include <QtDebug>

#include <climits>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char SettingsDirectory[] = "/etc/quvzarn";
const char TranslationsDirectory[] = "/usr/local/lib64/quv/translations";
const char LogTimeFormat[] = "yyyy-MM-dd_hh-mm-ss-zzz";
const char EntryIdTimeFormat[] = "yyyyMMddhhmmsszzz";
const char MonitorTable[] = "quv_cc_service_monitor";
const char RegistrationTable[] = "quv_server_services";
const int ConnectionCheckMsecs = 5000;
// The plug-in load mask under which the messaging plug-ins of stored projects are loaded.
const int MessagingPluginLoad = 64;

// More threads per listener than this serve no machine this runs on.
const int MaxHttpThreads = 256;
// Entries of "envCount" and "passwordEnvCount" beyond any environment a service is given.
const int MaxEnvironmentEntries = 10000;

// Base-10 numbers of the settings; a text that is no number counts as 0.
int settingToInt(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The agency endpoint that a new installation talks to until the administrator changes it.
const char DefaultAgencyEndpoint[] = "https://agency.quvzarn.com/endpoint";

const char *const DefaultEnvironment[] = {
    "QT_QPA_PLATFORM=offscreen",
    "LD_LIBRARY_PATH=/usr/local/lib64/quv",
    "TNS_ADMIN=/usr/local/lib/oracle/instantclient_12_1/network/admin",
    "QUV_DEBUG_FW=false",
    "QUV_DEBUG_SQLPROXY_SOCKET=false",
    "QUV_DEBUG_WEBSOCKET=false",
    "QUV_DEBUG_HTTP_SERVER=false",
    "OCI_DEBUG=false",
    "QUV_MOBILE_DISK_ROOT_PATH=/quvtraffic/quvmobileservice/documentroot",
};

const char *const DefaultCommonSettings[][2] = {
    {"companiesCount", "1"},
    {"connectionName", "Services"},
    {"connectionId", "Services"},
    {"dbName", ""},
    {"dbType", ""},
    {"host", ""},
    {"password", ""},
    {"port", ""},
    {"username", ""},
    {"valuesCount", "0"},
    {"passwordValuesCount", "0"},
    {"dbParamsCount", "0"},
    {"passwordDbParamsCount", "0"},
    {"notificationReceiverEmail", ""},
    {"notificationSenderEmail", ""},
    {"statusRefreshInterval", ""},
    {"serviceRefreshInterval", ""},
    {"endpoint", DefaultAgencyEndpoint},
    {"servicesMode", "single"},
    {"envCount", ""},
    {"passwordEnvCount", ""},
    {"contactCount", "0"},
    {"contactGroupCount", "0"},
    {"language", "en"},
    {"smtpUseSSL", "false"},
    {"useProxy", "false"},
    {"logLevel", "Debug"},
    {"connectionStatus", "2"},
};

QByteArray defaultEnvironment()
{
    QByteArray text;
    for (const char *line : DefaultEnvironment)
        text += QByteArray(line) + '\n';
    return text;
}

QByteArray defaultCommonSettings()
{
    QByteArray text;
    for (const auto &entry : DefaultCommonSettings)
        text += QByteArray(entry[0]) + " = " + entry[1] + '\n';
    return text;
}

QByteArray unitFile(const QString &serviceName, const QString &programPath)
{
    const QString text = QStringLiteral(
        "[Unit]\n"
        "Description=%1\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=forking\n"
        "#EnvironmentFile=/etc/sysconfig/xxx\n"
        "EnvironmentFile=/etc/quvzarn/env.txt\n"
        "ExecStart=%2\n"
        "LimitNOFILE=50000\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n").arg(serviceName, programPath);
    return text.toUtf8();
}

// Creates the file with the content unless something already exists under that name: an
// administrator's own copy is never touched, not even when it appears while we write. Both
// default files come to hold passwords, so they are the owner's alone whatever the umask.
void writeDefaultFile(const QString &path, const QByteArray &content)
{
    fileCreateSecret(path, content);
}

void printTo(FILE *stream, const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
}

QByteArray local(const QString &text)
{
    return text.toLocal8Bit();
}

// "-t": the exit status says whether something was stopped. systemd stops its own unit; a run
// outside systemd (with -e, or a daemon started by hand) is told through its control socket.
int stopAction(const QString &name, const QString &serviceId, QtServiceController &socketController)
{
    QUVServiceController controller(name, serviceId);
    bool stopped = false;
    if (controller.isRunning()) {
        stopped = controller.stop();
    } else if (sendCmd(socketController.serviceName(), QStringLiteral("alive"))) {
        // The daemon removes its socket once its clean-up is done; that is the sign it stopped.
        stopped = socketController.stop();
        for (int i = 0; stopped && i < 100 && socketController.isRunning(); ++i) {
            timespec pause {0, 100 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        stopped = stopped && !socketController.isRunning();
    } else {
        printTo(stderr, "The service " + local(name) + " is not running\n");
        return 1;
    }
    if (!stopped) {
        qErrnoWarning("The service could not be stopped.");
        return 1;
    }
    return 0;
}

// "-p", "-r" and "-c": told through the control socket; the daemon's answer is not awaited.
int pauseAction(QtServiceController &socketController)
{
    socketController.pause();
    return 0;
}

int resumeAction(QtServiceController &socketController)
{
    socketController.resume();
    return 0;
}

int commandAction(QtServiceController &socketController, int command)
{
    socketController.sendCommand(command);
    return 0;
}

// An administrator's own files are kept; only missing ones are written.
void writeDefaultFiles()
{
    const QDir directory(QString::fromLatin1(SettingsDirectory));
    if (!directory.exists())
        directory.mkpath(QStringLiteral("."));
    writeDefaultFile(directory.filePath(QStringLiteral("env.txt")), defaultEnvironment());
    writeDefaultFile(directory.filePath(QStringLiteral("quvservices.ini")), defaultCommonSettings());
    // The installation's own cipher key; the built-in one only serves where none was made.
    QUVSymetricCrypt::installKeyFile(QUVSymetricCrypt::keyFile());
}

} // namespace

QUVServiceBase::QUVServiceBase(int argc, char **argv, const QString &displayName, const QString &name)
    : QObject(nullptr),
      QtServiceBase(argc, argv, name.isEmpty() ? displayName : name),
      m_qsDisplayName(displayName)
{
    setStartupType(QtServiceController::AutoStartup);
    setServiceArgs({QStringLiteral("-name"), name.isEmpty() ? displayName : name});

    m_logResetTimer = new QTimer(this);
    m_logResetTimer->setSingleShot(true);
    connect(m_logResetTimer, &QTimer::timeout, this, &QUVServiceBase::onLogReset);

    m_connectionCheckTimer = new QTimer(this);
    m_connectionCheckTimer->setInterval(ConnectionCheckMsecs);
    connect(m_connectionCheckTimer, &QTimer::timeout, this, &QUVServiceBase::checkConnectionOnTimer);

    m_frameworkTables.append(QUVServices::table(QString::fromLatin1(MonitorTable)));
    m_frameworkTables.append(QUVServices::table(QString::fromLatin1(RegistrationTable)));

    m_scriptManager = new ServiceScriptManager(this, this);
    m_scriptManager->setPluginLoad(MessagingPluginLoad);
    m_messagingAccounts = new MessagingAccountList;
}

QUVServiceBase::~QUVServiceBase()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    delete m_messagingPlugins;
    delete m_messagingAccounts;
    delete m_driver.data();
    if (m_db.isValid())
        Database::close(m_db);
}

int QUVServiceBase::exec(const QMap<QString, QVariant> &options)
{
    qDebug().nospace() << "QUVServiceBase::exec: begin " << options;
    QtServiceController &socketController = serviceBasePrivate()->controller;
    // The first action asked for decides; later ones are not looked at.
    if (options.value(QStringLiteral("i")).toBool())
        return installAction(options);
    if (options.value(QStringLiteral("u")).toBool())
        return uninstallAction();
    if (options.value(QStringLiteral("s")).toBool())
        return statusAction();
    if (options.value(QStringLiteral("e")).toBool())
        return foregroundAction();
    const int command = options.value(QStringLiteral("c")).toInt();
    const bool stop = options.value(QStringLiteral("t")).toBool();
    const bool pause = options.value(QStringLiteral("p")).toBool();
    const bool resume = options.value(QStringLiteral("r")).toBool();
    // The socket is the name's and the user's, not the settings folder's: what answers there
    // may be the run of another folder, which these actions must leave alone.
    if ((stop || pause || resume || command != 0)
        && refuseOtherInstance(stop ? QStringLiteral("nothing was stopped.") : QStringLiteral("nothing was sent.")))
        return 1;
    if (stop)
        return stopAction(serviceName(), serviceId(), socketController);
    if (pause)
        return pauseAction(socketController);
    if (resume)
        return resumeAction(socketController);
    if (command != 0)
        return commandAction(socketController, command);
    return daemonStartAction();
}

int QUVServiceBase::installAction(const QMap<QString, QVariant> &options)
{
    QtServiceBasePrivate *d = serviceBasePrivate();
    const QString name = serviceName();
    // The application object gives the program's own path and the system settings.
    QList<QByteArray> bytes;
    for (const QString &argument : d->args)
        bytes.append(argument.toLocal8Bit());
    QVector<char *> argv;
    for (QByteArray &argument : bytes)
        argv.append(argument.data());
    argv.append(nullptr);
    int argc = bytes.size();
    QScopedPointer<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app.reset(new QCoreApplication(argc, argv.data()));

    writeDefaultFiles();

    QUVServiceController controller(name, serviceId());
    if (controller.isInstalled()) {
        printTo(stderr, "The service " + local(name) + " is already installed\n");
    } else if (!install(options.value(QStringLiteral("account")).toString(),
                        options.value(QStringLiteral("password")).toString())) {
        printTo(stderr, "The service " + local(name) + " could not be installed\n" + local(errorText()) + '\n');
        logMessage(QStringLiteral("The service %1 could not be installed\n%2").arg(name, errorText()), Error);
        return -1;
    } else {
        printTo(stdout, "The service " + local(name) + " has been installed under: " + local(d->filePath()) + '\n');
    }

    QSettings settings(QSettings::SystemScope, QStringLiteral("QuvZarn"), QStringLiteral("Services"));
    settings.beginGroup(name);
    settings.setValue(QStringLiteral("DisplayName"), displayName());
    settings.setValue(QStringLiteral("ProgramPath"), d->filePath());
    settings.endGroup();
    settings.sync();
    return 0;
}

int QUVServiceBase::uninstallAction()
{
    const QString name = serviceName();
    QUVServiceController controller(name, serviceId());
    if (!controller.isInstalled()) {
        printTo(stderr, "The service " + local(name) + " is not installed\n");
        return 0;
    }
    if (!controller.uninstall()) {
        printTo(stderr, "The service " + local(name) + " could not be uninstalled\n" + local(controller.lastError()) + '\n');
        logMessage(QStringLiteral("The service %1 could not be uninstalled\n%2").arg(name, controller.lastError()), Error);
        return -1;
    }
    printTo(stdout, "The service " + local(name) + " has been uninstalled.\n");
    return 0;
}

int QUVServiceBase::statusAction()
{
    QtServiceBasePrivate *d = serviceBasePrivate();
    const QString name = serviceName();
    QUVServiceController controller(name, serviceId());
    const QString program = d->args.value(0);
    printTo(stdout, "The service\n\t" + name.toLatin1() + "\n\t" + program.toLatin1() + "\n\n");
    printTo(stdout, QByteArray("is ") + (controller.isInstalled() ? "installed" : "not installed"));
    // A run with -e, or a daemon started by hand, is no unit of systemd's but answers on
    // its control socket.
    const bool running = controller.isRunning() || sendCmd(d->controller.serviceName(), QStringLiteral("alive"));
    // Only the instance of this settings folder counts as this service running.
    const bool other = running && refuseOtherInstance(QString());
    printTo(stdout, QByteArray(" and ") + (running && !other ? "running" : "not running") + "\n\n");
    return 0;
}

int QUVServiceBase::foregroundAction()
{
    QtServiceBasePrivate *d = serviceBasePrivate();
    qDebug("QUVServiceBase::exec: e");
    d->instanceFolder = instanceFolder();
    if (refuseWhileAnswered()) {
        printTo(stderr, local(errorText()) + '\n');
        return 1;
    }
    if (d->args.size() > 1)
        d->args.removeAt(1);
    int result = d->exec();
    // The event loop of a failed start ends normally; the caller still learns of the failure.
    if (result == 0 && !m_bStartSucceeded)
        result = 1;
    if (result != 0)
        qErrnoWarning("The service could not be started.");
    return result;
}

int QUVServiceBase::daemonStartAction()
{
    QtServiceBasePrivate *d = serviceBasePrivate();
    qDebug("QUVServiceBase::exec: start");
    d->instanceFolder = instanceFolder();
    if (refuseWhileAnswered()) {
        qWarning("QUVServiceBase::exec: start failed!");
        d->reportStartFailure();
        return -4;
    }
    if (d->start()) {
        qDebug("QUVServiceBase::exec: end");
        return 0;
    }
    qWarning("QUVServiceBase::exec: start failed!");
    // The launching process comes back here without an application only when a daemon of this
    // name answers on the control socket already.
    if (!QCoreApplication::instance() && errorText().isEmpty())
        setErrorText(QStringLiteral("The service %1 is already running.").arg(serviceName()));
    d->reportStartFailure();
    return -4;
}

bool QUVServiceBase::openFirstLogFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0640);
    if (fd < 0) {
        qWarning("QUVServiceBase::openFirstLogFile: cannot open %s: %s", name.constData(), std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
        qWarning("QUVServiceBase::openFirstLogFile: %s is not a file of this user; not logging to it", name.constData());
        ::close(fd);
        return false;
    }
    // The log writer opens by name; the name of the descriptor refers to the very file opened
    // above, so nothing swapped in at the path meanwhile is written to.
    const bool opened = ::setLoggingFile(QStringLiteral("/proc/self/fd/%1").arg(fd), false);
    ::close(fd);
    return opened;
}

bool QUVServiceBase::install(const QString &account, const QString &password)
{
    Q_UNUSED(account)
    Q_UNUSED(password)
    QFile file(QUVServiceController::unitFilePath(serviceId()));
    const QByteArray content = unitFile(serviceName(), QCoreApplication::applicationFilePath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size() && file.flush())
        return true;
    // The administrator is told which file and why, not only that the install failed.
    setErrorText(file.fileName() + QStringLiteral(": ") + file.errorString());
    return false;
}

void QUVServiceBase::createApplication(int &argc, char **argv)
{
    qDebug("QUVServiceBase::createApplication: begin");
    m_application = new QCoreApplication(argc, argv);
    qDebug() << "QUVServiceBase::createApplication: end" << m_application;
}

int QUVServiceBase::executeApplication()
{
    qDebug("QUVServiceBase::executeApplication");
    return QCoreApplication::exec();
}


// ---- Life cycle --------------------------------------------------------------------------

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

void QUVServiceBase::stop()
{
    qDebug("QUVServiceBase::stop: begin");
    qDebug("QUVServiceBase::stop: removeLock");
    removeLock(QString());
    qDebug("QUVServiceBase::stop: checkConnection");
    checkConnection(QStringLiteral("stop"));
    qDebug("QUVServiceBase::stop: internalStop");
    // "ServiceStop" goes out before the connection closes: its rules and accounts are read
    // through it.
    closeForStop(true);
    qDebug("QUVServiceBase::stop: end");
}

void QUVServiceBase::internalStop()
{
    closeForStop(false);
}

void QUVServiceBase::closeForStop(bool announceStop)
{
    qDebug("QUVServiceBase::internalStop: begin");
    qDebug("QUVServiceBase::internalStop: stop http internal server");
    if (m_internalHttpServer)
        m_internalHttpServer->closeAll();
    qDebug("QUVServiceBase::internalStop: remove lock");
    removeLock(QString());
    qDebug("QUVServiceBase::internalStop: unregister");
    if (m_db.isOpen()) {
        qDebug("QUVServiceBase::internalStop: single unregisterFromDatabase");
        unregisterFromDatabase(m_db);
    }
    if (m_bDependentCompanies && m_db.isOpen()) {
        qDebug("QUVServiceBase::internalStop: single unregisterDependentCompanies");
        unregisterDependentCompanies(m_db);
    }
    qDebug("QUVServiceBase::internalStop: unregister done");
    qDebug().noquote() << "QUVServiceBase::internalStop: m_qsServiceEntryId=" + m_qsServiceEntryId;
    if (m_db.isOpen() && !m_qsServiceEntryId.isEmpty()) {
        const bool failed = !m_qsStopErrorText.isEmpty();
        ServiceEntry row(QString::fromLatin1(MonitorTable));
        row.setProperty("id", m_qsServiceEntryId);
        row.setProperty("error", failed ? 1 : 0);
        row.setProperty("error_string", m_qsStopErrorText);
        row.setProperty("stopped", QDateTime::currentDateTime());
        if (!DatabaseEntry::updateEntry(m_db, &row, {QStringLiteral("id")},
                                        {QStringLiteral("stopped"), QStringLiteral("error"), QStringLiteral("error_string")}))
            setLastError(DatabaseEntry::lastError(), QStringLiteral("internalStop"));
        if (!failed && !DatabaseEntry::removeEntry(m_db, &row, {QStringLiteral("id"), QStringLiteral("error")}))
            setLastError(DatabaseEntry::lastError(), QStringLiteral("internalStop"));
    }
    if (announceStop) {
        qDebug("QUVServiceBase::stop: serviceMessage");
        serviceMessage(ServiceError::ServiceStop);
    }
    m_connectionCheckTimer->stop();
    qDebug("QUVServiceBase::internalStop: close main db");
    delete m_driver.data();
    if (m_db.isValid())
        Database::close(m_db);
    qDebug("QUVServiceBase::internalStop: end");
}

void QUVServiceBase::pause()
{
}

void QUVServiceBase::resume()
{
}

void QUVServiceBase::processCommand(int code)
{
    qDebug("QUVServiceBase::processCommand(): %d", code);
    if (code == 100)
        reloadSettings();
}

void QUVServiceBase::exitApplication(int code)
{
    qDebug("QUVServiceBase::exitApplication: code=%d", code);
    QCoreApplication::exit(code);
}

void QUVServiceBase::exitApplicationDelayed(int code)
{
    qDebug("QUVServiceBase::exitApplicationDelayed: begin, code=%d", code);
    if (!m_exitTimer) {
        m_exitTimer = new QTimer(this);
        m_exitTimer->setInterval(0);
        m_exitTimer->setSingleShot(true);
        connect(m_exitTimer, &QTimer::timeout, this, &QUVServiceBase::exitApplicationTimer);
    }
    m_exitTimer->setProperty("code", code);
    m_exitTimer->start(0);
    qDebug("QUVServiceBase::exitApplicationDelayed: end");
}

void QUVServiceBase::exitApplicationTimer()
{
    if (m_exitTimer && sender() == m_exitTimer)
        exitApplication(m_exitTimer->property("code").toInt());
}

void QUVServiceBase::setLastError(const QString &error, const QString &qsFunction)
{
    qWarning().noquote() << "QUVServiceBase::setLastError(): " + qsFunction + ", error " + error;
    if (m_driver)
        m_driver->handleQueryError(m_db, error);
    else
        DatabaseDriver::handleDatabaseError(m_db, error);
}

void QUVServiceBase::setLastError(const QSqlQuery &error, const QString &qsFunction)
{
    const QSqlError sqlError = Database::queryError(error);
    qWarning().noquote() << "QUVServiceBase::setLastError(): " + qsFunction + ", type " + QString::number(sqlError.type())
                            + ", error " + sqlError.text();
    if (!error.lastQuery().isEmpty())
        qWarning().noquote() << "QUVServiceBase::setLastError(): query " + error.lastQuery();
    if (m_driver)
        m_driver->handleQueryError(m_db, sqlError);
    else
        DatabaseDriver::handleDatabaseError(m_db, sqlError);
}

// ---- Settings, folders and environment -------------------------------------------------

QString QUVServiceBase::settingsDir() const
{
    if (m_qsHome.isEmpty())
        return QString::fromLatin1(SettingsDirectory);
    if (QDir::isAbsolutePath(m_qsHome))
        return QDir::cleanPath(m_qsHome);
    return QString::fromLatin1(SettingsDirectory) + QLatin1Char('/') + m_qsHome;
}

QString QUVServiceBase::dataDir() const
{
    QSettings settings(QSettings::SystemScope, QStringLiteral("QuvZarn"), QStringLiteral("Server"));
    qDebug().noquote() << "QUVServiceBase::dataDir: file=" + settings.fileName();
    qDebug() << "QUVServiceBase::dataDir: childGroups=" << settings.childGroups();
    QString directory = settings.value(QStringLiteral("DataDir")).toString();
    if (directory.isEmpty())
        directory = QStringLiteral("/quvtraffic/") + m_qsServiceId;
    const QDir dir(directory);
    if (dir.dirName() != m_qsServiceId)
        directory = dir.absoluteFilePath(m_qsServiceId);
    qDebug().noquote() << "QUVServiceBase::dataDir: " + directory;
    return directory;
}

void QUVServiceBase::ensureCommonIni()
{
    if (m_commonIni)
        return;
    m_commonIni.reset(new IniSettingsEx);
    m_commonIni->setFilename(settingsDir() + QStringLiteral("/quvservices.ini"));
}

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
    if (!entries.select(m_db, iniName, patterns, &error))
        qWarning().noquote() << "QUVServiceBase::getIniEntries: select failed: error=" + error;
    qDebug() << "QUVServiceBase::getIniEntries: end, count=" << entries.size();
    return entries;
}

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
    return value.isEmpty() || value == QLatin1String("Debug") ? 7 : 6;
}

QString QUVServiceBase::expandEnvironmentValue(const QString &value, const QMap<QString, QString> &variables)
{
    static const QRegularExpression reference(QStringLiteral("(%([^%]+)%)"));
    QString result;
    int position = 0;
    // One pass over the entry's own text: what a reference brings in is not searched again,
    // so a value that holds a reference to itself cannot grow without end.
    QRegularExpressionMatchIterator it = reference.globalMatch(value);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += value.mid(position, match.capturedStart() - position);
        result += variables.value(match.captured(2));
        position = match.capturedEnd();
    }
    result += value.mid(position);
    return result;
}

void QUVServiceBase::setEnvironment()
{
    if (!m_bEnvironmentTaken) {
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : environment.keys())
            m_startEnvironment.insert(name, environment.value(name));
        m_bEnvironmentTaken = true;
    }
    QMap<QString, QString> variables = m_startEnvironment;
    if (m_commonIni)
        applyEnvironment(m_commonIni.data(), variables);
    if (m_specialIni)
        applyEnvironment(m_specialIni.data(), variables);
}

void QUVServiceBase::setEnvironment(IniSettingsEx *ini)
{
    if (!m_bEnvironmentTaken) {
        setEnvironment();
        return;
    }
    QMap<QString, QString> variables = m_startEnvironment;
    applyEnvironment(ini, variables);
}

void QUVServiceBase::applyEnvironment(IniSettingsEx *ini, QMap<QString, QString> &variables)
{
    if (!ini)
        return;
    // Each count is a loop over keys of the file: one past any real list would hold the start
    // for as long as it counts.
    const IniSettingsCheck check(ini);
    const int count = check.integerOr(QStringLiteral("envCount"), 0, MaxEnvironmentEntries, 0);
    qDebug() << "QUVServiceBase::setEnvironment(): env count " << count;
    for (int i = 1; i <= count; ++i)
        applyEnvironmentEntry(ini->value(QStringLiteral("env") + QString::number(i)), true, variables);
    const int passwordCount = check.integerOr(QStringLiteral("passwordEnvCount"), 0, MaxEnvironmentEntries, 0);
    qDebug() << "QUVServiceBase::setEnvironment(): pwd env count " << passwordCount;
    for (int i = 1; i <= passwordCount; ++i)
        applyEnvironmentEntry(ini->encryptedValue(QStringLiteral("passwordEnv") + QString::number(i)), false, variables);
}

void QUVServiceBase::applyEnvironmentEntry(const QString &line, bool logIt, QMap<QString, QString> &variables)
{
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) {
        if (logIt && !line.isEmpty())
            qDebug().noquote() << "QUVServiceBase::setEnvironment(): no variable name in " + line;
        return;
    }
    const QString name = line.left(eq);
    // The value is everything after the first "=": values such as "-Dkey=value" stay whole.
    const QString value = expandEnvironmentValue(line.mid(eq + 1), variables);
    if (logIt)
        qDebug().noquote() << "QUVServiceBase::setEnvironment(): " + name + " = " + line.mid(eq + 1);
    if (!qputenv(name.toLocal8Bit().constData(), value.toLocal8Bit()))
        qDebug("QUVServiceBase::setEnvironment(): _putenv failed");
    variables.insert(name, value);
}

void QUVServiceBase::loadTranslations()
{
    qDebug("QUVServiceBase::loadTranslations(): begin");
    ensureCommonIni();
    const QString configured = m_commonIni->value(QStringLiteral("language")).trimmed().toLower();
    // The texts are keys; without a language they would be shown as such, so English it is.
    const QString language = configured.isEmpty() ? QStringLiteral("en") : configured;
    Localization::setLocale(configured);
    const QStringList folders = translationFolders();
    // Qt's own texts are English already: there is no Qt translation to English to load.
    if (language != QLatin1String("en")
        && !loadTranslationFile(QStringLiteral("qt_") + language + QStringLiteral(".qm"), folders.first()))
        loadTranslationFile(QStringLiteral("qt_") + language + QStringLiteral(".qm"),
                            QLibraryInfo::location(QLibraryInfo::TranslationsPath));
    if (!loadOwnTranslation(language, folders) && language != QLatin1String("en")) {
        qWarning().noquote() << "QUVServiceBase::loadTranslations(): no translation for the language " + language
                                    + "; the texts are shown in English";
        loadOwnTranslation(QStringLiteral("en"), folders);
    }
    qDebug("QUVServiceBase::loadTranslations(): end");
}

// The folder the common settings name (a build's own) or else the installation's, then the
// translations folder beside the program's own folder, where a build puts them.
QStringList QUVServiceBase::translationFolders() const
{
    QStringList folders{m_commonIni->value(QStringLiteral("translationsPath"), QString::fromLatin1(TranslationsDirectory))};
    const QString beside = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../translations"));
    if (!QCoreApplication::applicationDirPath().isEmpty() && !folders.contains(beside))
        folders.append(beside);
    return folders;
}

bool QUVServiceBase::loadOwnTranslation(const QString &language, const QStringList &folders)
{
    const QString fileName = QStringLiteral("quv4_") + language + QStringLiteral(".qm");
    for (const QString &folder : folders) {
        if (QFileInfo::exists(folder + QLatin1Char('/') + fileName) && loadTranslationFile(fileName, folder))
            return true;
    }
    qWarning().noquote() << "QUVServiceBase::loadTranslations(): " + fileName + " is in none of " + folders.join(QStringLiteral(", "));
    return false;
}

bool QUVServiceBase::loadTranslationFile(const QString &fileName, const QString &folder)
{
    auto *translator = new QTranslator(m_application ? static_cast<QObject *>(m_application) : this);
    translator->setObjectName(fileName);
    if (!translator->load(fileName, folder)) {
        qWarning().noquote() << "QUVServiceBase::loadTranslationFile(): " + folder + QLatin1Char('/') + fileName
                                    + " could not be loaded";
        delete translator;
        return false;
    }
    qDebug("QUVServiceBase::loadTranslationFile(): before install translator");
    QCoreApplication::installTranslator(translator);
    qDebug().noquote() << "QUVServiceBase::loadTranslationFile(): " + fileName + " loaded";
    return true;
}

void QUVServiceBase::setScriptDebug(bool on, int port)
{
    m_bScriptDebug = on;
    m_iDebugPort = port;
}

void QUVServiceBase::runScriptProjectFromDisk(const QString &path)
{
    m_qsScriptProjectPath = path;
}

QStringList QUVServiceBase::scriptDebugArguments() const
{
    QStringList arguments;
    if (m_bScriptDebug)
        arguments << QStringLiteral("-scriptdebug");
    if (m_iDebugPort > 0)
        arguments << QStringLiteral("-debugport") << QString::number(m_iDebugPort);
    if (!m_qsScriptProjectPath.isEmpty())
        arguments << QStringLiteral("-runscriptproject") << m_qsScriptProjectPath;
    return arguments;
}

// ---- Log files, lock file and clean-up --------------------------------------------------

QString QUVServiceBase::generateLogFileName() const
{
    return dataDir() + QStringLiteral("/log/") + m_qsServiceId + QLatin1Char('_')
        + QDateTime::currentDateTime().toString(QString::fromLatin1(LogTimeFormat)) + QLatin1Char('_')
        + QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".log");
}

void QUVServiceBase::setLoggingFile(bool p_bAddDeleteLogDir)
{
    qDebug("QUVServiceBase::setLoggingFile: begin");
    const QString path = generateLogFileName();
    if (!path.isEmpty()) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        qDebug().noquote() << "QUVServiceBase::setLoggingFile: new log file " + path;
        ::setLoggingFile(path, false);
        const int level = logLevelSetting();
        qDebug() << "QUVServiceBase::setLoggingFile: logLevel=" << level;
        setLogLevel(level);
        qDebug("QUVServiceBase::setLoggingFile: define delete days");
        const QString daysText = m_specialIni ? m_specialIni->value(QStringLiteral("logDeleteDays")) : QString();
        const int days = daysText.isEmpty() ? 7 : settingToInt(daysText);
        qDebug().noquote() << "QUVServiceBase::setLoggingFile: p_bAddDeleteLogDir?" << boolText(p_bAddDeleteLogDir);
        if (p_bAddDeleteLogDir) {
            addDeleteLogDir(QFileInfo(path).absoluteDir(), QStringLiteral("*.log"), days);
            m_qsLogFileName = path;
        }
    }
    qDebug("QUVServiceBase::setLoggingFile: end");
}

void QUVServiceBase::resetLoggingFile()
{
    closeLoggingFile();
    setLoggingFile(false);
}

qint64 QUVServiceBase::logResetInterval(const QDateTime &now, int periodMinutes)
{
    qint64 wait = 0;
    if (periodMinutes <= 0) {
        QDateTime target(now.date().addDays(1), QTime(0, 0), now.timeSpec());
        if (now.msecsTo(target) < 2000)
            target = QDateTime(now.date().addDays(2), QTime(0, 0), now.timeSpec());
        wait = now.secsTo(target);
    } else {
        wait = now.secsTo(now.addSecs(qint64(periodMinutes) * 60));
    }
    return qMin<qint64>(wait * 1000 + 1000, INT_MAX);
}

void QUVServiceBase::startLogResetTimer()
{
    if (m_logResetTimer->isActive())
        return;
    const int period = IniSettingsCheck(m_specialIni.data()).integerOr(QStringLiteral("logResetPeriod"), INT_MIN, INT_MAX, 0);
    const qint64 interval = logResetInterval(QDateTime::currentDateTime(), period);
    m_logResetTimer->setInterval(int(m_iLogResetOverride > 0 ? m_iLogResetOverride : interval));
    qDebug() << "QUVServiceBase::startLogResetTimer: start timer; msecs=" << interval;
    if (m_iLogResetOverride > 0)
        qDebug() << "QUVServiceBase::startLogResetTimer: fixed interval msecs=" << m_iLogResetOverride;
    m_logResetTimer->start();
}

void QUVServiceBase::onLogReset()
{
    qDebug("QUVServiceBase::onLogReset: begin");
    resetLoggingFile();
    // A crash from now on should mark the log that is being written, not the first one.
    writeLock();
    deleteOldData();
    startLogResetTimer();
    qDebug("QUVServiceBase::onLogReset: end");
}

void QUVServiceBase::writeLock() const
{
    if (m_lockFd < 0)
        return;
    const QString current = loggingFile().isEmpty() ? m_qsLogFileName : loggingFile();
    // Written through the locked descriptor: a replaced file would carry no lock.
    const QByteArray bytes = current.toLocal8Bit();
    if (::ftruncate(m_lockFd, 0) != 0 || ::pwrite(m_lockFd, bytes.constData(), size_t(bytes.size()), 0) != bytes.size())
        qWarning().noquote() << "QUVServiceBase::setLock: cannot write " + m_qsLockPath + ": "
                                    + QString::fromLocal8Bit(std::strerror(errno));
}

QString QUVServiceBase::lockFilePath(const QString &folder) const
{
    const QString directory = folder.isEmpty() ? dataDir() : folder;
    return directory + QLatin1Char('/') + m_qsServiceId + QStringLiteral(".lock");
}

int QUVServiceBase::openHeldLock(const QString &lockPath, bool *heldElsewhere)
{
    *heldElsewhere = false;
    const QByteArray name = QFile::encodeName(lockPath);
    // A run that stops removes the file between our open and our lock; the lock on the removed
    // file would then guard nothing, so the path must still name the locked file.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            qWarning().noquote() << "QUVServiceBase::setLock: cannot open " + lockPath + ": "
                                        + QString::fromLocal8Bit(std::strerror(errno));
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int reason = errno;
            ::close(fd);
            if (reason == EWOULDBLOCK) {
                *heldElsewhere = true;
            } else {
                qWarning().noquote() << "QUVServiceBase::setLock: cannot lock " + lockPath + ": "
                                            + QString::fromLocal8Bit(std::strerror(reason));
            }
            return -1;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::stat(name.constData(), &named) == 0 && opened.st_dev == named.st_dev
            && opened.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    qWarning().noquote() << "QUVServiceBase::setLock: " + lockPath + " keeps being replaced";
    return -1;
}

bool QUVServiceBase::setLock(const QString &folder)
{
    qDebug().noquote() << "QUVServiceBase::setLock: begin " + folder;
    const QString directory = folder.isEmpty() ? dataDir() : folder;
    const QString lockPath = lockFilePath(directory);
    if (m_lockFd >= 0) {
        qDebug("QUVServiceBase::setLock: end, held already");
        return true;
    }
    bool heldElsewhere = false;
    const int fd = openHeldLock(lockPath, &heldElsewhere);
    if (heldElsewhere) {
        qWarning().noquote() << "QUVServiceBase::setLock: " + lockPath + " is held by a running process";
        return false;
    }
    if (fd < 0) {
        // Without a lock file the run goes on as before: it only loses the crash mark.
        qDebug("QUVServiceBase::setLock: end, no lock");
        return true;
    }
    m_lockFd = fd;
    m_qsLockPath = lockPath;

    // Content in an unlocked lock file was left by a run that ended without its stop.
    QByteArray content;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::pread(fd, buffer, sizeof(buffer), content.size())) > 0 && content.size() < 65536)
        content.append(buffer, int(n));
    const int zero = content.indexOf('\0');
    if (zero >= 0)
        content.truncate(zero);
    const QString previous = QString::fromLocal8Bit(content);
    if (!previous.isEmpty()) {
        // The lock file is only a text: the rename touches nothing but a log file of this
        // data folder's log folder, whatever the text names.
        const QFileInfo log(previous);
        const QString logFolder = QDir(directory + QStringLiteral("/log")).canonicalPath();
        if (!logFolder.isEmpty() && log.isFile() && !log.isSymLink()
            && QDir(log.absolutePath()).canonicalPath() == logFolder) {
            const QString crash = log.absoluteFilePath() + QLatin1Char('.')
                + QDateTime::currentDateTime().toString(QString::fromLatin1(LogTimeFormat)) + QStringLiteral(".crash");
            if (QFile::rename(log.absoluteFilePath(), crash))
                qWarning().noquote() << "QUVServiceBase::setLock: the previous run did not stop; its log is " + crash;
        } else {
            qWarning().noquote() << "QUVServiceBase::setLock: the lock file names no log of " + logFolder
                                        + "; nothing renamed";
        }
    }
    writeLock();
    qDebug("QUVServiceBase::setLock: end");
    return true;
}

void QUVServiceBase::removeLock(const QString &folder)
{
    // Only the lock this process holds is ours to remove; a refused second run leaves the
    // running one's file alone.
    if (m_lockFd < 0 || (!folder.isEmpty() && lockFilePath(folder) != m_qsLockPath))
        return;
    QFile::remove(m_qsLockPath);
    ::close(m_lockFd);
    m_lockFd = -1;
}

void QUVServiceBase::refuseSecondInstance(const QString &directory)
{
    m_bStartSucceeded = false;
    const QString text = QStringLiteral("The service %1 is already running: its lock file %2 is held by another process.")
                             .arg(serviceName(), lockFilePath(directory));
    qWarning().noquote() << "QUVServiceBase::init: " + text;
    printTo(stderr, local(text) + '\n');
    logMessage(text, Error);
    // A daemon's standard error is /dev/null; the launching process prints this text instead.
    setErrorText(text);
    stopInStart();
}

void QUVServiceBase::addDeleteLogDir(const QDir &qDir, const QString &qsPattern, int days)
{
    m_fileDeleteRules.append({qDir, qsPattern, days});
}

void QUVServiceBase::addDeleteTableEntries(const QString &qsTable, const QString &qsDateField, int days,
                                           const QString &qsServiceId, const QString &qsWhere)
{
    m_ageDeleteRules.append({qsTable, qsDateField, days, qsServiceId, qsWhere});
}

void QUVServiceBase::addDeleteTableEntriesLimit(const QString &qsTable, const QString &qsDateField,
                                                int iEntriesCount, const QString &qsWhere)
{
    m_countDeleteRules.append({qsTable, qsDateField, iEntriesCount, QString(), qsWhere});
}

int QUVServiceBase::deleteLogFiles(const QDir &dir, const QString &pattern, int days)
{
    qDebug().noquote() << "QUVServiceBase::deleteLogFiles(QDir): begin; path=" + dir.absolutePath() << pattern;
    int matched = 0;
    const int deleted = deleteOldLogFiles(dir, pattern, days, QDateTime(), &matched);
    qDebug() << "QUVServiceBase::deleteLogFiles(QDir): count=" << matched;
    qDebug() << "QUVServiceBase::deleteLogFiles(QDir): end; deleted=" << deleted;
    return deleted;
}

int QUVServiceBase::deleteRowsByAge(QSqlDatabase db, DatabaseDriver *driver, const DatabaseDeleteParams &rule,
                                    const QDateTime &reference, QString *error)
{
    DatabaseDriver *dialect = driver ? driver : DatabaseDriverFactory::driverByName(db.driverName());
    const QString table = dialect ? dialect->quoteIdentifier(rule.table) : QString();
    const QString field = dialect ? dialect->quoteIdentifier(rule.dateField) : QString();
    if (table.isEmpty() || field.isEmpty()) {
        if (error)
            *error = QStringLiteral("not a table and column name: %1.%2").arg(rule.table, rule.dateField);
        return -1;
    }
    QString sql = QStringLiteral("delete from ") + table + QStringLiteral(" where ") + field + QStringLiteral(" < ?");
    if (!rule.serviceId.isEmpty())
        sql += QStringLiteral(" and service = ?");
    // In parentheses, so that a condition with "or" cannot widen the rule past its table's
    // age and service limits.
    if (!rule.condition.isEmpty())
        sql += QStringLiteral(" and (") + rule.condition + QLatin1Char(')');
    QSqlQuery query(db);
    if (!query.prepare(sql)) {
        if (error)
            *error = query.lastError().text();
        return -1;
    }
    query.addBindValue(dialect->bindValue(reference.addDays(-rule.days)));
    if (!rule.serviceId.isEmpty())
        query.addBindValue(rule.serviceId);
    if (!query.exec()) {
        if (error)
            *error = query.lastError().text();
        return -1;
    }
    return query.numRowsAffected();
}

int QUVServiceBase::deleteRowsByCount(QSqlDatabase db, DatabaseDriver *driver, const DatabaseDeleteParams &rule,
                                      QString *error)
{
    DatabaseDriver *dialect = driver ? driver : DatabaseDriverFactory::driverByName(db.driverName());
    const QString table = dialect ? dialect->quoteIdentifier(rule.table) : QString();
    const QString field = dialect ? dialect->quoteIdentifier(rule.dateField) : QString();
    const QString id = dialect ? dialect->quoteIdentifier(QStringLiteral("id")) : QString();
    if (table.isEmpty() || field.isEmpty() || id.isEmpty()) {
        if (error)
            *error = QStringLiteral("not a table and column name: %1.%2").arg(rule.table, rule.dateField);
        return -1;
    }
    // A rule that keeps nothing is a mistake of its registration (a count read as 0 from an
    // empty setting), not a wish to empty the table.
    if (rule.days <= 0) {
        qWarning().noquote() << "QUVServiceBase::deleteRowsByCount: the rule of " + rule.table + " (" + rule.dateField
                                    + ") keeps " + QString::number(rule.days) + " rows; nothing is deleted";
        return 0;
    }
    if (!dialect->hasFeature(DatabaseDriver::NewestRowsSelect)) {
        if (error)
            *error = QStringLiteral("the database cannot select the newest rows");
        return -1;
    }
    // The kept rows stay inside the database: one statement, whatever the count, instead of
    // a list of kept ids carried out and back as parameters.
    const QString newest = dialect->sqlText(DatabaseDriver::LimitedSelectText, QVariantList{
        QStringLiteral("id"), table + QStringLiteral(" order by ") + field + QStringLiteral(" desc, ") + id + QStringLiteral(" desc"),
        rule.days}).toString();
    if (newest.isEmpty()) {
        if (error)
            *error = dialect->lastError().text();
        return -1;
    }
    const QString sql = QStringLiteral("delete from ") + table + QStringLiteral(" where not exists (select 1 from (")
        + newest + QStringLiteral(") kept where kept.") + id + QStringLiteral(" = ") + table + QLatin1Char('.') + id
        + QLatin1Char(')');
    QSqlQuery query(db);
    if (!query.exec(sql)) {
        if (error)
            *error = query.lastError().text();
        return -1;
    }
    return query.numRowsAffected();
}

void QUVServiceBase::deleteOldData()
{
    qDebug("QUVServiceBase::deleteOldData: begin");
    for (const FileDeleteParams &rule : qAsConst(m_fileDeleteRules)) {
        const QDir directory = rule.directory;
        const QString pattern = rule.pattern;
        const int days = rule.days;
        QtConcurrent::run([directory, pattern, days] { deleteLogFiles(directory, pattern, days); });
    }
    qDebug() << "QUVServiceBase::deleteOldData: tables count=" << m_ageDeleteRules.size();
    qDebug() << "QUVServiceBase::deleteOldData: count tables count=" << m_countDeleteRules.size();
    if (m_ageDeleteRules.isEmpty() && m_countDeleteRules.isEmpty()) {
        qDebug("QUVServiceBase::deleteOldData: end");
        return;
    }
    if (!m_db.isOpen() && !connectToDatabase()) {
        qDebug("QUVServiceBase::deleteOldData: end");
        return;
    }
    if (!checkConnection(QStringLiteral("deleteOldData"))) {
        qDebug("QUVServiceBase::deleteOldData: end");
        return;
    }
    const QDateTime midnight(QDate::currentDate(), QTime(0, 0));
    for (const DatabaseDeleteParams &rule : qAsConst(m_ageDeleteRules)) {
        qDebug().noquote() << "QUVServiceBase::deleteOldData: table=" + rule.table << "field=" + rule.dateField
                           << "days=" + QString::number(rule.days) << "service=" + rule.serviceId;
        QString error;
        const int removed = deleteRowsByAge(m_db, m_driver.data(), rule, midnight, &error);
        if (removed < 0)
            qWarning().noquote() << "QUVServiceBase::deleteOldData: failed: " + error;
        else
            qDebug() << "QUVServiceBase::deleteOldData: removed" << removed << "rows from" << rule.table;
    }
    qDebug() << "QUVServiceBase::deleteOldData: tables count=" << m_ageDeleteRules.size();
    if (m_driver && m_driver->hasFeature(DatabaseDriver::NewestRowsSelect)) {
        for (const DatabaseDeleteParams &rule : qAsConst(m_countDeleteRules)) {
            QString error;
            const int removed = deleteRowsByCount(m_db, m_driver.data(), rule, &error);
            if (removed < 0)
                qDebug().noquote() << "QUVServiceBase::deleteOldData: select failed, error=" + error;
            else
                qDebug() << "QUVServiceBase::deleteOldData: removed" << removed << "rows from" << rule.table;
        }
    }
    qDebug("QUVServiceBase::deleteOldData: end");
}

// ---- Database connection ------------------------------------------------------------------

// Every secret of the common file is stored enciphered: the password of each connection and
// the enciphered environment entries. A value that reads back unchanged through the cipher is
// still plain text and is stored again. (The per-service file is left alone: it is merged with
// rows of the database, which must not end up in the file.)
void QUVServiceBase::encipherPlainSecrets()
{
    IniSettingsEx *ini = m_commonIni.data();
    DatabaseSettingsModel model(m_commonIni);
    model.load();
    QStringList keys{QStringLiteral("password")};
    for (int row = 1; row < model.connectionsCount(); ++row)
        keys << DatabaseSettingsModel::connectionKey(QStringLiteral("password"), row);
    // Only the entries that are there: the count is a claim like any other value of the file.
    const int environmentCount = settingToInt(ini->value(QStringLiteral("passwordEnvCount")));
    static const QRegularExpression environmentKey(QStringLiteral("^passwordEnv([1-9][0-9]{0,8})$"));
    const QStringList present = ini->keys();
    for (const QString &key : present) {
        const QRegularExpressionMatch m = environmentKey.match(key);
        if (m.hasMatch() && m.captured(1).toInt() <= environmentCount)
            keys << key;
    }
    bool stored = false;
    for (const QString &key : qAsConst(keys)) {
        const QString text = ini->value(key);
        // An empty value has no secret to hide.
        if (text.isEmpty() || text != ini->encryptedValue(key))
            continue;
        if (ini->setEncryptedValue(key, text))
            stored = true;
        else
            qWarning().noquote() << "QUVServiceBase::connectToDatabase: failed to set encrypted value " + key;
    }
    if (stored) {
        const bool written = ini->writeToFile(QString());
        qDebug().noquote() << "QUVServiceBase::connectToDatabase: write ini " + boolText(written);
    }
}

bool QUVServiceBase::connectToDatabase(QString *error)
{
    qDebug("QUVServiceBase::connectToDatabase: begin");
    ensureCommonIni();
    const QStringList encryptedKeys{QStringLiteral("password")};
    encipherPlainSecrets();

    // A reopen replaces the old handle; its name must not stay registered with Qt.
    delete m_driver.data();
    QString url;
    QString type;
    QString failure;
    bool ok = openMainConnection(encryptedKeys, &url, &type, &failure);
    if (ok) {
        m_mainConnectionUrl = url;
        m_driver = DatabaseDriverFactory::createDriver(type, nullptr);
        if (m_driver) {
            m_driver->setDatabase(m_db);
            qDebug() << "QUVServiceBase::connectToDatabase: tables count=" << m_frameworkTables.size();
            for (const DatabaseTable &table : qAsConst(m_frameworkTables)) {
                qDebug().noquote() << "QUVServiceBase::connectToDatabase: update table " + table.tableName();
                if (!m_driver->updateTable(m_db, table, false))
                    qWarning().noquote() << "QUVServiceBase::connectToDatabase: table " + table.tableName() + ": "
                                                + m_driver->lastError().text();
            }
        } else {
            // Without its dialect the service can neither keep its tables nor run its clean-up:
            // the connection is of no use to it.
            qWarning().noquote() << "QUVServiceBase::connectToDatabase: failed to create driver for db type=" + type;
            failure = QStringLiteral("no database driver for the database type \"%1\"").arg(type);
            Database::close(m_db);
            ok = false;
        }
    }
    if (!ok) {
        qWarning().noquote() << "QUVServiceBase::connectToDatabase: failed " + failure;
        logMessage(QStringLiteral("The service %1 could not connect to database %2\n%3")
                       .arg(serviceName(), Database::urlHidePassword(url), failure),
                   Error);
        if (error)
            *error = failure;
    }
    m_connectionCheckTimer->start();
    qDebug().noquote() << "QUVServiceBase::connectToDatabase: end " + boolText(ok);
    if (ok && m_mainConnectionOpened)
        databaseReopened();
    m_mainConnectionOpened = m_mainConnectionOpened || ok;
    return ok;
}

bool QUVServiceBase::openMainConnection(const QStringList &encryptedKeys, QString *url, QString *type, QString *failure)
{
    DatabaseSettingsModel model(m_commonIni);
    model.setPasswordEncrypted(true);
    model.setEncryptedKeys(encryptedKeys);
    model.addCustomKeys({QStringLiteral("serviceConnectionId")});
    model.load();
    *url = model.connectionUrl(0);
    *type = model.dbType(0);

    if (m_db.isValid())
        Database::close(m_db);
    if (!type->isEmpty() && !DatabaseDetail::findDatabaseByInternal(*type)) {
        *failure = QStringLiteral("unknown database type \"%1\" (dbType in %2)").arg(*type, m_commonIni->filename());
        return false;
    }
    if (url->isEmpty()) {
        *failure = QStringLiteral("no database is configured (dbType is empty in %1)").arg(m_commonIni->filename());
        return false;
    }
    bool ok = false;
    m_db = Database::open(*url, &ok);
    if (!ok)
        *failure = Database::lastError();
    return ok;
}

void QUVServiceBase::reconnectDatabase()
{
    ensureCommonIni();
    QString url;
    QString type;
    QString failure;
    if (!openMainConnection(QStringList(), &url, &type, &failure)) {
        qWarning().noquote() << "QUVServiceBase::reconnectDatabase: failed " + failure;
        return;
    }
    // The driver works on its own copy of the handle, which now names a closed connection.
    if (m_driver)
        m_driver->setDatabase(m_db);
}

void QUVServiceBase::setConnectionCheckInterval(int msecs)
{
    m_connectionCheckTimer->setInterval(msecs);
}

int QUVServiceBase::connectionCheckInterval() const
{
    return m_connectionCheckTimer->interval();
}

bool QUVServiceBase::checkConnection(const QString &qsContext)
{
    if (m_db.isOpen()) {
        // An open handle says nothing about the server: a terminated backend or a restarted
        // server leaves it open. One trivial statement asks the server itself.
        QSqlQuery probe(m_db);
        if (probe.exec(QStringLiteral("select 1")))
            return true;
        qWarning().noquote() << "QUVServiceBase::" + qsContext + "(): Database connection lost! " + m_db.connectionName()
                                    + ": " + probe.lastError().text();
    } else {
        qWarning().noquote() << "QUVServiceBase::" + qsContext + "(): Database is not opened! " + m_db.connectionName();
    }
    QString error;
    const bool ok = connectToDatabase(&error);
    if (!ok)
        qWarning().noquote() << "QUVServiceBase::" + qsContext + "(): " + error;
    return ok;
}

void QUVServiceBase::checkConnectionOnTimer()
{
    if (!checkConnection(QStringLiteral("checkConnectionOnTimer")))
        qWarning("QUVServiceBase::checkConnectionOnTimer: db not open");
}

ScriptObjectServiceApplication *QUVServiceBase::scriptObject()
{
    if (!m_scriptObject)
        m_scriptObject = new ScriptObjectServiceApplication(this, this);
    return m_scriptObject;
}
