#include "messagecleanup.h"

#include "messagefiles.h"
#include "processordebug.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>

namespace {

// The age rule "changed + N days before today's midnight" as one instant to compare with: a
// local date and time per file would cost more than the removal itself.
qint64 ageLimit(int days, const QDate &today)
{
    return QDateTime(today.addDays(-days), QTime(0, 0)).toMSecsSinceEpoch();
}

bool isOld(const QFileInfo &file, qint64 limit)
{
    struct stat st;
    if (::lstat(QFile::encodeName(file.absoluteFilePath()).constData(), &st) != 0)
        return false;
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000 < limit;
}

// Whether `path`, links resolved, lies inside the canonical `root`: a user or backup folder
// that is a link must not lead the clean-up to files elsewhere.
bool insideRoot(const QString &path, const QString &root)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return !root.isEmpty() && !canonical.isEmpty() && canonical.startsWith(root + QLatin1Char('/'));
}

// The users' folders: not the outbox's own processing folders, which no user id names.
QFileInfoList userFolders(const QDir &outbox)
{
    static const QStringList processing{QStringLiteral("temp"), QStringLiteral("backup"), QStringLiteral("error")};
    QFileInfoList users = outbox.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    users.erase(std::remove_if(users.begin(), users.end(),
                               [](const QFileInfo &user) { return processing.contains(user.fileName()); }),
                users.end());
    return users;
}

// Moves the old ".xml" files of `folder` into its "backup"; how many.
int moveOldFiles(const QDir &folder, qint64 limit, const QString &root)
{
    bool ok = false;
    const QDir backup = MessageFiles::subdir(folder, QStringLiteral("backup"), &ok);
    if (!ok || !insideRoot(backup.absolutePath(), root))
        return 0;
    const QFileInfoList entries = folder.entryInfoList({QStringLiteral("*.xml")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    PROCESSOR_DEBUG() << "MessagingProcessor::moveOutboxFiles(QDir): count=" << entries.size();
    int moved = 0;
    for (const QFileInfo &entry : entries) {
        // rename refuses an existing target, so a name already in "backup" stays for the next run.
        if (isOld(entry, limit) && QFile::rename(entry.absoluteFilePath(), backup.filePath(entry.fileName())))
            ++moved;
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFiles(QDir): moved=" << moved;
    return moved;
}

} // namespace

namespace MessageCleanUp {

QString rootOf(const QDir &folder)
{
    return QFileInfo(folder.absolutePath() + QStringLiteral("/..")).canonicalFilePath();
}

int deleteOldFiles(const QDir &dir, int days, const QDate &today, const QString &root)
{
    PROCESSOR_DEBUG().noquote() << "MessagingProcessor::deleteBackupFiles(QDir): begin; path=" + dir.absolutePath();
    int deleted = 0;
    if (insideRoot(dir.absolutePath(), root)) {
        const qint64 limit = ageLimit(days, today);
        const QFileInfoList entries = dir.entryInfoList({QStringLiteral("*.xml")}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::Unsorted);
        PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFiles(QDir): count=" << entries.size();
        for (const QFileInfo &entry : entries) {
            if (isOld(entry, limit) && QFile::remove(entry.absoluteFilePath()))
                ++deleted;
        }
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFiles(QDir): end; deleted=" << deleted;
    return deleted;
}

void deleteBackupFilesOn(const QDir &mail, const QDir &queue, const QDir &inbox, const QDir &outbox, int days,
                         const QDate &today)
{
    PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): begin";
    const QString root = rootOf(outbox);
    try {
        deleteOldFiles(MessageFiles::subdir(mail, QStringLiteral("backup")), days, today, root);
        PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): mail done";
        deleteOldFiles(MessageFiles::subdir(queue, QStringLiteral("backup")), days, today, root);
        PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): queue done";
        deleteOldFiles(MessageFiles::subdir(inbox, QStringLiteral("backup")), days, today, root);
        PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): inbox done";
        deleteOldFiles(MessageFiles::subdir(outbox, QStringLiteral("backup")), days, today, root);
        for (const QFileInfo &user : userFolders(outbox)) {
            if (insideRoot(user.filePath(), root))
                deleteOldFiles(MessageFiles::subdir(QDir(user.filePath()), QStringLiteral("backup")), days, today, root);
        }
        PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): outbox done";
    } catch (...) {
        qWarning("MessagingProcessor::deleteBackupFilesS(): EXCEPTION!!!");
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::deleteBackupFilesS(): end";
}

int moveOldOutboxFiles(const QDir &outbox, int days, const QDate &today)
{
    PROCESSOR_DEBUG() << "MessagingProcessor::moveOutboxFiles(): begin";
    const QString root = rootOf(outbox);
    const qint64 limit = ageLimit(days, today);
    // The statuses of mails nobody asked for (notification summaries) lie in the outbox itself
    // and no run ever pushes them: they age as the users' files do.
    int total = insideRoot(outbox.absolutePath(), root) ? moveOldFiles(outbox, limit, root) : 0;
    for (const QFileInfo &user : userFolders(outbox)) {
        if (insideRoot(user.filePath(), root))
            total += moveOldFiles(QDir(user.filePath()), limit, root);
    }
    PROCESSOR_DEBUG() << "MessagingProcessor::moveOutboxFiles(): outbox done";
    PROCESSOR_DEBUG() << "MessagingProcessor::moveOutboxFiles(): end";
    return total;
}

} // namespace MessageCleanUp
