#include "spawnedchild.h"

#include "childspawn.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ChildSpawn::closeFd;
using ChildSpawn::pidfdOpen;
using ChildSpawn::pidfdSendSignal;

// A notifier must be off before its descriptor is closed; it may be the one whose signal is
// being handled, so it goes later.
void dropNotifier(QSocketNotifier *&notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

} // namespace

SpawnedChild::SpawnedChild(QObject *parent) : QObject(parent) {}

SpawnedChild::~SpawnedChild()
{
    if (!isRunning())
        return;
    sendSignal(SIGKILL);
    int status = 0;
    while (::waitpid(pid_t(m_pid), &status, 0) < 0 && errno == EINTR) {
    }
    closeAll();
}

bool SpawnedChild::isSupported()
{
    static const bool supported = [] {
        const int fd = pidfdOpen(::getpid());
        if (fd < 0) {
            qInfo("SpawnedChild: no pidfd (%s); children are started with a fork", std::strerror(errno));
            return false;
        }
        ::close(fd);
        return true;
    }();
    return supported;
}

bool SpawnedChild::start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                         const QString &workingDirectory, QString *error)
{
    Q_ASSERT(!isRunning());
    ChildSpawn::Child child;
    // A job's child ends with the scheduler: killed with -9, a scheduler would otherwise leave it
    // running beside the copy its next start begins.
    if (!ChildSpawn::start(program, arguments, &environment, workingDirectory, true, true, &child, error, true))
        return false;
    m_pid = child.pid;
    ++m_starts;
    m_pidfd = child.pidfd;
    m_input = child.input;
    m_streams[Output] = child.output;
    m_streams[Error] = child.error;
    for (int stream = 0; stream < StreamCount; ++stream) {
        ::fcntl(m_streams[stream], F_SETFL, O_NONBLOCK);
        m_streamNotifiers[stream] = new QSocketNotifier(m_streams[stream], QSocketNotifier::Read, this);
        connect(m_streamNotifiers[stream], &QSocketNotifier::activated, this, [this, stream] { readStream(stream); });
    }
    m_endNotifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
    connect(m_endNotifier, &QSocketNotifier::activated, this, &SpawnedChild::reap);
    return true;
}

void SpawnedChild::sendSignal(int signalNumber)
{
    // Through the pidfd: a pid alone could name another process once this child is reaped.
    if (isRunning() && pidfdSendSignal(m_pidfd, signalNumber) != 0 && errno != ESRCH)
        qWarning("SpawnedChild::sendSignal: signal %d to %lld failed: %s", signalNumber, m_pid, std::strerror(errno));
}

void SpawnedChild::readStream(int stream)
{
    int &fd = m_streams[stream];
    if (fd < 0)
        return;
    QByteArray data;
    char buffer[16384];
    // A child that writes as fast as this reads must not hold the event loop; the notifier
    // comes again for the rest.
    while (data.size() < MaxReadAtOnce) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN) {
            // The child (and whatever it left the stream to) closed it: nothing more to read.
            dropNotifier(m_streamNotifiers[stream]);
            closeFd(fd);
        }
        break;
    }
    if (data.isEmpty())
        return;
    if (stream == Output)
        emit standardOutput(data);
    else
        emit standardError(data);
}

void SpawnedChild::reap()
{
    if (!isRunning())
        return;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_t(m_pid), &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
        return;
    // Output written just before the end may not have been signalled yet.
    readStream(Output);
    readStream(Error);
    int code = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    if (done < 0) {
        qWarning("SpawnedChild::reap: the exit status of %lld is lost: %s", m_pid, std::strerror(errno));
    } else {
        exitStatus = ChildSpawn::exitOf(status, &code);
    }
    closeAll();
    emit ended(code, exitStatus);
}

bool SpawnedChild::waitForEnd(int msecs)
{
    if (!isRunning())
        return false;
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(msecs));
    // A receiver of ended may start the next child at once; that one is not waited for.
    const quint64 waitedFor = m_starts;
    while (isRunning() && m_starts == waitedFor) {
        pollfd watched[] = {{m_pidfd, POLLIN, 0}, {m_streams[Output], POLLIN, 0}, {m_streams[Error], POLLIN, 0}};
        const int ready = ::poll(watched, 3, ChildSpawn::pollTimeout(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (watched[1].revents)
            readStream(Output);
        if (watched[2].revents)
            readStream(Error);
        if (watched[0].revents)
            reap();
    }
    return true;
}

void SpawnedChild::closeAll()
{
    dropNotifier(m_endNotifier);
    for (int stream = 0; stream < StreamCount; ++stream) {
        dropNotifier(m_streamNotifiers[stream]);
        closeFd(m_streams[stream]);
    }
    closeFd(m_pidfd);
    closeFd(m_input);
}
