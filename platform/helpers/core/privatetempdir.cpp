#include "privatetempdir.h"

#include "generateid.h"
#include "tempdir.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

QString makePrivateTempSubdir(const QString &prefix)
{
    const QString root = tempDir();
    if (root.isEmpty())
        return QString();
    const QString path = root + QLatin1Char('/') + prefix + generateIdSha1().left(16);
    const QByteArray native = QFile::encodeName(path);
    // A fresh name made by us: mkdir fails on anything already there, links included.
    if (::mkdir(native.constData(), 0700) != 0)
        return QString();
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return QString();
    return path;
}
