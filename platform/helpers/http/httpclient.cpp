/*
 * Sends a request over one blocking socket and feeds what comes back to an incremental parser
 * until a final answer is complete. request() frames the message, opens a socket unless one is
 * still connected, writes the bytes and then reads. The answer ends up in the last header and in
 * either the caller's device or the stored body. A request that fails goes through fail(), which
 * keeps the text and drops the socket, so a half-read answer cannot run into the next request. The
 * socket outlives a successful request only if the parser reports keep-alive and no upgrade.
 */
#include "httpclient.h"

#include "httpwire.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QSslSocket>
#include <QTcpSocket>

class HttpClientPrivate
{
public:
    ~HttpClientPrivate() { drop(); }

    // Does nothing without a device, so open(), fail() and the destructor can call it in any
    // state. abort() discards unsent bytes instead of waiting for them to leave.
    void drop()
    {
        if (!device)
            return;
        if (auto *tcp = qobject_cast<QAbstractSocket *>(device))
            tcp->abort();
        else if (auto *local = qobject_cast<QLocalSocket *>(device))
            local->abort();
        delete device;
        device = nullptr;
    }

    // Gives the state Qt last recorded: a close by the peer that has not been processed yet still
    // reads as connected. Without a device both casts give null and the result is false.
    bool isConnected() const
    {
        if (auto *tcp = qobject_cast<QAbstractSocket *>(device))
            return tcp->state() == QAbstractSocket::ConnectedState;
        if (auto *local = qobject_cast<QLocalSocket *>(device))
            return local->state() == QLocalSocket::ConnectedState;
        return false;
    }

    // Returns false so that callers can return its result directly. Texts made from the socket's
    // errorString() are complete before drop() deletes that socket.
    bool fail(const QString &text)
    {
        error = text;
        qWarning().noquote() << "HttpClient::request:" << text;
        drop();
        return false;
    }

    bool open()
    {
        drop();
        if (host.isEmpty())
            return fail(QStringLiteral("no host set"));
        if (mode == HttpClient::ConnectionLocal) {
            auto *local = new QLocalSocket;
            // Stored before connecting, so that fail() deletes the socket if the connection does
            // not come up.
            device = local;
            local->connectToServer(host);
            if (!local->waitForConnected(connectTimeout))
                return fail(QStringLiteral("cannot connect to %1: %2").arg(host, local->errorString()));
            return true;
        }
        const quint16 p = effectivePort();
        if (mode == HttpClient::ConnectionTls) {
            auto *ssl = new QSslSocket;
            device = ssl;
            ssl->connectToHostEncrypted(host, p);
            // Waits for the TLS handshake and not just for the TCP connection; a certificate that
            // fails verification ends here too.
            if (!ssl->waitForEncrypted(connectTimeout))
                return fail(QStringLiteral("cannot connect to %1:%2: %3").arg(host).arg(p).arg(ssl->errorString()));
        } else {
            auto *tcp = new QTcpSocket;
            device = tcp;
            tcp->connectToHost(host, p);
            if (!tcp->waitForConnected(connectTimeout))
                return fail(QStringLiteral("cannot connect to %1:%2: %3").arg(host).arg(p).arg(tcp->errorString()));
        }
        // Both branches above leave a QAbstractSocket, which makes the cast valid. The option
        // turns off Nagle's algorithm, so a short request is not held back.
        static_cast<QAbstractSocket *>(device)->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return true;
    }

    quint16 effectivePort() const
    {
        if (port != 0)
            return port;
        return mode == HttpClient::ConnectionTls ? 443 : 80;
    }

    // The port is added only when it differs from the mode's default: 443 over TLS gives the bare
    // host, 443 over plain TCP gives "host:443". A local socket's name is no network host, hence
    // the fixed name.
    QString hostLine() const
    {
        if (mode == HttpClient::ConnectionLocal)
            return QStringLiteral("localhost");
        const bool standard = port == 0 || (mode == HttpClient::ConnectionTls ? port == 443 : port == 80);
        return standard ? host : host + QLatin1Char(':') + QString::number(port);
    }

    bool bytesToWrite() const
    {
        if (auto *tcp = qobject_cast<QAbstractSocket *>(device))
            return tcp->bytesToWrite() > 0;
        if (auto *local = qobject_cast<QLocalSocket *>(device))
            return local->bytesToWrite() > 0;
        return false;
    }

    bool writeAll(const QByteArray &bytes)
    {
        if (device->write(bytes) != bytes.size())
            return false;
        // One deadline covers all rounds, since a wait may end after part of the bytes: with 30000
        // ms and 12000 spent, the next wait gets 18000. A time-out of -1 waits without limit.
        QDeadlineTimer deadline(writeTimeout);
        while (bytesToWrite()) {
            const qint64 left = deadline.remainingTime();
            // The buffer decides, not the wait: if it is empty by now, the request went out.
            if (left == 0 || !device->waitForBytesWritten(int(left)))
                return !bytesToWrite();
        }
        return true;
    }

    // Takes the complete message from the parser; false for an interim answer.
    bool takeFinal(bool head, QIODevice *out)
    {
        QHttpResponseHeader header;
        QByteArray body;
        parser.takeResponse(&header, &body);
        const int status = header.statusCode();
        // 101 counts as final, because after it the connection changes protocol and no further
        // answer follows.
        if (status >= 100 && status < 200 && status != 101) {
            // takeResponse() cleared this flag, but the final answer to a HEAD request still needs
            // it; without it the parser would wait for a body that never comes.
            parser.expectHeadResponse(head);
            return false;
        }
        last = header;
        if (out)
            out->write(body);
        else
            responseBody = body;
        // Leaves device null, so readResponse() must return right after a true result.
        if (!parser.keepAlive() || parser.isUpgrade())
            drop();
        return true;
    }

    // 1 a response arrived, 0 nothing at all came back (a kept connection the peer had
    // closed), -1 a failure after some bytes or a time-out.
    int readResponse(bool head, QIODevice *out)
    {
        parser.reset();
        parser.setLimits(limits);
        // Must follow reset(), which clears the flag.
        parser.expectHeadResponse(head);
        qint64 received = 0;
        for (;;) {
            // Asks for bytes again after a failed wait, so that any that arrived with the close
            // are still read. The time-out starts anew with each wait and does not bound the whole
            // answer.
            if (device->bytesAvailable() == 0 && !device->waitForReadyRead(readTimeout)
                && device->bytesAvailable() == 0) {
                if (isConnected()) {
                    error = QStringLiteral("no answer within %1 ms").arg(readTimeout);
                    // Not 0, although perhaps nothing came: the peer may still be working on the
                    // request, so it must not be sent twice.
                    return -1;
                }
                // The peer closed: that ends an answer whose body runs to the end.
                parser.finish();
                if (parser.hasMessage() && takeFinal(head, out))
                    return 1;
                error = QStringLiteral("connection closed before a complete answer");
                return received == 0 ? 0 : -1;
            }
            const QByteArray data = device->read(64 * 1024);
            received += data.size();
            qint64 at = 0;
            // One read can hold several messages, and the parser stops after each. With a 100 and
            // a 200 in the same read, the first round takes the 100 and the next feeds the rest.
            while (at < data.size()) {
                const qint64 used = parser.feed(data.constData() + at, data.size() - at);
                at += used;
                if (parser.hasError()) {
                    error = QStringLiteral("bad answer: %1").arg(parser.errorString());
                    return -1;
                }
                if (parser.hasMessage()) {
                    if (takeFinal(head, out))
                        return 1;
                    continue;
                }
                // Without progress the loop would offer the same bytes forever.
                if (used == 0)
                    break;
            }
        }
    }

    QString host;
    quint16 port = 0;
    int mode = HttpClient::ConnectionTcp;
    bool nativeApi = false;
    int connectTimeout = 30000;
    int readTimeout = 30000;
    int writeTimeout = 30000;
    HttpLimits limits;
    // Owned: created by open(), deleted by drop().
    QIODevice *device = nullptr;
    HttpMessageParser parser{HttpMessageParser::Responses};
    QHttpResponseHeader last;
    QByteArray responseBody;
    QString error;
};

HttpClient::HttpClient(QObject *parent)
    : QObject(parent)
    , d(new HttpClientPrivate)
{
}

HttpClient::HttpClient(const QString &host, quint16 port, QObject *parent)
    : HttpClient(parent)
{
    setHost(host, ConnectionTcp, port);
}

HttpClient::~HttpClient() = default;

void HttpClient::setHost(const QString &host, int connectionMode, quint16 port)
{
    // A kept socket leads to the old target, so any change drops it. Ports 0 and 80 count as
    // different even for TCP, which costs just a new connection.
    if (host != d->host || connectionMode != d->mode || port != d->port)
        d->drop();
    d->host = host;
    d->mode = connectionMode;
    d->port = port;
}

void HttpClient::setHost(const QUrl &url)
{
    // Any scheme other than https goes over plain TCP; a URL without a port gives 0, the mode's
    // default.
    const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    setHost(url.host(), tls ? ConnectionTls : ConnectionTcp, quint16(url.port(0)));
}

QString HttpClient::host() const
{
    return d->host;
}

quint16 HttpClient::port() const
{
    return d->port;
}

int HttpClient::connectionMode() const
{
    return d->mode;
}

void HttpClient::setUseNativeApi(bool useNativeApi)
{
    d->nativeApi = useNativeApi;
}

bool HttpClient::useNativeApi() const
{
    return d->nativeApi;
}

void HttpClient::setConnectTimeout(int msecs)
{
    d->connectTimeout = msecs;
}

void HttpClient::setReadTimeout(int msecs)
{
    d->readTimeout = msecs;
}

void HttpClient::setWriteTimeout(int msecs)
{
    d->writeTimeout = msecs;
}

void HttpClient::setLimits(const HttpLimits &limits)
{
    // Reaches the parser when the next answer is read.
    d->limits = limits;
}

bool HttpClient::request(const QHttpRequestHeader &header, QIODevice *bodyDevice, QIODevice *responseDevice)
{
    QByteArray body;
    if (bodyDevice) {
        if (!bodyDevice->isOpen() && !bodyDevice->open(QIODevice::ReadOnly))
            return d->fail(QStringLiteral("cannot read the request body: %1").arg(bodyDevice->errorString()));
        // Read whole, because the framing needs the body's size before anything is sent.
        body = bodyDevice->readAll();
    }
    return request(header, body, responseDevice);
}

bool HttpClient::request(const QHttpRequestHeader &header, const QByteArray &body, QIODevice *responseDevice)
{
    d->last = QHttpResponseHeader();
    d->responseBody.clear();
    d->error.clear();
    const QHttpRequestHeader out = HttpWire::framedRequest(header, body.size(), d->hostLine(), false);
    const QByteArray bytes = out.toString().toLatin1() + body;
    const bool head = HttpWire::isMethod(out.method(), "HEAD");
    // A kept connection may have been closed by the peer meanwhile; that shows only when
    // nothing at all comes back, and then the request goes once more on a fresh connection.
    const bool reused = d->isConnected();
    // Attempt 0 uses the kept connection, attempt 1 a fresh one. Without a kept connection the
    // loop starts at 1, so a new socket gets a single try.
    for (int attempt = reused ? 0 : 1; attempt < 2; ++attempt) {
        if (attempt == 1 && !d->open())
            return false;
        if (!d->writeAll(bytes)) {
            if (attempt == 0)
                continue;
            return d->fail(QStringLiteral("request not sent within %1 ms").arg(d->writeTimeout));
        }
        const int result = d->readResponse(head, responseDevice);
        if (result == 1)
            return true;
        if (result == 0 && attempt == 0)
            continue;
        return d->fail(d->error);
    }
    return false;
}

QHttpResponseHeader HttpClient::lastResponse() const
{
    return d->last;
}

// Hands the body out once; a second call gives an empty array until another request stores one.
QByteArray HttpClient::readAll()
{
    const QByteArray body = d->responseBody;
    d->responseBody.clear();
    return body;
}

QString HttpClient::errorString() const
{
    return d->error;
}

void HttpClient::close()
{
    d->drop();
}
