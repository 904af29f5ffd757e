#include "memoryusage.h"

#include <QFile>
#include <QLoggingCategory>
#include <QtDebug>

qint64 residentMemoryKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    while (!status.atEnd()) {
        const QByteArray line = status.readLine();
        if (line.startsWith("VmRSS:")) {
            bool ok = false;
            const qint64 kb = line.mid(6).trimmed().split(' ').value(0).toLongLong(&ok);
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
