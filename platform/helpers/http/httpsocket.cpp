#include "httpsocket.h"

#include "httpbodybudget.h"
#include "httpwire.h"
#include "socketstream.h"
#include "tlsserversocket.h"

#include <QBasicTimer>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimerEvent>

#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

namespace {

const char *reasonFor(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

QString peerHostLine(const QTcpSocket *socket)
{
    const QHostAddress address = socket->peerAddress();
    if (address.isNull())
        return QString();
    const QString name = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    return name + QLatin1Char(':') + QString::number(socket->peerPort());
}

bool hasToken(const QString &value, const QLatin1String &token)
{
    int from = 0;
    while (from <= value.size()) {
        int comma = value.indexOf(QLatin1Char(','), from);
        if (comma < 0)
            comma = value.size();
        if (value.midRef(from, comma - from).trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
        from = comma + 1;
    }
    return false;
}

bool isName(const QString &name, const QLatin1String &wanted)
{
    return name.size() == wanted.size() && name.compare(wanted, Qt::CaseInsensitive) == 0;
}

// The lines of an answer's header that framing decides on, found in one pass: the first of
// each name, -1 for none; whether the Connection line says "close", and the count the
// Content-Length line gives (0 when it gives none).
struct AnswerLines
{
    AnswerLines() = default;
    explicit AnswerLines(const QList<QPair<QString, QString>> &all)
        : lines(all)
    {
        for (int i = 0; i < lines.size(); ++i) {
            const QString &name = lines.at(i).first;
            if (length < 0 && isName(name, QLatin1String("content-length")))
                length = i;
            else if (connection < 0 && isName(name, QLatin1String("connection")))
                connection = i;
            else if (transferEncoding < 0 && isName(name, QLatin1String("transfer-encoding")))
                transferEncoding = i;
        }
        closes = hasToken(valueAt(connection), QLatin1String("close"));
        declaredLength = length < 0 ? 0 : qint64(valueAt(length).trimmed().toUInt());
    }
    QString valueAt(int line) const { return line < 0 ? QString() : lines.at(line).second; }

    QList<QPair<QString, QString>> lines;
    int length = -1;
    int connection = -1;
    int transferEncoding = -1;
    bool closes = false;
    qint64 declaredLength = 0;
};

// Writes an answer's header block behind what the buffer holds, which is grown once by a
// bound the lines' own sizes give, so that nothing grows it on the way.
class HeadWriter
{
public:
    HeadWriter(QByteArray *out, int room)
        : m_out(out)
    {
        const int start = out->size();
        out->resize(start + room);
        m_at = out->data() + start;
    }
    ~HeadWriter() { m_out->resize(int(m_at - m_out->constData())); }
    HeadWriter(const HeadWriter &) = delete;
    HeadWriter &operator=(const HeadWriter &) = delete;

    // Bytes one line may take beyond its name and value: ": ", a number in place of the
    // value, the line break.
    static constexpr int LineRoom = 2 + 20 + 2;

    void bytes(const char *text, int size)
    {
        std::memcpy(m_at, text, size_t(size));
        m_at += size;
    }
    void bytes(const char *text) { bytes(text, int(std::strlen(text))); }
    void number(qint64 value) { m_at = std::to_chars(m_at, m_at + 20, value).ptr; }
    // The text as toLatin1() gives it, a line break inside it as a blank: a value taken from
    // outside can add no line of its own to the answer.
    void oneLine(const QString &text)
    {
        const ushort *from = text.utf16();
        const int size = text.size();
        for (int i = 0; i < size; ++i) {
            const ushort u = from[i];
            const char b = u > 0xff ? '?' : char(u);
            m_at[i] = (b == '\r' || b == '\n') ? ' ' : b;
        }
        m_at += size;
    }

private:
    QByteArray *m_out;
    char *m_at;
};

// The answer's header block as it goes on the wire: the handler's lines in their order, the
// length set to lengthValue when that is not negative, and the Connection line set to
// connection when that is given (each replacing the first line of that name, else appended).
void frameAnswer(QByteArray *out, const QHttpResponseHeader &header, const AnswerLines &lines, qint64 lengthValue,
                 const char *connection)
{
    const QString reason = header.reasonPhrase();
    // The status line, the two lines that may be added, the blank line.
    int room = 3 * 11 + 16 + reason.size() + 2 * (16 + HeadWriter::LineRoom) + 2;
    for (const auto &line : lines.lines)
        room += line.first.size() + line.second.size() + HeadWriter::LineRoom;
    HeadWriter w(out, room);
    w.bytes("HTTP/", 5);
    w.number(header.majorVersion());
    w.bytes(".", 1);
    w.number(header.minorVersion());
    w.bytes(" ", 1);
    w.number(header.statusCode());
    w.bytes(" ", 1);
    w.oneLine(reason);
    w.bytes("\r\n", 2);
    for (int i = 0; i < lines.lines.size(); ++i) {
        const auto &line = lines.lines.at(i);
        w.oneLine(line.first);
        w.bytes(": ", 2);
        if (i == lines.length && lengthValue >= 0)
            w.number(lengthValue);
        else if (i == lines.connection && connection)
            w.bytes(connection);
        else
            w.oneLine(line.second);
        w.bytes("\r\n", 2);
    }
    if (lines.length < 0 && lengthValue >= 0) {
        w.bytes("Content-Length: ");
        w.number(lengthValue);
        w.bytes("\r\n", 2);
    }
    if (lines.connection < 0 && connection) {
        w.bytes("Connection: ");
        w.bytes(connection);
        w.bytes("\r\n", 2);
    }
    w.bytes("\r\n", 2);
}

// What this thread found in and made of the last answer header it wrote. Handlers answer
// with the same header again and again (its Date line moves once a second), which is then
// neither read nor framed anew. The lines kept here share their data with the handler's, so
// an unchanged header is recognised by that alone: a handler that changes its copy gets data
// of its own, which is compared line by line. Only a small header block is kept.
class LastAnswer
{
public:
    static AnswerLines linesOf(const QHttpResponseHeader &header)
    {
        LastAnswer &last = t_last;
        const QList<QPair<QString, QString>> lines = header.values();
        if (!last.m_analysed || !(last.m_lines.lines == lines)) {
            last.m_lines = AnswerLines(lines);
            last.m_analysed = true;
            last.m_framed = false;
        }
        return last.m_lines;
    }

    static void frame(QByteArray *out, const QHttpResponseHeader &header, const AnswerLines &lines,
                      qint64 lengthValue, const char *connection)
    {
        LastAnswer &last = t_last;
        const bool sameLines = last.m_analysed && last.m_lines.lines == lines.lines;
        const int status = header.statusCode();
        const int major = header.majorVersion();
        const int minor = header.minorVersion();
        const QString reason = header.reasonPhrase();
        if (sameLines && last.m_framed && last.m_status == status && last.m_major == major && last.m_minor == minor
            && last.m_lengthValue == lengthValue && last.m_connection == connection && last.m_reason == reason) {
            out->append(last.m_head);
            return;
        }
        const int start = out->size();
        frameAnswer(out, header, lines, lengthValue, connection);
        last.m_framed = sameLines && out->size() - start <= MaxKept;
        if (!last.m_framed) {
            last.m_head = QByteArray();
            return;
        }
        last.m_head = QByteArray(out->constData() + start, out->size() - start);
        last.m_status = status;
        last.m_major = major;
        last.m_minor = minor;
        last.m_reason = reason;
        last.m_lengthValue = lengthValue;
        last.m_connection = connection;
    }

private:
    static constexpr int MaxKept = 2048;
    static thread_local LastAnswer t_last;

    AnswerLines m_lines;
    bool m_analysed = false;
    bool m_framed = false;
    int m_status = 0;
    int m_major = 0;
    int m_minor = 0;
    QString m_reason;
    qint64 m_lengthValue = -1;
    const char *m_connection = nullptr;   // one of the texts writeResponse passes, or null
    QByteArray m_head;
};

thread_local LastAnswer LastAnswer::t_last;

// The bytes of one answer are framed in a buffer each thread keeps, so an answer costs no
// allocation of its own; a nested answer (a signal of the socket while it takes the bytes)
// frames into a buffer of its own. What stays kept is bounded.
class AnswerBuffer
{
public:
    AnswerBuffer()
        : m_bytes(t_inUse ? m_own : t_bytes)
        , m_kept(!t_inUse)
    {
        if (m_kept) {
            t_inUse = true;
            if (t_bytes.capacity() < InitialSize)
                t_bytes.reserve(InitialSize);
            t_bytes.resize(0);
        }
    }
    ~AnswerBuffer()
    {
        if (!m_kept)
            return;
        if (t_bytes.capacity() > KeptSize)
            t_bytes = QByteArray();
        t_inUse = false;
    }
    AnswerBuffer(const AnswerBuffer &) = delete;
    AnswerBuffer &operator=(const AnswerBuffer &) = delete;
    QByteArray *bytes() { return &m_bytes; }

private:
    static constexpr int InitialSize = 1024;
    static constexpr int KeptSize = 64 * 1024;
    static thread_local QByteArray t_bytes;
    static thread_local bool t_inUse;
    QByteArray m_own;
    QByteArray &m_bytes;
    bool m_kept;
};

thread_local QByteArray AnswerBuffer::t_bytes;
thread_local bool AnswerBuffer::t_inUse = false;

} // namespace

// The bytes of a request's body counted against the server's budget, given back when the
// request's answer has been written or the connection ends: a body handed on is held on its
// way to whoever answers it (queues, back ends) as much as one still being read.
class BodyHold
{
public:
    BodyHold() = default;
    BodyHold(std::shared_ptr<HttpBodyBudget> budget, qint64 bytes)
        : m_budget(bytes > 0 ? std::move(budget) : nullptr)
        , m_bytes(bytes)
    {
    }
    BodyHold(BodyHold &&other) noexcept { swap(other); }
    BodyHold &operator=(BodyHold &&other) noexcept
    {
        BodyHold old(std::move(*this));
        swap(other);
        return *this;
    }
    ~BodyHold()
    {
        if (m_budget)
            m_budget->release(m_bytes);
    }

private:
    void swap(BodyHold &other) noexcept
    {
        std::swap(m_budget, other.m_budget);
        std::swap(m_bytes, other.m_bytes);
    }
    std::shared_ptr<HttpBodyBudget> m_budget;
    qint64 m_bytes = 0;
};

class HttpSocketPrivate
{
public:
    struct Pending
    {
        bool wantsClose = false;
        bool head = false;
        bool upgrade = false;
        bool http10 = false;
        BodyHold body;
    };

    HttpSocketPrivate(HttpSocket *q, int mode, int connectionMode)
        : q(q)
        , mode(mode)
        , connectionMode(connectionMode)
        , parser(mode == HttpSocket::ModeServer ? HttpMessageParser::Requests : HttpMessageParser::Responses)
    {
        clock.start();
    }

    bool answering() const { return mode == HttpSocket::ModeServer; }
    bool tracksAnswers() const { return answering() && keepAlive != HttpSocket::KeepAliveOpen; }

    void attach(QTcpSocket *s)
    {
        socket = s;
        socket->setParent(q);
        QObject::connect(socket, &QTcpSocket::readyRead, q, [this] { readAvailable(); });
        QObject::connect(socket, &QTcpSocket::disconnected, q, [this] { onDisconnected(); });
        QObject::connect(socket, &QTcpSocket::bytesWritten, q, [this] { answersTaken(); });
        lastActivity = openedAt = lastCheck = clock.elapsed();
        startChecks();
    }

    // The answering side over a plain TCP descriptor, which it reads and writes itself.
    void attachStream(qintptr descriptor)
    {
        // Answers are small and one per request: sending them at once beats coalescing.
        stream.reset(new SocketStream(
            descriptor, q, [this] { readAvailable(); }, [this] { answersTaken(); }, [this] { onDisconnected(); },
            SocketStream::NoDelay));
        lastActivity = openedAt = lastCheck = clock.elapsed();
        startChecks();
    }

    void detach()
    {
        if (stream) {
            checkTimer.stop();
            return;
        }
        if (!socket)
            return;
        QObject::disconnect(socket, nullptr, q, nullptr);
        checkTimer.stop();
    }

    // A connection is there to read, write or close (a Qt socket may have ended meanwhile).
    bool linked() const { return socket || (stream && stream->isOpen()); }
    qint64 bytesToWrite() const { return stream ? stream->bytesToWrite() : socket->bytesToWrite(); }
    void writeBytes(const QByteArray &bytes)
    {
        if (stream)
            stream->write(bytes.constData(), bytes.size());
        else
            socket->write(bytes);
    }
    void abortLink()
    {
        if (stream)
            stream->abort();
        else
            socket->abort();
    }
    // For a peer that takes nothing: an end queued behind the answers it does not take would
    // never reach it, and the kernel would keep them for it.
    void resetLink()
    {
        if (stream)
            stream->reset();
        else
            socket->abort();
    }
    // Whether the peer took answer bytes out of the kernel since the last look: it reads, though
    // nothing is left here to be flushed.
    bool tookFromKernel()
    {
        const qint64 inKernel = stream ? stream->bytesInKernel() : 0;
        const bool took = inKernel < kernelHeld;
        kernelHeld = inKernel;
        return took;
    }
    void flushLink()
    {
        // A stream's writes leave as they are made.
        if (socket)
            TlsServerSocket::flushSocket(socket);
    }

    bool readingPaused() const
    {
        return !linked() || closing || upgraded || refusal != 0 || backlogged
            || (tracksAnswers() && int(pending.size()) >= maxPending);
    }

    // After an answer was written: a peer that does not take its answers gets no more.
    void checkBacklog()
    {
        if (backlogged || !answering() || !linked() || bytesToWrite() <= HttpSocket::UnsentHighWater)
            return;
        backlogged = true;
        boundReadBuffer();
        emit q->backlogChanged(true);
    }

    void answersTaken()
    {
        lastActivity = clock.elapsed();
        if (!backlogged || !linked() || bytesToWrite() > HttpSocket::UnsentLowWater)
            return;
        backlogged = false;
        QPointer<HttpSocket> guard(q);
        emit q->backlogChanged(false);
        if (guard)
            resumeReading();
    }

    // While reading pauses, the socket takes in no more than a bounded amount, so a peer that
    // keeps sending without taking its answers is held back by TCP itself.
    void boundReadBuffer()
    {
        if (stream) {
            // A stream is not read at all meanwhile.
            if (readingPaused())
                stream->setReading(false);
            return;
        }
        if (socket && readingPaused() && socket->readBufferSize() == 0)
            socket->setReadBufferSize(qMax<qint64>(socket->bytesAvailable(), 64 * 1024));
    }

    void readAvailable()
    {
        if (readingPaused()) {
            boundReadBuffer();
            return;
        }
        if (stream) {
            readStream();
            return;
        }
        QPointer<HttpSocket> guard(q);
        inRead = true;
        char buffer[16384];
        while (socket && !readingPaused()) {
            // Peek first and take only what the parser used: bytes after a protocol switch stay
            // in the socket for whoever takes the connection over.
            const qint64 n = socket->peek(buffer, sizeof buffer);
            if (n <= 0)
                break;
            lastActivity = clock.elapsed();
            const bool wasInMessage = parser.inMessage();
            const qint64 used = parser.feed(buffer, n);
            if (used > 0)
                socket->skip(used);
            if (!wasInMessage && (parser.inMessage() || parser.hasMessage()))
                messageStart = lastActivity;
            if (parser.takeContinueWanted() && answering() && pending.empty())
                writeBytes(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
            if (parser.hasMessage()) {
                deliver();
                if (!guard)
                    return;
                continue;
            }
            if (parser.hasError()) {
                refuse(parser.errorStatus(), parser.errorString());
                break;
            }
            if (used < n)
                break;
        }
        inRead = false;
        if (!socket)
            return;
        boundReadBuffer();
        if (socket->bytesToWrite() > 0)
            TlsServerSocket::flushSocket(socket);
    }

    // A stream is read into a buffer on the stack, one read for what the kernel has (a short
    // read says it has no more, and the notifier comes back for the rest); what the parser
    // leaves (a protocol switch, reading paused) is kept for later or for whoever takes the
    // connection over.
    void readStream()
    {
        QPointer<HttpSocket> guard(q);
        inRead = true;
        char buffer[16384];
        while (linked() && !readingPaused()) {
            QByteArray held;
            const char *data = buffer;
            qint64 n = 0;
            if (!unread.isEmpty()) {
                held.swap(unread);
                data = held.constData();
                n = held.size();
            } else {
                n = stream->read(buffer, sizeof buffer);
                if (n <= 0)
                    break;
            }
            const qint64 left = feedChunk(data, n, guard);
            if (!guard)
                return;
            if (left > 0) {
                unread = QByteArray(data + n - left, int(left));
                break;
            }
            if (left < 0 || (held.isEmpty() && n < qint64(sizeof buffer)))
                break;
        }
        inRead = false;
        boundReadBuffer();
    }

    // Feeds the bytes to the parser and hands on each message they complete; returns how many
    // it left, or -1 after a refusal. While a message is handed on, the rest is where takeSocket
    // finds it.
    qint64 feedChunk(const char *data, qint64 n, const QPointer<HttpSocket> &guard)
    {
        while (n > 0) {
            lastActivity = clock.elapsed();
            const bool wasInMessage = parser.inMessage();
            const qint64 used = parser.feed(data, n);
            data += used;
            n -= used;
            if (!wasInMessage && (parser.inMessage() || parser.hasMessage()))
                messageStart = lastActivity;
            if (parser.takeContinueWanted() && answering() && pending.empty())
                writeBytes(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
            if (parser.hasMessage()) {
                chunkRest = data;
                chunkRestSize = n;
                deliver();
                if (!guard)
                    return 0;
                chunkRest = nullptr;
                chunkRestSize = 0;
                if (readingPaused())
                    return n;
                continue;
            }
            if (parser.hasError()) {
                refuse(parser.errorStatus(), parser.errorString());
                return -1;
            }
            return n;
        }
        return 0;
    }

    void resumeReading()
    {
        if (!linked() || readingPaused())
            return;
        if (stream) {
            stream->setReading(true);
            if (!inRead && !unread.isEmpty())
                QMetaObject::invokeMethod(q, [this] { readAvailable(); }, Qt::QueuedConnection);
            return;
        }
        if (socket->readBufferSize() != 0)
            socket->setReadBufferSize(0);
        if (!inRead && socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(q, [this] { readAvailable(); }, Qt::QueuedConnection);
    }

    void deliver()
    {
        if (answering()) {
            QByteArray body;
            qint64 reserved = 0;
            // Answers that are not paired with requests cannot say when a body is done with.
            const QHttpRequestHeader header = parser.takeRequest(&body, tracksAnswers() ? &reserved : nullptr);
            Pending p;
            p.body = BodyHold(parser.bodyBudget(), reserved);
            p.wantsClose = !parser.keepAlive();
            p.head = HttpWire::isMethod(header.method(), "HEAD");
            p.upgrade = parser.isUpgrade();
            p.http10 = header.majorVersion() == 1 && header.minorVersion() == 0;
            if (p.upgrade)
                upgraded = true;
            const bool hold = inTurn && tracksAnswers() && !pending.empty();
            if (tracksAnswers())
                pending.push_back(std::move(p));
            ++requestsSeen;
            if (hold) {
                held.push_back({header, body});
                return;
            }
            handOn(header, body);
        } else {
            QHttpResponseHeader header;
            QByteArray body;
            parser.takeResponse(&header, &body);
            const int status = header.statusCode();
            if (status >= 100 && status < 200 && status != 101)
                return; // an interim answer; the final one follows
            if (!sentHeads.empty())
                sentHeads.pop_front();
            parser.expectHeadResponse(!sentHeads.empty() && sentHeads.front());
            if (parser.isUpgrade())
                upgraded = true;
            emit q->newResponse(header, body);
        }
    }

    void handOn(const QHttpRequestHeader &header, const QByteArray &body)
    {
        if (requestSink && !sinkMuted)
            requestSink(header, body);
        else
            emit q->newRequest(header, body);
    }

    // The request held longest, once the answer before it was written.
    void deliverHeld()
    {
        if (held.empty() || pending.size() != held.size() || !linked() || closing)
            return;
        const Held next = std::move(held.front());
        held.pop_front();
        handOn(next.header, next.body);
    }

    void refuse(int status, const QString &text)
    {
        qWarning().noquote() << "HttpSocket::readAvailable: refused a message from" << peerAddress() << "with"
                             << status << text;
        if (!answering()) {
            abortLink();
            return;
        }
        refusal = status;
        if (!tracksAnswers() || pending.empty())
            writeRefusal();
    }

    void writeRefusal()
    {
        const QByteArray answer = "HTTP/1.1 " + QByteArray::number(refusal) + ' ' + reasonFor(refusal)
            + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        writeBytes(answer);
        beginClose();
    }

    void beginClose()
    {
        if (!linked() || closing)
            return;
        closing = true;
        closingSince = clock.elapsed();
        // Leaves after what has been written is sent; the check below ends a peer that never
        // reads its answer.
        if (stream)
            stream->disconnectFromHost();
        else
            socket->disconnectFromHost();
    }

    bool writeResponse(const QHttpResponseHeader &header, const QByteArray &body)
    {
        if (!connectedNow() || closing) {
            qWarning() << "HttpSocket::sendResponse: no open connection";
            return false;
        }
        Pending p;
        const bool answersRequest = tracksAnswers() && !pending.empty();
        if (answersRequest) {
            p = std::move(pending.front());
            pending.pop_front();
            // The next request is handed on in a later turn, not inside its own answer's write.
            if (!held.empty())
                QMetaObject::invokeMethod(q, [this] { deliverHeld(); }, Qt::QueuedConnection);
        } else if (keepAlive == HttpSocket::KeepAliveAnswersOnly && answering()) {
            qWarning() << "HttpSocket::sendResponse: no request waits for an answer on" << peerAddress();
            return false;
        }
        const int status = header.statusCode();
        const AnswerLines lines = LastAnswer::linesOf(header);
        const bool answerCloses = lines.closes;
        bool closeAfter = answerCloses;
        if (keepAlive == HttpSocket::KeepAliveClose)
            closeAfter = true;
        else if (keepAlive != HttpSocket::KeepAliveOpen && answersRequest && p.wantsClose)
            closeAfter = true;
        // An upgrade that is answered instead of taken over leaves the stream in an unknown
        // protocol, so the connection ends with the answer.
        if (answersRequest && p.upgrade && status != 101)
            closeAfter = true;

        const char *connection = nullptr;
        if (closeAfter && !answerCloses && answering())
            connection = "close";
        else if (!closeAfter && answersRequest && p.http10)
            connection = "keep-alive";
        const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
        const bool withBody = !(answersRequest && p.head) && !bodyless;
        send(header, lines, body, lengthToFrame(lines, body, bodyless), connection, withBody);
        // An answer written while its request is read keeps the time of that read.
        if (!inRead)
            lastActivity = clock.elapsed();
        ++answersWritten;

        if (closeAfter) {
            beginClose();
        } else if (refusal != 0 && pending.empty()) {
            writeRefusal();
        } else {
            // Reading may have paused while too many requests waited.
            resumeReading();
        }
        if (!inRead && socket)
            flushLink();
        return true;
    }

    // The length the answer must carry, or -1 to keep its header's: it must match what is
    // sent, or the peer reads the next answer wrongly; an empty body with a length is kept as
    // it is (the answer to a HEAD request).
    static qint64 lengthToFrame(const AnswerLines &lines, const QByteArray &body, bool bodyless)
    {
        if (bodyless || lines.transferEncoding >= 0)
            return -1;
        if (lines.length < 0
            || (!body.isEmpty() && lines.declaredLength != body.size()))
            return body.size();
        return -1;
    }

    void send(const QHttpResponseHeader &header, const AnswerLines &lines, const QByteArray &body, qint64 length,
              const char *connection, bool withBody)
    {
        AnswerBuffer buffer;
        QByteArray *bytes = buffer.bytes();
        LastAnswer::frame(bytes, header, lines, length, connection);
        // A large body goes to the socket's buffer apart, not copied behind the header; a
        // small one travels with the header in one write.
        constexpr int SeparateBodySize = 32 * 1024;
        const bool bodyApart = withBody && body.size() >= SeparateBodySize;
        if (withBody && !bodyApart)
            bytes->append(body);
        writeBytes(*bytes);
        if (bodyApart)
            writeBytes(body);
    }

    void onDisconnected()
    {
        if (disconnectedSent)
            return;
        disconnectedSent = true;
        checkTimer.stop();
        emit q->disconnected();
    }

    bool connectedNow() const
    {
        if (stream)
            return stream->isConnected();
        return socket && socket->state() == QAbstractSocket::ConnectedState;
    }

    QString peerAddress() const
    {
        if (stream)
            return stream->peerAddress();
        if (!socket)
            return QString();
        const QHostAddress address = socket->peerAddress();
        bool isV4 = false;
        const quint32 v4 = address.toIPv4Address(&isV4);
        return isV4 ? QHostAddress(v4).toString() : address.toString();
    }

    void startChecks()
    {
        checkTimer.stop();
        if (!answering() || !linked())
            return;
        int shortest = 0;
        for (int t : {idleTimeout, requestTimeout}) {
            if (t > 0 && (shortest == 0 || t < shortest))
                shortest = t;
        }
        if (shortest == 0)
            shortest = 20000; // still ends closing connections whose peer never reads
        checkTimer.start(qBound(10, shortest / 4, 5000), Qt::CoarseTimer, q);
    }

    void check()
    {
        if (!linked())
            return;
        const qint64 now = clock.elapsed();
        const qint64 sinceCheck = now - lastCheck;
        lastCheck = now;
        if (closing) {
            const int linger = qMax(requestTimeout, 5000);
            if (now - closingSince > linger)
                abortLink();
            return;
        }
        // A TLS handshake gets no more time than a request's header would: a peer that opens
        // connections and never finishes its hello holds nothing for long.
        if (handshakePending() && requestTimeout > 0 && now - openedAt > requestTimeout) {
            qWarning().noquote() << "HttpSocket::check: TLS handshake from" << peerAddress() << "not done in time";
            abortLink();
            return;
        }
        // A peer that takes none of its answers for the idle time is not waited for: it would
        // hold whoever writes them back for good.
        if (backlogged) {
            if (idleTimeout > 0 && now - lastActivity > idleTimeout) {
                qWarning().noquote() << "HttpSocket::check: peer" << peerAddress() << "takes no answers; reset";
                resetLink();
            }
            return;
        }
        if (parser.inMessage()) {
            checkRequestTime(now, sinceCheck);
            return;
        }
        const bool waitingForAnswer = tracksAnswers() ? !pending.empty() : requestsSeen > 0;
        if (idleTimeout <= 0 || waitingForAnswer || upgraded)
            return;
        if (tookFromKernel())
            lastActivity = now;
        if (now - lastActivity <= idleTimeout)
            return;
        if (kernelHeld > 0) {
            qWarning().noquote() << "HttpSocket::check: peer" << peerAddress() << "takes no answers; reset";
            resetLink();
            return;
        }
        beginClose();
    }

    bool handshakePending() const { return socket && TlsServerSocket::isTls(socket) && !TlsServerSocket::isEncryptedSocket(socket); }

    // A request's header must be complete within the request time of its first byte; its body
    // may pause no longer than that, and must come on average at the minimum rate beyond that
    // time: a body trickled a byte at a time is cut like a header would be.
    void checkRequestTime(qint64 now, qint64 sinceCheck)
    {
        if (requestTimeout <= 0 || refusal != 0)
            return;
        // Time in which this side read nothing (answers owed at their bound) is not the peer's.
        if (readingPaused()) {
            messageStart = qMin(messageStart + sinceCheck, now);
            lastActivity = qMin(lastActivity + sinceCheck, now);
            return;
        }
        qint64 deadline = messageStart + requestTimeout;
        if (parser.inBody()) {
            deadline = minBodyRate > 0 ? deadline + parser.bodyReceived() * 1000 / minBodyRate
                                       : std::numeric_limits<qint64>::max();
            deadline = qMin(deadline, lastActivity + requestTimeout);
        }
        if (now <= deadline)
            return;
        qWarning().noquote() << "HttpSocket::check: request from" << peerAddress() << "too slow";
        refusal = 408;
        if (!tracksAnswers() || pending.empty())
            writeRefusal();
    }

    HttpSocket *q;
    int mode;
    int connectionMode;
    int keepAlive = HttpSocket::KeepAliveDefault;
    HttpMessageParser parser;
    QTcpSocket *socket = nullptr;
    // Instead of socket on the answering side of plain TCP; kept after it ends or is handed
    // over, as its calls may be on the stack.
    std::unique_ptr<SocketStream> stream;
    QByteArray unread;                  // with a stream: bytes read that the parser left
    const char *chunkRest = nullptr;    // with a stream: what follows the message handed on
    qint64 chunkRestSize = 0;
    QString hostName;
    quint16 hostPort = 0;
    QString errorText;

    std::deque<Pending> pending;   // answering side: requests waiting for their answers
    // Answering side, in turn: the requests behind the one handed on, the last of pending.
    struct Held
    {
        QHttpRequestHeader header;
        QByteArray body;
    };
    std::deque<Held> held;
    bool inTurn = false;
    HttpSocket::RequestSink requestSink;
    bool sinkMuted = false;
    std::deque<bool> sentHeads;    // asking side: for each request sent, whether it was HEAD
    int maxPending = 32;
    int refusal = 0;
    bool closing = false;
    bool backlogged = false;
    bool upgraded = false;
    bool inRead = false;
    bool disconnectedSent = false;
    qint64 requestsSeen = 0;
    qint64 answersWritten = 0;

    QElapsedTimer clock;
    QBasicTimer checkTimer;
    int idleTimeout = 120000;
    int requestTimeout = 30000;
    int minBodyRate = 0;
    qint64 openedAt = 0;
    qint64 lastCheck = 0;
    qint64 lastActivity = 0;
    qint64 messageStart = 0;
    qint64 closingSince = 0;
    qint64 kernelHeld = 0; // answer bytes the kernel held at the last look
};

HttpSocket::HttpSocket(int mode, int connectionMode, QObject *parent)
    : QObject(parent)
    , d(new HttpSocketPrivate(this, mode, connectionMode))
{
}

HttpSocket::HttpSocket(QTcpSocket *socket, int mode, QObject *parent)
    : QObject(parent)
    , d(new HttpSocketPrivate(this, mode,
                              TlsServerSocket::isTls(socket) ? ConnectionTls : ConnectionTcp))
{
    d->attach(socket);
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, [this] { d->readAvailable(); }, Qt::QueuedConnection);
}

HttpSocket::HttpSocket(qintptr descriptor, QObject *parent)
    : QObject(parent)
    , d(new HttpSocketPrivate(this, ModeServer, ConnectionTcp))
{
    d->attachStream(descriptor);
}

HttpSocket::~HttpSocket()
{
    d->detach();
}

int HttpSocket::mode() const
{
    return d->mode;
}

int HttpSocket::connectionMode() const
{
    return d->connectionMode;
}

void HttpSocket::setKeepAlive(int keepAlive)
{
    d->keepAlive = keepAlive;
}

int HttpSocket::keepAlive() const
{
    return d->keepAlive;
}

void HttpSocket::setLimits(const HttpLimits &limits)
{
    d->parser.setLimits(limits);
}

void HttpSocket::setBodyBudget(const std::shared_ptr<HttpBodyBudget> &budget)
{
    d->parser.setBodyBudget(budget);
}

void HttpSocket::setIdleTimeout(int idleMsecs)
{
    d->idleTimeout = qMax(0, idleMsecs);
    d->startChecks();
}

void HttpSocket::setRequestTimeout(int requestMsecs)
{
    d->requestTimeout = qMax(0, requestMsecs);
    d->startChecks();
}

void HttpSocket::setMinBodyRate(int bytesPerSecond)
{
    d->minBodyRate = qMax(0, bytesPerSecond);
}

void HttpSocket::setMaxPendingRequests(int count)
{
    d->maxPending = qMax(1, count);
}

void HttpSocket::setRequestsInTurn(bool inTurn)
{
    d->inTurn = inTurn;
}

void HttpSocket::setRequestSink(const RequestSink &sink)
{
    d->requestSink = sink;
    d->sinkMuted = false;
}

void HttpSocket::muteRequestSink()
{
    d->sinkMuted = true;
}

int HttpSocket::answersOwed() const
{
    return d->tracksAnswers() ? int(d->pending.size() - d->held.size()) : 0;
}

bool HttpSocket::connectToHostAndWait(const QString &host, quint16 port, int msecs, QString *errorString)
{
    if (d->socket) {
        d->detach();
        d->socket->abort();
        d->socket->deleteLater();
        d->socket = nullptr;
    }
    d->parser.reset();
    d->sentHeads.clear();
    d->closing = false;
    d->upgraded = false;
    d->disconnectedSent = false;
    d->hostName = host;
    d->hostPort = port;
    if (d->connectionMode == ConnectionLocal) {
        d->errorText = QStringLiteral("a local socket is not a TCP connection");
        if (errorString)
            *errorString = d->errorText;
        return false;
    }
    QTcpSocket *socket = nullptr;
    bool ok = false;
    if (d->connectionMode == ConnectionTls) {
        auto *ssl = new QSslSocket(this);
        socket = ssl;
        ssl->connectToHostEncrypted(host, port);
        ok = ssl->waitForEncrypted(msecs);
    } else {
        socket = new QTcpSocket(this);
        socket->connectToHost(host, port);
        ok = socket->waitForConnected(msecs);
    }
    if (!ok) {
        d->errorText = socket->errorString();
        if (errorString)
            *errorString = d->errorText;
        qWarning().noquote() << "HttpSocket::connectToHostAndWait: no connection to" << host << port << d->errorText;
        socket->abort();
        delete socket;
        return false;
    }
    d->attach(socket);
    return true;
}

bool HttpSocket::waitForBytesWritten(int msecs)
{
    if (d->stream)
        return d->stream->waitForBytesWritten(msecs);
    if (!d->socket)
        return false;
    QDeadlineTimer deadline(msecs);
    while (d->socket && d->socket->bytesToWrite() > 0) {
        const qint64 left = deadline.remainingTime();
        if (left == 0 || !d->socket->waitForBytesWritten(int(left)))
            break;
    }
    return d->socket && d->socket->bytesToWrite() == 0;
}

bool HttpSocket::flush()
{
    if (!d->linked())
        return false;
    d->flushLink();
    return true;
}

bool HttpSocket::isConnected() const
{
    return d->connectedNow();
}

bool HttpSocket::isEncrypted() const
{
    return TlsServerSocket::isEncryptedSocket(d->socket);
}

QString HttpSocket::peerAddress() const
{
    return d->peerAddress();
}

QString HttpSocket::errorString() const
{
    if (d->stream)
        return d->stream->errorString();
    return d->socket ? d->socket->errorString() : d->errorText;
}

QTcpSocket *HttpSocket::socket() const
{
    return d->socket;
}

QTcpSocket *HttpSocket::takeSocket()
{
    if (d->stream) {
        QByteArray unread = d->unread;
        if (d->chunkRest)
            unread.append(d->chunkRest, int(d->chunkRestSize));
        d->unread.clear();
        d->chunkRest = nullptr;
        d->chunkRestSize = 0;
        d->detach();
        d->pending.clear();
        d->held.clear();
        return d->stream->release(unread);
    }
    QTcpSocket *socket = d->socket;
    if (!socket)
        return nullptr;
    d->detach();
    d->socket = nullptr;
    d->pending.clear();
    d->held.clear();
    socket->setParent(nullptr);
    return socket;
}

bool HttpSocket::sendRequest(const QHttpRequestHeader &header, const QByteArray &body)
{
    if (!d->socket || d->socket->state() != QAbstractSocket::ConnectedState) {
        qWarning() << "HttpSocket::sendRequest: no open connection";
        return false;
    }
    // A connection handed over already open has no name of its own: the peer's address and
    // port are its host, since every 1.1 request has to carry one.
    const QString host = !d->hostName.isEmpty() ? d->hostName + QLatin1Char(':') + QString::number(d->hostPort)
                                                : peerHostLine(d->socket);
    const QHttpRequestHeader out = HttpWire::framedRequest(header, body.size(), host, d->keepAlive == KeepAliveClose);
    const bool head = HttpWire::isMethod(out.method(), "HEAD");
    if (!d->answering()) {
        d->sentHeads.push_back(head);
        if (d->sentHeads.size() == 1)
            d->parser.expectHeadResponse(head);
    }
    d->socket->write(out.toString().toLatin1() + body);
    return true;
}

bool HttpSocket::sendResponse(const QHttpResponseHeader &header, const QByteArray &body)
{
    if (!d->writeResponse(header, body))
        return false;
    d->checkBacklog();
    return true;
}

void HttpSocket::close()
{
    d->beginClose();
}

void HttpSocket::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == d->checkTimer.timerId())
        d->check();
    else
        QObject::timerEvent(event);
}
