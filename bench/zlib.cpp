// Deflate at our level (9) against `gzip -9` on the same file, the two in turns; medians, spread
// and their ratio. gzip pays its process start, which at this size is a small share. Goal: within 1.3x.
// usage: bench_zlib [FILE [ROUNDS]]   (without a file, about 16 MB of system header text is gathered)
#include "benchcompare.h"
#include "quvzlib.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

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
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    int oursSize = 0;
    qint64 gzipSize = 0;
    BenchCompare compare;
    const int oursSide = compare.addSide("QUVZlib::deflate", [&] {
        QElapsedTimer timer;
        timer.start();
        oursSize = QUVZlib::deflate(data).size();
        return oursSize > 0 ? timer.nsecsElapsed() / 1e6 : -1.0;
    });
    const int gzipSide = compare.addSide("gzip -9", [&] {
        QElapsedTimer timer;
        timer.start();
        QProcess p;
        p.start(QStringLiteral("gzip"), { QStringLiteral("-9"), QStringLiteral("-c"), path });
        if (!p.waitForFinished(-1) || p.exitCode() != 0)
            return -1.0;
        gzipSize = p.readAllStandardOutput().size();
        return timer.nsecsElapsed() / 1e6;
    });
    if (!compare.run(rounds))
        return 1;
    std::printf("file: %d bytes; deflated by us to %d bytes, by gzip -9 to %lld bytes\n", data.size(), oursSize, gzipSize);
    compare.printSides();
    compare.printRatio(oursSide, gzipSide, 1.3);
    return 0;
}
