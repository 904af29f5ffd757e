#ifndef QUV_TEMPDIR_H
#define QUV_TEMPDIR_H

#include <QString>

// This user's own folder under the system's temporary folder (0700), made when missing and
// refused (empty result) when the name is a link or belongs to another user. Per-process files
// go into subfolders of it, never into the shared folder itself.
QString tempDir();
// A new subfolder of tempDir() only this user can enter (0700), with an unguessable name
// beginning with prefix; empty on failure.
QString makePrivateTempSubdir(const QString &prefix);

#endif
