/*
 * Turns Qt's messages into log lines and writes them to a file, to stderr or to both. The handler
 * is installed by the first call of setLoggingFile, setLogLevel or setLogThreadId. The settings
 * live in one shared LogState: the level and the thread flag are atomics read without a lock,
 * while the mutex guards the file pointer and the console flag. Deleting old log files uses none
 * of this state.
 */
#include "logging.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

QString global_log_filename;

namespace {

struct LogState
{
    QMutex mutex;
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

// A message is written when its number here is not above the set level: level 4 lets warnings (4)
// and critical messages (3) through and drops info (6) and debug (7).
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
        // A write may be interrupted or take only part of the bytes, so the loop goes on from
        // where it stopped. Other errors end it silently, since reporting them would lead back
        // into the handler.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= n;
    }
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    LogState &s = state();
    if (type != QtFatalMsg && requiredLevel(type) > s.level.load())
        return;

    QByteArray line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toLatin1();
    line += ' ';
    line += levelLetter(type);
    if (s.threadId.load()) {
        line += " [";
        line += QByteArray::number(qlonglong(::syscall(SYS_gettid)));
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

    // The line is complete before the lock is taken, so the lock covers only the writes, which
    // keeps the lines of different threads from mixing.
    QMutexLocker lock(&s.mutex);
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
    // exchange returns the earlier value, so just one caller sees false and installs the handler,
    // even when several threads arrive together.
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
        QMutexLocker lock(&s.mutex);
        old = s.file;
        s.file = opened ? file : nullptr;
        s.alsoToConsole = alsoToConsole;
    }
    // The handler uses the file only under the lock, so after the swap no thread can still be
    // writing to the old one. Deleting it closes it.
    delete old;
    global_log_filename = opened ? path : QString();
    if (!opened) {
        const QString error = file->errorString();
        delete file;
        // This must come after the lock is released: the handler takes the same mutex, which is
        // not recursive. s.file is null by now, so the warning goes to stderr.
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
        QMutexLocker lock(&s.mutex);
        old = s.file;
        s.file = nullptr;
    }
    delete old;
    global_log_filename.clear();
}

QString loggingFile()
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    return s.file ? s.file->fileName() : QString();
}

void setLogLevel(int level)
{
    ensureHandler();
    state().level.store(level);
}

int logLevel()
{
    return state().level.load();
}

void setLogThreadId(bool on)
{
    ensureHandler();
    state().threadId.store(on);
}

int deleteOldLogFiles(const QDir &dir, const QString &pattern, int days, const QDateTime &reference, int *matched)
{
    // Without a reference, age is measured from today's midnight. With 7 days on the 10th, a file
    // last changed on the 2nd at 23:00 counts as the 9th at 23:00 and is deleted, while one of the
    // 3rd at 00:00 reaches the limit exactly and stays.
    const QDateTime limit = reference.isValid() ? reference : QDateTime(QDate::currentDate(), QTime(0, 0));
    const QFileInfoList entries = dir.entryInfoList(QStringList{pattern}, QDir::Files | QDir::Hidden, QDir::Time);
    // This counts all entries that fit the pattern, including .crash files, which the loop below
    // keeps.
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
