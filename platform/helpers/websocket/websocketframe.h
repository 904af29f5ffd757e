#ifndef WEBSOCKETFRAME_H
#define WEBSOCKETFRAME_H

#include <QByteArray>
#include <QList>
#include <QString>

// Frames of the WebSocket protocol as the answering side reads them. The reader takes bytes as
// they come, in any slices, and hands out whole data messages (fragments joined) and control
// frames. Everything a peer could use to make us buffer without bound is refused while the
// frame header is read, before its payload arrives.
class WebSocketFrameReader
{
public:
    enum Opcode { OpContinuation = 0x0, OpText = 0x1, OpBinary = 0x2, OpClose = 0x8, OpPing = 0x9, OpPong = 0xA };
    // The close codes we send.
    enum CloseCode {
        CloseNormal = 1000,
        CloseGoingAway = 1001,
        CloseProtocolError = 1002,
        CloseInvalidData = 1007,
        CloseTooBig = 1009,
    };
    // The largest data message, fragments together; a single frame can be no larger.
    static constexpr qint64 DefaultMaxMessage = 16 * 1024 * 1024;
    static constexpr int MaxControlPayload = 125;
    // The longest frame header: two bytes, an eight-byte length and a masking key.
    static constexpr int MaxHeaderSize = 14;

    struct Item
    {
        Opcode opcode = OpText;       // OpText or OpBinary for a whole message, else the control
        QByteArray payload;           // the message, or the control frame's payload
        quint16 closeCode = 0;        // close frames: the code, 0 when none was given
        QString closeReason;          // close frames: the reason text
    };

    explicit WebSocketFrameReader(bool requireMask = true, qint64 maxMessage = DefaultMaxMessage);

    void setMaxMessage(qint64 bytes) { m_maxMessage = bytes; }
    qint64 maxMessage() const { return m_maxMessage; }

    // Reads all of data unless the stream turns out faulty; returns the bytes used.
    qint64 feed(const char *data, qint64 size);
    bool hasItem() const { return !m_items.isEmpty(); }
    // Nothing taken in that is not handed out yet: no partial frame, message or item.
    bool isIdle() const { return m_items.isEmpty() && m_header.isEmpty() && !m_inPayload && !m_inMessage; }
    Item takeItem() { return m_items.takeFirst(); }

    bool hasError() const { return m_errorCode != 0; }
    // The close code that answers the fault, and a text for the log.
    quint16 errorCode() const { return m_errorCode; }
    QString errorString() const { return m_errorString; }

    // One frame as the answering side sends it (unmasked), or masked with the four key bytes.
    static QByteArray encode(Opcode opcode, const QByteArray &payload, bool fin = true, const QByteArray &maskKey = QByteArray());
    // The header of a frame of size payload bytes into out (MaxHeaderSize bytes of room),
    // masked when maskKey points to four key bytes; returns its length.
    static int writeHeader(char *out, Opcode opcode, qint64 size, bool fin = true, const char *maskKey = nullptr);
    // Masks (or unmasks) a payload in place with the four key bytes.
    static void applyMask(char *data, qint64 size, const char *maskKey);
    // The payload of a close frame.
    static QByteArray closePayload(quint16 code, const QString &reason = QString());

private:
    bool fail(quint16 code, const QString &text);
    bool headerComplete();
    bool startFrame();
    bool finishFrame();
    bool checkUtf8(const char *data, qint64 size, bool final);

    bool m_requireMask;
    qint64 m_maxMessage;
    QList<Item> m_items;
    quint16 m_errorCode = 0;
    QString m_errorString;

    // the frame being read
    QByteArray m_header;
    int m_headerNeeded = 2;
    bool m_inPayload = false;
    bool m_fin = false;
    Opcode m_opcode = OpContinuation;
    bool m_masked = false;
    unsigned char m_mask[4] = {0, 0, 0, 0};
    qint64 m_payloadLength = 0;
    qint64 m_payloadRead = 0;
    QByteArray m_frame;               // a control frame's payload

    // the data message being gathered across fragments
    bool m_inMessage = false;
    Opcode m_messageOpcode = OpText;
    QByteArray m_message;
    // UTF-8 check across fragments: bytes still expected in the current sequence, the smallest
    // code point it may encode, and what it has so far
    int m_utf8Pending = 0;
    quint32 m_utf8Min = 0;
    quint32 m_utf8Code = 0;
};

#endif
