#ifndef QUV_REPORTLOGGER_H
#define QUV_REPORTLOGGER_H

#include <QString>

// The run report of a one-shot program: what an operator reads after the run, apart from the
// debug log. One process-wide report; lines are kept in memory (so that a run without a report
// folder can still print its report) and, after init with a folder, appended to one report file
// per run, flushed line by line so that a killed run leaves what it had reported.
class ReportLogger
{
public:
    enum Level { Message = 0, Warning = 1, Error = 2 };

    ReportLogger() = delete;

    // Starts the report file "report_<yyyy-MM-dd_hh-mm-ss-zzz>_<pid>.txt" in `folder` (created
    // when missing) and deletes the oldest report files of the folder beyond `keepCount`
    // (0 or less keeps all). A non-empty `text` becomes the first line. An empty folder keeps
    // the report in memory only. False when the file cannot be opened.
    static bool init(const QString &folder, int keepCount, const QString &text);
    // One report line; line ends at the end of the text are dropped.
    static void log(int level, const QString &text);
    static bool hasWarnings();
    static bool hasErrors();
    // Every line so far, each ended by a line feed.
    static QString report();
    // The report file of this run, empty without one.
    static QString reportFile();
    // Forgets the lines and closes the file (for a process that runs several reports).
    static void clear();
};

#endif
