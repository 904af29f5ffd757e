/*
 * Turns the parsed command line into one service action and supplies the default behaviour of a
 * service object. Install, uninstall, status and stop go through a controller built from the
 * service name and id, so the id has to be set before exec runs. The foreground run, pause,
 * resume, numbered commands and the daemon start are passed on to the private part of
 * QtServiceBase. A subclass whose start fails makes two calls: startError records the reason, and
 * stopInStart clears the success flag and queues the end of the event loop.
 */
#include "quvservicebase.h"

#include "qtservicebase_p.h"
#include "quvservicecontroller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTimer>
#include <QVector>
#include <QtDebug>

#include "logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The unit file text below spells out this folder again for env.txt, so the two have to change
// together.
const char SettingsDirectory[] = "/etc/quvzarn";

// The agency endpoint that a new installation talks to until the administrator changes it.
const char DefaultAgencyEndpoint[] = "https://agency.quvzarn.com/endpoint";

// One NAME=value pair per entry, the form systemd reads from an EnvironmentFile; the unit written
// by install points to the file made from these lines.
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

// Key and value pairs for a new quvservices.ini. An empty value still produces a line, so the
// administrator finds the key there ready to be filled in.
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

// The key is wrapped in a QByteArray because two plain C strings cannot be joined with +. The pair
// "language", "en" becomes the line "language = en".
QByteArray defaultCommonSettings()
{
    QByteArray text;
    for (const auto &entry : DefaultCommonSettings)
        text += QByteArray(entry[0]) + " = " + entry[1] + '\n';
    return text;
}

// The two-argument arg fills both places in one pass, so a "%2" inside the service name is not
// replaced by the program path. Type=forking tells systemd to expect the launched process to exit
// while the daemon runs on. EnvironmentFile has no leading "-", so systemd refuses to start the
// unit when env.txt is missing.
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
// administrator's own copy is never touched, not even when it appears while we write.
void writeDefaultFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // NewOnly checks for the file and creates it in one step, which a separate exists() test
    // before the open could not do.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return;
    file.write(content);
}

// Writes by length, so a percent sign in a service name or error text is plain text here and not a
// format. The flush keeps messages to the two streams in the order of the calls.
void printTo(FILE *stream, const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
}

QByteArray local(const QString &text)
{
    return text.toLocal8Bit();
}

} // namespace

// An empty name falls back to the display name in both places, so the base and the service
// arguments agree. With display name "Reports" and no name, the service is called "Reports" and
// its arguments are "-name Reports".
QUVServiceBase::QUVServiceBase(int argc, char **argv, const QString &displayName, const QString &name)
    : QObject(nullptr),
      QtServiceBase(argc, argv, name.isEmpty() ? displayName : name),
      m_qsDisplayName(displayName)
{
    setStartupType(QtServiceController::AutoStartup);
    setServiceArgs({QStringLiteral("-name"), name.isEmpty() ? displayName : name});
}

QUVServiceBase::~QUVServiceBase() = default;

// Tests the options in a fixed order (i, u, s, e, t, p, r, c) and runs the first one that is set,
// so i together with u installs. An option absent from the map reads as false or 0. With none set,
// the daemon is started. A failed install or uninstall gives -1 and a failed daemon start -4,
// which a shell sees as 255 and 252; the foreground run returns its own result.
int QUVServiceBase::exec(const QMap<QString, QVariant> &options)
{
    qDebug().nospace() << "QUVServiceBase::exec: begin " << options;
    QtServiceBasePrivate *d = serviceBasePrivate();
    const QString name = serviceName();

    if (options.value(QStringLiteral("i")).toBool()) {
        // The application object gives the program's own path and the system settings.
        QList<QByteArray> bytes;
        // QCoreApplication keeps references to argc and argv, so the byte arrays, the pointer
        // vector and argc are declared before the application and are destroyed after it. The
        // pointers are taken once the byte list is complete, and a null pointer closes the vector
        // as in main.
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

        const QDir directory(QString::fromLatin1(SettingsDirectory));
        // Making the path "." creates the folder itself together with missing parents.
        if (!directory.exists())
            directory.mkpath(QStringLiteral("."));
        // Both files are written before the unit, so the environment file it names is there by the
        // time the service can be started.
        writeDefaultFile(directory.filePath(QStringLiteral("env.txt")), defaultEnvironment());
        writeDefaultFile(directory.filePath(QStringLiteral("quvservices.ini")), defaultCommonSettings());

        // The unit is looked up by service id, while the messages show the name. An existing unit
        // is left as it is, yet the code goes on to the settings below, so a repeated install
        // still refreshes the stored display name and program path and returns 0.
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
        // The service name is the group, which keeps the entries of several services apart in the
        // one settings file.
        settings.beginGroup(name);
        settings.setValue(QStringLiteral("DisplayName"), displayName());
        settings.setValue(QStringLiteral("ProgramPath"), d->filePath());
        settings.endGroup();
        settings.sync();
        return 0;
    }

    if (options.value(QStringLiteral("u")).toBool()) {
        QUVServiceController controller(name, serviceId());
        // Removing a service that is not there counts as done: the message goes to standard error,
        // but the exit code is 0.
        if (!controller.isInstalled()) {
            printTo(stderr, "The service " + local(name) + " is not installed\n");
            return 0;
        }
        if (!controller.uninstall()) {
            printTo(stderr, "The service " + local(name) + " could not be uninstalled\n" + local(controller.lastError()) + '\n');
            logMessage(QStringLiteral("The service %1 could not be uninstalled\n%2").arg(name, errorText()), Error);
            return -1;
        }
        printTo(stdout, "The service " + local(name) + " has been uninstalled.\n");
        return 0;
    }

    if (options.value(QStringLiteral("s")).toBool()) {
        QUVServiceController controller(name, serviceId());
        // value(0) gives an empty string when there are no arguments, where an index access would
        // be out of range.
        const QString program = d->args.value(0);
        printTo(stdout, "The service\n\t" + name.toLatin1() + "\n\t" + program.toLatin1() + "\n\n");
        // The pieces join into one sentence, for example "is installed and not running".
        printTo(stdout, QByteArray("is ") + (controller.isInstalled() ? "installed" : "not installed"));
        printTo(stdout, QByteArray(" and ") + (controller.isRunning() ? "running" : "not running") + "\n\n");
        return 0;
    }

    if (options.value(QStringLiteral("e")).toBool()) {
        qDebug("QUVServiceBase::exec: e");
        // Removes the argument right after the program name before the base runs: "prog -e x" goes
        // on as "prog x". A list holding just the program name is left alone.
        if (d->args.size() > 1)
            d->args.removeAt(1);
        const int result = d->exec();
        if (result != 0)
            qErrnoWarning("The service could not be started.");
        return result;
    }

    if (options.value(QStringLiteral("t")).toBool()) {
        QUVServiceController controller(name, serviceId());
        if (!controller.stop())
            qErrnoWarning("The service could not be stopped.");
        return 0;
    }

    if (options.value(QStringLiteral("p")).toBool()) {
        d->controller.pause();
        return 0;
    }

    if (options.value(QStringLiteral("r")).toBool()) {
        d->controller.resume();
        return 0;
    }

    // Zero stands for no command: a missing or non-numeric value converts to 0 as well, so command
    // 0 cannot be sent this way and falls through to the daemon start.
    const int command = options.value(QStringLiteral("c")).toInt();
    if (command != 0) {
        d->controller.sendCommand(command);
        return 0;
    }

    qDebug("QUVServiceBase::exec: start");
    if (d->start()) {
        qDebug("QUVServiceBase::exec: end");
        return 0;
    }
    qWarning("QUVServiceBase::exec: start failed!");
    // Passes the failure on in the launching process, whose standard error is still connected,
    // unlike that of the daemon.
    d->reportStartFailure();
    return -4;
}

bool QUVServiceBase::openFirstLogFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes the open fail on a symbolic link as the last path component. O_APPEND keeps
    // what an earlier run wrote, and O_CLOEXEC keeps the descriptor out of programs started later.
    // The umask may narrow the mode 0640 further.
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0640);
    if (fd < 0) {
        qWarning("QUVServiceBase::openFirstLogFile: cannot open %s: %s", name.constData(), std::strerror(errno));
        return false;
    }
    struct stat info {};
    // The checks look at the open descriptor and not at the path, so they describe the file that
    // will really be used. A link count of 2 means a further name exists elsewhere; 0 means the
    // file was deleted after the open.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
        qWarning("QUVServiceBase::openFirstLogFile: %s is not a file of this user; not logging to it", name.constData());
        ::close(fd);
        return false;
    }
    // The log writer opens by name; the name of the descriptor refers to the very file opened
    // above, so nothing swapped in at the path meanwhile is written to.
    const bool opened = setLoggingFile(QStringLiteral("/proc/self/fd/%1").arg(fd), false);
    ::close(fd);
    return opened;
}

// Replaces whatever unit file is there, so callers check for an installed service first. It needs
// a QCoreApplication, which supplies the program path; exec creates one beforehand if there is
// none.
bool QUVServiceBase::install(const QString &account, const QString &password)
{
    Q_UNUSED(account)
    Q_UNUSED(password)
    QFile file(QUVServiceController::unitFilePath(serviceId()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray content = unitFile(serviceName(), QCoreApplication::applicationFilePath());
    // QFile buffers its output, so a full disk may show up no earlier than the flush; both results
    // are needed to report success.
    return file.write(content) == content.size() && file.flush();
}

// The application refers to argc and argv for its whole life, so the caller has to keep both
// valid. Until this has run, m_application is null, a case stopInStart allows for.
void QUVServiceBase::createApplication(int &argc, char **argv)
{
    qDebug("QUVServiceBase::createApplication: begin");
    m_application = new QCoreApplication(argc, argv);
    qDebug() << "QUVServiceBase::createApplication: end" << m_application;
}

// Blocks until the event loop ends. An end through quit gives 0 even after a failed start, so the
// failure is carried by the success flag and not by this result.
int QUVServiceBase::executeApplication()
{
    qDebug("QUVServiceBase::executeApplication");
    return QCoreApplication::exec();
}

void QUVServiceBase::start()
{
    qDebug("QUVServiceBase::start");
}

void QUVServiceBase::stop()
{
    qDebug("QUVServiceBase::stop: begin");
    qDebug("QUVServiceBase::stop: end");
}

// Pausing and resuming do nothing by default; a service that supports them overrides both.
void QUVServiceBase::pause()
{
}

void QUVServiceBase::resume()
{
}

// Logs the number and otherwise ignores it, so a command unknown to a subclass can be passed on
// here.
void QUVServiceBase::processCommand(int code)
{
    qDebug("QUVServiceBase::processCommand: code=%d", code);
}

// Records the text and leaves the success flag and the event loop alone; ending the start is the
// task of stopInStart.
void QUVServiceBase::startError(const QString &qsText)
{
    qDebug().noquote() << "QUVServiceBase::startError: begin; " + qsText;
    printTo(stderr, local(qsText) + '\n');
    logMessage(qsText, Error);
    // Standard error of a daemon is /dev/null; the launching process prints this text instead.
    setErrorText(qsText);
}

void QUVServiceBase::stopInStart()
{
    qDebug("QUVServiceBase::stopInStart: begin");
    // A start that ends here has failed, whether or not the caller clears the flag itself.
    m_bStartSucceeded = false;
    // Quit has no effect before the event loop runs, and start may be called ahead of it, so the
    // call is queued as a zero timer and takes effect once the loop turns. Without an application
    // object, this object serves as the timer's context.
    QTimer::singleShot(0, m_application ? static_cast<QObject *>(m_application) : this, [] {
        QCoreApplication::quit();
    });
    qDebug("QUVServiceBase::stopInStart: end");
}
