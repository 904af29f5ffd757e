/*
 * Turns SIGTERM into a call on the event loop: the handler writes a byte to a pipe, and a notifier
 * on its read end runs the callback. A second handler removes a file and lets the signal end the
 * process. Handlers receive no object, so the pipe and the path are statics.
 */
#include "termsignal.h"

#include <QSocketNotifier>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Stays -1 until the pipe is made; after that installIfUnhandled returns null.
int s_pipe[2] = {-1, -1};
// The file a foreground run's SIGTERM removes before it ends the process; set before the
// handler is installed and never changed while it is.
char s_removeOnTerm[4096];

// SIGTERM is blocked while this runs, so the raised signal ends the process on return, by the
// restored default action.
extern "C" void removeFileAndDie(int signalNumber)
{
    ::unlink(s_removeOnTerm);
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

extern "C" void termHandler(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe drops the byte harmlessly, since unread bytes already wake the notifier.
    const ssize_t written = ::write(s_pipe[1], &byte, 1);
    (void)written;
    // The interrupted code may be about to read errno.
    errno = saved;
}

} // namespace

TermSignal *TermSignal::installIfUnhandled(const std::function<void()> &onSignal, QObject *parent)
{
    struct sigaction current {};
    // The removal of a foreground run's socket file gives way: the stop removes it too.
    if (::sigaction(SIGTERM, nullptr, &current) != 0
        || (current.sa_handler != SIG_DFL && current.sa_handler != removeFileAndDie) || s_pipe[0] >= 0)
        return nullptr;
    if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("TermSignal::installIfUnhandled: no pipe, errno=%d; SIGTERM ends the program without its stop", errno);
        return nullptr;
    }
    // The notifier must exist before the handler can write.
    auto *result = new TermSignal(s_pipe[0], onSignal, parent);
    struct sigaction action {};
    action.sa_handler = termHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    return result;
}

TermSignal::TermSignal(int readFd, const std::function<void()> &onSignal, QObject *parent)
    : QObject(parent), m_notifier(new QSocketNotifier(readFd, QSocketNotifier::Read, this)), m_onSignal(onSignal)
{
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Empties the pipe until the non-blocking read fails, so three signals waiting together
        // give one callback.
        while (::read(s_pipe[0], buffer, sizeof buffer) > 0) {
        }
        qInfo("TermSignal: SIGTERM, stopping");
        m_onSignal();
    });
}

TermSignal::~TermSignal()
{
    ::signal(SIGTERM, SIG_DFL);
}

void TermSignal::removeOnTerm(const QByteArray &path)
{
    struct sigaction current {};
    if (path.size() >= int(sizeof s_removeOnTerm) || ::sigaction(SIGTERM, nullptr, &current) != 0
        || current.sa_handler != SIG_DFL)
        return;
    // The extra byte is the terminating zero, so the longest accepted path has 4095 bytes.
    std::memcpy(s_removeOnTerm, path.constData(), size_t(path.size()) + 1);
    struct sigaction action {};
    action.sa_handler = removeFileAndDie;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
}

void TermSignal::keepOnTerm()
{
    struct sigaction current {};
    // Leaves termHandler in place if it has taken over.
    if (::sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler == removeFileAndDie)
        ::signal(SIGTERM, SIG_DFL);
}
