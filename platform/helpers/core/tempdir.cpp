/*
 * Creates the folder when it is missing, then examines whatever stands at the path, so a folder
 * left from an earlier call passes the same checks as a new one.
 */
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

QString tempDir()
{
    const QString path = QDir::tempPath() + QStringLiteral("/quvzarn-") + QString::number(::geteuid());
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is no failure here: the path may be a folder made earlier or something else, which
    // the checks below decide.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        qWarning().noquote() << "tempDir: cannot create " + path + ": " + QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }
    // lstat, so that a link planted under the name is seen as the link it is.
    struct stat st;
    if (::lstat(native.constData(), &st) != 0) {
        qWarning().noquote() << "tempDir: cannot examine " + path;
        return QString();
    }
    // 077 covers the group and other permission bits: mode 0700 passes, 0750 is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        qWarning().noquote() << "tempDir: refused " + path + ": not a private folder of this user";
        return QString();
    }
    return path;
}
