// The answer side of the framing: the status line of what a back end answers, fed whole and a
// byte at a time, as a client or a pool reads it off the wire.
#include "httpmessageparser.h"

#include <QtTest>

class tst_HttpMessageParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void statusLine_data();
    void statusLine();
};

void tst_HttpMessageParser::statusLine_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("slice");
    QTest::addColumn<int>("code"); // 0: refused

    const QList<QPair<const char *, QPair<QByteArray, int>>> cases = {
        {"three digits", {"HTTP/1.1 200 OK", 200}},
        {"no reason", {"HTTP/1.1 204", 204}},
        {"highest", {"HTTP/1.1 999 x", 999}},
        {"leading zero", {"HTTP/1.1 0200 OK", 0}},
        {"two digits", {"HTTP/1.1 30 x", 0}},
        {"four digits", {"HTTP/1.1 2000 OK", 0}},
        {"two blanks before the code", {"HTTP/1.1  200 OK", 0}},
    };
    for (const auto &c : cases) {
        const QByteArray answer = c.second.first + "\r\nContent-Length: 2\r\n\r\nok";
        QTest::addRow("%s, whole", c.first) << answer << answer.size() << c.second.second;
        QTest::addRow("%s, a byte at a time", c.first) << answer << 1 << c.second.second;
    }
    // The second answer on a kept connection is read as strictly as the first.
    const QByteArray kept = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 0404 Not Found\r\nContent-Length: 0\r\n\r\n";
    QTest::addRow("leading zero in the second answer") << kept << kept.size() << 0;
}

void tst_HttpMessageParser::statusLine()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, slice);
    QFETCH(int, code);
    HttpMessageParser parser(HttpMessageParser::Responses);
    QList<int> codes;
    qint64 at = 0;
    while (at < answer.size() && !parser.hasError()) {
        const qint64 used = parser.feed(answer.constData() + at, qMin<qint64>(slice, answer.size() - at));
        at += used;
        if (parser.hasMessage()) {
            QHttpResponseHeader header;
            QByteArray body;
            parser.takeResponse(&header, &body);
            codes.append(header.statusCode());
        } else if (used == 0) {
            break;
        }
    }
    if (code == 0) {
        QVERIFY2(parser.hasError(), qPrintable(QStringLiteral("read as %1").arg(codes.isEmpty() ? 0 : codes.last())));
        QCOMPARE(parser.errorStatus(), 400);
        return;
    }
    QVERIFY(!parser.hasError());
    QCOMPARE(codes, QList<int>{code});
}

QTEST_GUILESS_MAIN(tst_HttpMessageParser)
#include "tst_httpmessageparser.moc"
