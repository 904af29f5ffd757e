#ifndef QUV_LOGGING_H
#define QUV_LOGGING_H

#include <QDateTime>
#include <QDir>
#include <QFuture>
#include <QString>

// Process-wide log writer behind Qt's message functions. Each message becomes one line
//   yyyy-MM-dd hh:mm:ss.zzz <level> [<thread id>] <text>
// written with a single write, so lines from several threads never interleave.

// The path of the open log file, empty when none is open; written by setLoggingFile and
// closeLoggingFile on the thread that calls them (loggingFile() may be called from any thread).
extern QString global_log_filename;

// Sends all later message output to the file at `path` (appended, created when missing).
// With `alsoToConsole` each line is written to standard error as well. Returns false when the
// file cannot be opened; output then goes to standard error.
bool setLoggingFile(const QString &path, bool alsoToConsole = false);
// Closes the log file; later output goes to standard error until the next setLoggingFile.
void closeLoggingFile();
// The open log file's path, empty when none is open.
QString loggingFile();
// Syslog-style threshold: 7 passes debug lines, 6 info and worse, 4 warnings and worse,
// 3 critical and fatal only. Fatal messages always pass.
void setLogLevel(int level);
int logLevel();
// Whether a message of `type` reaches the log at the present level; lets a hot path skip
// building debug texts that would be dropped.
bool logPasses(QtMsgType type);
// With true every line carries the id of the thread that wrote it.
void setLogThreadId(bool on);

// Deletes the files of `dir` matching `pattern` whose last change plus `days` days lies before
// `reference` (null: today's local midnight). Files whose names end in ".crash" are never
// deleted. Returns the number of files deleted; `matched` (when given) receives the number of
// files that match the pattern.
int deleteOldLogFiles(const QDir &dir, const QString &pattern, int days,
                      const QDateTime &reference = QDateTime(), int *matched = nullptr);
// The same on the global thread pool; the caller need not wait for the result.
QFuture<int> deleteOldLogFilesInBackground(const QDir &dir, const QString &pattern, int days);

#endif
