#ifndef QUV_QTCOMPRESS_H
#define QUV_QTCOMPRESS_H

#include <QByteArray>

// Most bytes one decompression may produce. Outside data decides how far a small compressed
// body expands, so every decompressor of ours stops here; the envelope zlib helper takes its
// default cap from this constant, so the two cannot drift apart. 256 MiB covers any document
// we handle.
constexpr qint64 QuvInflateOutputLimit = qint64(256) * 1024 * 1024;

// Inverse of qCompress: a 4-byte big-endian length of the plain data, then a zlib stream.
// Damaged or truncated input, or output beyond QuvInflateOutputLimit, gives an empty array
// with a warning.
QByteArray s_qUncompress(const QByteArray &data);

#endif
