#ifndef QUV_PARTIALBACKUPFILE_H
#define QUV_PARTIALBACKUPFILE_H

#include <QString>

// A backup file while it is written: it grows under "<name>.incomplete" in the target folder
// and takes its own name only in commit(), once its bytes are on the disk. A run that fails or
// is killed leaves only the partial name (for a look at what was written), which no restore
// takes for the backup and the next backup to the same name replaces.
class PartialBackupFile
{
public:
    explicit PartialBackupFile(const QString &finalPath);
    PartialBackupFile(const PartialBackupFile &) = delete;
    PartialBackupFile &operator=(const PartialBackupFile &) = delete;

    QString path() const { return m_qsPartial; }
    QString finalPath() const { return m_qsFinal; }
    // Syncs the closed file, renames it over the final name and syncs the folder. False (and
    // why) when any step failed.
    bool commit(QString *error);

    static QString partialPath(const QString &finalPath);

private:
    QString m_qsFinal;
    QString m_qsPartial;
};

#endif
