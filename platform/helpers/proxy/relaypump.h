#ifndef RELAYPUMP_H
#define RELAYPUMP_H

#include "websocketframe.h"

#include <QByteArray>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class QAbstractSocket;

// A byte relay between two connected plain TCP descriptors on a thread of its own that blocks
// in poll() on them: once a relay is set up, every message of a database round trip costs one
// wake-up, one receive and one send here, with no event loop, timer or signal between. One side
// carries raw bytes; the other the same bytes as raw bytes too, or as WebSocket binary
// messages, framed and parsed on the pump's thread (pings answered, a close answered and
// ending the relay, a close frame sent when the plain side closed). Neither side is read while
// the other holds bytes it has not taken, so at most one read (Chunk) waits per side. When
// either side closes or fails, both are closed.
class RelayPump
{
public:
    enum Framing {
        Raw,
        // We are the asking side of the WebSocket: frames out masked, frames in unmasked.
        ClientFrames,
        // We are the answering side: frames out unmasked, frames in must be masked.
        ServerFrames,
    };
    static constexpr int Chunk = 64 * 1024;

    // Whether take would succeed short of running out of descriptors: a connected socket that
    // is not TLS and has nothing left to write.
    static bool canTake(QAbstractSocket *socket);
    // A duplicate of the socket's descriptor (non-blocking, options kept), after which the
    // socket is aborted (disconnect its receivers first); what the socket had read already is
    // appended to early. -1, the socket untouched, when it cannot be taken.
    static int take(QAbstractSocket *socket, QByteArray *early);

    // Owns both descriptors from here on (closed once the relay ends, or with the pump).
    RelayPump(int plain, int framed, Framing framing = Raw);
    // Stops the relay and waits for its thread; never from one of the pump's callbacks.
    ~RelayPump();
    RelayPump(const RelayPump &) = delete;
    RelayPump &operator=(const RelayPump &) = delete;

    // Before start: the largest message taken from the framed side.
    void setMaxMessage(qint64 bytes) { m_maxMessage = bytes; }
    // Before start: bytes read from either side already; relayed before anything else.
    void setEarly(const QByteArray &fromPlain, const QByteArray &fromFramed);
    // Before start. Called on the pump's thread: once the relay ended and both descriptors
    // are closed (not when stop ended it).
    void onEnded(std::function<void()> callback) { m_ended = std::move(callback); }
    // Before start. Called on the pump's thread for each relayed piece: its size and whether
    // it came from the framed side.
    void onTraffic(std::function<void(bool fromFramed, qint64 bytes)> callback) { m_traffic = std::move(callback); }

    // False (descriptors closed) when no thread could be started.
    bool start();
    // Thread-safe, idempotent: ends the relay and waits for the thread. With closeCode, the
    // framed side first gets a close frame carrying it (best effort). Never from a callback.
    void stop(quint16 closeCode = 0);
    bool hasEnded() const { return m_done.load(); }

private:
    struct Side
    {
        int fd = -1;
        QByteArray pending;
    };
    void run();
    // The phases of run: what was read before the start, the relay until either side ends
    // (one poll a call; false once it ended), the close frame and the end callback.
    bool sendEarly(char *buffer);
    bool relayOnce(char *buffer);
    void end();
    bool fromPlain(char *buffer);
    bool fromFramed(char *buffer);
    bool framedBytes(const char *data, qint64 size);
    bool sendFrame(WebSocketFrameReader::Opcode opcode, char *payload, qint64 size);
    bool send(Side &to, const char *data, qint64 size);
    bool flush(Side &to);
    void closeFramed(quint16 code);
    void finish();

    Side m_plain;
    Side m_framed;
    int m_wake = -1;
    Framing m_framing;
    qint64 m_maxMessage = WebSocketFrameReader::DefaultMaxMessage;
    QByteArray m_earlyPlain;
    QByteArray m_earlyFramed;
    WebSocketFrameReader m_reader;
    std::function<void()> m_ended;
    std::function<void(bool, qint64)> m_traffic;
    std::thread m_thread;
    std::mutex m_stopLock;
    std::atomic<quint16> m_stopCode{0};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_done{false};
    bool m_plainClosed = false;
};

#endif
