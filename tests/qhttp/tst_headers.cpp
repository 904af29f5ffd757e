/*
 * Checks HTTP request and response headers purely as text: parsing, writing back, lookup and
 * editing of values, and copying. The table-driven tests parse a header from a string and compare
 * its parts, while the others build or edit headers in memory and compare the resulting text or
 * values. Several feed toString() back into the constructor, so parser and writer are held to the
 * same format. Each test makes its own header objects, so none depends on another having run.
 */
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QtTest>

class tst_Headers : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once per row, so
    // the two names must change together.
    void requestFromText_data();
    void requestFromText();
    void responseFromText_data();
    void responseFromText();
    void writesBackExactly();
    void escapesInTheTargetWriteBack_data();
    void escapesInTheTargetWriteBack();
    void namesIgnoreCaseAndRepeat();
    void contentLengthAndType();
    void lineBreaksNeverLeaveAValue();
    void copiesShareUntilChanged();
};

void tst_Headers::requestFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    // Only the minor version varies by row; the test expects major version 1 for every valid
    // header.
    QTest::addColumn<int>("minor");
    QTest::addColumn<QString>("host");

    QTest::newRow("crlf") << "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n" << true << "GET" << "/a?b=1" << 1 << "x";
    QTest::newRow("lf only") << "POST / HTTP/1.0\nHost: y\n\n" << true << "POST" << "/" << 0 << "y";
    // A line that starts with a blank continues the value before it: "a" and " b" are joined as "a
    // b".
    QTest::newRow("folded value") << "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n" << true << "GET" << "/" << 1 << "a b";
    QTest::newRow("stops at empty line") << "GET / HTTP/1.1\r\nHost: a\r\n\r\nHost: b\r\n" << true << "GET" << "/" << 1
                                         << "a";
    // Blanks and tabs are trimmed at both ends only, so the one between a and b stays.
    QTest::newRow("blanks and tabs around the value") << "GET / HTTP/1.1\r\nHost: \t a b \t\r\n\r\n" << true << "GET"
                                                      << "/" << 1 << "a b";
    // 0xA0 is a byte of the value, not a blank around it.
    QTest::newRow("0xA0 ends the value") << QString::fromLatin1("GET / HTTP/1.1\r\nHost: a\xa0\r\n\r\n") << true << "GET"
                                         << "/" << 1 << QString::fromLatin1("a\xa0");
    // The literal is split because a hex escape takes every hex digit that follows, so "\xa0a"
    // would be read as one escape. fromLatin1 maps the byte to the single character U+00A0; alone
    // it is not valid UTF-8.
    QTest::newRow("0xA0 begins the value") << QString::fromLatin1("GET / HTTP/1.1\r\nHost:\xa0" "a\r\n\r\n") << true
                                           << "GET" << "/" << 1 << QString::fromLatin1("\xa0" "a");
    QTest::newRow("0xA0 ends a folded value") << QString::fromLatin1("GET / HTTP/1.1\r\nHost: a\r\n b\xa0\r\n\r\n")
                                              << true << "GET" << "/" << 1 << QString::fromLatin1("a b\xa0");
    // For the invalid rows the columns after "valid" are fillers that the test never compares.
    QTest::newRow("no version") << "GET /\r\n\r\n" << false << "" << "" << 1 << "";
    QTest::newRow("bad version") << "GET / HTTX/1.1\r\n\r\n" << false << "" << "" << 1 << "";
    QTest::newRow("line without colon") << "GET / HTTP/1.1\r\nHost\r\n\r\n" << false << "GET" << "/" << 1 << "";
    QTest::newRow("empty") << "" << false << "" << "" << 1 << "";
}

void tst_Headers::requestFromText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const QHttpRequestHeader header(text);
    QCOMPARE(header.isValid(), valid);
    // The parts are compared only for valid headers.
    if (!valid)
        return;
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(int, minor);
    QFETCH(QString, host);
    QCOMPARE(header.method(), method);
    QCOMPARE(header.path(), path);
    QCOMPARE(header.majorVersion(), 1);
    QCOMPARE(header.minorVersion(), minor);
    QCOMPARE(header.value("host"), host);
}

void tst_Headers::responseFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");

    QTest::newRow("ok") << "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" << true << 200 << "OK";
    QTest::newRow("reason with blanks") << "HTTP/1.0 404 Not Found\r\n\r\n" << true << 404 << "Not Found";
    // A status line may end after the code, with or without the blank; both this row and the next
    // give an empty reason.
    QTest::newRow("empty reason") << "HTTP/1.1 404 \r\n\r\n" << true << 404 << "";
    QTest::newRow("no reason") << "HTTP/1.1 204\r\n\r\n" << true << 204 << "";
    QTest::newRow("code not a number") << "HTTP/1.1 2x0 OK\r\n\r\n" << false << 0 << "";
    QTest::newRow("not a status line") << "GET / HTTP/1.1\r\n\r\n" << false << 0 << "";
}

void tst_Headers::responseFromText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const QHttpResponseHeader header(text);
    QCOMPARE(header.isValid(), valid);
    if (!valid)
        return;
    QFETCH(int, code);
    QFETCH(QString, reason);
    QCOMPARE(header.statusCode(), code);
    QCOMPARE(header.reasonPhrase(), reason);
}

void tst_Headers::writesBackExactly()
{
    QHttpRequestHeader request("POST", "/x", 1, 1);
    request.setValue("Action", "TaskNum");
    request.addValue("X-Tag", "a");
    request.addValue("x-tag", "b");
    // Lines come out in the order they were added, each name in its given spelling: X-Tag and
    // x-tag remain two lines although lookup ignores case.
    QCOMPARE(request.toString(), QString("POST /x HTTP/1.1\r\nAction: TaskNum\r\nX-Tag: a\r\nx-tag: b\r\n\r\n"));
    const QHttpRequestHeader again(request.toString());
    QCOMPARE(again.toString(), request.toString());

    // A null reason still writes the blank after the code, "HTTP/1.1 404 ", and that text must
    // parse and write back unchanged.
    QHttpResponseHeader response(404, QString(), 1, 1);
    response.setValue("Server", "messengerservice");
    QCOMPARE(response.toString(), QString("HTTP/1.1 404 \r\nServer: messengerservice\r\n\r\n"));
    QCOMPARE(QHttpResponseHeader(response.toString()).toString(), response.toString());
}

// A target's percent escapes look like place markers; the start line must carry them as they are
// (a call handed to a worker is this text).
void tst_Headers::escapesInTheTargetWriteBack_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("encoded slash") << "/api/a%2Fb?method=Get";
    QTest::newRow("digits after the sign") << "/api?q=%31%32%33&sessionId=%7Bx%7D";
    // These are the markers QString::arg() replaces, so a start line built by chained arg() calls
    // could have parts of the path overwritten.
    QTest::newRow("low markers") << "/%1/%2/%3/%4";
}

void tst_Headers::escapesInTheTargetWriteBack()
{
    QFETCH(QString, path);
    QHttpRequestHeader request("POST", path, 1, 1);
    request.setValue("Host", "x");
    // The expected text is joined with + so that the path's percent signs are not interpreted here
    // either.
    QCOMPARE(request.toString(), "POST " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    QCOMPARE(QHttpRequestHeader(request.toString()).path(), path);
}

void tst_Headers::namesIgnoreCaseAndRepeat()
{
    QHttpRequestHeader header(QStringLiteral("GET / HTTP/1.1\r\nCookie: a=1\r\nACCEPT: x\r\ncookie: b=2\r\n\r\n"));
    QVERIFY(header.hasKey("COOKIE"));
    QCOMPARE(header.value("cookie"), QString("a=1"));
    QCOMPARE(header.allValues("Cookie"), QStringList({"a=1", "b=2"}));
    // A repeated name is listed once, in the spelling of its first line.
    QCOMPARE(header.keys(), QStringList({"Cookie", "ACCEPT"}));

    header.setValue("COOKIE", "c=3"); // replaces the first line only, keeping its place
    QCOMPARE(header.allValues("cookie"), QStringList({"c=3", "b=2"}));
    // Removes just the first match: c=3 goes and b=2 stays.
    header.removeValue("cookie");
    QCOMPARE(header.allValues("cookie"), QStringList({"b=2"}));
    header.addValue("Cookie", "d=4");
    header.removeAllValues("COOKIE");
    QVERIFY(!header.hasKey("cookie"));
    // The ACCEPT line is what remains.
    QCOMPARE(header.values().size(), 1);
}

void tst_Headers::contentLengthAndType()
{
    QHttpResponseHeader header(200, "OK");
    QVERIFY(!header.hasContentLength());
    // A missing length also reads as 0, so hasContentLength() is what tells it from a real zero.
    QCOMPARE(header.contentLength(), 0u);
    header.setContentLength(42);
    QVERIFY(header.hasContentLength());
    QCOMPARE(header.contentLength(), 42u);
    QCOMPARE(header.value("content-length"), QString("42"));
    header.setContentType("text/html; charset=utf-8");
    QVERIFY(header.hasContentType());
    // contentType() drops the parameters after the semicolon, while value() returns the whole
    // text.
    QCOMPARE(header.contentType(), QString("text/html"));
    QCOMPARE(header.value("Content-Type"), QString("text/html; charset=utf-8"));
}

void tst_Headers::lineBreaksNeverLeaveAValue()
{
    // A value copied from outside must not add a line of its own to what is sent.
    QHttpResponseHeader header(200, "OK\r\nX: y");
    header.setValue("Location", "/a\r\nSet-Cookie: evil=1");
    const QString text = header.toString();
    // One break each for the status line, the Location line and the closing empty line; a break
    // kept from the reason or the value would raise the count.
    QCOMPARE(text.count("\r\n"), 3);
    // The words may remain inside the Location value, but must not begin a line.
    QVERIFY(!text.contains("\nSet-Cookie"));
    QCOMPARE(QHttpResponseHeader(text).values().size(), 1);
}

void tst_Headers::copiesShareUntilChanged()
{
    QHttpRequestHeader a("GET", "/");
    a.setValue("A", "1");
    QHttpRequestHeader b = a;
    // Changing the copy must leave the original at "1".
    b.setValue("A", "2");
    QCOMPARE(a.value("A"), QString("1"));
    QCOMPARE(b.value("A"), QString("2"));
    // Copying into the base type slices the object, yet the method and values must survive the way
    // back to a request.
    const QHttpHeader base = b;
    const QHttpRequestHeader back(base);
    QCOMPARE(back.method(), QString("GET"));
    QCOMPARE(back.value("a"), QString("2"));
    QVERIFY(!QHttpRequestHeader().isValid());
    QVERIFY(!QHttpResponseHeader().isValid());
}

// Runs without an application object, so a test added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(tst_Headers)
#include "tst_headers.moc"
