// An envelope with a large main document in the "base64" body form: writing it (serialize) and
// reading it back (construction from the bytes), against `gzip -6 | base64` and
// `base64 -d | gunzip` of the same document, in turns. Prints medians, the time ratio (goal:
// within 1.5x) and our peak resident memory against the document size (goal: at most 4x; the
// document the benchmark holds itself is counted in).
// usage: bench_envelope [MEGABYTES [ROUNDS]]   (default 100 MB of system header text, 3 rounds)
#include "procstatus.h"
#include "benchcompare.h"
#include "quvenvelopedata.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

QByteArray headerText(qint64 size)
{
    QByteArray text;
    text.reserve(int(size));
    while (text.size() < size) {
        QDirIterator it(QStringLiteral("/usr/include"), {QStringLiteral("*.h")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext() && text.size() < size) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                text += f.readAll();
        }
    }
    text.truncate(int(size));
    return text;
}

// Peak resident memory since the last reset, in kB.
qint64 peakKb()
{
    return procStatusKiB("VmHWM");
}

void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

} // namespace

int main(int argc, char **argv)
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const qint64 megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QTemporaryDir dir;
    const QString documentPath = dir.filePath(QStringLiteral("document"));
    const QString encodedPath = dir.filePath(QStringLiteral("document.b64"));
    QByteArray document = headerText(megabytes * 1024 * 1024);
    {
        QFile f(documentPath);
        if (!f.open(QIODevice::WriteOnly) || f.write(document) != document.size())
            return 1;
    }

    qint64 envelopeSize = 0;
    qint64 ourPeakKb = 0;
    BenchCompare compare;
    const int oursSide = compare.addSide("serialize + read back", [&] {
        resetPeak();
        QElapsedTimer timer;
        timer.start();
        QByteArray bytes;
        {
            QUVEnvelopeData out(QUVData::NotSigned);
            out.setDocument(document);
            bytes = out.serialize();
        }
        envelopeSize = bytes.size();
        QUVEnvelopeData in(bytes, QUVData::NotSigned);
        bytes = QByteArray();
        const bool ok = in.isValid() && in.document().size() == document.size();
        const double ms = timer.nsecsElapsed() / 1e6;
        ourPeakKb = std::max(ourPeakKb, peakKb());
        return ok ? ms : -1.0;
    });
    const int pipeSide = compare.addSide("gzip -6 | base64 ; base64 -d | gunzip", [&] {
        QElapsedTimer timer;
        timer.start();
        QProcess p;
        p.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("set -o pipefail; gzip -6 -c \"$1\" | base64 > \"$2\" && base64 -d \"$2\" | gunzip -c "
                                "| wc -c"),
                 QStringLiteral("bench"), documentPath, encodedPath});
        if (!p.waitForFinished(-1) || p.exitCode() != 0)
            return -1.0;
        if (p.readAllStandardOutput().trimmed().toLongLong() != document.size())
            return -1.0;
        return timer.nsecsElapsed() / 1e6;
    });
    if (!compare.run(rounds))
        return 1;
    std::printf("document: %d bytes; envelope: %lld bytes; pipeline's Base64 text: %lld bytes\n", document.size(),
                envelopeSize, QFileInfo(encodedPath).size());
    compare.printSides();
    const bool timeMet = compare.printRatio(oursSide, pipeSide, 1.5);
    const double memoryRatio = double(ourPeakKb) * 1024 / document.size();
    std::printf("peak resident memory: %lld kB, %.2fx the document (goal: at most 4x) %s\n", ourPeakKb, memoryRatio,
                memoryRatio <= 4 ? "met" : "NOT met");
    return timeMet && memoryRatio <= 4 ? 0 : 2;
}
