#include "logcapture.h"

#include <mutex>

namespace {

// Log lines may come from worker threads (the SMTP client's, the pools'), hence the lock: a
// standard one, whose order ThreadSanitizer sees (QMutex's waits are Qt's own).
std::mutex g_mutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QtMessageHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.append(text);
        previous = g_previous;
    }
    if (previous)
        previous(type, context, text);
}

} // namespace

namespace QuvTest {

LogCapture::LogCapture()
{
    // Under the lock: a line that another thread logs right after the handler is installed
    // waits for the previous handler to be known.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    m_previous = qInstallMessageHandler(collect);
    g_previous = m_previous;
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

} // namespace QuvTest
