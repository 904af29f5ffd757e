#include "memoryusage.h"

#include <QFile>
#include <QLoggingCategory>
#include <QtDebug>

qint64 residentMemoryKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report size 0, so the content is read as a whole rather than by atEnd().
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmRSS:")) {
            bool ok = false;
            const qint64 kb = line.mid(6).simplified().split(' ').value(0).toLongLong(&ok);
            return ok ? kb : -1;
        }
    }
    return -1;
}

void printMemoryUsage(const QString &label)
{
    // The check keeps the /proc read off paths where debug output is off.
    if (!QLoggingCategory::defaultCategory()->isDebugEnabled())
        return;
    qDebug().noquote() << label << "resident" << residentMemoryKb() << "kB";
}
