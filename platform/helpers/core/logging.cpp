#include "logging.h"

#include <QFile>
#include <QLoggingCategory>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

QString global_log_filename;

namespace {

struct LogState
{
    // Taken by every thread that logs: a standard lock, whose order ThreadSanitizer sees.
    std::mutex mutex;
    QFile *file = nullptr;
    bool alsoToConsole = false;
    std::atomic<int> level{7};
    std::atomic<bool> threadId{false};
    std::atomic<bool> installed{false};
};

LogState &state()
{
    static LogState s;
    return s;
}

int requiredLevel(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return 7;
    case QtInfoMsg: return 6;
    case QtWarningMsg: return 4;
    case QtCriticalMsg: return 3;
    case QtFatalMsg: return 0;
    }
    return 0;
}

char levelLetter(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return 'D';
    case QtInfoMsg: return 'I';
    case QtWarningMsg: return 'W';
    case QtCriticalMsg: return 'C';
    case QtFatalMsg: return 'F';
    }
    return '?';
}

void writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= n;
    }
}

// The local time as "yyyy-MM-dd hh:mm:ss.zzz". A service writes a line per request, and
// formatting a QDateTime costs more than the rest of the line; the date and time up to the
// second change once a second, so each thread keeps them until the second or the TZ setting
// changes. tzset() on every change keeps up with a changed zone as QDateTime does.
void appendTimestamp(QByteArray &line)
{
    // Nothing to destroy: lines logged while a thread or the process ends still find it.
    struct Cache
    {
        time_t second = -1;
        char zone[64] = {};
        char text[24] = {};
        int size = 0;
    };
    thread_local Cache cache;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const char *zoneSetting = std::getenv("TZ");
    const char *zone = zoneSetting ? zoneSetting : "";
    // A TZ text too long for the cache is never taken as unchanged.
    const bool zoneFits = std::strlen(zone) < sizeof cache.zone;
    if (now.tv_sec != cache.second || !zoneFits || std::strcmp(cache.zone, zone) != 0) {
        ::tzset();
        struct tm local;
        if (::localtime_r(&now.tv_sec, &local)) {
            cache.size = std::snprintf(cache.text, sizeof cache.text, "%04d-%02d-%02d %02d:%02d:%02d",
                                       local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                       local.tm_min, local.tm_sec);
        } else {
            cache.size = 0;
        }
        cache.second = now.tv_sec;
        if (zoneFits)
            std::strcpy(cache.zone, zone);
    }
    char millis[5];
    std::snprintf(millis, sizeof millis, ".%03d", int(now.tv_nsec / 1000000));
    line.append(cache.text, cache.size);
    line.append(millis, 4);
}

// A thread's id, asked of the kernel once per thread; the child of a fork runs on a thread of
// its own and asks again.
thread_local long t_threadId = 0;

void forgetThreadId()
{
    t_threadId = 0;
}

long threadId()
{
    static const bool registered = (::pthread_atfork(nullptr, nullptr, forgetThreadId), true);
    Q_UNUSED(registered)
    if (t_threadId == 0)
        t_threadId = long(::syscall(SYS_gettid));
    return t_threadId;
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    LogState &s = state();
    if (!logPasses(type))
        return;

    QByteArray line;
    line.reserve(64 + message.size());
    appendTimestamp(line);
    line += ' ';
    line += levelLetter(type);
    if (s.threadId.load()) {
        line += " [";
        line += QByteArray::number(qlonglong(threadId()));
        line += ']';
    }
    if (context.category && qstrcmp(context.category, "default") != 0) {
        line += " (";
        line += context.category;
        line += ')';
    }
    line += ' ';
    // One event, one line: continuation lines of a multi-line text are indented, so that a
    // reader can still tell where the next event begins.
    QByteArray text = message.toUtf8();
    text.replace('\n', "\n\t");
    line += text;
    line += '\n';

    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file) {
        writeAll(int(s.file->handle()), line);
        if (!s.alsoToConsole)
            return;
    }
    writeAll(STDERR_FILENO, line);
}

void ensureHandler()
{
    LogState &s = state();
    if (!s.installed.exchange(true))
        qInstallMessageHandler(messageHandler);
}

} // namespace

bool setLoggingFile(const QString &path, bool alsoToConsole)
{
    ensureHandler();
    auto *file = new QFile(path);
    // Unbuffered and appended: every line reaches the file at once (a crash keeps its last
    // lines), and a second process writing the same file only adds to it.
    const bool opened = file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    LogState &s = state();
    QFile *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        old = s.file;
        s.file = opened ? file : nullptr;
        s.alsoToConsole = alsoToConsole;
    }
    delete old;
    global_log_filename = opened ? path : QString();
    if (!opened) {
        const QString error = file->errorString();
        delete file;
        qWarning("setLoggingFile: cannot open %s: %s", qPrintable(path), qPrintable(error));
        return false;
    }
    return true;
}

void closeLoggingFile()
{
    LogState &s = state();
    QFile *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        old = s.file;
        s.file = nullptr;
    }
    delete old;
    global_log_filename.clear();
}

QString loggingFile()
{
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.file ? s.file->fileName() : QString();
}

void setLogLevel(int level)
{
    ensureHandler();
    state().level.store(level);
    // Lines below the level are switched off at their source as well, so that they are not even
    // formatted: busy paths (the gateways' request routing) write debug lines per request. Rules
    // that others set are left alone unless a level set them before.
    static std::atomic<bool> rulesSet{false};
    QString rules;
    if (level < requiredLevel(QtDebugMsg))
        rules += QStringLiteral("*.debug=false\n");
    if (level < requiredLevel(QtInfoMsg))
        rules += QStringLiteral("*.info=false\n");
    if (!rules.isEmpty() || rulesSet.load()) {
        QLoggingCategory::setFilterRules(rules);
        rulesSet.store(!rules.isEmpty());
    }
}

int logLevel()
{
    return state().level.load();
}

bool logPasses(QtMsgType type)
{
    return type == QtFatalMsg || requiredLevel(type) <= state().level.load();
}

void setLogThreadId(bool on)
{
    ensureHandler();
    state().threadId.store(on);
}

int deleteOldLogFiles(const QDir &dir, const QString &pattern, int days, const QDateTime &reference, int *matched)
{
    const QDateTime limit = reference.isValid() ? reference : QDateTime(QDate::currentDate(), QTime(0, 0));
    const QFileInfoList entries = dir.entryInfoList(QStringList{pattern}, QDir::Files | QDir::Hidden, QDir::Time);
    if (matched)
        *matched = entries.size();
    int deleted = 0;
    for (const QFileInfo &entry : entries) {
        if (entry.fileName().endsWith(QLatin1String(".crash")))
            continue;
        if (entry.lastModified().addDays(days) < limit && QFile::remove(entry.absoluteFilePath()))
            ++deleted;
    }
    return deleted;
}

QFuture<int> deleteOldLogFilesInBackground(const QDir &dir, const QString &pattern, int days)
{
    return QtConcurrent::run(QThreadPool::globalInstance(), [dir, pattern, days]() {
        return deleteOldLogFiles(dir, pattern, days);
    });
}
