/*
 * Reads and replaces whole files; new content goes to a temporary file that takes the target's
 * place only on commit.
 */
#include "fileio.h"

#include <QFile>
#include <QSaveFile>

QByteArray fileReadAll(const QString &path, bool *ok)
{
    QFile file(path);
    bool done = file.open(QIODevice::ReadOnly);
    QByteArray bytes;
    if (done) {
        bytes = file.readAll();
        // readAll() has no failure result of its own, so a read that breaks off midway shows only
        // in error(); the partial bytes are then dropped.
        done = file.error() == QFileDevice::NoError;
    }
    if (ok)
        *ok = done;
    return done ? bytes : QByteArray();
}

bool fileWriteAll(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qWarning("fileWriteAll: cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
        // The temporary file is discarded and the old file stays as it was.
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
