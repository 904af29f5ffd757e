#ifndef QUV_TEMPDIR_H
#define QUV_TEMPDIR_H

#include <QString>

// The calling user's own folder under the system's temporary folder ("quvzarn-" and the user
// id), created with mode 0700 when missing. Files there cannot be planted or read by other
// local users, which the shared temporary folder itself does not promise. Empty (with a
// warning) when the path is a symbolic link, no folder, owned by another user or open to
// others: nothing is written then rather than written where another user chose.
QString tempDir();

#endif
