// The log files of a service: the first one of the entry point, the one of each run, and its
// renewal at the period the settings give.
#include "quvservicebase.h"
#include "quvservicebase_p.h"

#include "inisettingscheck.h"
#include "inisettingsex.h"
#include "logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QtDebug>

#include <climits>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens log files by name and replaces them as the service runs. The first log is opened and
// checked through a descriptor before the logger gets it. Each later one has a generated name
// under the data folder's log directory, and a timer leads to its renewal. At a renewal the new
// file comes first, then the lock file's text, the removal of old data and the next timer start,
// so the lock file names the log in use.
bool QUVServiceBase::openFirstLogFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0640);
    if (fd < 0) {
        qWarning("QUVServiceBase::openFirstLogFile: cannot open %s: %s", name.constData(), std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
        qWarning("QUVServiceBase::openFirstLogFile: %s is not a file of this user; not logging to it", name.constData());
        ::close(fd);
        return false;
    }
    // The log writer opens by name; the name of the descriptor refers to the very file opened
    // above, so nothing swapped in at the path meanwhile is written to.
    const bool opened = ::setLoggingFile(QStringLiteral("/proc/self/fd/%1").arg(fd), false);
    ::close(fd);
    return opened;
}

// The process id keeps two runs that start at the same moment apart. The folder must stay the one
// setLock accepts, since it renames a crashed run's log only when that log lies there.
QString QUVServiceBase::generateLogFileName() const
{
    return dataDir() + QStringLiteral("/log/") + m_qsServiceId + QLatin1Char('_')
        + QDateTime::currentDateTime().toString(QString::fromLatin1(LogTimeFormat)) + QLatin1Char('_')
        + QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".log");
}

// With true, the log folder is also registered for clean-up and the path kept in m_qsLogFileName;
// a renewal passes false, as its file lands in the same folder. writeLock falls back on the kept
// name only when loggingFile() is empty.
void QUVServiceBase::setLoggingFile(bool p_bAddDeleteLogDir)
{
    qDebug("QUVServiceBase::setLoggingFile: begin");
    const QString path = generateLogFileName();
    if (!path.isEmpty()) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        qDebug().noquote() << "QUVServiceBase::setLoggingFile: new log file " + path;
        ::setLoggingFile(path, false);
        const int level = logLevelSetting();
        qDebug() << "QUVServiceBase::setLoggingFile: logLevel=" << level;
        setLogLevel(level);
        qDebug("QUVServiceBase::setLoggingFile: define delete days");
        const QString daysText = m_specialIni ? m_specialIni->value(QStringLiteral("logDeleteDays")) : QString();
        // Without special settings, or with the key empty, logs are given 7 days.
        const int days = daysText.isEmpty() ? 7 : settingToInt(daysText);
        qDebug().noquote() << "QUVServiceBase::setLoggingFile: p_bAddDeleteLogDir?" << boolText(p_bAddDeleteLogDir);
        if (p_bAddDeleteLogDir) {
            addDeleteLogDir(QFileInfo(path).absoluteDir(), QStringLiteral("*.log"), days);
            m_qsLogFileName = path;
        }
    }
    qDebug("QUVServiceBase::setLoggingFile: end");
}

void QUVServiceBase::resetLoggingFile()
{
    closeLoggingFile();
    setLoggingFile(false);
}

qint64 QUVServiceBase::logResetInterval(const QDateTime &now, int periodMinutes)
{
    qint64 wait = 0;
    if (periodMinutes <= 0) {
        QDateTime target(now.date().addDays(1), QTime(0, 0), now.timeSpec());
        // A timer that fires just short of midnight would otherwise renew twice in a row. At
        // 23:59:59 the next midnight is 1000 ms away, so the one after it is taken, 86401 s ahead.
        if (now.msecsTo(target) < 2000)
            target = QDateTime(now.date().addDays(2), QTime(0, 0), now.timeSpec());
        wait = now.secsTo(target);
    } else {
        wait = now.secsTo(now.addSecs(qint64(periodMinutes) * 60));
    }
    // The extra second makes up for the fraction secsTo drops and lands past midnight: at 22:00:00
    // the wait is 7200 s, giving 7201000 ms. QTimer takes an int, so a period of 40000 minutes is
    // cut to INT_MAX, about 24.8 days.
    return qMin<qint64>(wait * 1000 + 1000, INT_MAX);
}

void QUVServiceBase::startLogResetTimer()
{
    // A running timer keeps its interval, so a changed logResetPeriod counts only from the next
    // start.
    if (m_logResetTimer->isActive())
        return;
    const int period = IniSettingsCheck(m_specialIni.data()).integerOr(QStringLiteral("logResetPeriod"), INT_MIN, INT_MAX, 0);
    const qint64 interval = logResetInterval(QDateTime::currentDateTime(), period);
    m_logResetTimer->setInterval(int(m_iLogResetOverride > 0 ? m_iLogResetOverride : interval));
    qDebug() << "QUVServiceBase::startLogResetTimer: start timer; msecs=" << interval;
    if (m_iLogResetOverride > 0)
        qDebug() << "QUVServiceBase::startLogResetTimer: fixed interval msecs=" << m_iLogResetOverride;
    m_logResetTimer->start();
}

void QUVServiceBase::onLogReset()
{
    qDebug("QUVServiceBase::onLogReset: begin");
    resetLoggingFile();
    // A crash from now on should mark the log that is being written, not the first one.
    writeLock();
    deleteOldData();
    startLogResetTimer();
    qDebug("QUVServiceBase::onLogReset: end");
}
