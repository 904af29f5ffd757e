#include "scheduleprocess.h"

#include "httpsocket.h"
#include "httpsocketserver.h"
#include "spawnedchild.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <csignal>

namespace {

// Shared by every child of the program, so that concurrent children of both pools do not all
// begin their search on a port that an earlier child holds. It names the port tried first.
int s_firstPort = ScheduleProcess::FirstPort;
int s_lastPort = ScheduleProcess::LastPort;
int s_nextPort = ScheduleProcess::FirstPort;
bool s_forkStart = false;

const char LoginKey[] = "login";
const char TokenHeader[] = "Task-Token";

QByteArray newToken()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex();
}

bool sameToken(const QByteArray &expected, const QByteArray &given)
{
    return !expected.isEmpty() && expected.size() == given.size()
        && CRYPTO_memcmp(expected.constData(), given.constData(), size_t(expected.size())) == 0;
}

QString maskedJoin(const Parameters &parameters)
{
    QStringList parts;
    for (const Parameter &p : parameters) {
        parts << QLatin1Char('-') + p.key();
        if (!p.value().isEmpty())
            parts << p.loggedValue();
    }
    return parts.join(QLatin1Char(' '));
}

// While SIGCHLD is ignored (the daemon start ignores it) the kernel reaps children itself and
// their exit statuses are lost, so every end would look like a crash, and the pool decides on
// those statuses (restart, error rows). Its default action ignores the signal all the same.
void keepExitStatuses()
{
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
        && current.sa_handler == SIG_IGN) {
        qDebug("ScheduleProcess: SIGCHLD was ignored; set to its default so that exit codes reach the pool");
        ::signal(SIGCHLD, SIG_DFL);
    }
}

} // namespace

ScheduleProcess::ScheduleProcess(const QString &id, const QString &httpSocketId, QObject *parent)
    : QProcess(parent), m_id(id), m_httpSocketId(httpSocketId)
{
    connect(this, &QProcess::readyReadStandardError, this, &ScheduleProcess::handleReadyReadStandardError);
    connect(this, &QProcess::readyReadStandardOutput, this, &ScheduleProcess::handleReadyReadStandardOutput);
    connect(this, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &ScheduleProcess::handleFinished);
    connect(this, &QProcess::errorOccurred, this, &ScheduleProcess::handleError);
    connect(this, &QProcess::started, this, &ScheduleProcess::handleStarted);
    connect(this, &QProcess::stateChanged, this, &ScheduleProcess::handleStateChanged);
    m_httpSocketServer = new HttpSocketServer(HttpSocketServer::ModePlain, this);
    connect(m_httpSocketServer, &HttpSocketServer::newConnection, this, &ScheduleProcess::handleConnection,
            Qt::DirectConnection);
}

ScheduleProcess::ScheduleProcess(const QString &id, QObject *parent)
    : ScheduleProcess(id, QString(), parent)
{
}

ScheduleProcess::~ScheduleProcess()
{
    qDebug() << "ScheduleProcess::~ScheduleProcess";
    m_timer.stop();
    m_httpSocketServer->close(QHostAddress(QHostAddress::LocalHost));
    // QProcess's destructor kills a child that still runs and waits for it, emitting started
    // and finished; by then this object's part is gone, so none of its handlers may run.
    disconnect(this, nullptr, this, nullptr);
    // A spawned child is killed and reaped without a signal.
    delete m_child;
}

void ScheduleProcess::setForkStart(bool fork)
{
    s_forkStart = fork;
}

bool ScheduleProcess::spawning() const
{
    return m_child && m_child->isRunning();
}

QProcess::ProcessState ScheduleProcess::state() const
{
    return spawning() ? QProcess::Running : QProcess::state();
}

qint64 ScheduleProcess::processId() const
{
    return spawning() ? m_child->pid() : QProcess::processId();
}

void ScheduleProcess::kill()
{
    if (spawning())
        m_child->sendSignal(SIGKILL);
    else
        QProcess::kill();
}

void ScheduleProcess::terminate()
{
    if (spawning())
        m_child->sendSignal(SIGTERM);
    else
        QProcess::terminate();
}

bool ScheduleProcess::waitForFinished(int msecs)
{
    return spawning() ? m_child->waitForEnd(msecs) : QProcess::waitForFinished(msecs);
}

QString ScheduleProcess::terminatedText(int idleTimeout)
{
    return QCoreApplication::translate("ScheduleProcess", "PROCESS_WAS_TERMINATED_AFTER_%1_MINUTES")
        .arg(idleTimeout / 60000);
}

QString ScheduleProcess::loggedArguments(const Parameters &parameters, const Parameters &generatedParameters)
{
    return maskedJoin(Parameters(parameters) + generatedParameters);
}

QString ScheduleProcess::maskedArgumentsString(const Parameters &parameters)
{
    QStringList parts;
    for (const Parameter &p : parameters) {
        QString part = QLatin1Char('-') + p.key();
        if (!p.value().isEmpty())
            part += QStringLiteral(" \"") + p.loggedValue() + QLatin1Char('"');
        parts << part;
    }
    return parts.join(QLatin1Char(' '));
}

void ScheduleProcess::setPortRange(int first, int last)
{
    s_firstPort = first;
    s_lastPort = qMax(first, last);
    s_nextPort = first;
}

bool ScheduleProcess::findPort()
{
    const QHostAddress loopback(QHostAddress::LocalHost);
    if (m_httpSocketServer->isListening(loopback))
        return true;
    // Other services take ports of this range for their internal channels, so a counter that
    // only climbed would sooner or later leave every child without a channel; wrap once.
    // The search begins above the port found last, which its child most likely still holds.
    const int count = s_lastPort - s_firstPort + 1;
    const int first = s_nextPort < s_firstPort || s_nextPort > s_lastPort ? s_firstPort : s_nextPort;
    for (int i = 0; i < count; ++i) {
        int port = first + i;
        if (port > s_lastPort)
            port -= count;
        if (m_httpSocketServer->listen(loopback, quint16(port))) {
            s_nextPort = port + 1;
            m_port = port;
            return true;
        }
    }
    qWarning() << "ScheduleProcess::start: no free task-status port between" << s_firstPort << "and" << s_lastPort
               << "; the child cannot report or be stopped";
    m_port = 0;
    return false;
}

bool ScheduleProcess::launch(const char *caller)
{
    QStringList arguments = m_arguments;
    if (findPort())
        arguments << QStringLiteral("-taskstatusport") << QString::number(m_port);
    qDebug() << caller << "ok=" << (m_port != 0) << ", port=" << m_port;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUV_LOGIN"));
    if (!m_login.isNull())
        env.insert(QStringLiteral("QUV_LOGIN"), m_login);
    env.insert(QStringLiteral("QUV_TASKSTATUS_TOKEN"), QString::fromLatin1(m_token));
    setProcessEnvironment(env);

    m_errorString.clear();
    m_output.clear();
    // A stop was meant for the child that ended; a restarted one runs until told again.
    m_stopWanted = false;
    m_droppedOutput = 0;
    m_timer.stop();
    keepExitStatuses();
    // The pool is told within its call whether the child started: an exec failure is known
    // when either start returns.
    QString failure;
    const bool ok = !s_forkStart && SpawnedChild::isSupported() ? spawn(arguments, &failure)
                                                                : forkStart(arguments, &failure);
    m_pid = ok ? processId() : 0;
    if (ok && m_idleTimeout > 0)
        m_timer.start(m_idleTimeout, this);
    qDebug() << caller << "m_pid=" << m_pid;
    if (!ok) {
        qWarning() << caller << "the child" << m_program << "did not start:" << failure;
        emit startFailed(m_id);
        return false;
    }
    emit started(m_id);
    return true;
}

bool ScheduleProcess::spawn(const QStringList &arguments, QString *error)
{
    const QString path =
        m_program.contains(QLatin1Char('/')) ? m_program : QStandardPaths::findExecutable(m_program);
    if (path.isEmpty()) {
        *error = QStringLiteral("no executable file of that name");
        return false;
    }
    if (!m_child) {
        m_child = new SpawnedChild(this);
        connect(m_child, &SpawnedChild::standardOutput, this, &ScheduleProcess::keepOutput);
        connect(m_child, &SpawnedChild::standardError, this, &ScheduleProcess::logErrorOutput);
        connect(m_child, &SpawnedChild::ended, this, &ScheduleProcess::handleFinished);
    }
    return m_child->start(path, arguments, processEnvironment(), workingDirectory(), error);
}

bool ScheduleProcess::forkStart(const QStringList &arguments, QString *error)
{
    QProcess::start(m_program, arguments, QIODevice::ReadWrite);
    if (QProcess::waitForStarted())
        return true;
    *error = QProcess::errorString();
    return false;
}

bool ScheduleProcess::start(const QString &program, const Parameters &parameters, Parameters &generatedParameters,
                            int idleTimeout)
{
    qDebug() << "ScheduleProcess::start: " << program << ", idle timeout=" << idleTimeout;
    m_program = program;
    m_parameters = parameters;
    m_generatedParameters = generatedParameters;
    m_idleTimeout = idleTimeout;
    m_token = newToken();
    return relaunch(generatedParameters, "ScheduleProcess::start:");
}

bool ScheduleProcess::restart(Parameters &parameters, Parameters &generatedParameters)
{
    parameters = m_parameters;
    return relaunch(generatedParameters, "ScheduleProcess::restart:");
}

bool ScheduleProcess::relaunch(Parameters &generatedParameters, const char *caller)
{
    generatedParameters = m_generatedParameters;
    generatedParameters.generate();
    // A login on the command line could be read by every local user through /proc; the child
    // takes it from its environment instead.
    Parameters onCommandLine = m_parameters;
    m_login = onCommandLine.parameterValue(QLatin1String(LoginKey));
    onCommandLine.removeKeys(QLatin1String(LoginKey));
    m_arguments = onCommandLine.toArguments() + generatedParameters.toArguments();
    qDebug() << caller << m_program << loggedArguments(m_parameters, generatedParameters);
    return launch(caller);
}

void ScheduleProcess::stop()
{
    qDebug() << "ScheduleProcess::stop: begin";
    m_stopWanted = true;
    if (m_httpSocket)
        sendStop();
    else
        qWarning() << "ScheduleProcess::stop: no socket!!";
    qDebug() << "ScheduleProcess::stop: end";
}

void ScheduleProcess::sendStop()
{
    QHttpResponseHeader header(200, QStringLiteral("OK"), 1, 1);
    header.setValue(QStringLiteral("Action"), QStringLiteral("Stop"));
    m_httpSocketServer->sendResponse(header, m_httpSocket.data());
}

void ScheduleProcess::handleConnection(HttpSocket *socket)
{
    const quint64 order = ++m_connectionCount;
    QPointer<HttpSocket> guarded(socket);
    connect(socket, &HttpSocket::newRequest, this,
            [this, guarded, order](const QHttpRequestHeader &header, const QByteArray &body) {
                if (!guarded)
                    return;
                if (!reportCarriesToken(m_token, header)) {
                    qWarning() << "ScheduleProcess::newRequest: a report without the run's token; connection closed";
                    guarded->close();
                    return;
                }
                // Only a peer that proved to be the child may receive "Stop", and of the child's
                // connections the one opened last.
                if (!m_httpSocket || order > m_httpSocketOrder) {
                    m_httpSocket = guarded;
                    m_httpSocketOrder = order;
                    // A child that started just before the stop would otherwise run on until
                    // the stop's time limit kills it.
                    if (m_stopWanted)
                        sendStop();
                }
                handleRequest(guarded.data(), header, body);
            },
            Qt::QueuedConnection);
}

bool ScheduleProcess::reportCarriesToken(const QByteArray &token, const QHttpRequestHeader &header)
{
    return sameToken(token, header.value(QLatin1String(TokenHeader)).toLatin1());
}

bool ScheduleProcess::relayedReport(const QHttpRequestHeader &header, bool relaying, QHttpResponseHeader *response)
{
    const QString action = header.value(QStringLiteral("Action"));
    qDebug() << "ScheduleProcess::newRequest: action=" << action;
    if (action == QLatin1String("Started") || !relaying)
        return false;
    *response = QHttpResponseHeader(200, QStringLiteral("OK"), 1, 1);
    response->setValue(QStringLiteral("Action"), action);
    return true;
}

void ScheduleProcess::handleRequest(HttpSocket *, const QHttpRequestHeader &header, const QByteArray &body)
{
    QHttpResponseHeader response;
    if (relayedReport(header, !m_httpSocketId.isEmpty(), &response))
        emit sendResponse(response, body, m_httpSocketId);
}

void ScheduleProcess::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId()) {
        QProcess::timerEvent(event);
        return;
    }
    m_timer.stop();
    if (state() == QProcess::NotRunning)
        return;
    qDebug() << "ScheduleProcess::timerEvent: process is idle for " << m_idleTimeout << " miliseconds";
    kill();
    qDebug() << "ScheduleProcess::timerEvent: killed!";
    m_errorString = terminatedText(m_idleTimeout);
    emit processTerminated(m_id, m_errorString);
}

void ScheduleProcess::handleFinished(int code, QProcess::ExitStatus status)
{
    m_timer.stop();
    // Output that came with QProcess's end has not been signalled yet; a spawned child's has.
    if (sender() != m_child)
        handleReadyReadStandardOutput();
    qDebug() << "ScheduleProcess::handleFinished: code=" << code << "status=" << status << "pid=" << m_pid
             << "output bytes=" << m_output.size();
    if (m_droppedOutput > 0)
        qDebug() << "ScheduleProcess::handleFinished: dropped" << m_droppedOutput
                 << "earlier bytes of standard output";
    m_lastOutput = m_output;
    m_output.clear();
    emit finished(m_id, code, status, QDateTime::currentDateTime(), m_pid);
}

void ScheduleProcess::handleError(QProcess::ProcessError err)
{
    // A failed start is reported by launch, which waits for the exec.
    qDebug() << "ScheduleProcess::handleError:" << err << "pid=" << m_pid;
}

void ScheduleProcess::handleReadyReadStandardError()
{
    logErrorOutput(readAllStandardError());
}

void ScheduleProcess::logErrorOutput(const QByteArray &data)
{
    if (!data.isEmpty())
        qDebug() << "ScheduleProcess::handleReadyReadStandardError(): pid=" << m_pid << data;
}

void ScheduleProcess::handleReadyReadStandardOutput()
{
    keepOutput(readAllStandardOutput());
}

void ScheduleProcess::keepOutput(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    m_output += data;
    if (m_output.size() > MaxKeptOutput) {
        const int drop = m_output.size() - MaxKeptOutput;
        m_droppedOutput += drop;
        m_output.remove(0, drop);
    }
    qDebug() << "ScheduleProcess::handleReadyReadStandardOutput(): end";
}

void ScheduleProcess::handleStarted()
{
    qDebug() << "ScheduleProcess::handleStarted(): pid=" << QProcess::processId() << "id=" << m_id;
}

void ScheduleProcess::handleStateChanged(QProcess::ProcessState newState)
{
    qDebug() << "ScheduleProcess::handleStateChanged:" << newState << "pid=" << m_pid;
}
