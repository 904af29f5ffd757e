#ifndef QUV_FILEIO_H
#define QUV_FILEIO_H

#include <QByteArray>
#include <QString>

// The whole content of a file (a ":" resource path too); empty on failure, and `ok` (when given)
// tells an empty file from a failure.
QByteArray fileReadAll(const QString &path, bool *ok = nullptr);
// Replaces the file atomically: afterwards it holds either the old content or all of `bytes`.
// True only when every byte reached the disk and the file was replaced.
bool fileWriteAll(const QString &path, const QByteArray &bytes);

#endif
