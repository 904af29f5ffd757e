#ifndef BENCH_PROCSTATUS_H
#define BENCH_PROCSTATUS_H

#include <QByteArray>
#include <QFile>

// A size field of /proc/self/status ("VmRSS", "VmHWM", ...) in KiB, of another process when
// `pid` is given; -1 when unreadable.
inline qint64 procStatusKiB(const QByteArray &field, qint64 pid = 0)
{
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

#endif
