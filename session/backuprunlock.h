#ifndef QUV_BACKUPRUNLOCK_H
#define QUV_BACKUPRUNLOCK_H

#include <QSqlDatabase>
#include <QString>

// Keeps a second backup or copy off a database while one runs on it: every run pages its large
// tables through the one helper table quv_temp, and two runs would delete and page each other's
// ids. The lock is held by the database itself, so that it covers every program and goes when
// its holder dies, also by kill -9: on the server a session-level advisory lock, which ends with
// the connection; on an embedded database an flock on "<database file>.backup-lock" beside it,
// which ends with the process (the file stays, and a file nobody holds locked is stale).
//
// The lock is tried, never waited for: a second run is refused at once.
class BackupRunLock
{
public:
    BackupRunLock() = default;
    ~BackupRunLock();
    BackupRunLock(const BackupRunLock &) = delete;
    BackupRunLock &operator=(const BackupRunLock &) = delete;

    // Takes the lock of db's database; false, with why in *error, when another run holds it or
    // it cannot be asked for. A database that no other program can reach (in memory) needs
    // none, and one whose lock file cannot be made beside it (a read-only folder) is backed up
    // without one: such a run cannot write quv_temp there either.
    bool acquire(QSqlDatabase db, QString *error);
    void release();

    // The advisory lock's two keys on the server, fixed: other programs of the installation
    // (and an administrator's query of pg_locks) know the lock by them.
    static constexpr int ServerLockClass = 0x71757662;
    static constexpr int ServerLockObject = 1;
    // The lock file of an embedded database at path (canonical when it exists).
    static QString lockFilePath(const QString &databasePath);

private:
    bool acquireServer(QSqlDatabase db, QString *error);
    bool acquireFile(const QString &databasePath, QString *error);

    QSqlDatabase m_db;
    bool m_bServerLock = false;
    qint64 m_iBackend = 0;
    int m_iFd = -1;
};

#endif
