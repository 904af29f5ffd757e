#ifndef QUV_PRIVATETEMPDIR_H
#define QUV_PRIVATETEMPDIR_H

#include <QString>

// A new subfolder of tempDir() only this user can enter (0700), with an unguessable name
// beginning with prefix, for one process's files; empty on failure.
QString makePrivateTempSubdir(const QString &prefix);

#endif
