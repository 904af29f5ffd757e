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
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.append(text);
    }
    if (g_previous)
        g_previous(type, context, text);
}

} // namespace

namespace QuvTest {

LogCapture::LogCapture()
{
    clear();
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
