/*
 * Turns a byte stream cut at arbitrary points into whole messages and control frames, and builds
 * frames for sending. feed() collects a header, headerComplete() and startFrame() check it,
 * payload bytes are then unmasked and gathered, and finishFrame() queues an item. Control frames
 * gather in m_frame and data in m_message, so a ping between two fragments leaves the message
 * untouched. The first fault goes through fail() and is final: feed() takes nothing more
 * afterwards. The encoding functions are static and share no state with the reader.
 */
#include "websocketframe.h"

#include <QtEndian>

#include <cstring>

namespace {

// Control opcodes are those with the top bit of the four-bit opcode set.
bool isControl(int opcode)
{
    return opcode >= 0x8;
}

bool knownOpcode(int opcode)
{
    switch (opcode) {
    case WebSocketFrameReader::OpContinuation:
    case WebSocketFrameReader::OpText:
    case WebSocketFrameReader::OpBinary:
    case WebSocketFrameReader::OpClose:
    case WebSocketFrameReader::OpPing:
    case WebSocketFrameReader::OpPong:
        return true;
    default:
        return false;
    }
}

// The codes a peer may put into a close frame; 1005, 1006 and 1015 only ever describe a
// connection locally.
bool validCloseCode(quint16 code)
{
    // Also turns away 1004 and everything from 1016 to 2999.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

} // namespace

WebSocketFrameReader::WebSocketFrameReader(bool requireMask, qint64 maxMessage)
    : m_requireMask(requireMask)
    , m_maxMessage(maxMessage)
{
}

bool WebSocketFrameReader::fail(quint16 code, const QString &text)
{
    m_errorCode = code;
    m_errorString = text;
    // Drops the partial data but keeps m_items, so items finished before the fault can still be
    // taken.
    m_message.clear();
    m_frame.clear();
    return false;
}

qint64 WebSocketFrameReader::feed(const char *data, qint64 size)
{
    qint64 at = 0;
    while (at < size && !hasError()) {
        if (!m_inPayload) {
            // Never takes more than the header still lacks, so payload bytes are not swallowed.
            // m_headerNeeded starts at 2 and grows once the length byte is known; the loop then
            // comes back here for the rest.
            const int take = int(qMin<qint64>(m_headerNeeded - m_header.size(), size - at));
            m_header.append(data + at, take);
            at += take;
            if (m_header.size() < m_headerNeeded)
                break;
            if (!headerComplete())
                break;
            continue;
        }
        const qint64 take = qMin(m_payloadLength - m_payloadRead, size - at);
        QByteArray chunk(data + at, int(take));
        if (m_masked) {
            char *p = chunk.data();
            // The key position counts from the start of the payload, not of the slice: after a
            // first slice of 5 bytes, the next begins with key byte 5 & 3 = 1.
            for (qint64 i = 0; i < take; ++i)
                p[i] = char(p[i] ^ m_mask[(m_payloadRead + i) & 3]);
        }
        at += take;
        m_payloadRead += take;
        if (isControl(m_opcode)) {
            m_frame.append(chunk);
        } else {
            // Tests the message's opcode, because continuation frames of a text carry opcode 0
            // themselves. Bad text is refused before it is appended.
            if (m_messageOpcode == OpText && !checkUtf8(chunk.constData(), chunk.size(), false))
                break;
            m_message.append(chunk);
        }
        if (m_payloadRead == m_payloadLength && !finishFrame())
            break;
    }
    return at;
}

// Called whenever the bytes asked for have arrived: first the two fixed bytes, then the
// extended length and mask key.
bool WebSocketFrameReader::headerComplete()
{
    const auto *h = reinterpret_cast<const unsigned char *>(m_header.constData());
    if (m_header.size() == 2) {
        if (h[0] & 0x70)
            return fail(CloseProtocolError, QStringLiteral("reserved bits set"));
        const int opcode = h[0] & 0x0F;
        if (!knownOpcode(opcode))
            return fail(CloseProtocolError, QStringLiteral("unknown opcode %1").arg(opcode));
        m_fin = h[0] & 0x80;
        m_opcode = Opcode(opcode);
        m_masked = h[1] & 0x80;
        if (m_requireMask && !m_masked)
            return fail(CloseProtocolError, QStringLiteral("unmasked client frame"));
        const int len7 = h[1] & 0x7F;
        // Lengths above 125 include the markers 126 and 127, so a control frame never gets as far
        // as an extended length.
        if (isControl(opcode) && (!m_fin || len7 > MaxControlPayload))
            return fail(CloseProtocolError, QStringLiteral("fragmented or oversized control frame"));
        // A masked frame with marker 126 needs 2 + 2 + 4 = 8 header bytes, one with 127 needs 2 +
        // 8 + 4 = 14. An unmasked short frame needs no more and falls through to the second half
        // at once.
        const int extra = (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (m_masked ? 4 : 0);
        if (extra > 0) {
            m_headerNeeded = 2 + extra;
            return true;
        }
    }
    const int len7 = h[1] & 0x7F;
    int pos = 2;
    if (len7 == 126) {
        m_payloadLength = qFromBigEndian<quint16>(h + 2);
        pos = 4;
    } else if (len7 == 127) {
        const quint64 len = qFromBigEndian<quint64>(h + 2);
        // Also keeps the conversion to the signed qint64 from giving a negative length.
        if (len >> 63)
            return fail(CloseProtocolError, QStringLiteral("length with the top bit set"));
        m_payloadLength = qint64(len);
        pos = 10;
    } else {
        m_payloadLength = len7;
    }
    if (m_masked)
        memcpy(m_mask, h + pos, 4);
    // Only now, since h points into m_header and the length and key were read through it.
    m_header.clear();
    m_headerNeeded = 2;
    return startFrame();
}

bool WebSocketFrameReader::startFrame()
{
    if (!isControl(m_opcode)) {
        if (m_opcode == OpContinuation && !m_inMessage)
            return fail(CloseProtocolError, QStringLiteral("continuation without a message"));
        if (m_opcode != OpContinuation && m_inMessage)
            return fail(CloseProtocolError, QStringLiteral("new message inside a fragmented one"));
        // Refused from the length alone, so an oversized message is never gathered.
        const qint64 sofar = m_inMessage ? m_message.size() : 0;
        // Subtracting on the right avoids the overflow that adding a huge announced length to
        // sofar could cause. With a 16 MiB limit and 10 MiB gathered, a fragment of 6 MiB passes
        // and one of 7 MiB is refused.
        if (m_payloadLength > m_maxMessage - sofar)
            return fail(CloseTooBig, QStringLiteral("message over %1 bytes").arg(m_maxMessage));
        if (!m_inMessage) {
            m_inMessage = true;
            m_messageOpcode = m_opcode;
            m_message.clear();
            m_utf8Pending = 0;
        }
    } else {
        m_frame.clear();
    }
    m_inPayload = true;
    m_payloadRead = 0;
    // feed() finishes a frame only after payload bytes arrive, so an empty one has to be finished
    // here or it would wait for bytes that never come.
    if (m_payloadLength == 0)
        return finishFrame();
    return true;
}

bool WebSocketFrameReader::finishFrame()
{
    m_inPayload = false;
    if (isControl(m_opcode)) {
        Item item;
        item.opcode = m_opcode;
        item.payload = m_frame;
        m_frame.clear();
        if (m_opcode == OpClose) {
            if (item.payload.size() == 1)
                return fail(CloseProtocolError, QStringLiteral("close frame of one byte"));
            if (item.payload.size() >= 2) {
                item.closeCode = qFromBigEndian<quint16>(item.payload.constData());
                if (!validCloseCode(item.closeCode))
                    return fail(CloseProtocolError, QStringLiteral("close code %1").arg(item.closeCode));
                // The reason is checked on its own; a text message may be half read around it.
                const int pending = m_utf8Pending;
                // Saved with m_utf8Pending and put back after the check; otherwise a character
                // split between two fragments would be judged wrongly after a close frame in
                // between. On failure nothing is restored, as reading ends.
                const quint32 min = m_utf8Min, code = m_utf8Code;
                const QByteArray reason = item.payload.mid(2);
                m_utf8Pending = 0;
                if (!checkUtf8(reason.constData(), reason.size(), true))
                    return false;
                m_utf8Pending = pending;
                m_utf8Min = min;
                m_utf8Code = code;
                item.closeReason = QString::fromUtf8(reason);
            }
        }
        m_items.append(item);
        return true;
    }
    // A fragment that is not the last leaves m_inMessage set, and the next data frame must then be
    // a continuation.
    if (!m_fin)
        return true;
    // Passes no bytes: this only checks that the last character is complete.
    if (m_messageOpcode == OpText && !checkUtf8(nullptr, 0, true))
        return false;
    Item item;
    item.opcode = m_messageOpcode;
    item.payload = m_message;
    m_message.clear();
    m_inMessage = false;
    m_items.append(item);
    return true;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. A sequence may be
// split between fragments; only the end of the message must not cut one.
bool WebSocketFrameReader::checkUtf8(const char *data, qint64 size, bool final)
{
    for (qint64 i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (m_utf8Pending == 0) {
            if (c < 0x80)
                continue;
            // The lead byte tells how many bytes follow and the smallest code point that length
            // may encode. For E2 82 AC, two bytes follow, the minimum is 0x800 and the bits add up
            // to 0x20AC.
            if ((c & 0xE0) == 0xC0) {
                m_utf8Pending = 1;
                m_utf8Min = 0x80;
                m_utf8Code = c & 0x1F;
            } else if ((c & 0xF0) == 0xE0) {
                m_utf8Pending = 2;
                m_utf8Min = 0x800;
                m_utf8Code = c & 0x0F;
            } else if ((c & 0xF8) == 0xF0) {
                m_utf8Pending = 3;
                m_utf8Min = 0x10000;
                m_utf8Code = c & 0x07;
            } else {
                return fail(CloseInvalidData, QStringLiteral("invalid UTF-8"));
            }
            continue;
        }
        if ((c & 0xC0) != 0x80)
            return fail(CloseInvalidData, QStringLiteral("invalid UTF-8"));
        m_utf8Code = (m_utf8Code << 6) | (c & 0x3F);
        // Checked at the earliest byte that decides, so a bad sequence is refused at once.
        const quint32 partialMax = m_utf8Code << (6 * (m_utf8Pending - 1));
        // partialMax is the lowest code point the sequence can still reach, and with the open low
        // bits set it gives the highest. E0 80 can reach 0x3F at most, below 0x800, so it fails at
        // its second byte; ED A0 starts at 0xD800, a surrogate, and fails there too.
        if (partialMax > 0x10FFFF || (partialMax >= 0xD800 && partialMax <= 0xDFFF)
            || ((partialMax | ((1u << (6 * (m_utf8Pending - 1))) - 1)) < m_utf8Min))
            return fail(CloseInvalidData, QStringLiteral("invalid UTF-8"));
        --m_utf8Pending;
    }
    if (final && m_utf8Pending != 0)
        return fail(CloseInvalidData, QStringLiteral("UTF-8 sequence cut off"));
    return true;
}

int WebSocketFrameReader::writeHeader(char *out, Opcode opcode, qint64 size, bool fin, const char *maskKey)
{
    int at = 0;
    out[at++] = char((fin ? 0x80 : 0) | opcode);
    const char maskBit = maskKey ? char(0x80) : 0;
    // The shortest length form is used: 125 bytes need a header of 2, 126 to 65535 one of 4, and
    // more one of 10, plus 4 with a key. A final unmasked text of 300 bytes starts 81 7E 01 2C.
    if (size < 126) {
        out[at++] = char(maskBit | size);
    } else if (size <= 0xFFFF) {
        out[at++] = char(maskBit | 126);
        qToBigEndian<quint16>(quint16(size), out + at);
        at += 2;
    } else {
        out[at++] = char(maskBit | 127);
        qToBigEndian<quint64>(quint64(size), out + at);
        at += 8;
    }
    if (maskKey) {
        memcpy(out + at, maskKey, 4);
        at += 4;
    }
    return at;
}

void WebSocketFrameReader::applyMask(char *data, qint64 size, const char *maskKey)
{
    // XOR undoes itself, so the same call masks and unmasks. The key starts at its first byte, so
    // data must point to the start of the payload.
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(data[i] ^ maskKey[i & 3]);
}

// One allocation per frame: every relayed message of a proxied connection goes through here.
QByteArray WebSocketFrameReader::encode(Opcode opcode, const QByteArray &payload, bool fin, const QByteArray &maskKey)
{
    // A key of any length other than four bytes counts as none, and the frame goes out unmasked.
    const char *key = maskKey.size() == 4 ? maskKey.constData() : nullptr;
    char header[MaxHeaderSize];
    const int headerSize = writeHeader(header, opcode, payload.size(), fin, key);
    QByteArray out(headerSize + payload.size(), Qt::Uninitialized);
    memcpy(out.data(), header, size_t(headerSize));
    memcpy(out.data() + headerSize, payload.constData(), size_t(payload.size()));
    if (key)
        applyMask(out.data() + headerSize, payload.size(), key);
    return out;
}

QByteArray WebSocketFrameReader::closePayload(quint16 code, const QString &reason)
{
    char b[2];
    qToBigEndian<quint16>(code, b);
    // A control payload holds 125 bytes; a longer reason is cut at a character boundary.
    QByteArray text = reason.toUtf8();
    // Two of the 125 bytes hold the code, leaving 123 for the text. Each pass removes one whole
    // character: 42 euro signs take 126 bytes, and dropping the last one's three bytes leaves 123.
    while (text.size() > MaxControlPayload - 2) {
        text.chop(1);
        while (!text.isEmpty() && (uchar(text.back()) & 0xC0) == 0x80)
            text.chop(1);
        if (!text.isEmpty() && uchar(text.back()) >= 0xC0)
            text.chop(1);
    }
    return QByteArray(b, 2) + text;
}
