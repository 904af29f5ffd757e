#ifndef BACKUPENTRY_H
#define BACKUPENTRY_H

#include "cincrementaldependency.h"
#include "clightlist.h"
#include "cobjectlight.h"

#include <QDateTime>
#include <QList>
#include <QSharedDataPointer>

class CBackupEntryData;

// One run of the backup and restore engine: a row of quv_backup_log whose details column holds
// the entry's own "DatabaseBackup" document.
class CBackupEntry : public CObjectLight
{
public:
    enum Action { Undefined = 0, FullBackup = 1, IncrementalBackup = 2, Restore = 3 };
    enum Status { Success = 0, Failed = 1 };

    CBackupEntry();
    CBackupEntry(const CBackupEntry &other);
    CBackupEntry &operator=(const CBackupEntry &other);
    ~CBackupEntry() override;

    QString tableName() const override;
    // The six columns of the table, so that the row store can write a whole row.
    QStringList properties() const override;
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

    int id() const;
    void setId(int id);
    Action action() const;
    void setAction(Action action);
    Status status() const;
    void setStatus(Status status);
    QDateTime actionDate() const;
    void setActionDate(const QDateTime &date);
    QString fileName() const;
    void setFileName(const QString &fileName);
    QByteArray details() const;
    void setDetails(const QByteArray &details);

    void setUserId(const QString &userId);
    void setUserName(const QString &userName);
    void setFileSize(qint64 size);
    void setDescription(const QString &description);
    void setDuration(int milliseconds);
    void addIncrementalDependency(const CIncrementalDependency &dependency);
    void addIncrementalDependency(const QString &fileName, int count, qint64 fileSize, const QDateTime &fileCreated);

    QString actionName() const;
    static QString actionToName(int action);

    // The "DatabaseBackup" document, UTF-8 without a byte-order mark.
    QByteArray serialize() const;

    bool operator==(const CBackupEntry &other) const { return d == other.d; }
    bool operator!=(const CBackupEntry &other) const { return d != other.d; }
    const void *dataAddress() const { return d.constData(); }

private:
    QSharedDataPointer<CBackupEntryData> d;
};

uint qHash(const CBackupEntry &entry, uint seed = 0);

class CBackupEntries : public CLightListOf<CBackupEntry, CBackupEntries>
{
};

#endif
