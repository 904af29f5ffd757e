#ifndef QUVZLIB_H
#define QUVZLIB_H

#include "qtcompress.h"

#include <QByteArray>

typedef struct z_stream_s z_stream;

// Compresses and decompresses byte arrays with zlib: zlib wrapper, raw deflate data and, for
// decompression, the gzip wrapper. The static calls do a whole stream at once; the instance calls
// let a caller feed one stream over several calls.
class QUVZlib
{
public:
    enum : int {
        ChunkSize = 16384,
        Level = 9,
        WindowBits = 15,
        GzipWindowBits = 31,
        MemLevel = 8,
        Strategy = 0,
        Method = 8
    };
    // Decompressed output of one stream is capped, so that a small hostile input (a "bomb") cannot
    // exhaust memory or overrun QByteArray's size limit. The cap is the one s_qUncompress keeps.
    static constexpr qint64 DefaultInflateLimit = QuvInflateOutputLimit;

    QUVZlib();
    ~QUVZlib();
    QUVZlib(const QUVZlib &) = delete;
    QUVZlib &operator=(const QUVZlib &) = delete;

    bool initInflate(bool raw, int windowBits);
    bool initDeflate(bool raw, int level, int windowBits);
    QByteArray deflateDirect(const QByteArray &data, int flush, bool end);
    QByteArray inflateDirect(const QByteArray &data, bool end);
    int endDeflate();
    int endInflate();

    // Cap on the total decompressed bytes of the started stream (DefaultInflateLimit unless set).
    void setInflateLimit(qint64 bytes);
    qint64 inflateLimit() const;

    static QByteArray deflatePar(const QByteArray &data, bool raw);
    static QByteArray deflate(const QByteArray &data);
    static QByteArray deflateRAW(const QByteArray &data);
    static QByteArray inflatePar(const QByteArray &data, bool raw);
    static QByteArray inflate(const QByteArray &data);
    static QByteArray inflateRAW(const QByteArray &data);
    static QByteArray inflateGzip(const QByteArray &data);

private:
    z_stream *m_stream;
    qint64 m_inflateLimit = DefaultInflateLimit;
};

#endif
