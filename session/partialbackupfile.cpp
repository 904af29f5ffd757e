/*
 * Makes a finished backup durable in a fixed order: the partial file's bytes are synced, then it
 * is renamed, then the folder is synced, and the first step that fails ends the commit with "path:
 * reason" in the caller's string.
 */
#include "partialbackupfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

bool syncPath(const QString &path, int flags, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0) {
        *error = path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    // errno is read before close(), which may overwrite it.
    if (!synced)
        *error = path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return synced;
}

} // namespace

PartialBackupFile::PartialBackupFile(const QString &finalPath)
    : m_qsFinal(finalPath)
    , m_qsPartial(partialPath(finalPath))
{
    // What a killed run left under the partial name is no part of this backup.
    QFile::remove(m_qsPartial);
}

QString PartialBackupFile::partialPath(const QString &finalPath)
{
    // The suffix keeps both names in one folder, so the rename never has to cross file systems.
    return finalPath + QStringLiteral(".incomplete");
}

// False does not prove the final name is untouched: if only the folder sync fails, the rename has
// already happened.
bool PartialBackupFile::commit(QString *error)
{
    // Synced before the rename, or a crash could leave the final name on a file with missing
    // bytes.
    if (!syncPath(m_qsPartial, O_RDONLY, error))
        return false;
    if (::rename(QFile::encodeName(m_qsPartial).constData(), QFile::encodeName(m_qsFinal).constData()) != 0) {
        *error = m_qsFinal + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The rename itself is only durable once the folder's entry is.
    return syncPath(QFileInfo(m_qsFinal).absolutePath(), O_RDONLY | O_DIRECTORY, error);
}
