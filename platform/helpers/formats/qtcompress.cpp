#include "qtcompress.h"

#include <QtDebug>

#include <zlib.h>

QByteArray s_qUncompress(const QByteArray &data)
{
    if (data.size() < 4) {
        if (!data.isEmpty())
            qWarning("s_qUncompress: input too short");
        return QByteArray();
    }
    const uchar *in = reinterpret_cast<const uchar *>(data.constData());
    const quint32 announced = (quint32(in[0]) << 24) | (quint32(in[1]) << 16) | (quint32(in[2]) << 8) | quint32(in[3]);
    // The announced length is outside data: it only sizes the first allocation, and never beyond
    // the cap, so a lying header cannot reserve memory the stream does not fill.
    QByteArray out;
    out.reserve(int(qMin<qint64>(announced, QuvInflateOutputLimit)));

    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return QByteArray();
    stream.next_in = const_cast<Bytef *>(in + 4);
    stream.avail_in = uInt(data.size() - 4);
    char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof(chunk);
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const qint64 produced = qint64(sizeof(chunk) - stream.avail_out);
        if (qint64(out.size()) + produced > QuvInflateOutputLimit) {
            inflateEnd(&stream);
            qWarning("s_qUncompress: output limit exceeded; limit=%lld", QuvInflateOutputLimit);
            return QByteArray();
        }
        out.append(chunk, int(produced));
        // No output and no input left: the stream was cut short.
        if (rc == Z_OK && produced == 0 && stream.avail_in == 0) {
            rc = Z_BUF_ERROR;
            break;
        }
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        qWarning("s_qUncompress: damaged compressed data");
        return QByteArray();
    }
    return out;
}
