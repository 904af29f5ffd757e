/*
 * Runs a RelayPump between two socket pairs, with the test playing both remote ends: one carries
 * plain bytes, the other raw bytes or WebSocket frames, depending on the framing. Peers makes the
 * pairs, hands one end of each to the pump and reads and writes the others; numbered, masked and
 * frames build and decode the traffic. The tests follow data in both directions, ping and close
 * frames, a side that closes, an explicit stop and bytes handed over before the start. Two of them
 * also compare the process's descriptors and threads with a count taken beforehand.
 */
#include "relaypump.h"
#include "websocketframe.h"

#include <QDir>
#include <QtTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Counts the names in a directory, used on /proc/self/fd and /proc/self/task. QDir::System is
// needed because sockets are listed only with it. The count can include the descriptor that the
// listing itself reads through, so only differences between two calls mean anything.
int entries(const char *dir)
{
    return int(QDir(QString::fromLatin1(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

// The test's ends of the two connections a pump relays, each a connected socket pair.
struct Peers
{
    Peers()
    {
        int p[2];
        int f[2];
        ok = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) == 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, f) == 0;
        plain = p[0];
        framed = f[0];
        pumpPlain = p[1];
        pumpFramed = f[1];
        ::fcntl(pumpPlain, F_SETFL, O_NONBLOCK);
        ::fcntl(pumpFramed, F_SETFL, O_NONBLOCK);
    }
    // Closes only the test's own ends. The other two belong to the pump, and closing them here as
    // well could hit a descriptor number that has been reused.
    ~Peers()
    {
        closeEnd(plain);
        closeEnd(framed);
    }
    // Setting the number to -1 makes a second call harmless, so a test may close an end early and
    // leave the rest to the destructor.
    static void closeEnd(int &fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Everything up to count bytes, or what came before the peer closed or msecs passed.
    static QByteArray read(int fd, qint64 count, int msecs = 10000)
    {
        // count is the amount to wait for, not a ceiling: recv takes whatever is there, up to
        // 65536 bytes, so a call with count 1 returns the first batch that arrives.
        QByteArray out;
        char buffer[65536];
        QElapsedTimer clock;
        clock.start();
        while (out.size() < count && clock.elapsed() < msecs) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at the clock again, so a silent peer
            // cannot hold it much beyond msecs.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            out.append(buffer, int(n));
        }
        return out;
    }
    // Whether the peer closed its end within msecs.
    static bool closedByPeer(int fd, int msecs = 10000)
    {
        char c;
        pollfd p{fd, POLLIN, 0};
        // recv returns 0 only at the end of the stream. A byte still unread makes the answer
        // false, so read what the peer sent before asking.
        return ::poll(&p, 1, msecs) == 1 && ::recv(fd, &c, 1, 0) == 0;
    }
    static void writeAll(int fd, const QByteArray &bytes)
    {
        for (qint64 at = 0; at < bytes.size();) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test program. The test's ends are blocking, so send waits while the
            // pump is not reading, and it may take only part of the bytes.
            const ssize_t n = ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += n;
        }
    }
    bool ok = false;
    int plain = -1;
    int framed = -1;
    int pumpPlain = -1;
    int pumpFramed = -1;
};

// Numbered so that a lost, doubled or reordered piece shows.
QByteArray numbered(int bytes)
{
    QByteArray out;
    // Whole numbers are appended, so the result can be a little longer than asked: numbered(3)
    // gives "0,1," with four bytes. Callers go by the size of the result.
    for (int i = 0; out.size() < bytes; ++i)
        out += QByteArray::number(i) + ',';
    return out;
}

QByteArray masked(WebSocketFrameReader::Opcode opcode, const QByteArray &payload)
{
    // WebSocket clients must mask their frames, so this plays the client towards a pump in
    // ServerFrames mode. The fixed key keeps the wire bytes the same in each run.
    return WebSocketFrameReader::encode(opcode, payload, true, QByteArray("\x11\x22\x33\x44", 4));
}

// All frames in bytes, read as the side the pump frames for reads them.
QList<WebSocketFrameReader::Item> frames(const QByteArray &bytes, bool requireMask)
{
    // The reader starts fresh in each call, so bytes must begin at a frame boundary; an unfinished
    // frame at the end yields no item.
    WebSocketFrameReader reader(requireMask);
    reader.feed(bytes.constData(), bytes.size());
    QList<WebSocketFrameReader::Item> items;
    while (reader.hasItem())
        items.append(reader.takeItem());
    return items;
}

} // namespace

class tst_RelayPump : public QObject
{
    Q_OBJECT
private slots:
    void relaysBothWays_data();
    void relaysBothWays();
    void controlFrames_data();
    void controlFrames();
    void closedSideClosesTheOther_data();
    void closedSideClosesTheOther();
    void stopLeavesNoThreadOrDescriptor();
    void earlyBytesGoFirst();
};

void tst_RelayPump::relaysBothWays_data()
{
    QTest::addColumn<int>("framing");
    QTest::newRow("raw") << int(RelayPump::Raw);
    QTest::newRow("client frames") << int(RelayPump::ClientFrames);
    QTest::newRow("server frames") << int(RelayPump::ServerFrames);
}

// Several megabytes each way at once: the pump reads one side only while the other has taken
// everything, so neither direction may starve or stall the other.
void tst_RelayPump::relaysBothWays()
{
    QFETCH(int, framing);
    const auto mode = RelayPump::Framing(framing);
    Peers peers;
    QVERIFY(peers.ok);
    RelayPump pump(peers.pumpPlain, peers.pumpFramed, mode);
    QVERIFY(pump.start());
    const QByteArray up = numbered(3 * 1024 * 1024);
    const QByteArray down = numbered(2 * 1024 * 1024 + 17);
    QByteArray downWire;
    if (mode == RelayPump::Raw) {
        downWire = down;
    } else {
        // About 2.1 MB in pieces of 100000 bytes makes 21 frames, the last one shorter. Only a
        // pump in ServerFrames mode gets them masked, as it stands on the server's side.
        for (int at = 0; at < down.size(); at += 100000) {
            const QByteArray piece = down.mid(at, 100000);
            downWire += mode == RelayPump::ServerFrames
                ? masked(WebSocketFrameReader::OpBinary, piece)
                : WebSocketFrameReader::encode(WebSocketFrameReader::OpBinary, piece);
        }
    }
    // The sends block once the socket buffers are full, so they need a thread of their own while
    // downReader and this thread empty the two receiving ends. up goes out completely before
    // downWire starts.
    std::thread writer([&] {
        Peers::writeAll(peers.plain, up);
        Peers::writeAll(peers.framed, downWire);
    });
    QByteArray upWire;
    QByteArray gotDown;
    std::thread downReader([&] { gotDown = Peers::read(peers.plain, down.size()); });
    if (mode == RelayPump::Raw) {
        upWire = Peers::read(peers.framed, up.size());
    } else {
        // Headers make the wire longer than the payload; read until the payload is whole.
        QByteArray payload;
        // A pump in ClientFrames mode sends as a client, so its frames must arrive masked.
        WebSocketFrameReader reader(mode == RelayPump::ClientFrames);
        QElapsedTimer clock;
        clock.start();
        while (payload.size() < up.size() && clock.elapsed() < 20000) {
            // Returns with the first batch of bytes, or empty after a second, so the outer
            // deadline is checked regularly.
            const QByteArray bytes = Peers::read(peers.framed, 1, 1000);
            reader.feed(bytes.constData(), bytes.size());
            while (reader.hasItem()) {
                const WebSocketFrameReader::Item item = reader.takeItem();
                QCOMPARE(int(item.opcode), int(WebSocketFrameReader::OpBinary));
                payload += item.payload;
            }
            QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
        }
        upWire = payload;
    }
    // Both threads use local variables by reference, and gotDown is complete only after the join.
    writer.join();
    downReader.join();
    QVERIFY(upWire == up);
    QVERIFY(gotDown == down);
    // Moving all the data must not end the relay while both sides are still open.
    QVERIFY(!pump.hasEnded());
}

void tst_RelayPump::controlFrames_data()
{
    QTest::addColumn<int>("framing");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("answerOpcode");
    QTest::addColumn<QByteArray>("answerPayload");
    QTest::addColumn<bool>("ends");
    QTest::newRow("client: ping answered with its payload")
        << int(RelayPump::ClientFrames) << WebSocketFrameReader::encode(WebSocketFrameReader::OpPing, "are you there")
        << int(WebSocketFrameReader::OpPong) << QByteArray("are you there") << false;
    QTest::newRow("server: ping answered with its payload")
        << int(RelayPump::ServerFrames) << masked(WebSocketFrameReader::OpPing, "hello")
        << int(WebSocketFrameReader::OpPong) << QByteArray("hello") << false;
    QTest::newRow("client: close answered, relay ends")
        << int(RelayPump::ClientFrames)
        << WebSocketFrameReader::encode(WebSocketFrameReader::OpClose, WebSocketFrameReader::closePayload(1001))
        << int(WebSocketFrameReader::OpClose) << WebSocketFrameReader::closePayload(1001) << true;
    QTest::newRow("server: close answered, relay ends")
        << int(RelayPump::ServerFrames) << masked(WebSocketFrameReader::OpClose, WebSocketFrameReader::closePayload(1000))
        << int(WebSocketFrameReader::OpClose) << WebSocketFrameReader::closePayload(1000) << true;
    // A client has to mask, so the pump must not relay this frame but answer with a close frame
    // that carries the protocol error code, and then end.
    QTest::newRow("server: an unmasked frame is a protocol fault")
        << int(RelayPump::ServerFrames) << WebSocketFrameReader::encode(WebSocketFrameReader::OpBinary, "data")
        << int(WebSocketFrameReader::OpClose) << WebSocketFrameReader::closePayload(WebSocketFrameReader::CloseProtocolError)
        << true;
}

void tst_RelayPump::controlFrames()
{
    QFETCH(int, framing);
    QFETCH(QByteArray, sent);
    QFETCH(int, answerOpcode);
    QFETCH(QByteArray, answerPayload);
    QFETCH(bool, ends);
    Peers peers;
    QVERIFY(peers.ok);
    RelayPump pump(peers.pumpPlain, peers.pumpFramed, RelayPump::Framing(framing));
    // Atomic because the callback may run on another thread than the test. It is declared before
    // the test waits on it and counts calls, so a repeated callback would show as 2.
    std::atomic<int> ended{0};
    pump.onEnded([&] { ++ended; });
    QVERIFY(pump.start());
    Peers::writeAll(peers.framed, sent);
    QByteArray wire;
    QList<WebSocketFrameReader::Item> items;
    QElapsedTimer clock;
    clock.start();
    while (items.isEmpty() && clock.elapsed() < 5000) {
        wire += Peers::read(peers.framed, 1, 200);
        // Decodes everything received so far from the beginning, so an answer that arrives in
        // pieces is recognised once it is whole.
        items = frames(wire, framing == RelayPump::ClientFrames);
    }
    QVERIFY(!items.isEmpty());
    QCOMPARE(int(items.first().opcode), answerOpcode);
    QCOMPARE(items.first().payload, answerPayload);
    if (ends) {
        QTRY_COMPARE_WITH_TIMEOUT(ended.load(), 1, 5000);
        QVERIFY(pump.hasEnded());
        // Ending the relay from the framed side must also close the plain connection, on which
        // nothing was sent.
        QVERIFY(Peers::closedByPeer(peers.plain));
    } else {
        // Still relaying after the control frame.
        Peers::writeAll(peers.plain, "after");
        // Seven bytes are the smallest frame for the five letters: two of header and five of
        // payload. A masked one has four more for the key.
        QVERIFY(!frames(Peers::read(peers.framed, 7, 5000), framing == RelayPump::ClientFrames).isEmpty());
    }
}

void tst_RelayPump::closedSideClosesTheOther_data()
{
    QTest::addColumn<bool>("plainCloses");
    QTest::newRow("plain side closes") << true;
    QTest::newRow("framed side closes") << false;
}

void tst_RelayPump::closedSideClosesTheOther()
{
    QFETCH(bool, plainCloses);
    // Counted before the sockets and the pump exist, so that after the inner block both numbers
    // must be back to the same value.
    const int descriptors = entries("/proc/self/fd");
    const int threads = entries("/proc/self/task");
    std::atomic<int> ended{0};
    {
        Peers peers;
        QVERIFY(peers.ok);
        RelayPump pump(peers.pumpPlain, peers.pumpFramed, RelayPump::ClientFrames);
        pump.onEnded([&] { ++ended; });
        QVERIFY(pump.start());
        Peers::closeEnd(plainCloses ? peers.plain : peers.framed);
        // The close frame has to be read before closedByPeer, which would take its first byte for
        // data. It is masked and eight bytes long: two of header, four of key and two for the
        // code. When the framed side closes, the plain side gets only the end of the stream.
        if (plainCloses) {
            // The WebSocket peer hears of it in a close frame first.
            const QList<WebSocketFrameReader::Item> items = frames(Peers::read(peers.framed, 8), false);
            QCOMPARE(items.size(), 1);
            QCOMPARE(int(items.first().closeCode), int(WebSocketFrameReader::CloseNormal));
        }
        QVERIFY(Peers::closedByPeer(plainCloses ? peers.framed : peers.plain));
        QTRY_COMPARE_WITH_TIMEOUT(ended.load(), 1, 5000);
        QVERIFY(pump.hasEnded());
    }
    // Destroying a pump that has already ended must not call back a second time.
    QCOMPARE(ended.load(), 1);
    QCOMPARE(entries("/proc/self/fd"), descriptors);
    // A joined thread's task stays listed for a moment after the join returns.
    QTRY_COMPARE_WITH_TIMEOUT(entries("/proc/self/task"), threads, 5000);
}

// The owner ends the relay: a close frame with its code to the framed peer, both descriptors
// and the thread gone once stop returns, and no ended callback (the owner knows).
void tst_RelayPump::stopLeavesNoThreadOrDescriptor()
{
    const int descriptors = entries("/proc/self/fd");
    const int threads = entries("/proc/self/task");
    Peers peers;
    QVERIFY(peers.ok);
    std::atomic<int> ended{0};
    // Made with new so that it can be deleted in the middle of the test, before the final counts.
    auto *pump = new RelayPump(peers.pumpPlain, peers.pumpFramed, RelayPump::ServerFrames);
    pump->onEnded([&] { ++ended; });
    QVERIFY(pump->start());
    // start adds exactly one thread.
    QCOMPARE(entries("/proc/self/task"), threads + 1);
    pump->stop(WebSocketFrameReader::CloseGoingAway);
    // A second stop must do nothing more; below, exactly one close frame is expected.
    pump->stop();
    QVERIFY(pump->hasEnded());
    QTRY_COMPARE_WITH_TIMEOUT(entries("/proc/self/task"), threads, 5000);
    // What was sent before the close stays readable at this end. An unmasked close frame with a
    // code takes four bytes, two of header and two for the code.
    const QList<WebSocketFrameReader::Item> items = frames(Peers::read(peers.framed, 4), false);
    QCOMPARE(items.size(), 1);
    QCOMPARE(int(items.first().opcode), int(WebSocketFrameReader::OpClose));
    QCOMPARE(int(items.first().closeCode), int(WebSocketFrameReader::CloseGoingAway));
    QVERIFY(Peers::closedByPeer(peers.framed));
    QVERIFY(Peers::closedByPeer(peers.plain));
    delete pump;
    QCOMPARE(ended.load(), 0);
    // Closed by hand, ahead of the destructor, because the descriptor count is compared while
    // peers still exists.
    Peers::closeEnd(peers.plain);
    Peers::closeEnd(peers.framed);
    QCOMPARE(entries("/proc/self/fd"), descriptors);
}

// Bytes the sockets had read before the pump took their descriptors lead the relay, and a
// piece of a frame among them is completed by what follows on the wire.
void tst_RelayPump::earlyBytesGoFirst()
{
    Peers peers;
    QVERIFY(peers.ok);
    RelayPump pump(peers.pumpPlain, peers.pumpFramed, RelayPump::ServerFrames);
    const QByteArray frame = masked(WebSocketFrameReader::OpBinary, "from the client");
    // Must come before start. The first argument leads the way to the framed side, the second the
    // way to the plain side. The frame has 2 + 4 + 15 = 21 bytes, so the cut after five falls
    // inside the masking key.
    pump.setEarly("from the database", frame.left(5));
    QVERIFY(pump.start());
    Peers::writeAll(peers.framed, frame.mid(5));
    QCOMPARE(Peers::read(peers.plain, 15), QByteArray("from the client"));
    // The 17 letters of the early text and a two-byte header make 19 bytes, so the text arrives as
    // one unmasked frame.
    const QList<WebSocketFrameReader::Item> items = frames(Peers::read(peers.framed, 19), false);
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.first().payload, QByteArray("from the database"));
}

QTEST_MAIN(tst_RelayPump)
#include "tst_relaypump.moc"
