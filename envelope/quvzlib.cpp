/*
 * Runs zlib streams over byte arrays in pieces of ChunkSize. The static calls start a stream on a
 * local object, push the whole input through it and end it in the same call. With an instance the
 * order is an init call first, then deflateDirect() or inflateDirect() as often as needed, and the
 * end once at the last. Both loops feed one input chunk at a time and drain zlib through an
 * OutputWindow until a window is left partly empty. A failure gives an empty array, not the part
 * made so far.
 */
#include "quvzlib.h"

#include <QtDebug>
#include <zlib.h>

#include <algorithm>
#include <cstring>

QUVZlib::QUVZlib()
    : m_stream(new z_stream)
{
    // With all fields zero, ending a stream that was never started returns Z_STREAM_ERROR instead
    // of following a stray pointer.
    std::memset(m_stream, 0, sizeof(z_stream));
}

QUVZlib::~QUVZlib()
{
    // A started stream is ended by its owner (endDeflate/endInflate or the end argument).
    delete m_stream;
}

void QUVZlib::setInflateLimit(qint64 bytes)
{
    m_inflateLimit = bytes;
}

qint64 QUVZlib::inflateLimit() const
{
    return m_inflateLimit;
}

bool QUVZlib::initInflate(bool raw, int windowBits)
{
    m_stream->zalloc = Z_NULL;
    m_stream->zfree = Z_NULL;
    m_stream->opaque = Z_NULL;
    m_stream->next_in = Z_NULL;
    m_stream->avail_in = 0;
    // zlib takes a negative window size as raw deflate data without header or checksum, so raw
    // turns 15 into -15.
    const int rc = inflateInit2(m_stream, raw ? -windowBits : windowBits);
    if (rc != Z_OK) {
        qWarning().noquote() << QLatin1String("QUVZlib::initInflate: inflateInit2; FAILED: error=")
                                    + QString::fromLatin1(m_stream->msg ? m_stream->msg : "");
        return false;
    }
    return true;
}

bool QUVZlib::initDeflate(bool raw, int level, int windowBits)
{
    m_stream->zalloc = Z_NULL;
    m_stream->zfree = Z_NULL;
    m_stream->opaque = Z_NULL;
    const int rc = deflateInit2(m_stream, level, Method, raw ? -windowBits : windowBits, MemLevel, Strategy);
    if (rc != Z_OK) {
        qWarning().nospace() << "QUVZlib::initDeflate: Failed to initialize deflate state:" << rc;
        return false;
    }
    return true;
}

int QUVZlib::endDeflate()
{
    return ::deflateEnd(m_stream);
}

int QUVZlib::endInflate()
{
    return ::inflateEnd(m_stream);
}

namespace {

// Gives zlib a ChunkSize window at the end of the result and trims what it did not fill,
// so output lands in place without a second copy.
struct OutputWindow
{
    QByteArray &out;
    z_stream *stream;
    int before;

    OutputWindow(QByteArray &o, z_stream *s)
        : out(o), stream(s), before(o.size())
    {
        // Growing the array may move it, so next_out is set anew for each window. With 16384 bytes
        // already there, the array grows to 32768 and zlib writes from offset 16384.
        out.resize(before + QUVZlib::ChunkSize);
        stream->next_out = reinterpret_cast<Bytef *>(out.data() + before);
        stream->avail_out = QUVZlib::ChunkSize;
    }
    // Also runs when the loop is left by a break. With 384 bytes still free, produced() is 16000
    // and the array ends at before + 16000.
    ~OutputWindow() { out.resize(before + produced()); }
    int produced() const { return QUVZlib::ChunkSize - int(stream->avail_out); }
};

} // namespace

QByteArray QUVZlib::deflateDirect(const QByteArray &data, int flush, bool end)
{
    QByteArray result;
    int offset = 0;
    int rc = Z_OK;
    bool failed = false;
    // The body runs at least once, so empty input still reaches deflate() and Z_FINISH can write a
    // complete stream of no bytes.
    do {
        const int chunk = std::min<int>(ChunkSize, data.size() - offset);
        m_stream->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData() + offset));
        m_stream->avail_in = uInt(chunk);
        offset += chunk;
        // Only the last chunk carries the caller's flush mode. 40000 bytes go in as 16384, 16384
        // and 7232, and just the third gets it.
        const int chunkFlush = offset >= data.size() ? flush : Z_NO_FLUSH;
        bool full = false;
        do {
            OutputWindow window(result, m_stream);
            rc = ::deflate(m_stream, chunkFlush);
            if (rc == Z_STREAM_ERROR) {
                qWarning() << "QUVZlib::deflateDirect: Z_STREAM_ERROR";
                failed = true;
                break;
            }
            // A window filled to the last byte may mean that more output is waiting, so deflate()
            // is called again before new input is set.
            full = m_stream->avail_out == 0;
        } while (full);
        if (failed)
            break;
        if (m_stream->avail_in != 0) {
            qWarning() << "QUVZlib::deflateDirect: Didn't use all input";
            failed = true;
            break;
        }
    } while (offset < data.size());

    if (!failed) {
        // Z_BUF_ERROR only says that a repeated call had nothing left to do.
        const bool complete = flush == Z_FINISH ? rc == Z_STREAM_END : (rc == Z_OK || rc == Z_BUF_ERROR);
        if (!complete) {
            qWarning() << "QUVZlib::deflateDirect: stream is not complete";
            failed = true;
        }
    }
    // Reached after a failure too, so zlib's inner state is released either way.
    if (end)
        endDeflate();
    return failed ? QByteArray() : result;
}

QByteArray QUVZlib::inflateDirect(const QByteArray &data, bool end)
{
    QByteArray result;
    int offset = 0;
    bool failed = false;
    int rc = Z_OK;
    // Z_STREAM_END stops the loop, so bytes that follow the end of the stream do not get into the
    // result.
    while (!failed && rc != Z_STREAM_END) {
        const int chunk = std::min<int>(ChunkSize, data.size() - offset);
        if (chunk <= 0)
            break; // input exhausted: what was decoded so far is the result
        m_stream->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData() + offset));
        m_stream->avail_in = uInt(chunk);
        offset += chunk;
        bool full = false;
        do {
            OutputWindow window(result, m_stream);
            rc = ::inflate(m_stream, Z_NO_FLUSH);
            const char *error = nullptr;
            switch (rc) {
            case Z_STREAM_ERROR: error = "QUVZlib::inflateDirect: Z_STREAM_ERROR"; break;
            // No dictionary is ever given to zlib here, so a stream that asks for one cannot be
            // decoded and counts as failed.
            case Z_NEED_DICT: error = "QUVZlib::inflateDirect: Z_NEED_DICT"; break;
            case Z_DATA_ERROR: error = "QUVZlib::inflateDirect: Z_DATA_ERROR"; break;
            case Z_MEM_ERROR: error = "QUVZlib::inflateDirect: Z_MEM_ERROR"; break;
            // Z_BUF_ERROR lands here as well: it only says that no progress was possible, as can
            // happen after a window that was filled exactly.
            default: break;
            }
            if (error) {
                qWarning().noquote() << error;
                failed = true;
                break;
            }
            // total_out counts from the start of the stream, so the cap spans several calls. It is
            // tested after each window, so the output passes it by at most one window before it is
            // dropped.
            if (qint64(m_stream->total_out) > m_inflateLimit) {
                qWarning().noquote() << QStringLiteral("QUVZlib::inflateDirect: output limit exceeded; limit=%1").arg(m_inflateLimit);
                failed = true;
                break;
            }
            full = m_stream->avail_out == 0;
        } while (full);
    }
    if (end)
        endInflate();
    return failed ? QByteArray() : result;
}

QByteArray QUVZlib::deflatePar(const QByteArray &data, bool raw)
{
    QUVZlib z;
    if (!z.initDeflate(raw, Level, WindowBits))
        return QByteArray();
    // The end argument has to be true: the destructor frees only the z_stream itself and not the
    // state zlib hangs on it.
    return z.deflateDirect(data, Z_FINISH, true);
}

QByteArray QUVZlib::deflate(const QByteArray &data)
{
    return deflatePar(data, false);
}

QByteArray QUVZlib::deflateRAW(const QByteArray &data)
{
    return deflatePar(data, true);
}

QByteArray QUVZlib::inflatePar(const QByteArray &data, bool raw)
{
    QUVZlib z;
    if (!z.initInflate(raw, WindowBits))
        return QByteArray();
    return z.inflateDirect(data, true);
}

QByteArray QUVZlib::inflate(const QByteArray &data)
{
    return inflatePar(data, false);
}

QByteArray QUVZlib::inflateRAW(const QByteArray &data)
{
    return inflatePar(data, true);
}

QByteArray QUVZlib::inflateGzip(const QByteArray &data)
{
    QUVZlib z;
    // 31 is 15 plus 16, by which zlib expects a gzip header and nothing else. raw must stay false,
    // as -31 is outside the range zlib takes.
    if (!z.initInflate(false, GzipWindowBits))
        return QByteArray();
    return z.inflateDirect(data, true);
}
