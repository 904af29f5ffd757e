/*
 * Logs through qDebug, qInfo, qWarning and qCritical into files in a temporary directory, then
 * reads the files back and takes their lines apart with one pattern. The log file, the level and
 * the thread id switch are global, so init resets the settings and cleanup closes the file around
 * each test row. A test closes the log before it reads it. The last two tests leave logging aside
 * and check which files the deletion of old logs removes, by age, name pattern and ending.
 */
#include "logging.h"

#include <QtTest>

#include <thread>
#include <vector>

namespace {

// A file ending in a newline splits into one empty piece too many, "a\nb\n" giving "a", "b" and
// "", so that last piece is dropped and line counts are exact. A file that can't be opened gives
// an empty list, which the callers' size checks then report.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Creates a one-byte file with the given modification time. A failed QVERIFY in here returns from
// this helper only; the calling test goes on, though it is marked as failed.
void touch(const QString &path, const QDateTime &modified)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    // The byte has to reach the file before its time is set; written later, on close, it would
    // move the time to now.
    file.flush();
    QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// Group 1 is the level letter, group 3 the thread id without its brackets and group 4 the message.
// Group 2 is there only to make the bracketed part optional, so group 3 is empty when no id was
// logged.
const QRegularExpression kLine(QStringLiteral(
    "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ([DIWCF])( \\[(\\d+)\\])? (.*)$"));

} // namespace

class tst_Logging : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // The directory lives as long as the test object, so a log written by one test is still there
    // for the next; tests therefore use different names or remove the file first.
    QString logPath(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

private slots:
    void init()
    {
        setLogLevel(7);
        setLogThreadId(false);
    }

    // Runs after a failed test too, where an early return skipped the test's own close.
    void cleanup() { closeLoggingFile(); }

    void lineForm()
    {
        const QString path = logPath("form.log");
        QVERIFY(setLoggingFile(path, false));
        QCOMPARE(loggingFile(), path);
        QCOMPARE(global_log_filename, path);
        qDebug("Class::method: first");
        setLogThreadId(true);
        qWarning("Class::method: two\nlines");
        closeLoggingFile();
        QVERIFY(loggingFile().isEmpty());
        QVERIFY(global_log_filename.isEmpty());
        // Must not reach the file: the size check below allows three lines, one from the first
        // message and two from the second.
        qDebug("Class::method: after close");

        const QStringList lines = readLines(path);
        QCOMPARE(lines.size(), 3);
        QRegularExpressionMatch m = kLine.match(lines.at(0));
        QVERIFY2(m.hasMatch(), qPrintable(lines.at(0)));
        QCOMPARE(m.captured(1), QStringLiteral("D"));
        QVERIFY(m.captured(3).isEmpty());
        QCOMPARE(m.captured(4), QStringLiteral("Class::method: first"));
        m = kLine.match(lines.at(1));
        QVERIFY2(m.hasMatch(), qPrintable(lines.at(1)));
        QCOMPARE(m.captured(1), QStringLiteral("W"));
        QVERIFY(!m.captured(3).isEmpty());
        QCOMPARE(m.captured(4), QStringLiteral("Class::method: two"));
        // Only the first line of a message carries stamp, letter and id; a continuation line
        // starts with a tab instead.
        QCOMPARE(lines.at(2), QStringLiteral("\tlines"));
    }

    void appendsToExistingFile()
    {
        const QString path = logPath("append.log");
        QVERIFY(setLoggingFile(path));
        qDebug("one");
        // Opens the same path again without closing it first; the line already written must
        // survive.
        QVERIFY(setLoggingFile(path));
        qDebug("two");
        closeLoggingFile();
        const QStringList lines = readLines(path);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).endsWith(" one"));
        QVERIFY(lines.at(1).endsWith(" two"));
    }

    void unopenableFile()
    {
        // The parent directories don't exist, so the open fails, and loggingFile must not keep the
        // refused path.
        QVERIFY(!setLoggingFile(m_dir.filePath(QStringLiteral("missing/dir/x.log"))));
        QVERIFY(loggingFile().isEmpty());
    }

    void levels_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("letters");
        // Lowering the level drops the least severe messages first: at 4, the four calls in levels
        // leave only "WC".
        QTest::newRow("7 passes debug") << 7 << "DIWC";
        QTest::newRow("6 drops debug") << 6 << "IWC";
        QTest::newRow("4 warnings and worse") << 4 << "WC";
        QTest::newRow("3 critical only") << 3 << "C";
    }

    void levels()
    {
        QFETCH(int, level);
        QFETCH(QString, letters);
        // The row's tag names the file, so that rows don't append to each other's log.
        const QString path = logPath(QTest::currentDataTag());
        QVERIFY(setLoggingFile(path));
        setLogLevel(level);
        qDebug("d");
        qInfo("i");
        qWarning("w");
        qCritical("c");
        closeLoggingFile();
        QString seen;
        for (const QString &line : readLines(path))
            seen += kLine.match(line).captured(1);
        QCOMPARE(seen, letters);
    }

    // The stamp is the local time in the zone in force when the line is written, also when
    // the zone changes within the second.
    void stampIsLocalTime_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::newRow("UTC") << QByteArray("UTC0");
        // POSIX zone strings count hours west of Greenwich as positive, so XST-5:30 is five and a
        // half hours ahead of UTC and YST+3:30 is three and a half behind.
        QTest::newRow("east, half hour") << QByteArray("XST-5:30");
        QTest::newRow("west, half hour") << QByteArray("YST+3:30");
        QTest::newRow("east again") << QByteArray("ZST-11");
    }

    void stampIsLocalTime()
    {
        QFETCH(QByteArray, zone);
        const QByteArray oldZone = qgetenv("TZ");
        // qgetenv gives an empty array both for an unset TZ and for an empty one, so this flag
        // decides whether the variable is put back or removed.
        const bool hadZone = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", zone);
        const QString path = logPath("stamp.log");
        // Every row uses the same file, and logging appends, so an earlier row's line would break
        // the count of one.
        QFile::remove(path);
        QVERIFY(setLoggingFile(path));
        const QString format = QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz");
        const QString before = QDateTime::currentDateTime().toString(format);
        qInfo("Class::method: stamped");
        const QString after = QDateTime::currentDateTime().toString(format);
        closeLoggingFile();
        // The old zone comes back before the comparisons, since a failing one returns from the
        // test at once.
        if (hadZone)
            qputenv("TZ", oldZone);
        else
            qunsetenv("TZ");

        const QStringList lines = readLines(path);
        QCOMPARE(lines.size(), 1);
        // The format and the text it produces are both 23 characters long, so its size also marks
        // where the stamp ends. With fixed-width fields from year down to millisecond, comparing
        // the texts as strings is comparing the times.
        const QString text = lines.at(0).left(format.size());
        QCOMPARE(lines.at(0).mid(format.size()), QStringLiteral(" I Class::method: stamped"));
        // Compared as texts of the same zone: a stamp in another zone is hours off.
        QVERIFY2(before <= text && text <= after, qPrintable(before + " / " + text + " / " + after));
    }

    // Several threads log at once; every line must arrive whole and none may be lost.
    void threadsWriteWholeLines()
    {
        const QString path = logPath("threads.log");
        QVERIFY(setLoggingFile(path));
        setLogThreadId(true);
        const int threads = 8, perThread = 2000;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value because the loop changes it while the threads run; perThread
            // is a compile-time constant and needs no capture.
            workers.emplace_back([t]() {
                for (int i = 0; i < perThread; ++i) {
                    // Lengths vary so that torn writes would show as broken lines.
                    const QByteArray filler((i * 37 + t * 11) % 300, char('a' + t));
                    qDebug("Worker::run: thread=%d line=%d end %s|", t, i, filler.constData());
                }
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        // All workers are joined before this, so no message can come after the close.
        closeLoggingFile();

        const QStringList lines = readLines(path);
        QCOMPARE(lines.size(), threads * perThread);
        // The closing bar shows that the filler arrived to its end. The filler may be empty, as
        // for t = 0 and i = 0.
        const QRegularExpression body(QStringLiteral("^Worker::run: thread=(\\d+) line=(\\d+) end ([a-z]*)\\|$"));
        QVector<int> next(threads, 0);
        QVector<QString> threadIds(threads);
        for (const QString &line : lines) {
            const QRegularExpressionMatch m = kLine.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            const QRegularExpressionMatch b = body.match(m.captured(4));
            QVERIFY2(b.hasMatch(), qPrintable(line));
            const int t = b.captured(1).toInt();
            const int i = b.captured(2).toInt();
            // Lines of different threads may interleave, but those of one thread must keep their
            // order; next[t] is the line number due from thread t. This also catches lost and
            // doubled lines.
            QCOMPARE(i, next[t]);
            ++next[t];
            // Rebuilds the filler from the two numbers in the line: t = 2 and i = 10 give (370 +
            // 22) % 300 = 92 times the letter c.
            QCOMPARE(b.captured(3), QString((i * 37 + t * 11) % 300, QLatin1Char('a' + t)));
            if (threadIds[t].isEmpty())
                threadIds[t] = m.captured(3);
            QCOMPARE(m.captured(3), threadIds[t]);
        }
        // Each thread kept one id throughout, and the ids of the eight threads must all differ.
        QCOMPARE(QSet<QString>(threadIds.begin(), threadIds.end()).size(), threads);
    }

    void deleteOld_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("ageDays");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("older than the days") << "a.log" << 8 << "*.log" << true;
        // The limit itself is kept: with 7 days and a reference of 10 May, a file of 3 May 00:00
        // stays and one of 2 May goes.
        QTest::newRow("exactly the days") << "b.log" << 7 << "*.log" << false;
        QTest::newRow("younger") << "c.log" << 2 << "*.log" << false;
        QTest::newRow("other pattern") << "d.txt" << 30 << "*.log" << false;
        // The pattern matches and the age is well past the limit, so only the .crash ending keeps
        // this file.
        QTest::newRow("crash log never") << "e.log.2024-05-01_10-00-00-000.crash" << 30 << "*" << false;
        QTest::newRow("crash name is case-sensitive") << "f.log.CRASH" << 30 << "*" << true;
    }

    void deleteOld()
    {
        QFETCH(QString, file);
        QFETCH(int, ageDays);
        QFETCH(QString, pattern);
        QFETCH(bool, deleted);
        QTemporaryDir dir;
        // A fixed reference makes the ages exact, which the row at exactly seven days needs.
        const QDateTime reference(QDate(2024, 5, 10), QTime(0, 0));
        touch(dir.filePath(file), reference.addDays(-ageDays));
        QCOMPARE(deleteOldLogFiles(QDir(dir.path()), pattern, 7, reference), deleted ? 1 : 0);
        QCOMPARE(QFile::exists(dir.filePath(file)), !deleted);
    }

    void deleteOldInBackground()
    {
        QTemporaryDir dir;
        const QDateTime now = QDateTime::currentDateTime();
        touch(dir.filePath("old1.log"), now.addDays(-20));
        touch(dir.filePath("old2.log"), now.addDays(-9));
        touch(dir.filePath("new.log"), now);
        touch(dir.filePath("old.log.x.crash"), now.addDays(-20));
        QFuture<int> run = deleteOldLogFilesInBackground(QDir(dir.path()), QStringLiteral("*"), 7);
        // result() waits for the background run to end, so the directory listing below sees its
        // final state.
        QCOMPARE(run.result(), 2);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files, QDir::Name),
                 QStringList({"new.log", "old.log.x.crash"}));
    }
};

QTEST_GUILESS_MAIN(tst_Logging)
#include "tst_logging.moc"
