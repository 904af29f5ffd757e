#include "helperprocess.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Where the system gives no pidfd, the end is looked for this often.
constexpr int kReapPollMs = 2;

} // namespace

HelperProcess::~HelperProcess()
{
    if (isRunning()) {
        kill();
        reap(true);
    }
    closeAll();
}

bool HelperProcess::start(const QString &program, const QStringList &arguments)
{
    Q_ASSERT(!isRunning());
    m_output.clear();
    m_exitStatus = QProcess::NormalExit;
    m_exitCode = -1;
    // The helper ends with this process (it asks for a signal at its parent's death and then
    // checks that its parent is still this one): a restore killed half-way must leave no
    // helper behind that holds the database open and goes on writing into it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUV_HELPER_PARENT"), QString::number(::getpid()));
    if (!ChildSpawn::start(program, arguments, &environment, QString(), false, false, &m_child, &m_error)) {
        m_error = QStringLiteral("the helper could not be started: ") + m_error;
        m_child = ChildSpawn::Child();
        return false;
    }
    ::fcntl(m_child.output, F_SETFL, O_NONBLOCK);
    return true;
}

bool HelperProcess::write(const QByteArray &data)
{
    if (m_child.input < 0) {
        m_error = QStringLiteral("the helper's input is closed");
        return false;
    }
    // A child gone before reading would raise SIGPIPE here: held back while writing, and taken
    // off again when it came.
    sigset_t pipeSignal;
    sigset_t before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    qint64 done = 0;
    int failure = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(m_child.input, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failure = errno;
            break;
        }
        done += n;
    }
    if (failure == EPIPE) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (failure == 0)
        return true;
    m_error = QStringLiteral("the helper took no input: ") + ChildSpawn::systemError(failure);
    return false;
}

void HelperProcess::closeWriteChannel()
{
    ChildSpawn::closeFd(m_child.input);
}

bool HelperProcess::readOutput()
{
    if (m_child.output < 0)
        return false;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(m_child.output, buffer, sizeof buffer);
        if (n > 0) {
            m_output.append(buffer, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        ChildSpawn::closeFd(m_child.output);
        return false;
    }
}

qint64 HelperProcess::bytesAvailable()
{
    readOutput();
    return m_output.size();
}

bool HelperProcess::waitForReadyRead(int msecs)
{
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(msecs));
    for (;;) {
        const bool open = readOutput();
        if (!m_output.isEmpty())
            return true;
        if (!open) {
            m_error = QStringLiteral("the helper's output ended");
            return false;
        }
        pollfd watched{m_child.output, POLLIN, 0};
        const int ready = ::poll(&watched, 1, ChildSpawn::pollTimeout(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            m_error = QStringLiteral("the helper wrote nothing in time");
            return false;
        }
    }
}

QByteArray HelperProcess::readAllStandardOutput()
{
    readOutput();
    QByteArray out;
    out.swap(m_output);
    return out;
}

bool HelperProcess::reap(bool block)
{
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(m_child.pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
        return false;
    m_exitCode = -1;
    m_exitStatus = done > 0 ? ChildSpawn::exitOf(status, &m_exitCode) : QProcess::CrashExit;
    if (m_exitStatus == QProcess::CrashExit)
        m_error = QStringLiteral("the helper crashed");
    m_child.pid = 0;
    ChildSpawn::closeFd(m_child.pidfd);
    return true;
}

bool HelperProcess::waitForFinished(int msecs)
{
    if (!isRunning())
        return false;
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(msecs));
    for (;;) {
        // What it writes on its way out is kept: a full pipe would keep it from ending.
        readOutput();
        if (reap(false)) {
            readOutput();
            return true;
        }
        pollfd watched[] = {{m_child.pidfd, POLLIN, 0}, {m_child.output, POLLIN, 0}};
        const int count = m_child.pidfd >= 0 ? 2 : 1;
        pollfd *first = m_child.pidfd >= 0 ? watched : watched + 1;
        int wait = ChildSpawn::pollTimeout(deadline);
        if (m_child.pidfd < 0 && (wait < 0 || wait > kReapPollMs))
            wait = kReapPollMs;
        const int ready = ::poll(first, nfds_t(count), wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && deadline.hasExpired()) {
            m_error = QStringLiteral("the helper did not end in time");
            return false;
        }
    }
}

void HelperProcess::kill()
{
    if (!isRunning())
        return;
    // Not yet reaped, the pid is still this child's; the pidfd is used where there is one.
    if (m_child.pidfd >= 0)
        ChildSpawn::pidfdSendSignal(m_child.pidfd, SIGKILL);
    else
        ::kill(m_child.pid, SIGKILL);
}

void HelperProcess::closeAll()
{
    ChildSpawn::closeFd(m_child.input);
    ChildSpawn::closeFd(m_child.output);
    ChildSpawn::closeFd(m_child.error);
    ChildSpawn::closeFd(m_child.pidfd);
}
