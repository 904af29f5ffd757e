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

// The same for a file that holds a password, a key or a token: whatever the umask, a new file
// is readable and writable by its owner only (0600); a file replaced keeps at most the group's
// read right (so 0640 with the service's group stays) and loses every right of others.
bool fileWriteSecret(const QString &path, const QByteArray &bytes);
// Creates such a file (0600) with all of `bytes` unless something exists under the name, also
// when it appears while we write: an administrator's own file is never replaced. False when
// the file existed or could not be written; a half-written file never appears under the name.
bool fileCreateSecret(const QString &path, const QByteArray &bytes);

#endif
