#include "memoryusage.h"

#include <QFile>
#include <QLoggingCategory>
#include <QtDebug>

namespace {

// The kB number of a "Name:   123 kB" line of a /proc file, -1 when it is missing.
qint64 procKbValue(const QString &path, const QByteArray &name)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report size 0, so the content is read as a whole rather than by atEnd().
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(name)) {
            bool ok = false;
            const qint64 kb = line.mid(name.size()).simplified().split(' ').value(0).toLongLong(&ok);
            return ok ? kb : -1;
        }
    }
    return -1;
}

} // namespace

qint64 residentMemoryKb()
{
    return procKbValue(QStringLiteral("/proc/self/status"), "VmRSS:");
}

qint64 memoryUsage()
{
    return residentMemoryKb();
}

double freeMemRatio()
{
    const qint64 total = procKbValue(QStringLiteral("/proc/meminfo"), "MemTotal:");
    const qint64 available = procKbValue(QStringLiteral("/proc/meminfo"), "MemAvailable:");
    if (total <= 0 || available < 0)
        return -1;
    return double(available) / double(total);
}

void printMemoryUsage(const QString &label)
{
    // The check keeps the /proc read off paths where debug output is off.
    if (!QLoggingCategory::defaultCategory()->isDebugEnabled())
        return;
    qDebug().noquote() << label << "resident" << residentMemoryKb() << "kB";
}
