/*
 * Decodes backup rows on a worker thread and passes them to the caller in pieces through a bounded
 * queue. The worker fills a piece without holding the lock and queues it under the mutex; the
 * caller takes the front piece and then serves its rows without locking. One condition variable
 * carries both directions, room in the queue and a piece ready, as well as the stop request.
 */
#include "restorereadahead.h"

#include "backupfilereader.h"

#include <QIODevice>

namespace {

// A piece ends after this many rows or bytes of the file, and no more than two wait: the
// reading stays a piece or two ahead, whatever the size of the values.
constexpr size_t kPieceRows = 100;
constexpr qint64 kPieceBytes = 4 * 1024 * 1024;
constexpr size_t kPiecesAhead = 2;

} // namespace

// The thread may use the mutex and queue at once, because m_worker is declared last and so is
// constructed after them.
RestoreReadAhead::RestoreReadAhead(QDataStream *stream, int count, int columnCount)
    : m_worker(&RestoreReadAhead::run, this, stream, count, columnCount)
{
}

RestoreReadAhead::~RestoreReadAhead()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_changed.notify_all();
    // The worker sees the stop flag only in hand(), so this can wait until the piece being read is
    // complete.
    m_worker.join();
}

void RestoreReadAhead::run(QDataStream *stream, int count, int columnCount)
{
    try {
        read(stream, count, columnCount);
    } catch (...) {
        // An exception leaving a thread function would end the process, so it travels as a broken
        // piece.
        Piece failed;
        failed.broken = true;
        failed.exception = std::current_exception();
        hand(std::move(failed));
    }
}

void RestoreReadAhead::read(QDataStream *stream, int count, int columnCount)
{
    BackupFileReader reader(stream);
    QIODevice *device = stream->device();
    int read = 0;
    // No end marker follows the last row: next() may be called at most `count` times, or it waits
    // forever.
    while (read < count) {
        Piece piece;
        const qint64 start = device->pos();
        qint64 at = start;
        // Size is checked before each row, so a single 10 MiB row still fits and then closes its
        // piece.
        while (read < count && piece.rows.size() < kPieceRows && at - start < kPieceBytes) {
            QVariantList row;
            if (!reader.readRow(&row, columnCount)) {
                piece.broken = true;
                piece.error = reader.lastError();
                break;
            }
            at = device->pos();
            piece.rows.push_back(std::move(row));
            piece.positions.push_back(at);
            ++read;
        }
        const bool broken = piece.broken;
        if (!hand(std::move(piece)) || broken)
            return;
    }
}

bool RestoreReadAhead::hand(Piece piece)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_bStop || m_ready.size() < kPiecesAhead; });
    if (m_bStop)
        return false;
    m_ready.push_back(std::move(piece));
    lock.unlock();
    m_changed.notify_all();
    return true;
}

bool RestoreReadAhead::next(QVariantList *row, qint64 *position)
{
    // Rows decoded before a broken one are served first; the failure shows only once they are used
    // up.
    while (m_iAt >= m_current.rows.size()) {
        if (m_current.broken) {
            if (m_current.exception)
                std::rethrow_exception(m_current.exception);
            m_qsError = m_current.error;
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_ready.empty(); });
        m_current = std::move(m_ready.front());
        m_ready.pop_front();
        m_iAt = 0;
        lock.unlock();
        m_changed.notify_all();
    }
    *row = std::move(m_current.rows[m_iAt]);
    *position = m_current.positions[m_iAt];
    ++m_iAt;
    return true;
}
