#ifndef QUV_RESTOREREADAHEAD_H
#define QUV_RESTOREREADAHEAD_H

#include <QDataStream>
#include <QString>
#include <QVariant>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// The rows of one section of a binary backup file, read and decoded on a thread of their own a
// little ahead of the caller: the restore's reading then runs while its destination waits for
// the database or the helper. Each row comes with the stream position after it, as the caller
// would have seen it reading alone. The stream belongs to the reader from construction until
// destruction; once all rows were read (or one was broken) it stands where a plain reading would
// have left it. Destroyed early, it may have read further into the section.
class RestoreReadAhead
{
public:
    // `count` rows of `columnCount` values each (BackupFileReader::readRow's check).
    RestoreReadAhead(QDataStream *stream, int count, int columnCount);
    ~RestoreReadAhead();
    RestoreReadAhead(const RestoreReadAhead &) = delete;
    RestoreReadAhead &operator=(const RestoreReadAhead &) = delete;

    // The next row; false at a row that could not be read, error() says why. An exception of the
    // reading (memory running out) is thrown here, on the caller's thread.
    bool next(QVariantList *row, qint64 *position);
    QString error() const { return m_qsError; }

private:
    struct Piece
    {
        std::vector<QVariantList> rows;
        std::vector<qint64> positions;
        bool broken = false;
        QString error;
        std::exception_ptr exception;
    };
    void run(QDataStream *stream, int count, int columnCount);
    void read(QDataStream *stream, int count, int columnCount);
    // False when the reading is to stop.
    bool hand(Piece piece);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Piece> m_ready;
    bool m_bStop = false;
    Piece m_current;
    size_t m_iAt = 0;
    QString m_qsError;
    std::thread m_worker;
};

#endif
