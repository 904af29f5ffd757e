// One run per data folder: the lock file that a second run finds held, and that a crashed run
// leaves behind for the next run to name.
#include "quvservicebase.h"
#include "quvservicebase_p.h"

#include "logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

void QUVServiceBase::writeLock() const
{
    if (m_lockFd < 0)
        return;
    const QString current = loggingFile().isEmpty() ? m_qsLogFileName : loggingFile();
    // Written through the locked descriptor: a replaced file would carry no lock.
    const QByteArray bytes = current.toLocal8Bit();
    if (::ftruncate(m_lockFd, 0) != 0 || ::pwrite(m_lockFd, bytes.constData(), size_t(bytes.size()), 0) != bytes.size())
        qWarning().noquote() << "QUVServiceBase::setLock: cannot write " + m_qsLockPath + ": "
                                    + QString::fromLocal8Bit(std::strerror(errno));
}

QString QUVServiceBase::lockFilePath(const QString &folder) const
{
    const QString directory = folder.isEmpty() ? dataDir() : folder;
    return directory + QLatin1Char('/') + m_qsServiceId + QStringLiteral(".lock");
}

int QUVServiceBase::openHeldLock(const QString &lockPath, bool *heldElsewhere)
{
    *heldElsewhere = false;
    const QByteArray name = QFile::encodeName(lockPath);
    // A run that stops removes the file between our open and our lock; the lock on the removed
    // file would then guard nothing, so the path must still name the locked file.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            qWarning().noquote() << "QUVServiceBase::setLock: cannot open " + lockPath + ": "
                                        + QString::fromLocal8Bit(std::strerror(errno));
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int reason = errno;
            ::close(fd);
            if (reason == EWOULDBLOCK) {
                *heldElsewhere = true;
            } else {
                qWarning().noquote() << "QUVServiceBase::setLock: cannot lock " + lockPath + ": "
                                            + QString::fromLocal8Bit(std::strerror(reason));
            }
            return -1;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::stat(name.constData(), &named) == 0 && opened.st_dev == named.st_dev
            && opened.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    qWarning().noquote() << "QUVServiceBase::setLock: " + lockPath + " keeps being replaced";
    return -1;
}

bool QUVServiceBase::setLock(const QString &folder)
{
    qDebug().noquote() << "QUVServiceBase::setLock: begin " + folder;
    const QString directory = folder.isEmpty() ? dataDir() : folder;
    const QString lockPath = lockFilePath(directory);
    if (m_lockFd >= 0) {
        qDebug("QUVServiceBase::setLock: end, held already");
        return true;
    }
    bool heldElsewhere = false;
    const int fd = openHeldLock(lockPath, &heldElsewhere);
    if (heldElsewhere) {
        qWarning().noquote() << "QUVServiceBase::setLock: " + lockPath + " is held by a running process";
        return false;
    }
    if (fd < 0) {
        // Without a lock file the run goes on as before: it only loses the crash mark.
        qDebug("QUVServiceBase::setLock: end, no lock");
        return true;
    }
    m_lockFd = fd;
    m_qsLockPath = lockPath;

    // Content in an unlocked lock file was left by a run that ended without its stop.
    QByteArray content;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::pread(fd, buffer, sizeof(buffer), content.size())) > 0 && content.size() < 65536)
        content.append(buffer, int(n));
    const int zero = content.indexOf('\0');
    if (zero >= 0)
        content.truncate(zero);
    const QString previous = QString::fromLocal8Bit(content);
    if (!previous.isEmpty()) {
        // The lock file is only a text: the rename touches nothing but a log file of this
        // data folder's log folder, whatever the text names.
        const QFileInfo log(previous);
        const QString logFolder = QDir(directory + QStringLiteral("/log")).canonicalPath();
        if (!logFolder.isEmpty() && log.isFile() && !log.isSymLink()
            && QDir(log.absolutePath()).canonicalPath() == logFolder) {
            const QString crash = log.absoluteFilePath() + QLatin1Char('.')
                + QDateTime::currentDateTime().toString(QString::fromLatin1(LogTimeFormat)) + QStringLiteral(".crash");
            if (QFile::rename(log.absoluteFilePath(), crash))
                qWarning().noquote() << "QUVServiceBase::setLock: the previous run did not stop; its log is " + crash;
        } else {
            qWarning().noquote() << "QUVServiceBase::setLock: the lock file names no log of " + logFolder
                                        + "; nothing renamed";
        }
    }
    writeLock();
    qDebug("QUVServiceBase::setLock: end");
    return true;
}

void QUVServiceBase::removeLock(const QString &folder)
{
    // Only the lock this process holds is ours to remove; a refused second run leaves the
    // running one's file alone.
    if (m_lockFd < 0 || (!folder.isEmpty() && lockFilePath(folder) != m_qsLockPath))
        return;
    QFile::remove(m_qsLockPath);
    ::close(m_lockFd);
    m_lockFd = -1;
}

void QUVServiceBase::refuseSecondInstance(const QString &directory)
{
    m_bStartSucceeded = false;
    const QString text = QStringLiteral("The service %1 is already running: its lock file %2 is held by another process.")
                             .arg(serviceName(), lockFilePath(directory));
    qWarning().noquote() << "QUVServiceBase::init: " + text;
    printTo(stderr, local(text) + '\n');
    logMessage(text, Error);
    // A daemon's standard error is /dev/null; the launching process prints this text instead.
    setErrorText(text);
    stopInStart();
}
