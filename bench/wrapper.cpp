// The automation wrapper with a large attachment and with deep nesting.
//   1. Reading and then writing a wrapper file with one 50 MB base64 attachment (a process per
//      round, as a plug-in's run), against xmllint on the same file: --noout (parse only) and
//      --format (parse and write). Each side runs under GNU time for its peak memory.
//   2. Serializing wrappers nested 10 and 100 deep, in this process.
// usage: bench_wrapper [MB [ROUNDS]]    (internal: bench_wrapper --roundtrip IN OUT)
#include "automationwrapper.h"
#include "benchcompare.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Runs in a child process of its own, started by main through timedChild, so the peak memory
// measured is that of one read and one write and leaves out makeFile's buffers. Both non-zero
// results end the round as failed: 1 for a file that was not read or does not hold exactly one
// attachment, 2 for a failed write.
int roundTrip(const QString &in, const QString &out)
{
    AutomationWrapper w;
    if (!w.readFromFile(in) || w.attachmentCount() != 1)
        return 1;
    return w.serializeToFile(out) ? 0 : 2;
}

bool makeFile(const QString &path, int megabytes)
{
    QByteArray bytes(megabytes * 1024 * 1024, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run, so results for one size can be compared.
    QRandomGenerator generator(7);
    // The size is a whole number of MiB and so divides by 4, which leaves no uninitialized tail:
    // 50 MB is 52,428,800 bytes, or 13,107,200 words.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    AutomationWrapper w(AutomationWrapper::Document);
    w.setAttribute(QStringLiteral("document_type"), QStringLiteral("invoice"));
    WrapperAttachment a;
    a.setName(QStringLiteral("scan.pdf"));
    a.setEncoding(QStringLiteral("base64"));
    a.setAttachment(bytes);
    w.addAttachment(a);
    return w.serializeToFile(path);
}

// One timed child under GNU time; the peak resident kB of the child goes to *peakKb.
double timedChild(const QString &program, const QStringList &arguments, const QString &rssFile, qint64 *peakKb)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    // GNU time writes the peak to a file of its own with -o, apart from whatever the child prints,
    // and hands on the child's exit code, which the check below relies on.
    p.start(QStringLiteral("/usr/bin/time"), QStringList{"-f", "%M", "-o", rssFile, program} + arguments);
    if (!p.waitForFinished(600000) || p.exitCode() != 0)
        return -1;
    // Taken before the result file is read, so that only the processes count, their start
    // included.
    const double ms = clock.nsecsElapsed() / 1e6;
    QFile f(rssFile);
    // GNU time can put a message line before the figure, so the last line is the one parsed. The
    // maximum is kept, so *peakKb ends as the highest peak of all calls, not that of the last.
    if (f.open(QIODevice::ReadOnly))
        *peakKb = qMax(*peakKb, f.readAll().trimmed().split('\n').last().toLongLong());
    return ms;
}

// Builds from the outside in: nested(3) is level 3 holding level 2 holding level 1. A depth of 1
// or less gives a single wrapper without children.
AutomationWrapper nested(int depth)
{
    AutomationWrapper w(AutomationWrapper::Status);
    w.setAttribute(QStringLiteral("level"), depth);
    w.setAttribute(QStringLiteral("extern_id"), QStringLiteral("E%1").arg(depth));
    w.setData("<status><code>1</code></status>");
    if (depth > 1)
        w.addChild(nested(depth - 1));
    return w;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const QStringList args = app.arguments();
    // Must come before the numeric arguments are read, or the child would start a benchmark of its
    // own.
    if (args.value(1) == QLatin1String("--roundtrip"))
        return roundTrip(args.value(2), args.value(3));
    const int megabytes = args.value(1, QStringLiteral("50")).toInt();
    const int rounds = args.value(2, QStringLiteral("5")).toInt();

    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("wrapper.xml"));
    const QString out = dir.filePath(QStringLiteral("out.xml"));
    const QString rss = dir.filePath(QStringLiteral("rss"));
    if (!makeFile(in, megabytes)) {
        std::printf("could not write %s\n", qPrintable(in));
        return 1;
    }
    const qint64 fileKb = QFileInfo(in).size() / 1024;
    std::printf("wrapper file: %d MB attachment, %lld kB of XML; %d rounds per side after a warm-up round\n",
                megabytes, fileKb, rounds);
    // Raised by timedChild through the lambdas below and read only after the rounds are over.
    qint64 oursKb = 0, nooutKb = 0, formatKb = 0;
    BenchCompare files;
    const int ours = files.addSide("read+write", [&] {
        return timedChild(app.applicationFilePath(), {"--roundtrip", in, out}, rss, &oursKb);
    });
    const int noout = files.addSide("xmllint --huge --noout", [&] {
        return timedChild(QStringLiteral("xmllint"), {"--huge", "--noout", in}, rss, &nooutKb);
    });
    const int format = files.addSide("xmllint --huge --format", [&] {
        return timedChild(QStringLiteral("xmllint"), {"--huge", "--format", "-o", out, in}, rss, &formatKb);
    });
    if (!files.run(rounds)) {
        std::printf("a round failed\n");
        return 1;
    }
    files.printSides();
    files.printRatio(ours, format, 3);
    files.printRatio(ours, noout);
    std::printf("  peak memory: read+write %lld kB (%.2f x the file, goal <= 4: %s), xmllint --noout %lld kB, "
                "--format %lld kB\n",
                oursKb, double(oursKb) / double(fileKb), oursKb <= 4 * fileKb ? "met" : "MISSED", nooutKb, formatKb);

    // Built outside the timed lambdas, so only serialize() is measured.
    const AutomationWrapper deep10 = nested(10);
    const AutomationWrapper deep100 = nested(100);
    BenchCompare depth;
    auto timeSerialize = [](const AutomationWrapper &w) {
        QElapsedTimer clock;
        clock.start();
        // One run may be too short to time well, so 20 are timed and the mean in milliseconds is
        // returned.
        for (int i = 0; i < 20; ++i)
            w.serialize();
        return clock.nsecsElapsed() / 1e6 / 20;
    };
    const int d10 = depth.addSide("serialize 10 deep", [&] { return timeSerialize(deep10); });
    const int d100 = depth.addSide("serialize 100 deep", [&] { return timeSerialize(deep100); });
    depth.run(rounds * 4);
    depth.printSides();
    // Ten times the levels should cost about ten times as much if the time grows linearly, and
    // nearer a hundred times if quadratically; 15 separates the two.
    depth.printRatio(d100, d10, 15);
    return 0;
}
