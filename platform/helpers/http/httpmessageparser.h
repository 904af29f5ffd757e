#ifndef HTTPMESSAGEPARSER_H
#define HTTPMESSAGEPARSER_H

#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QByteArray>
#include <QScopedPointer>
#include <QString>

#include <memory>

class HttpBodyBudget;

// Bounds of one received HTTP message. The request line and header block bounds stay below
// the 80 KiB that the framing library enforces by itself.
struct HttpLimits
{
    int maxRequestLine = 8 * 1024;        // bytes of the request target (answer 414)
    int maxHeaderBlock = 64 * 1024;       // bytes of all header and trailer lines (answer 431)
    qint64 maxBody = 64 * 1024 * 1024;    // bytes of the decoded body (answer 413)
    // Bytes of bodies that all connections of one server hold together before their handlers
    // have them (answer 503); 0 for no bound.
    qint64 maxHeldBodies = 256 * 1024 * 1024;
};

class HttpMessageParserPrivate;

// Frames HTTP/1.x messages out of a byte stream, requests on the answering side and responses
// on the asking side. feed() stops after each complete message so that the caller takes it
// before the next one is read; bytes after a protocol switch are never consumed.
class HttpMessageParser
{
public:
    enum Kind { Requests, Responses };

    explicit HttpMessageParser(Kind kind, const HttpLimits &limits = HttpLimits());
    ~HttpMessageParser();

    void setLimits(const HttpLimits &limits);
    HttpLimits limits() const;
    // Bodies are counted against that budget while this parser holds them; null counts nothing.
    void setBodyBudget(const std::shared_ptr<HttpBodyBudget> &budget);

    // Parses as much of data as belongs to the current message and returns how many bytes it
    // used. After an error or a protocol switch it uses nothing more.
    qint64 feed(const char *data, qint64 size);
    // The peer closed its side: ends a response whose body runs to the end of the stream.
    void finish();

    // A complete message waits to be taken.
    bool hasMessage() const;
    void takeRequest(QHttpRequestHeader *header, QByteArray *body);
    // With reserved, the body's bytes stay counted against the budget and the caller gives
    // them back (bodyBudget()->release) once it no longer holds the body; without it they are
    // given back here.
    QHttpRequestHeader takeRequest(QByteArray *body, qint64 *reserved = nullptr);
    std::shared_ptr<HttpBodyBudget> bodyBudget() const;
    void takeResponse(QHttpResponseHeader *header, QByteArray *body);
    // Of the message last taken: whether the peer wants the connection kept after it, and
    // whether it asked to switch protocols (the stream then carries something else).
    bool keepAlive() const;
    bool isUpgrade() const;

    // Bytes of a message have arrived and the message is not complete yet.
    bool inMessage() const;
    // The header block of the current message is complete and its body is being read.
    bool inBody() const;
    // Bytes of the current message's body read so far (decoded).
    qint64 bodyReceived() const;
    // Once per request that asked "Expect: 100-continue" for a body within the bounds.
    bool takeContinueWanted();
    // On the asking side: the next response answers a HEAD request and has no body.
    void expectHeadResponse(bool head);

    bool hasError() const;
    // The status to answer a refused request with (400, 413, 414, 431, 503 or 505).
    int errorStatus() const;
    QString errorString() const;

    // Fresh state, as for a new connection.
    void reset();

private:
    qint64 feedSlices(const char *data, qint64 size);

    QScopedPointer<HttpMessageParserPrivate> d;
    Q_DISABLE_COPY(HttpMessageParser)
};

#endif
