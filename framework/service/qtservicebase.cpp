#include "qtservicebase.h"
#include "qtservicebase_p.h"

#include "qtservicesocket.h"
#include "qtservicesysprivate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

QtServiceBase *s_instance = nullptr;

// Self-pipe of the stop signals: the handler writes the signal's number, the event loop reads.
int s_signalPipe[2] = {-1, -1};

// The signals that stop a service the way "terminate" does: SIGTERM from a supervisor or an
// administrator, SIGINT from Ctrl-C in the terminal of a foreground run.
const int StopSignals[] = {SIGTERM, SIGINT};

extern "C" void sysSignalHandler(int signalNumber)
{
    const int saved = errno;
    const char byte = char(signalNumber);
    if (s_signalPipe[1] >= 0) {
        const ssize_t written = ::write(s_signalPipe[1], &byte, 1);
        (void)written;
    }
    errno = saved;
}

// Messages of the readiness pipe from the daemon to the process that launched it.
const char ReadyByte = 'R';
const char FailedByte = 'F';

} // namespace

// ---------------------------------------------------------------------------------------------

QtServiceBasePrivate::QtServiceBasePrivate(QtServiceBase *owner, const QString &name)
    : q_ptr(owner), controller(name)
{
}

QtServiceBasePrivate::~QtServiceBasePrivate()
{
    delete m_terminator;
    delete sysd;
}

bool QtServiceBasePrivate::start()
{
    if (sendCmd(controller.serviceName(), QStringLiteral("alive")))
        return false;
    return run(true, args) == 0;
}

int QtServiceBasePrivate::exec()
{
    return run(false, args);
}

int QtServiceBasePrivate::run(bool asService, const QStringList &arguments)
{
    qDebug().noquote() << "QtServiceBasePrivate::run: begin init=" << (asService ? "true" : "false")
                       << "args=" << arguments.join(QLatin1Char(' '));

    m_argBytes.clear();
    for (const QString &argument : arguments)
        m_argBytes.append(argument.toLocal8Bit());
    m_argv.clear();
    for (QByteArray &bytes : m_argBytes)
        m_argv.append(bytes.data());
    m_argv.append(nullptr);
    m_argc = m_argBytes.size();
    q_ptr->createApplication(m_argc, m_argv.data());
    if (!QCoreApplication::instance()) {
        qWarning("QtServiceBasePrivate::run: null app");
        return -1;
    }

    if (asService) {
        sysInit();
        const QString path = socketPath(controller.serviceName());
        sysd->setPath(path);
        qDebug().noquote() << "QtServiceBasePrivate::run: control socket" << path
                           << (sysd->isListening() ? "listening" : "not listening");
    }
    else {
        listenInForeground();
    }
    // A foreground run is stopped by the same signals as a daemon, so that a run ended from
    // its terminal or by its supervisor is recorded as stopped, not found as a crash next time.
    installStopSignals();

    QtServiceStarter starter(this);
    QTimer::singleShot(0, &starter, &QtServiceStarter::slotStart);
    const int result = q_ptr->executeApplication();
    // Work handed to the global pool (old log files being deleted) still runs; the process must
    // not tear down its statics and log file under it. The application object is never deleted,
    // so nothing else waits for the pool.
    QThreadPool::globalInstance()->waitForDone();

    if (asService) {
        // A loop that ended before the start was reported ran no successful start.
        if (m_readyFd >= 0)
            reportReadiness(false);
        sysCleanup();
    } else if (sysd) {
        sysd->close();
    }
    qDebug().noquote() << "QtServiceBasePrivate::run: end, res=" << result;
    return result;
}

// A run with -e answers on the control socket too, so that -s, -t and -c find it; a daemon
// that already listens there keeps its socket.
void QtServiceBasePrivate::listenInForeground()
{
    const QString path = socketPath(controller.serviceName());
    if (sendCmd(controller.serviceName(), QStringLiteral("alive"))) {
        qWarning().noquote() << "QtServiceBasePrivate::run: another run answers on" << path;
        return;
    }
    sysd = new QtServiceSysPrivate(serviceFlags);
    sysd->setPath(path);
    qDebug().noquote() << "QtServiceBasePrivate::run: control socket" << path
                       << (sysd->isListening() ? "listening" : "not listening");
}

void QtServiceBasePrivate::installStopSignals()
{
    if (m_terminator)
        return;
    if (::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("QtServiceBasePrivate::run: no signal pipe, errno=%d; SIGTERM and SIGINT end the service without its stop",
                 errno);
        return;
    }
    m_terminator = new QtServiceTerminator(this, s_signalPipe[0]);
    struct sigaction action {};
    action.sa_handler = sysSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : StopSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

void QtServiceBasePrivate::sysInit()
{
    qDebug("QtServiceBasePrivate::sysInit: begin");
    sysd = new QtServiceSysPrivate(serviceFlags);

    // The launching process waits on this pipe until the daemon's start has run, so that its
    // exit code (what the administrator or the service manager sees) tells whether the service
    // came up. Close-on-exec keeps the write end out of programs the service starts.
    int readiness[2] = {-1, -1};
    if (::pipe2(readiness, O_CLOEXEC) != 0)
        qWarning("QtServiceBasePrivate::sysInit: no readiness pipe, errno=%d", errno);

    const pid_t pid = ::fork();
    if (pid < 0) {
        qWarning("QtServiceBasePrivate::sysInit: fork failed, errno=%d", errno);
        ::_exit(1);
    }
    if (pid > 0) {
        if (readiness[1] >= 0)
            ::close(readiness[1]);
        if (readiness[0] < 0) {
            ::usleep(50 * 1000);
            ::_exit(0);
        }
        waitForDaemon(readiness[0]);
    }

    if (readiness[0] >= 0)
        ::close(readiness[0]);
    ::setsid();
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGCHLD, SIG_IGN);
    const pid_t second = ::fork();
    if (second < 0) {
        qWarning("QtServiceBasePrivate::sysInit: fork failed 2, errno=%d", errno);
        ::_exit(1);
    }
    if (second > 0)
        ::_exit(0);

    m_readyFd = readiness[1];
    ::close(0);
    ::close(1);
    ::close(2);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup(null);
        ::dup(null);
    }
    // Files the daemon creates are never writable by others, nor readable by them.
    ::umask(027);
    if (::chdir("/") != 0)
        qWarning("QtServiceBasePrivate::sysInit: chdir failed, errno=%d", errno);
    qDebug("QtServiceBasePrivate::sysInit: daemon pid=%lld", qlonglong(::getpid()));
}

void QtServiceBasePrivate::sysCleanup()
{
    if (sysd) {
        sysd->close();
        delete sysd;
        sysd = nullptr;
    }
}

void QtServiceBasePrivate::waitForDaemon(int readFd)
{
    QByteArray message;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(readFd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        message.append(buffer, int(n));
        if (message.startsWith(ReadyByte))
            break;
    }
    if (message.startsWith(ReadyByte)) {
        qDebug("QtServiceBasePrivate::sysInit: daemon started");
        ::_exit(0);
    }
    // Failed or gone before it reported: the daemon's reason, when it sent one, is the text.
    errorText = QString::fromUtf8(message.mid(1));
    qWarning("QtServiceBasePrivate::sysInit: daemon start failed");
    reportStartFailure();
    ::_exit(256 - 4);
}

void QtServiceBasePrivate::reportReadiness(bool ready)
{
    QByteArray message(1, ready ? ReadyByte : FailedByte);
    if (!ready)
        message += errorText.toUtf8();
    QFile pipe;
    if (pipe.open(m_readyFd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        pipe.write(message);
    else
        ::close(m_readyFd);
    m_readyFd = -1;
}

void QtServiceBasePrivate::reportStartFailure() const
{
    const QString name = controller.serviceName();
    std::fprintf(stderr, "The service %s could not start\n%s\n", name.toLocal8Bit().constData(),
                 errorText.toLocal8Bit().constData());
    std::fflush(stderr);
    q_ptr->logMessage(QStringLiteral("The service %1 could not start\n%2").arg(name, errorText),
                      QtServiceBase::Error);
}

void QtServiceBasePrivate::startService()
{
    q_ptr->start();
    if (m_readyFd >= 0)
        reportReadiness(q_ptr->startSucceeded());
}

void QtServiceBasePrivate::stopService()
{
    if (m_stopping)
        return;
    m_stopping = true;
    q_ptr->stop();
    QCoreApplication::quit();
}

QString QtServiceBasePrivate::filePath() const
{
    if (args.isEmpty())
        return QString();
    const QString program = args.first();
    QString directory;
    if (program.startsWith(QLatin1Char('/'))) {
        directory = QFileInfo(program).absolutePath();
    } else if (!program.contains(QLatin1Char('/'))) {
        const QByteArray path = qgetenv("PATH");
        if (!path.isNull()) {
            const QStringList entries = QString::fromLocal8Bit(path).split(QLatin1Char(':'));
            for (const QString &entry : entries) {
                if (QFileInfo::exists(entry + QLatin1Char('/') + program)) {
                    directory = QDir(entry).absolutePath();
                    break;
                }
            }
        }
    } else {
        QDir current = QDir::current();
        current.cd(program.left(program.lastIndexOf(QLatin1Char('/'))));
        directory = current.absolutePath();
    }
    return QDir(directory).absoluteFilePath(QFileInfo(program).fileName());
}

// ---------------------------------------------------------------------------------------------

QtServiceTerminator::QtServiceTerminator(QtServiceBasePrivate *service, int readFd)
    : m_service(service), m_fd(readFd), m_notifier(new QSocketNotifier(readFd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &QtServiceTerminator::slotSignal);
}

void QtServiceTerminator::slotSignal()
{
    char buffer[16];
    int signalNumber = 0;
    ssize_t n = 0;
    while ((n = ::read(m_fd, buffer, sizeof(buffer))) > 0)
        signalNumber = buffer[n - 1];
    qDebug("QtServiceBasePrivate::sysSignalHandler: STOP service, signal %d", signalNumber);
    m_service->stopService();
}

// ---------------------------------------------------------------------------------------------

QtServiceBase::QtServiceBase(int argc, char **argv, const QString &name)
{
    QString corrected = name;
    if (corrected.size() > 255) {
        qWarning("QtService: 'name' is longer than 255 characters.");
        corrected.truncate(255);
    }
    if (corrected.contains(QLatin1Char('\\'))) {
        qWarning("QtService: 'name' contains backslashes '\\'.");
        corrected.replace(QLatin1Char('\\'), QChar(0));
    }
    s_instance = this;
    d_ptr = new QtServiceBasePrivate(this, corrected);
    for (int i = 0; i < argc; ++i)
        d_ptr->args.append(QString::fromLocal8Bit(argv[i]));
}

QtServiceBase::~QtServiceBase()
{
    delete d_ptr;
    s_instance = nullptr;
}

QString QtServiceBase::serviceName() const
{
    return d_ptr->controller.serviceName();
}

QString QtServiceBase::serviceDescription() const
{
    return d_ptr->serviceDescription;
}

void QtServiceBase::setServiceDescription(const QString &description)
{
    d_ptr->serviceDescription = description;
}

QtServiceController::StartupType QtServiceBase::startupType() const
{
    return d_ptr->startupType;
}

void QtServiceBase::setStartupType(QtServiceController::StartupType type)
{
    d_ptr->startupType = type;
}

int QtServiceBase::serviceFlags() const
{
    return d_ptr->serviceFlags;
}

void QtServiceBase::setServiceFlags(int flags)
{
    d_ptr->serviceFlags = flags;
    if (d_ptr->sysd)
        d_ptr->sysd->setServiceFlags(flags);
}

QStringList QtServiceBase::serviceArgs() const
{
    return d_ptr->serviceArgs;
}

void QtServiceBase::setServiceArgs(const QStringList &arguments)
{
    d_ptr->serviceArgs = arguments;
}

QString QtServiceBase::errorText() const
{
    return d_ptr->errorText;
}

void QtServiceBase::setErrorText(const QString &text)
{
    d_ptr->errorText = text;
}

void QtServiceBase::logMessage(const QString &message, MessageType type, int, uint, const QByteArray &)
{
    QtServiceSysPrivate *server = d_ptr->sysd;
    if (!server)
        return;
    QByteArray &identity = server->logIdentity();
    if (identity.isEmpty())
        identity = encodeName(serviceName(), true).toLocal8Bit();
    ::openlog(identity.constData(), LOG_PID, LOG_DAEMON);
    const int priority = type == Error ? LOG_ERR : type == Warning ? LOG_WARNING : LOG_INFO;
    ::syslog(priority, "%s", message.toLocal8Bit().constData());
    ::closelog();
}

QtServiceBase *QtServiceBase::instance()
{
    return s_instance;
}

void QtServiceBase::stop()
{
}

void QtServiceBase::pause()
{
}

void QtServiceBase::resume()
{
}

void QtServiceBase::processCommand(int)
{
}

bool QtServiceBase::startSucceeded() const
{
    return true;
}
