#ifndef QUV_BACKUPFILEREADER_H
#define QUV_BACKUPFILEREADER_H

#include "databasetable.h"

#include <QDataStream>
#include <QString>
#include <QStringList>
#include <QVariant>

// Reads the items of a binary backup file from a stream, each checked: a stream that ends early
// or holds a count larger than the bytes left fails at that item, with lastError() naming it,
// instead of handing the caller Qt's default values as if they were data. A failure is final:
// the stream's position is no longer an item boundary.
class BackupFileReader
{
public:
    explicit BackupFileReader(QDataStream *stream);

    bool readText(QString *text, const char *item);
    bool readInt32(qint32 *value, const char *item);
    bool readInt64(qint64 *value, const char *item);
    // The header's database version; a negative one is the mark of a file whose writer never
    // finished it, refused with a reason that says so.
    bool readDatabaseVersion(qint32 *version);
    bool readTextList(QStringList *list, const char *item);
    bool readDefinition(DatabaseTable *table);
    // One row; with expectedCount >= 0 a row of another length is corrupt (every row holds one
    // value per column).
    bool readRow(QVariantList *row, int expectedCount = -1);

    bool failed() const { return !m_qsError.isEmpty(); }
    QString lastError() const { return m_qsError; }

private:
    // Bytes that may still be read; -1 when the device cannot tell (a pipe).
    qint64 bytesLeft(bool fresh);
    bool fail(const char *item, const QString &why);
    // False once a read failed, or without a stream.
    bool ready(const char *item);
    bool checkStatus(const char *item);
    // A count of items of at least minBytes each that the rest of the stream can hold.
    bool checkCount(quint32 count, qint64 minBytes, const char *item);
    bool readValue(QVariant *value);
    bool readBytes(QByteArray *bytes);

    QDataStream *m_pStream;
    QString m_qsError;
    qint64 m_iDeviceSize = -1;
};

#endif
