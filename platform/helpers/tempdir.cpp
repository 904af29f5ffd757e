/*
 * Creates folders that only the current user can enter. Each is made with mkdir() and then checked
 * with lstat(), so a folder that already existed is held to the same rules as a new one.
 */
#include "tempdir.h"

#include "generateid.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owned by us, a real folder (not a link), no rights for group and others.
bool isPrivateFolder(const QByteArray &path)
{
    struct stat st;
    if (lstat(path.constData(), &st) != 0)
        return false;
    // Mode 0750 fails, for example: 0750 & 077 leaves 050.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

QString tempDir()
{
    const QString path = QDir::tempPath() + QStringLiteral("/quv-") + QString::number(geteuid());
    const QByteArray native = QFile::encodeName(path);
    // An existing entry is no error here; the check below decides whether it can be used.
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        qWarning().noquote() << "tempDir: cannot create" << path;
        return QString();
    }
    if (!isPrivateFolder(native)) {
        qWarning().noquote() << "tempDir: refused" << path << "(a link, another user's or open to others)";
        return QString();
    }
    return path;
}

QString makePrivateTempSubdir(const QString &prefix)
{
    const QString root = tempDir();
    if (root.isEmpty())
        return QString();
    const QString path = root + QLatin1Char('/') + prefix + generateIdSha1().left(16);
    const QByteArray native = QFile::encodeName(path);
    // Unlike in tempDir(), an existing name is a failure, since the subfolder must be new.
    if (mkdir(native.constData(), 0700) != 0 || !isPrivateFolder(native))
        return QString();
    return path;
}
