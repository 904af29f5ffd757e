/*
 * Keeps one report for the whole process, in memory and, once init has opened a file, on disk as
 * well. Each public method locks the shared state's mutex for its whole run, so threads can report
 * at the same time. The local helpers do no locking: those that touch the report expect the caller
 * to hold the mutex.
 */
#include "reportlogger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtDebug>

namespace {

struct Report
{
    QMutex mutex;
    QStringList lines;
    bool warnings = false;
    bool errors = false;
    QFile file;
};

// Built on first use, so a report line can be logged before any init call.
Report &state()
{
    static Report report;
    return report;
}

const char *levelPrefix(int level)
{
    switch (level) {
    case ReportLogger::Warning:
        return "Warning: ";
    case ReportLogger::Error:
        return "Error: ";
    default:
        return "";
    }
}

// The names carry the start time first, so name order is age order even when the files' times
// were touched (copied, restored).
void deleteOldReports(QDir dir, int keepCount)
{
    if (keepCount <= 0)
        return;
    // Name order puts the oldest first, and the loop removes the surplus from the front: with 5
    // files and a keepCount of 3, it deletes indexes 0 and 1. A file that cannot be deleted only
    // causes a warning.
    const QStringList names = dir.entryList({QStringLiteral("report_*.txt")}, QDir::Files, QDir::Name);
    for (int i = 0; i < names.size() - keepCount; ++i) {
        if (!dir.remove(names.at(i)))
            qWarning().noquote() << "ReportLogger::init: could not delete old report " + dir.filePath(names.at(i));
    }
}

// Call with the mutex held. The line stays in memory even without an open file.
void appendLine(Report &r, const QString &line)
{
    r.lines.append(line);
    if (r.file.isOpen()) {
        r.file.write(line.toUtf8() + '\n');
        r.file.flush();
    }
}

} // namespace

bool ReportLogger::init(const QString &folder, int keepCount, const QString &text)
{
    Report &r = state();
    QMutexLocker lock(&r.mutex);
    // A second init without clear moves on to a new file but keeps the earlier lines and flags.
    r.file.close();
    bool ok = true;
    if (!folder.isEmpty()) {
        QDir dir(folder);
        if (!dir.exists())
            QDir().mkpath(dir.absolutePath());
        const QString name = QStringLiteral("report_%1_%2.txt")
                                 .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss-zzz")))
                                 .arg(QCoreApplication::applicationPid());
        r.file.setFileName(dir.absoluteFilePath(name));
        // Opened before old reports are deleted, so the new file counts towards keepCount.
        ok = r.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
        if (!ok)
            qWarning().noquote() << "ReportLogger::init: cannot open " + r.file.fileName() + ": " + r.file.errorString();
        else
            deleteOldReports(dir, keepCount);
    }
    // Lines written before the file was opened belong to the same run.
    if (r.file.isOpen()) {
        for (const QString &line : qAsConst(r.lines))
            r.file.write(line.toUtf8() + '\n');
        r.file.flush();
    }
    // Uses appendLine because log would lock the mutex again, and a QMutex is not recursive by
    // default.
    if (!text.isEmpty())
        appendLine(r, text);
    return ok;
}

void ReportLogger::log(int level, const QString &text)
{
    QString line = text;
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    Report &r = state();
    QMutexLocker lock(&r.mutex);
    if (level == Warning)
        r.warnings = true;
    else if (level == Error)
        r.errors = true;
    appendLine(r, QLatin1String(levelPrefix(level)) + line);
}

bool ReportLogger::hasWarnings()
{
    Report &r = state();
    QMutexLocker lock(&r.mutex);
    return r.warnings;
}

bool ReportLogger::hasErrors()
{
    Report &r = state();
    QMutexLocker lock(&r.mutex);
    return r.errors;
}

QString ReportLogger::report()
{
    Report &r = state();
    QMutexLocker lock(&r.mutex);
    QString text;
    for (const QString &line : qAsConst(r.lines))
        text += line + QLatin1Char('\n');
    return text;
}

QString ReportLogger::reportFile()
{
    Report &r = state();
    QMutexLocker lock(&r.mutex);
    // A failed open leaves its name set, so the open state decides.
    return r.file.isOpen() ? r.file.fileName() : QString();
}

void ReportLogger::clear()
{
    Report &r = state();
    QMutexLocker lock(&r.mutex);
    r.file.close();
    r.lines.clear();
    r.warnings = false;
    r.errors = false;
}
