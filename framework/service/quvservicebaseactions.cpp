// The command-line actions of a service program: install, uninstall, status, the foreground
// run, the daemon start and what is told to a running daemon.
#include "quvservicebase.h"
#include "quvservicebase_p.h"

#include "qtservicebase_p.h"
#include "qtservicesocket.h"
#include "quvservicecontroller.h"
#include "fileio.h"
#include "quvservices.h"
#include "quvsymetriccrypt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QVector>
#include <QtDebug>

#include <cstdio>
#include <ctime>

namespace {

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
    const bool installed = controller.isInstalled();
    // A run with -e, or a daemon started by hand, is no unit of systemd's but answers on
    // its control socket.
    const bool running = controller.isRunning() || sendCmd(d->controller.serviceName(), QStringLiteral("alive"));
    // Only the instance of this settings folder counts as this service running.
    const bool other = running && refuseOtherInstance(QString());
    QtServiceBasePrivate::printStatus(name, d->args.value(0), installed, running && !other);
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
    return d->foregroundRun();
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
    return d->daemonStart("QUVServiceBase::exec");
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
