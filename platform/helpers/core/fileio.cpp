#include "fileio.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

QByteArray fileReadAll(const QString &path, bool *ok)
{
    QFile file(path);
    bool done = file.open(QIODevice::ReadOnly);
    QByteArray bytes;
    if (done) {
        bytes = file.readAll();
        done = file.error() == QFileDevice::NoError;
    }
    if (ok)
        *ok = done;
    return done ? bytes : QByteArray();
}

namespace {

const QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions OwnerAndGroupRead = OwnerOnly | QFileDevice::ReadGroup;

bool writeReplacing(const QString &path, const QByteArray &bytes, bool secret)
{
    QSaveFile file(path);
    bool opened = file.open(QIODevice::WriteOnly);
    // The mode is set on the temporary file before a byte of the secret is in it.
    if (opened && secret) {
        const QFileInfo existing(path);
        const QFileDevice::Permissions mode = existing.exists()
            ? (existing.permissions() & OwnerAndGroupRead) | OwnerOnly
            : OwnerOnly;
        opened = file.setPermissions(mode);
    }
    // The write only fills the buffer; a short write to the disk (full disk, size limit) shows
    // in the flush, which commit() would not report: the cut file would take the old one's place.
    if (!opened || file.write(bytes) != bytes.size() || !file.flush()) {
        qWarning("fileWriteAll: cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
        file.cancelWriting();
        return false;
    }
    // commit() flushes, syncs and renames; a disk that fills up shows here.
    if (!file.commit()) {
        qWarning("fileWriteAll: cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
        return false;
    }
    return true;
}

} // namespace

bool fileWriteAll(const QString &path, const QByteArray &bytes)
{
    return writeReplacing(path, bytes, false);
}

bool fileWriteSecret(const QString &path, const QByteArray &bytes)
{
    return writeReplacing(path, bytes, true);
}

bool fileCreateSecret(const QString &path, const QByteArray &bytes)
{
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        return false;
    // Written whole under a temporary name, then linked to the name: link() never replaces
    // what exists, and a reader never sees a part of the content.
    QTemporaryFile temporary(QFileInfo(path).absolutePath() + QStringLiteral("/.") + QFileInfo(path).fileName()
                             + QStringLiteral(".XXXXXX"));
    if (!temporary.open() || !temporary.setPermissions(OwnerOnly) || temporary.write(bytes) != bytes.size()
        || !temporary.flush() || ::fsync(temporary.handle()) != 0) {
        qWarning("fileCreateSecret: cannot write %s: %s", qPrintable(path), qPrintable(temporary.errorString()));
        return false;
    }
    const bool linked = ::link(QFile::encodeName(temporary.fileName()).constData(), QFile::encodeName(path).constData()) == 0;
    if (!linked && errno != EEXIST)
        qWarning("fileCreateSecret: cannot create %s: %s", qPrintable(path), std::strerror(errno));
    return linked;
}
