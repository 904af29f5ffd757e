#ifndef RAWCLIENT_H
#define RAWCLIENT_H

#include "httpmessageparser.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QtTest>

// A client that writes bytes exactly as given and reads answers off the wire, for servers that
// run on the test's own event loop.
class RawClient
{
public:
    explicit RawClient(QTcpSocket *socket = new QTcpSocket)
        : socket(socket)
    {
    }
    ~RawClient() { delete socket; }

    bool connectTo(quint16 port)
    {
        socket->connectToHost(QHostAddress::LocalHost, port);
        return QTest::qWaitFor([this] { return socket->state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    bool connectTls(quint16 port, const QList<QSslCertificate> &trusted)
    {
        auto *ssl = qobject_cast<QSslSocket *>(socket);
        QSslConfiguration config = ssl->sslConfiguration();
        config.setCaCertificates(trusted);
        ssl->setSslConfiguration(config);
        ssl->setPeerVerifyName(QStringLiteral("localhost"));
        ssl->connectToHostEncrypted(QStringLiteral("localhost"), port);
        return QTest::qWaitFor([ssl] { return ssl->isEncrypted(); }, 10000);
    }

    void send(const QByteArray &bytes) { socket->write(bytes); socket->flush(); }

    // Everything received so far (also what was parsed into responses).
    QByteArray pump()
    {
        const QByteArray data = socket->readAll();
        raw += data;
        qint64 at = 0;
        while (at < data.size()) {
            const qint64 used = parser.feed(data.constData() + at, data.size() - at);
            at += used;
            if (parser.hasMessage()) {
                QHttpResponseHeader header;
                QByteArray body;
                parser.takeResponse(&header, &body);
                headers.append(header);
                bodies.append(body);
            } else if (used == 0) {
                break;
            }
        }
        return raw;
    }

    bool waitResponses(int count, int msecs = 5000)
    {
        return QTest::qWaitFor([&] { pump(); return headers.size() >= count; }, msecs);
    }

    // As waitResponses, but a server that ends the connection first ends the wait too.
    bool waitResponsesOrClose(int count, int msecs = 5000)
    {
        const bool ended = QTest::qWaitFor(
            [&] { pump(); return headers.size() >= count || socket->state() == QAbstractSocket::UnconnectedState; }, msecs);
        return ended && headers.size() >= count;
    }

    bool waitClosed(int msecs = 5000)
    {
        return QTest::qWaitFor([&] { pump(); return socket->state() == QAbstractSocket::UnconnectedState; }, msecs);
    }

    // The answers to requests sent at once on a connection of their own, each as describe(header,
    // body) names it; fewer when the server ends the connection first.
    template <typename Describe>
    static QByteArrayList pipelined(quint16 port, const QByteArray &requests, int count, int msecs, Describe describe)
    {
        RawClient client;
        QByteArrayList answers;
        if (!client.connectTo(port))
            return answers;
        client.send(requests);
        client.waitResponsesOrClose(count, msecs);
        for (int i = 0; i < client.headers.size(); ++i)
            answers << describe(client.headers.at(i), client.bodies.at(i));
        return answers;
    }

    QTcpSocket *socket;
    HttpMessageParser parser{HttpMessageParser::Responses};
    QByteArray raw;
    QList<QHttpResponseHeader> headers;
    QList<QByteArray> bodies;
};

#endif
