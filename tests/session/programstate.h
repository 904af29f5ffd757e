#ifndef QUV_PROGRAMSTATE_H
#define QUV_PROGRAMSTATE_H

#include <QFile>
#include <QString>

namespace ProgramState {

// The state letter of /proc/<pid>/stat ('T' once the process has stopped itself).
inline char of(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() ? text.at(close + 2) : 0;
}

} // namespace ProgramState

#endif
