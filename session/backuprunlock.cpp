#include "backuprunlock.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The file an embedded database lives in; empty for one in memory, which no other program sees.
QString embeddedDatabasePath(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(":memory:"))
        return QString();
    if (!name.startsWith(QLatin1String("file:")))
        return name;
    const QUrl url(name);
    if (QUrlQuery(url).queryItemValue(QStringLiteral("mode")) == QLatin1String("memory"))
        return QString();
    const QString path = url.path();
    return path.isEmpty() || path == QLatin1String(":memory:") ? QString() : path;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Server sessions (by backend process id) whose unlock was refused, as inside a transaction of
// the caller that had failed: they still hold a level of the lock, which would keep every
// other program's backup out for as long as the connection lives. It is given back at the
// next acquire on the same server session, once the connection takes statements again.
std::mutex pendingMutex;
QSet<qint64> pendingUnlocks;

bool takePendingUnlock(qint64 backend)
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    return pendingUnlocks.remove(backend);
}

void addPendingUnlock(qint64 backend)
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingUnlocks.insert(backend);
}

bool unlockServer(QSqlDatabase db, QString *error)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select pg_advisory_unlock(?, ?)"));
    q.addBindValue(BackupRunLock::ServerLockClass);
    q.addBindValue(BackupRunLock::ServerLockObject);
    if (q.exec())
        return true;
    *error = q.lastError().text();
    return false;
}

} // namespace

BackupRunLock::~BackupRunLock()
{
    release();
}

QString BackupRunLock::lockFilePath(const QString &databasePath)
{
    // One database reached by two names (a link, a relative path) is still one lock.
    const QFileInfo info(databasePath);
    const QString canonical = info.canonicalFilePath();
    return (canonical.isEmpty() ? info.absoluteFilePath() : canonical) + QStringLiteral(".backup-lock");
}

bool BackupRunLock::acquire(QSqlDatabase db, QString *error)
{
    release();
    if (db.driverName() == QLatin1String("QPSQL"))
        return acquireServer(db, error);
    if (db.driverName() == QLatin1String("QSQLITE")) {
        const QString path = embeddedDatabasePath(db.databaseName());
        return path.isEmpty() || acquireFile(path, error);
    }
    return true;
}

bool BackupRunLock::acquireServer(QSqlDatabase db, QString *error)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select pg_try_advisory_lock(?, ?), pg_backend_pid()"));
    q.addBindValue(ServerLockClass);
    q.addBindValue(ServerLockObject);
    if (!q.exec() || !q.next()) {
        *error = QStringLiteral("the backup lock of the database could not be asked for: ") + q.lastError().text();
        return false;
    }
    if (q.value(0).toBool()) {
        m_db = db;
        m_bServerLock = true;
        m_iBackend = q.value(1).toLongLong();
        QString why;
        // Held twice now: the level left by the refused unlock goes.
        if (takePendingUnlock(m_iBackend) && !unlockServer(db, &why))
            addPendingUnlock(m_iBackend);
        return true;
    }
    q.finish();
    // The holder, for the administrator; the lock is refused whether or not it can be named.
    QSqlQuery holder(db);
    holder.prepare(QStringLiteral("select pid from pg_locks where locktype = 'advisory' and classid = ? and objid = ?"
                                  " and objsubid = 2 and granted and database = (select oid from pg_database"
                                  " where datname = current_database())"));
    holder.addBindValue(ServerLockClass);
    holder.addBindValue(ServerLockObject);
    const QString pid = holder.exec() && holder.next() ? holder.value(0).toString() : QString();
    *error = QStringLiteral("another backup or copy of this database is running")
        + (pid.isEmpty() ? QString() : QStringLiteral(" (server process %1)").arg(pid))
        + QStringLiteral("; this one was not started");
    return false;
}

bool BackupRunLock::acquireFile(const QString &databasePath, QString *error)
{
    const QString path = lockFilePath(databasePath);
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qWarning().noquote() << "BackupRunLock::acquire(): no lock file " + path + ": " + systemError()
                + "; the run goes on without one";
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        const QString why = systemError();
        char text[32] = {};
        const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        // Only a number reaches the message: the file is the holder's, not a text to repeat.
        bool number = false;
        const qint64 pid = got > 0 ? QByteArray(text, int(got)).trimmed().toLongLong(&number) : 0;
        *error = held ? QStringLiteral("another backup or copy of this database is running")
                + (number && pid > 0 ? QStringLiteral(" (process %1)").arg(pid) : QString())
                + QStringLiteral("; this one was not started")
                      : QStringLiteral("the backup lock %1 could not be taken: %2").arg(path, why);
        return false;
    }
    // The holder's process id, for the message of a refused run; a stale file keeps that of a
    // holder that has gone.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size())
        qDebug().noquote() << "BackupRunLock::acquire(): the process id was not written to " + path;
    m_iFd = fd;
    return true;
}

void BackupRunLock::release()
{
    if (m_bServerLock) {
        m_bServerLock = false;
        // A connection lost meanwhile took the lock with it.
        QString why;
        if (m_db.isOpen() && !unlockServer(m_db, &why)) {
            qWarning().noquote() << "BackupRunLock::release(): the lock stays with the connection until its next"
                                    " backup: " + why;
            addPendingUnlock(m_iBackend);
        }
        m_db = QSqlDatabase();
    }
    if (m_iFd >= 0) {
        ::close(m_iFd);
        m_iFd = -1;
    }
}
