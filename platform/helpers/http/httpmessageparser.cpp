#include "httpmessageparser.h"

#include "httpbodybudget.h"

#include <http_parser.h>

#include <QList>
#include <QVector>
#include <QPair>

#include <cstring>

class HttpMessageParserPrivate
{
public:
    explicit HttpMessageParserPrivate(HttpMessageParser::Kind kind, const HttpLimits &limits)
        : kind(kind)
        , limits(limits)
    {
        reset();
    }

    void reset()
    {
        http_parser_init(&parser, kind == HttpMessageParser::Requests ? HTTP_REQUEST : HTTP_RESPONSE);
        parser.data = this;
        clearMessage();
        complete = false;
        upgradeTaken = false;
        keepAliveTaken = false;
        errorStatus = 0;
        errorText.clear();
        headResponse = false;
        continueWanted = false;
        lineState = BeforeRequestLine;
        statusScan = BeforeVersion;
    }

    void clearMessage()
    {
        emptyKeepingRoom(url);
        target.clear();
        reason.clear();
        emptyKeepingRoom(field);
        emptyKeepingRoom(value);
        lines.clear();
        dropBody();
        headerBytes = 0;
        contentLengthLines = 0;
        hostLines = 0;
        hasTransferEncoding = false;
        inMessage = false;
        headersDone = false;
        lastWasValue = false;
        upgrade = false;
        keepAlive = false;
    }

    // The body goes with its reservation; a refused one leaves no memory behind.
    void dropBody()
    {
        body = QByteArray();
        if (budget && reserved > 0)
            budget->release(reserved);
        reserved = 0;
    }

    int fail(int status, const QString &text)
    {
        if (errorStatus == 0) {
            errorStatus = status;
            errorText = text;
        }
        dropBody();
        return 1;
    }

    // One name and value pair is complete (the next name begins or the block ends).
    int endLine()
    {
        if (!lastWasValue && field.isEmpty())
            return 0;
        headerBytes += 4; // ": " and the line end
        if (headerBytes > limits.maxHeaderBlock)
            return fail(431, QStringLiteral("header block larger than %1 bytes").arg(limits.maxHeaderBlock));
        // The framing library takes blanks in names and control bytes in values; a name that
        // one reader sees as "Transfer-Encoding" and another does not is how requests are
        // smuggled past a front end, so both are refused here.
        if (!isToken(field))
            return fail(400, QStringLiteral("invalid header name"));
        for (char c : qAsConst(value)) {
            const uchar u = uchar(c);
            if ((u < 0x20 && u != '\t') || u == 0x7f)
                return fail(400, QStringLiteral("control character in header value"));
        }
        if (!headersDone) {
            while (!value.isEmpty() && (value.endsWith(' ') || value.endsWith('\t')))
                value.chop(1);
            if (qstricmp(field.constData(), "content-length") == 0)
                ++contentLengthLines;
            else if (qstricmp(field.constData(), "transfer-encoding") == 0)
                hasTransferEncoding = true;
            else if (qstricmp(field.constData(), "host") == 0)
                ++hostLines;
            lines.append(qMakePair(fieldName(field), QString::fromLatin1(value)));
        }
        // Trailer lines after a chunked body count against the bound and are dropped.
        emptyKeepingRoom(field);
        emptyKeepingRoom(value);
        lastWasValue = false;
        return 0;
    }

    // The names most requests carry, spelled as clients send them, are shared instead of made
    // anew for every request.
    static QString fieldName(const QByteArray &name)
    {
        static const QVector<QString> common = [] {
            QVector<QString> names;
            for (const char *n : {"Host", "User-Agent", "Accept", "Accept-Encoding", "Accept-Language", "Connection",
                                  "Content-Length", "Content-Type", "Cookie", "Upgrade", "Origin", "Referer",
                                  "Authorization", "Cache-Control", "host", "user-agent", "accept", "connection",
                                  "content-length", "content-type"})
                names.append(QString::fromLatin1(n));
            return names;
        }();
        for (const QString &known : common) {
            if (known.size() == name.size() && known == QLatin1String(name.constData(), name.size()))
                return known;
        }
        return QString::fromLatin1(name);
    }

    // The method names, made once.
    static QString methodName(unsigned method)
    {
        static const QVector<QString> names = [] {
            QVector<QString> all;
            for (unsigned i = 0; i < 64; ++i)
                all.append(QString::fromLatin1(http_method_str(http_method(i))));
            return all;
        }();
        return method < unsigned(names.size()) ? names.at(int(method))
                                               : QString::fromLatin1(http_method_str(http_method(method)));
    }

    static bool isToken(const QByteArray &name)
    {
        if (name.isEmpty())
            return false;
        for (char c : name) {
            const uchar u = uchar(c);
            const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
                || (u && strchr("!#$%&'*+-.^_`|~", c));
            if (!ok)
                return false;
        }
        return true;
    }

    // Only 1.0 and 1.1 are spoken here. A 1.1 request names exactly one host; two Host lines
    // in any request leave two readers free to route it to two places.
    int refuseVersionOrHost(const http_parser *p)
    {
        if (p->http_major != 1 || p->http_minor > 1)
            return fail(505, QStringLiteral("HTTP version %1.%2 not supported").arg(p->http_major).arg(p->http_minor));
        if (hostLines > 1)
            return fail(400, QStringLiteral("more than one Host"));
        if (p->http_minor == 1 && hostLines == 0)
            return fail(400, QStringLiteral("HTTP/1.1 request without Host"));
        return 0;
    }

    // The framing library joins a line that begins with a blank to the header before it, so a
    // folded Content-Length or Transfer-Encoding would frame the message differently here than
    // in a reader that does not fold. The raw bytes of the request head are watched for that
    // before the library sees them; the result is the offset of the first folded line's blank
    // within data, or -1. The state lasts across reads until the request is taken.
    qint64 foldedLineAt(const char *data, qint64 size)
    {
        for (qint64 i = 0; i < size && lineState != AfterHead; ++i) {
            const char c = data[i];
            switch (lineState) {
            case BeforeRequestLine: // the library skips line ends before a request line
                if (c != '\r' && c != '\n')
                    lineState = InLine;
                break;
            case InLine: {
                // Only a line's end matters here, which memchr finds faster than this loop.
                const void *end = std::memchr(data + i, '\n', size_t(size - i));
                if (!end)
                    return -1;
                i = qint64(static_cast<const char *>(end) - data);
                lineState = LineStart;
                break;
            }
            case LineStart:
                if (c == ' ' || c == '\t')
                    return i;
                lineState = c == '\r' ? BlankLine : c == '\n' ? AfterHead : InLine;
                break;
            case BlankLine:
                lineState = AfterHead;
                break;
            case AfterHead:
                break;
            }
        }
        return -1;
    }

    int addHeaderBytes(size_t length)
    {
        headerBytes += qint64(length);
        if (headerBytes > limits.maxHeaderBlock)
            return fail(431, QStringLiteral("header block larger than %1 bytes").arg(limits.maxHeaderBlock));
        return 0;
    }

    static HttpMessageParserPrivate *self(http_parser *p) { return static_cast<HttpMessageParserPrivate *>(p->data); }

    // The framing library reads "0200" as 200 and takes blanks before the code, so the start
    // of a response is looked at here as it passes: one blank, then exactly three digits.
    void scanStatusLine(const char *data, qint64 size)
    {
        for (qint64 i = 0; i < size && statusScan != StatusScanned; ++i) {
            const char c = data[i];
            if (statusScan == BeforeVersion) {
                if (c != '\r' && c != '\n')
                    statusScan = InVersion;
            } else if (statusScan == InVersion) {
                if (c == ' ') {
                    statusScan = InCode;
                    statusDigits = 0;
                }
            } else if (c >= '0' && c <= '9') {
                ++statusDigits;
            } else {
                statusScan = StatusScanned;
            }
        }
    }

    static int onMessageBegin(http_parser *p)
    {
        HttpMessageParserPrivate *d = self(p);
        d->clearMessage();
        d->inMessage = true;
        return 0;
    }

    static int onUrl(http_parser *p, const char *at, size_t length)
    {
        HttpMessageParserPrivate *d = self(p);
        if (qint64(d->url.size()) + qint64(length) > d->limits.maxRequestLine)
            return d->fail(414, QStringLiteral("request target longer than %1 bytes").arg(d->limits.maxRequestLine));
        d->url.append(at, int(length));
        return 0;
    }

    static int onStatus(http_parser *p, const char *at, size_t length)
    {
        HttpMessageParserPrivate *d = self(p);
        if (d->reason.size() + qint64(length) > d->limits.maxRequestLine)
            return d->fail(431, QStringLiteral("status line too long"));
        d->reason.append(at, int(length));
        return 0;
    }

    static int onHeaderField(http_parser *p, const char *at, size_t length)
    {
        HttpMessageParserPrivate *d = self(p);
        if (d->lastWasValue && d->endLine() != 0)
            return 1;
        d->field.append(at, int(length));
        return d->addHeaderBytes(length);
    }

    static int onHeaderValue(http_parser *p, const char *at, size_t length)
    {
        HttpMessageParserPrivate *d = self(p);
        d->value.append(at, int(length));
        d->lastWasValue = true;
        return d->addHeaderBytes(length);
    }

    static int onHeadersComplete(http_parser *p)
    {
        HttpMessageParserPrivate *d = self(p);
        if (d->endLine() != 0)
            return -1;
        d->headersDone = true;
        // A message framed two ways can be read differently by two readers on its path, so
        // such a request is refused instead of guessed at.
        if (d->contentLengthLines > 0 && d->hasTransferEncoding) {
            d->fail(400, QStringLiteral("both Content-Length and Transfer-Encoding"));
            return -1;
        }
        if (d->contentLengthLines > 1) {
            d->fail(400, QStringLiteral("more than one Content-Length"));
            return -1;
        }
        if ((p->flags & F_CONTENTLENGTH) && p->content_length != ULLONG_MAX
            && p->content_length > quint64(d->limits.maxBody)) {
            d->fail(413, QStringLiteral("body larger than %1 bytes").arg(d->limits.maxBody));
            return -1;
        }
        // A body announced whole that cannot fit now is refused before the client sends it.
        if ((p->flags & F_CONTENTLENGTH) && p->content_length != ULLONG_MAX && d->budget
            && !d->budget->wouldFit(qint64(p->content_length))) {
            d->failBusy();
            return -1;
        }
        if (d->kind == HttpMessageParser::Requests) {
            d->target = QString::fromLatin1(d->url);
            emptyKeepingRoom(d->url);
            if (d->refuseVersionOrHost(p) != 0)
                return -1;
            for (const auto &line : qAsConst(d->lines)) {
                if (line.first.compare(QLatin1String("expect"), Qt::CaseInsensitive) == 0
                    && line.second.compare(QLatin1String("100-continue"), Qt::CaseInsensitive) == 0
                    && p->http_major == 1 && p->http_minor >= 1) {
                    d->continueWanted = true;
                }
            }
        } else if (p->status_code < 100 || d->statusDigits != 3) {
            // The framing library takes one or two digits ("HTTP/1.1 30 x") and leading zeros;
            // such an answer would be passed on with a status its sender did not give.
            d->fail(400, QStringLiteral("status code of other than three digits"));
            return -1;
        } else if (d->headResponse) {
            return 1;
        }
        return 0;
    }

    static int onBody(http_parser *p, const char *at, size_t length)
    {
        HttpMessageParserPrivate *d = self(p);
        if (qint64(d->body.size()) + qint64(length) > d->limits.maxBody)
            return d->fail(413, QStringLiteral("body larger than %1 bytes").arg(d->limits.maxBody));
        if (d->budget) {
            if (!d->budget->tryReserve(qint64(length)))
                return d->failBusy();
            d->reserved += qint64(length);
        }
        d->body.append(at, int(length));
        return 0;
    }

    static int onMessageComplete(http_parser *p)
    {
        HttpMessageParserPrivate *d = self(p);
        d->inMessage = false;
        d->complete = true;
        d->keepAlive = http_should_keep_alive(p) != 0;
        d->upgrade = p->upgrade != 0;
        d->continueWanted = false;
        http_parser_pause(p, 1);
        return 0;
    }

    int failBusy()
    {
        return fail(503, QStringLiteral("the server holds %1 bytes of request bodies already").arg(budget->held()));
    }

    static const http_parser_settings *settings()
    {
        static const http_parser_settings s = [] {
            http_parser_settings x;
            http_parser_settings_init(&x);
            x.on_message_begin = &onMessageBegin;
            x.on_url = &onUrl;
            x.on_status = &onStatus;
            x.on_header_field = &onHeaderField;
            x.on_header_value = &onHeaderValue;
            x.on_headers_complete = &onHeadersComplete;
            x.on_body = &onBody;
            x.on_message_complete = &onMessageComplete;
            return x;
        }();
        return &s;
    }

    void afterExecute()
    {
        const http_errno err = HTTP_PARSER_ERRNO(&parser);
        if (err == HPE_OK || err == HPE_PAUSED)
            return;
        if (errorStatus != 0)
            return;
        if (err == HPE_HEADER_OVERFLOW) {
            if (lines.isEmpty() && field.isEmpty() && kind == HttpMessageParser::Requests)
                fail(414, QStringLiteral("request line too long"));
            else
                fail(431, QStringLiteral("header block too large"));
            return;
        }
        fail(400, QString::fromLatin1(http_errno_description(err)));
    }

    // The request target, the name and the value being read are gathered in buffers this
    // thread keeps while feed() runs: a connection takes them in turn instead of allocating
    // its own for every line, and between reads holds only what a read left unfinished.
    struct Scratch
    {
        QByteArray url;
        QByteArray field;
        QByteArray value;
    };
    static thread_local Scratch t_scratch;
    static constexpr int ScratchSize = 256;
    static constexpr int ScratchKept = 16 * 1024;

    // Empty, with the room it has kept: resizing an array that holds nothing allocates one.
    static void emptyKeepingRoom(QByteArray &bytes)
    {
        if (!bytes.isEmpty())
            bytes.resize(0);
    }
    static void borrow(QByteArray &own, QByteArray &kept)
    {
        if (!own.isEmpty())
            return;
        own.swap(kept);
        if (own.capacity() < ScratchSize)
            own.reserve(ScratchSize);
    }
    static void giveBack(QByteArray &own, QByteArray &kept)
    {
        if (!own.isEmpty())
            return;
        if (own.capacity() <= ScratchKept)
            kept.swap(own);
        own = QByteArray();
    }
    void borrowScratch()
    {
        borrow(url, t_scratch.url);
        borrow(field, t_scratch.field);
        borrow(value, t_scratch.value);
    }
    void giveBackScratch()
    {
        giveBack(url, t_scratch.url);
        giveBack(field, t_scratch.field);
        giveBack(value, t_scratch.value);
    }

    HttpMessageParser::Kind kind;
    HttpLimits limits;
    http_parser parser;

    QByteArray url;
    QString target;                     // url once the request line is complete
    QByteArray reason;
    QByteArray field;
    QByteArray value;
    QList<QPair<QString, QString>> lines;
    QByteArray body;
    std::shared_ptr<HttpBodyBudget> budget;
    qint64 reserved = 0;                // of body, counted against budget
    qint64 headerBytes = 0;
    int contentLengthLines = 0;
    int hostLines = 0;
    bool hasTransferEncoding = false;
    enum LineState { BeforeRequestLine, InLine, LineStart, BlankLine, AfterHead };
    LineState lineState = BeforeRequestLine;
    enum StatusScan { BeforeVersion, InVersion, InCode, StatusScanned };
    StatusScan statusScan = BeforeVersion;
    qint64 statusDigits = 0;
    bool inMessage = false;
    bool headersDone = false;
    bool lastWasValue = false;
    bool upgrade = false;
    bool keepAlive = false;

    bool complete = false;
    bool upgradeTaken = false;
    bool keepAliveTaken = false;
    bool headResponse = false;
    bool continueWanted = false;
    int errorStatus = 0;
    QString errorText;
};

thread_local HttpMessageParserPrivate::Scratch HttpMessageParserPrivate::t_scratch;

HttpMessageParser::HttpMessageParser(Kind kind, const HttpLimits &limits)
    : d(new HttpMessageParserPrivate(kind, limits))
{
}

HttpMessageParser::~HttpMessageParser()
{
    d->dropBody();
}

void HttpMessageParser::setLimits(const HttpLimits &limits)
{
    d->limits = limits;
}

HttpLimits HttpMessageParser::limits() const
{
    return d->limits;
}

void HttpMessageParser::setBodyBudget(const std::shared_ptr<HttpBodyBudget> &budget)
{
    // A body in progress is counted from here on by the new budget only.
    if (d->budget && d->reserved > 0)
        d->budget->release(d->reserved);
    d->reserved = 0;
    d->budget = budget;
}

qint64 HttpMessageParser::feed(const char *data, qint64 size)
{
    if (size <= 0 || d->complete || d->errorStatus != 0 || d->upgradeTaken)
        return 0;
    if (HTTP_PARSER_ERRNO(&d->parser) == HPE_PAUSED)
        http_parser_pause(&d->parser, 0);
    d->borrowScratch();
    const qint64 used = feedSlices(data, size);
    d->giveBackScratch();
    return used;
}

qint64 HttpMessageParser::feedSlices(const char *data, qint64 size)
{
    qint64 used = 0;
    // The framing library counts in size_t; feed it in slices it can always take.
    while (used < size && !d->complete && d->errorStatus == 0) {
        size_t slice = size_t(qMin<qint64>(size - used, 1 << 30));
        const qint64 foldAt = d->kind == Requests ? d->foldedLineAt(data + used, qint64(slice)) : -1;
        if (d->kind == Responses)
            d->scanStatusLine(data + used, qint64(slice));
        if (foldAt >= 0)
            slice = size_t(foldAt);
        // An empty slice would tell the library that the stream ended.
        const size_t n = slice > 0 ? http_parser_execute(&d->parser, d->settings(), data + used, slice) : 0;
        used += qint64(n);
        d->afterExecute();
        if (foldAt >= 0 && n == slice && !d->complete) {
            d->fail(400, QStringLiteral("obsolete line folding"));
            break;
        }
        if (HTTP_PARSER_ERRNO(&d->parser) != HPE_OK)
            break;
        if (n < slice)
            break;
    }
    return used;
}

void HttpMessageParser::finish()
{
    if (d->complete || d->errorStatus != 0 || d->upgradeTaken)
        return;
    if (HTTP_PARSER_ERRNO(&d->parser) == HPE_PAUSED)
        http_parser_pause(&d->parser, 0);
    http_parser_execute(&d->parser, d->settings(), nullptr, 0);
    d->afterExecute();
}

bool HttpMessageParser::hasMessage() const
{
    return d->complete;
}

void HttpMessageParser::takeRequest(QHttpRequestHeader *header, QByteArray *body)
{
    *header = takeRequest(body);
}

QHttpRequestHeader HttpMessageParser::takeRequest(QByteArray *body, qint64 *reserved)
{
    QHttpRequestHeader h(HttpMessageParserPrivate::methodName(d->parser.method), d->target,
                         d->parser.http_major, d->parser.http_minor);
    h.setValues(d->lines);
    *body = d->body;
    if (reserved) {
        *reserved = d->reserved;
        d->reserved = 0;
    }
    d->keepAliveTaken = d->keepAlive;
    d->upgradeTaken = d->upgrade;
    d->complete = false;
    d->lineState = HttpMessageParserPrivate::BeforeRequestLine;
    d->clearMessage();
    return h;
}

void HttpMessageParser::takeResponse(QHttpResponseHeader *header, QByteArray *body)
{
    QHttpResponseHeader h(int(d->parser.status_code), QString::fromLatin1(d->reason), d->parser.http_major,
                          d->parser.http_minor);
    h.setValues(d->lines);
    *header = h;
    *body = d->body;
    d->keepAliveTaken = d->keepAlive;
    d->upgradeTaken = d->upgrade;
    d->complete = false;
    d->headResponse = false;
    d->statusScan = HttpMessageParserPrivate::BeforeVersion;
    d->clearMessage();
}

bool HttpMessageParser::keepAlive() const
{
    return d->keepAliveTaken;
}

bool HttpMessageParser::isUpgrade() const
{
    return d->upgradeTaken;
}

bool HttpMessageParser::inMessage() const
{
    return d->inMessage;
}

bool HttpMessageParser::inBody() const
{
    return d->inMessage && d->headersDone;
}

qint64 HttpMessageParser::bodyReceived() const
{
    return d->inMessage ? qint64(d->body.size()) : 0;
}

std::shared_ptr<HttpBodyBudget> HttpMessageParser::bodyBudget() const
{
    return d->budget;
}

bool HttpMessageParser::takeContinueWanted()
{
    const bool wanted = d->continueWanted;
    d->continueWanted = false;
    return wanted;
}

void HttpMessageParser::expectHeadResponse(bool head)
{
    d->headResponse = head;
}

bool HttpMessageParser::hasError() const
{
    return d->errorStatus != 0;
}

int HttpMessageParser::errorStatus() const
{
    return d->errorStatus;
}

QString HttpMessageParser::errorString() const
{
    return d->errorText;
}

void HttpMessageParser::reset()
{
    d->reset();
}
