#include "systemfolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QuvTest {

namespace {

bool s_entered = false;

bool fail(QString *error, const QString &what)
{
    if (error)
        *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

bool mountTmpfs(const QString &folder, QString *error)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return fail(error, QStringLiteral("mount tmpfs on ") + folder);
    return true;
}

// A folder that does not exist cannot take a mount; an overlay over its parent lets it be
// created without touching the real parent. The overlay keeps its changes in a file system of
// its own (mounted over /var/tmp, which exists everywhere and is covered again later).
bool makeMountPoint(const QString &folder, QString *error)
{
    if (QFileInfo::exists(folder))
        return true;
    const QString parent = QFileInfo(folder).absolutePath();
    const QString upper = QStringLiteral("/var/tmp/quv-overlay");
    if (!mountTmpfs(QStringLiteral("/var/tmp"), error))
        return false;
    QDir().mkpath(upper + QStringLiteral("/upper"));
    QDir().mkpath(upper + QStringLiteral("/work"));
    const QByteArray options = QFile::encodeName(QStringLiteral("lowerdir=%1,upperdir=%2/upper,workdir=%2/work")
                                                     .arg(parent, upper));
    const QByteArray target = QFile::encodeName(parent);
    if (::mount("overlay", target.constData(), "overlay", 0, options.constData()) != 0)
        return fail(error, QStringLiteral("overlay on ") + parent);
    if (!QDir().mkpath(folder))
        return fail(error, QStringLiteral("mkdir ") + folder);
    return true;
}

} // namespace

QStringList privateSystemFolders()
{
    return {QStringLiteral("/etc/quvzarn"), QStringLiteral("/usr/lib/systemd/system"),
            QStringLiteral("/var/tmp"), QLibraryInfo::location(QLibraryInfo::SettingsPath)};
}

bool resetPrivateSystemFolders(QString *error)
{
    if (::geteuid() != 0) {
        errno = EPERM;
        return fail(error, QStringLiteral("private system folders need root"));
    }
    if (!s_entered) {
        if (::unshare(CLONE_NEWNS) != 0)
            return fail(error, QStringLiteral("unshare"));
        // Nothing mounted here may leak back to the machine's namespace.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail(error, QStringLiteral("make / private"));
        s_entered = true;
    }
    for (const QString &folder : privateSystemFolders()) {
        if (!makeMountPoint(folder, error) || !mountTmpfs(folder, error))
            return false;
    }
    // /var/tmp takes every user's sockets: world-writable with the sticky bit, as on a machine.
    if (::chmod("/var/tmp", 01777) != 0)
        return fail(error, QStringLiteral("chmod /var/tmp"));
    return true;
}

} // namespace QuvTest
