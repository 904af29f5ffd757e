#include "secretfile.h"

#include <QFile>

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

SecretFile::Status SecretFile::read(const QString &path, QByteArray *content, QString *error, int maxSize)
{
    content->clear();
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        if (errno == ENOENT)
            return Missing;
        setError(error, QStringLiteral("cannot examine %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
        return Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        setError(error, QStringLiteral("%1 is not a regular file").arg(path));
        return Refused;
    }
    if ((st.st_mode & 077) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        setError(error, QStringLiteral("%1 must be owned by root or by this user and readable by its owner only")
                            .arg(path));
        return Refused;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return Unreadable;
    }
    *content = file.read(maxSize);
    return Ok;
}

bool SecretFile::create(const QString &path, const QByteArray &content, QString *error)
{
    // Closed to everyone else before the secret is written.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        setError(error, QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
        return false;
    }
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) {
        setError(error, QStringLiteral("cannot write %1").arg(path));
        ::unlink(native.constData());
        return false;
    }
    return true;
}
