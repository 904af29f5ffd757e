// Deflate at our level (9) against `gzip -9` on the same file, in the same run. Goal: within 1.3x.
// usage: bench_zlib [FILE]   (without a file, about 16 MB of system header text is gathered)
#include "quvzlib.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

double medianMs(int runs, const std::function<bool()> &work)
{
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer timer;
        timer.start();
        if (!work())
            return -1;
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

QByteArray headerText(qint64 size)
{
    QByteArray text;
    QDirIterator it(QStringLiteral("/usr/include"), { QStringLiteral("*.h") }, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext() && text.size() < size) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            text += f.readAll();
    }
    return text.left(int(size));
}

} // namespace

int main(int argc, char **argv)
{
    QString path;
    QTemporaryFile temp;
    if (argc > 1) {
        path = QString::fromLocal8Bit(argv[1]);
    } else {
        if (!temp.open())
            return 1;
        temp.write(headerText(16 * 1024 * 1024));
        temp.flush();
        path = temp.fileName();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 1;
    }
    const QByteArray data = file.readAll();
    const int runs = 5;

    int oursSize = 0;
    const double ours = medianMs(runs, [&] {
        oursSize = QUVZlib::deflate(data).size();
        return oursSize > 0;
    });
    qint64 gzipSize = 0;
    const double gzip = medianMs(runs, [&] {
        QProcess p;
        p.start(QStringLiteral("gzip"), { QStringLiteral("-9"), QStringLiteral("-c"), path });
        if (!p.waitForFinished(-1) || p.exitCode() != 0)
            return false;
        gzipSize = p.readAllStandardOutput().size();
        return true;
    });
    if (gzip < 0) {
        std::fprintf(stderr, "gzip -9 failed\n");
        return 1;
    }
    std::printf("file: %d bytes, median of %d runs\n", data.size(), runs);
    std::printf("QUVZlib::deflate   %8.1f ms  -> %d bytes\n", ours, oursSize);
    std::printf("gzip -9            %8.1f ms  -> %lld bytes\n", gzip, gzipSize);
    std::printf("ratio %.2f, goal (within 1.3x): %s\n", ours / gzip, ours <= 1.3 * gzip ? "met" : "missed");
    return 0;
}
