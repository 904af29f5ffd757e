#ifndef QUV_BACKUPPART_H
#define QUV_BACKUPPART_H

#include <QString>

// The "-backup_part" mode of quvdbpump: appends at most `limit` rows of a table whose ids wait in
// quv_temp to a closed binary backup file, in the row form of its sections, and takes those ids
// out of quv_temp. Returns the rows appended, or -1 with *error set.
int appendBackupPart(const QString &url, const QString &file, const QString &table, int limit, QString *error);

#endif
