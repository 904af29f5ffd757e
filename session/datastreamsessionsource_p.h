#ifndef QUV_DATASTREAMSESSIONSOURCE_P_H
#define QUV_DATASTREAMSESSIONSOURCE_P_H

#include "backupfilereader.h"
#include "datastreamsessionsource.h"
#include "filesessionsource_p.h"

#include <QDataStream>
#include <QMap>

class DataStreamSessionSourcePrivate : public FileSessionSourcePrivate
{
public:
    explicit DataStreamSessionSourcePrivate(const QString &fileName = QString());
    ~DataStreamSessionSourcePrivate() override;

    // False (and the last error set) once the stream or the file refused a write.
    bool streamWritable();
    // Records a read failure of the reader as the last error; returns false.
    bool readFailed();

    std::unique_ptr<QDataStream> m_pStream;
    std::unique_ptr<BackupFileReader> m_pReader;
    QMap<QString, qint64> m_mapTablePositions;
    bool m_bHaveIndex = false;
    // Asks the kernel to start writing what the file holds in the page cache once another
    // stretch of it was written; false when the buffered bytes could not be handed to the file.
    bool writeBehind();

    // Where the negated version of a file being written stands, and the version; -1: none.
    qint64 m_iVersionPosition = -1;
    qint32 m_iFinishedVersion = 0;
    // The file's position at the last writeBehind that asked the kernel to write.
    qint64 m_iWrittenBehind = 0;
};

#endif
