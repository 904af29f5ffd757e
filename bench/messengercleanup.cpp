// The clean-up's one-folder deletion over a "backup" folder of FILES files, half of them older
// than the age setting, against `find DIR -name '*.xml' -mtime +N -delete` on an equal folder in
// the same run. Each round fills both folders afresh (not timed); medians, spread and the
// ratio are printed.
// usage: bench_messengercleanup [FILES [ROUNDS]]

#include "benchcompare.h"
#include "messagingprocessor.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <utime.h>

namespace {

// Age limit in days that both sides get, so each has to remove the same files.
const int Days = 30;

// Returns false at the first file that cannot be written or aged, so a half-filled folder is never
// timed. Files with an even index are aged: of 5 files, 0, 2 and 4 become old and 1 and 3 stay
// new.
bool fill(const QString &folder, int files)
{
    if (!QDir().mkpath(folder))
        return false;
    // Ten days beyond the limit, because find counts age in whole days and +30 matches only from
    // 31 on; 40 is clear of that rounding.
    const time_t old = time_t(QDateTime::currentDateTime().addDays(-(Days + 10)).toSecsSinceEpoch());
    const utimbuf times{old, old};
    for (int i = 0; i < files; ++i) {
        const QString path = folder + QStringLiteral("/f%1.xml").arg(i);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("<PluginResult/>") < 0)
            return false;
        // Closing writes out the buffered bytes. Were that left until after utime, the write would
        // set the modification time back to now.
        file.close();
        if (i % 2 == 0 && ::utime(QFile::encodeName(path).constData(), &times) != 0)
            return false;
    }
    return true;
}

int remaining(const QString &folder)
{
    return int(QDir(folder).entryList({QStringLiteral("*.xml")}, QDir::Files).size());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    QTemporaryDir tmp;

    BenchCompare bench;
    const int ours = bench.addSide("deleteBackupFiles(QDir, days)", [&]() -> double {
        const QString folder = tmp.filePath(QStringLiteral("messages/mail/backup"));
        // Runs before the timer starts, so clearing the last round's survivors costs nothing in
        // the figure.
        QDir(tmp.filePath(QStringLiteral("messages"))).removeRecursively();
        if (!fill(folder, files))
            return -1;
        QElapsedTimer timer;
        timer.start();
        MessagingProcessor::deleteBackupFiles(QDir(folder), Days);
        const double ms = timer.nsecsElapsed() / 1e6;
        // Integer division matches fill: 5 files leave 5 / 2 = 2. The count is taken after the
        // time, so listing the folder is not measured.
        return remaining(folder) == files / 2 ? ms : -1;
    });
    const int reference = bench.addSide("find -mtime -delete", [&]() -> double {
        const QString folder = tmp.filePath(QStringLiteral("reference/backup"));
        QDir(tmp.filePath(QStringLiteral("reference"))).removeRecursively();
        if (!fill(folder, files))
            return -1;
        QElapsedTimer timer;
        timer.start();
        // No shell is involved, so the pattern reaches find unexpanded. The time includes starting
        // the process.
        const int code = QProcess::execute(QStringLiteral("find"), {folder, QStringLiteral("-name"), QStringLiteral("*.xml"),
                                                                    QStringLiteral("-mtime"), QStringLiteral("+%1").arg(Days),
                                                                    QStringLiteral("-delete")});
        const double ms = timer.nsecsElapsed() / 1e6;
        return code == 0 && remaining(folder) == files / 2 ? ms : -1;
    });
    std::printf("clean-up of a backup folder of %d files, half of them old, %d rounds\n", files, rounds);
    if (!bench.run(rounds)) {
        std::printf("a round failed\n");
        return 1;
    }
    bench.printSides();
    // The ratio does not affect the exit code; 0 only means that the rounds completed.
    bench.printRatio(ours, reference, 1.5);
    return 0;
}
