/*
 * Checks the message format of the channel between a pool and its workers: what is encoded must
 * come back the same, and damaged frames must be refused. There are two forms, a map header with a
 * payload (encode and decode) and an HTTP call or answer (encodeCall, encodeAnswer and
 * decodeHttp). Encoded bytes of either form go through a codec's append() and next(), which cut
 * the stream into frames without their length, and a frame then goes to the decoder of its form.
 * The malformed cases are mostly built by hand from the small helpers, so they also pin the byte
 * layout: a change to the format has to be made here too.
 */
#include "proxychannel.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QtEndian>
#include <QtTest>

class tst_ProxyChannel : public QObject
{
    Q_OBJECT
private slots:
    void messagesComeBackAsSent_data();
    void messagesComeBackAsSent();
    void messagesCutAnywhereComeWhole();
    void malformedFramesAreRefused_data();
    void malformedFramesAreRefused();
    void oversizedLengthEndsTheChannel();
    void callsAndAnswersComeBackAsSent_data();
    void callsAndAnswersComeBackAsSent();
    void malformedHttpFramesAreRefused_data();
    void malformedHttpFramesAreRefused();
};

namespace {

// Big-endian, as the entry count and the key lengths of a map message are: 200 becomes the bytes
// 00 C8.
QByteArray number16(quint16 n)
{
    char b[2];
    qToBigEndian<quint16>(n, b);
    return QByteArray(b, 2);
}

QByteArray number32(quint32 n)
{
    char b[4];
    qToBigEndian<quint32>(n, b);
    return QByteArray(b, 4);
}

// One entry of a map message: 16-bit key length, key, one byte for the kind of value, 32-bit value
// length, value. entry("Action", 't', "Quit") is 2 + 6 + 1 + 4 + 4 = 17 bytes.
QByteArray entry(const QByteArray &key, char kind, const QByteArray &value)
{
    return number16(quint16(key.size())) + key + kind + number32(quint32(value.size())) + value;
}

using Fields = QList<QPair<QString, QString>>;

// The form of ids, methods, targets and fields in HTTP frames: bytes32("GET") is 00 00 00 03 and
// then the three letters.
QByteArray bytes32(const QByteArray &value)
{
    return number32(quint32(value.size())) + value;
}

// Takes the first message out of encoded bytes and drops its length. Bytes that hold no whole
// message give an empty frame, which both decoders refuse, so a round trip with a broken encoder
// fails at the decode.
QByteArray frameOf(const QByteArray &encoded)
{
    ProxyChannelCodec codec;
    codec.append(encoded);
    QByteArray frame;
    return codec.next(&frame) ? frame : QByteArray();
}

} // namespace

void tst_ProxyChannel::messagesComeBackAsSent_data()
{
    QTest::addColumn<QVariantMap>("header");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("a call") << QVariantMap{{"Action", "HttpRequest"}, {"RequestId", "12_34_1"},
                                           {"RequestHeader", QByteArray("POST /api?method=Login HTTP/1.1\r\nHost: x\r\n\r\n")}}
                            << QByteArray("{}");
    QTest::newRow("text beyond ASCII, empty values")
        << QVariantMap{{QString::fromUtf8("Schlüssel"), QString::fromUtf8("Grüße \xe2\x9c\x93")}, {"Empty", QString()},
                       {"NoBytes", QByteArray()}}
        << QByteArray();
    // The lengths are given because the literals contain zeros; without them the arrays would end
    // at the first one.
    QTest::newRow("bytes with zeros and high bytes")
        << QVariantMap{{"Data", QByteArray("\0\x01\xff\x80", 4)}} << QByteArray("\0\0\xfe", 3);
    // Values that are neither text nor bytes, one of them beyond 32 bits (1 << 40), with a payload
    // longer than the 65535 bytes a 16-bit length could tell.
    QTest::newRow("other values")
        << QVariantMap{{"Number", 7}, {"Big", qint64(1) << 40}, {"Flag", true}, {"List", QStringList{"a", "b"}},
                       {"Data", QVariantMap{{"ConnectionId", "c1"}, {"ProtocolName", "http"}}}, {"Nothing", QVariant()}}
        << QByteArray(70000, 'x');
    QTest::newRow("no header") << QVariantMap() << QByteArray("only a payload");
}

void tst_ProxyChannel::messagesComeBackAsSent()
{
    QFETCH(QVariantMap, header);
    QFETCH(QByteArray, payload);
    const QByteArray frame = frameOf(ProxyChannelCodec::encode(header, payload));
    // Decoding has to replace what the map held: a "Stale" entry left in it would fail the
    // comparison below.
    QVariantMap gotHeader{{"Stale", 1}};
    QByteArray gotPayload;
    QVERIFY(ProxyChannelCodec::decode(frame, &gotHeader, &gotPayload));
    QCOMPARE(gotHeader, header);
    // In Qt 5 comparing two QVariants may convert one of them, so that 7 equals "7". The types are
    // therefore compared as well.
    for (auto it = header.cbegin(); it != header.cend(); ++it)
        QCOMPARE(gotHeader.value(it.key()).userType(), it.value().userType());
    QCOMPARE(gotPayload, payload);
}

// A channel delivers bytes as the kernel hands them over: several messages in one read, one
// message over many.
void tst_ProxyChannel::messagesCutAnywhereComeWhole()
{
    QByteArray stream;
    // The number of a message sets its payload: message 3 carries 900 times 'd'. A mix-up of two
    // messages or a lost byte shows in the comparison.
    for (int i = 0; i < 5; ++i)
        stream += ProxyChannelCodec::encode({{"Action", "HttpResponse"}, {"RequestId", QString::number(i)}},
                                            QByteArray(i * 300, char('a' + i)));
    // With slices of 1 even the length arrives a byte at a time; with the size of the whole stream
    // all five messages come in one append.
    for (int slice : {1, 3, 7, 4096, stream.size()}) {
        ProxyChannelCodec codec;
        QList<int> ids;
        for (int at = 0; at < stream.size(); at += slice) {
            codec.append(stream.mid(at, slice));
            QByteArray frame;
            // One append can complete several messages, so next() is called until it has no more.
            while (codec.next(&frame)) {
                QVariantMap header;
                QByteArray payload;
                QVERIFY(ProxyChannelCodec::decode(frame, &header, &payload));
                const int id = header.value("RequestId").toInt();
                QCOMPARE(payload, QByteArray(id * 300, char('a' + id)));
                ids.append(id);
            }
        }
        QCOMPARE(ids, (QList<int>{0, 1, 2, 3, 4}));
        QVERIFY(!codec.hasError());
    }
}

void tst_ProxyChannel::malformedFramesAreRefused_data()
{
    QTest::addColumn<QByteArray>("frame");

    // A list in QDataStream form, the value of the two 'v' entries below: once cut short, once
    // with bytes after it.
    QByteArray stream;
    {
        QDataStream out(&stream, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_15);
        out << QVariant(QStringList{"a", "b"});
    }
    QTest::newRow("empty") << QByteArray();
    // The kind and half of the 16-bit count. The explicit length keeps the zero byte.
    QTest::newRow("count cut") << QByteArray("m\0", 2);
    QTest::newRow("fewer entries than counted") << "m" + number16(2) + entry("Action", 't', "Quit");
    // The key claims 200 bytes and 6 follow.
    QTest::newRow("key beyond the frame") << "m" + number16(1) + number16(200) + "Action";
    // The value's length still says 4, but one byte of "Quit" is gone.
    QTest::newRow("value beyond the frame") << "m" + number16(1) + entry("Action", 't', "Quit").chopped(1);
    QTest::newRow("unknown kind") << "m" + number16(1) + entry("Action", 'x', "Quit");
    QTest::newRow("stream value cut") << "m" + number16(1) + entry("List", 'v', stream.chopped(2));
    QTest::newRow("stream value with bytes after it") << "m" + number16(1) + entry("List", 'v', stream + "zz");
    QTest::newRow("unknown message kind") << "x" + number16(1) + entry("Action", 't', "Quit");
    // A sound HTTP call is no map message: its kind byte makes this decoder refuse it.
    QTest::newRow("a call") << frameOf([] {
        QByteArray out;
        out.reserve(64);
        ProxyChannelCodec::encodeCall(&out, "1", QHttpRequestHeader(QStringLiteral("GET"), QStringLiteral("/")), QByteArray());
        return out;
    }());
}

void tst_ProxyChannel::malformedFramesAreRefused()
{
    QFETCH(QByteArray, frame);
    QVariantMap header;
    QByteArray payload;
    QVERIFY(!ProxyChannelCodec::decode(frame, &header, &payload));
}

void tst_ProxyChannel::oversizedLengthEndsTheChannel()
{
    ProxyChannelCodec codec;
    // One more than the limit, with 16 bytes behind it: the length alone has to bring the refusal,
    // without waiting for the rest.
    codec.append(number32(ProxyChannelCodec::MaxMessageSize + 1) + QByteArray(16, 'x'));
    QByteArray frame;
    QVERIFY(!codec.next(&frame));
    // next() also returns false for a message that is still incomplete; hasError() tells the two
    // apart.
    QVERIFY(codec.hasError());
    // Nothing after the refusal is taken, not even a message that would be sound.
    codec.append(ProxyChannelCodec::encode({{"Action", "Quit"}}, QByteArray()));
    QVERIFY(!codec.next(&frame));
}

void tst_ProxyChannel::callsAndAnswersComeBackAsSent_data()
{
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("a call") << Fields{{"Host", "x"}, {"Content-Type", "application/json"}}
                            << QByteArray("{}");
    // Fields are a list and not a map, so a repeated name keeps both its values and their order.
    QTest::newRow("text beyond ASCII, a repeated name, empty values")
        << Fields{{"X-Name", QString::fromUtf8("Grüße \xe2\x9c\x93")}, {"X-Name", "again"}, {"Empty", ""}}
        << QByteArray();
    QTest::newRow("no fields, a body with zeros") << Fields() << QByteArray("\0\x01\xff\0", 4);
}

// Each call and answer is encoded into the same buffer, as the channel's sides do.
void tst_ProxyChannel::callsAndAnswersComeBackAsSent()
{
    QFETCH(Fields, fields);
    QFETCH(QByteArray, body);
    // The encoder has to start the buffer afresh: with the old bytes still in front, the 'z's
    // would be read as a message length.
    QByteArray out(300, 'z');

    // Version 1.0, while the answer below has 1.1, shows that the version is carried over and not
    // filled in.
    QHttpRequestHeader request(QStringLiteral("POST"), QString::fromUtf8("/api?method=Login&name=J\xc3\xbcrgen"), 1, 0);
    request.setValues(fields);
    ProxyChannelCodec::encodeCall(&out, "12_34_1", request, body);
    ProxyHttpMessage call;
    QByteArray frame = frameOf(out);
    QVERIFY(ProxyChannelCodec::decodeHttp(frame.constData(), frame.size(), &call));
    QCOMPARE(call.requestId, QByteArray("12_34_1"));
    QCOMPARE(call.method, QByteArray("POST"));
    const QHttpRequestHeader gotRequest = call.requestHeader();
    QCOMPARE(gotRequest.path(), request.path());
    QCOMPARE(gotRequest.majorVersion(), 1);
    QCOMPARE(gotRequest.minorVersion(), 0);
    QCOMPARE(gotRequest.values(), fields);
    QCOMPARE(call.body, body);

    QHttpResponseHeader response(404, QStringLiteral("Not Found"), 1, 1);
    response.setValues(fields);
    ProxyChannelCodec::encodeAnswer(&out, call.requestId, response, body);
    ProxyHttpMessage answer;
    frame = frameOf(out);
    QVERIFY(ProxyChannelCodec::decodeHttp(frame.constData(), frame.size(), &answer));
    QCOMPARE(answer.requestId, QByteArray("12_34_1"));
    const QHttpResponseHeader gotResponse = answer.responseHeader();
    QCOMPARE(gotResponse.statusCode(), 404);
    QCOMPARE(gotResponse.reasonPhrase(), QStringLiteral("Not Found"));
    QCOMPARE(gotResponse.values(), fields);
    QCOMPARE(answer.body, body);

    // The answer as a worker keeps it, sent again with another id.
    answer.requestId = "12_34_2";
    // This overload takes the decoded message itself, so status, fields and body go out again
    // without a header object in between.
    ProxyChannelCodec::encodeAnswer(&out, answer);
    ProxyHttpMessage again;
    frame = frameOf(out);
    QVERIFY(ProxyChannelCodec::decodeHttp(frame.constData(), frame.size(), &again));
    QCOMPARE(again.requestId, QByteArray("12_34_2"));
    QCOMPARE(again.status, 404);
    QCOMPARE(again.fields, answer.fields);
    QCOMPARE(again.body, body);
}

void tst_ProxyChannel::malformedHttpFramesAreRefused_data()
{
    QTest::addColumn<QByteArray>("frame");

    // A sound call up to its target: kind, request id, major and minor version, method, target.
    // The rows that use it add a broken field list.
    const QByteArray start = "q" + bytes32("7") + "\x01\x01" + bytes32("GET") + bytes32("/");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("only the kind") << QByteArray("q");
    QTest::newRow("request id beyond the frame") << "q" + number32(9) + "12";
    // One of the two version bytes is missing.
    QTest::newRow("version cut") << "q" + bytes32("7") + "\x01";
    QTest::newRow("target beyond the frame") << "q" + bytes32("7") + "\x01\x01" + bytes32("GET") + number32(5) + "/a";
    QTest::newRow("field count cut") << start + QByteArray(2, '\0');
    // The count claims 0x10000000 fields, over 268 million, and one follows. A decoder that
    // reserved room by the count alone would ask for a huge amount of memory here.
    QTest::newRow("more fields counted than the frame holds") << start + number32(0x10000000) + bytes32("Host") + bytes32("x");
    QTest::newRow("field value beyond the frame") << start + number32(1) + bytes32("Host") + number32(3) + "x";
    QTest::newRow("answer status cut") << "a" + bytes32("7") + "\x01\x01" + "\x01";
    // The reverse of the "a call" row above: a sound map message is refused by the HTTP decoder.
    QTest::newRow("a map message") << frameOf(ProxyChannelCodec::encode({{"Action", "HttpResponse"}}, QByteArray()));
}

void tst_ProxyChannel::malformedHttpFramesAreRefused()
{
    QFETCH(QByteArray, frame);
    ProxyHttpMessage message;
    QVERIFY(!ProxyChannelCodec::decodeHttp(frame.constData(), frame.size(), &message));
}

QTEST_GUILESS_MAIN(tst_ProxyChannel)
#include "tst_proxychannel.moc"
