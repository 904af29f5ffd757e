// The JSON-RPC message records: their map forms, the status codes and copies that detach.
#include "json.h"
#include "rpcrequest.h"
#include "rpcresponse.h"

#include <QtTest>

#include <limits>

// Lets a QVariant hold an RpcResponse, which addColumn, the row operator and QFETCH below depend
// on; it has to stand before their first use.
Q_DECLARE_METATYPE(RpcResponse)

class tst_RpcRecords : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs a slot once for each row added by the slot of the same name ending in _data, so
    // the two names must stay paired.
    void requestMap_data();
    void requestMap();
    void responseMap_data();
    void responseMap();
    void status_data();
    void status();
    void copiesDetach();
    void jsonCarriesTheIdAsText();
    void jsonIsTheTextOfTheMap_data();
    void jsonIsTheTextOfTheMap();
};

void tst_RpcRecords::requestMap_data()
{
    QTest::addColumn<QVariantMap>("in");
    QTest::addColumn<QVariantMap>("out");
    // The least a request writes: the "t" tag is there even when nothing is set, so each expected
    // map below starts from this one.
    const QVariantMap rq{{QStringLiteral("t"), QStringLiteral("rq")}};
    QTest::newRow("empty") << QVariantMap() << rq;
    QVariantMap full = rq;
    full.insert(QStringLiteral("id"), QStringLiteral("42"));
    full.insert(QStringLiteral("service"), QStringLiteral("s"));
    full.insert(QStringLiteral("method"), QStringLiteral("m"));
    full.insert(QStringLiteral("target"), QStringLiteral("x"));
    full.insert(QStringLiteral("version"), QStringLiteral("1"));
    full.insert(QStringLiteral("params"), QVariantList{1, QStringLiteral("a")});
    QTest::newRow("numeric id becomes text")
        << QVariantMap{{QStringLiteral("id"), 42}, {QStringLiteral("service"), QStringLiteral("s")},
                       {QStringLiteral("method"), QStringLiteral("m")}, {QStringLiteral("target"), QStringLiteral("x")},
                       {QStringLiteral("version"), 1}, {QStringLiteral("params"), QVariantList{1, QStringLiteral("a")}}}
        << full;
    // An empty list is still a value for params, so its key stays, unlike the empty texts of the
    // next row.
    QVariantMap emptyParams = rq;
    emptyParams.insert(QStringLiteral("params"), QVariantList());
    QTest::newRow("empty params kept") << QVariantMap{{QStringLiteral("params"), QVariantList()}} << emptyParams;
    // Two members given as empty texts leave no key behind, not even the id. A response differs
    // here: it writes an empty id.
    QTest::newRow("empty texts left out") << QVariantMap{{QStringLiteral("service"), QString()}, {QStringLiteral("id"), QString()}} << rq;
}

void tst_RpcRecords::requestMap()
{
    QFETCH(QVariantMap, in);
    QFETCH(QVariantMap, out);
    QCOMPARE(RpcRequest(in).toMap(), out);
    // Assignment replaces every member, also with empty ones.
    RpcRequest assigned(QVariantMap{{QStringLiteral("service"), QStringLiteral("old")}, {QStringLiteral("params"), 3}});
    // The target starts with a service and params so that leftovers show: for the "empty" row the
    // result must be the "t" tag alone, and a surviving "old" or 3 would add a key.
    assigned = in;
    QCOMPARE(assigned.toMap(), out);
}

void tst_RpcRecords::responseMap_data()
{
    QTest::addColumn<RpcResponse>("response");
    QTest::addColumn<QVariantMap>("out");
    // A response with nothing set still has an "id" key holding an empty text, so a row that
    // expects an id overwrites this entry rather than adding one.
    const QVariantMap rs{{QStringLiteral("t"), QStringLiteral("rs")}, {QStringLiteral("id"), QStringLiteral("")}};
    QTest::newRow("nothing set") << RpcResponse() << rs;

    // Only the id passes from a request to its response: 42 arrives as the text "42", and the
    // method leaves no trace in the map.
    RpcResponse fromRequest(RpcRequest(QVariantMap{{QStringLiteral("id"), 42}, {QStringLiteral("method"), QStringLiteral("m")}}));
    QVariantMap idOnly = rs;
    idOnly.insert(QStringLiteral("id"), QStringLiteral("42"));
    QTest::newRow("id of the request") << fromRequest << idOnly;

    RpcResponse error;
    error.setResult(5);
    // Setting an invalid QVariant takes the earlier 5 away again, so the expected map has no
    // "result" key, not one with a null value.
    error.setResult(QVariant());
    error.setError(RpcResponse::ServerOrigin, RpcResponse::VersionMismatch);
    QVariantMap errorMap = rs;
    errorMap.insert(QStringLiteral("error"), QVariantMap{{QStringLiteral("code"), 7}, {QStringLiteral("origin"), 1}});
    QTest::newRow("error without result") << error << errorMap;

    RpcResponse event;
    event.setStatus(RpcResponse::Ok);
    event.setValue(QVariantMap{{QStringLiteral("event"), QStringLiteral("e")}});
    QVariantMap eventMap = rs;
    eventMap.insert(QStringLiteral("status"), QStringLiteral("Ok"));
    eventMap.insert(QStringLiteral("value"), QVariantMap{{QStringLiteral("event"), QStringLiteral("e")}});
    QTest::newRow("event envelope") << event << eventMap;

    RpcResponse falseResult;
    // What counts is whether the QVariant is valid, not whether it is true: false must be written,
    // while the invalid value of the error row is not.
    falseResult.setResult(false);
    QVariantMap falseMap = rs;
    falseMap.insert(QStringLiteral("result"), false);
    QTest::newRow("false is a result") << falseResult << falseMap;

    // Reading a map and writing it again gives the same keys, except that the numeric id 3 comes
    // back as the text "3".
    QVariantMap read{{QStringLiteral("id"), 3}, {QStringLiteral("result"), QStringLiteral("r")}, {QStringLiteral("t"), QStringLiteral("rs")}};
    QVariantMap readOut = read;
    readOut.insert(QStringLiteral("id"), QStringLiteral("3"));
    QTest::newRow("from a map") << RpcResponse(read) << readOut;
}

void tst_RpcRecords::responseMap()
{
    QFETCH(RpcResponse, response);
    QFETCH(QVariantMap, out);
    QCOMPARE(response.toMap(), out);
}

void tst_RpcRecords::status_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("code");
    // Tells apart the two ways to Unexistent: its own name gives it silently, while an unknown or
    // absent text falls back to it with a warning.
    QTest::addColumn<bool>("warned");
    QTest::newRow("Ok") << QStringLiteral("Ok") << int(RpcResponse::Ok) << false;
    QTest::newRow("Exception") << QStringLiteral("Exception") << int(RpcResponse::Exception) << false;
    QTest::newRow("Unexistent") << QStringLiteral("Unexistent") << int(RpcResponse::Unexistent) << false;
    // Names are matched by exact case, so "ok" is not Ok.
    QTest::newRow("lower case") << QStringLiteral("ok") << int(RpcResponse::Unexistent) << true;
    QTest::newRow("none") << QString() << int(RpcResponse::Unexistent) << true;
}

void tst_RpcRecords::status()
{
    QFETCH(QString, text);
    QFETCH(int, code);
    QFETCH(bool, warned);
    RpcResponse response;
    // The "none" row leaves the status unset instead of setting an empty text; the warning then
    // ends right after the equals sign.
    if (!text.isNull())
        response.setStatus(text);
    // Must come before statusCode(), which logs the message. Qt Test also fails the row if the
    // announced message never arrives, so this checks the warning as well as hiding it.
    if (warned)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("RpcResponse::statusCode: invalid status=") + text));
    QCOMPARE(int(response.statusCode()), code);

    // A number that names no status keeps the one there was.
    response.setStatus(RpcResponse::Exception);
    response.setStatus(RpcResponse::StatusCode(3));
    QCOMPARE(response.status().toString(), QStringLiteral("Exception"));
}

// Changes each copy and then reads the original, for copy construction of both records and for
// assignment of a response. Data still shared after a setter would show up in the original.
void tst_RpcRecords::copiesDetach()
{
    RpcRequest request(QVariantMap{{QStringLiteral("service"), QStringLiteral("a")}, {QStringLiteral("params"), 1}});
    RpcRequest requestCopy = request;
    requestCopy.setService(QStringLiteral("b"));
    requestCopy.setArguments(2);
    QCOMPARE(request.service(), QStringLiteral("a"));
    QCOMPARE(request.arguments().toInt(), 1);
    QCOMPARE(requestCopy.service(), QStringLiteral("b"));

    RpcResponse response;
    response.setResult(1);
    RpcResponse responseCopy(response);
    responseCopy.setResult(2);
    responseCopy.setError(RpcResponse::ServerOrigin, RpcResponse::ServiceNotFound);
    QCOMPARE(response.result().toInt(), 1);
    // The error was set on the copy only; the original must not have gained one.
    QVERIFY(response.error().isNull());
    RpcResponse assigned;
    assigned = response;
    assigned.setStatus(RpcResponse::Ok);
    QVERIFY(response.status().isNull());
}

void tst_RpcRecords::jsonCarriesTheIdAsText()
{
    RpcResponse response(RpcRequest(QVariantMap{{QStringLiteral("id"), 3}}));
    response.setResult(QVariantList{1, 2});
    bool ok = false;
    const QVariantMap read = JSon::read(response.toJSon(), &ok).toMap();
    QVERIFY(ok);
    // The type is checked apart from the text, because toString() would give "3" for a JSON number
    // too.
    QCOMPARE(read.value(QStringLiteral("id")).type(), QVariant::String);
    QCOMPARE(read.value(QStringLiteral("id")).toString(), QStringLiteral("3"));
    QCOMPARE(read.value(QStringLiteral("result")).toList().size(), 2);
}

void tst_RpcRecords::jsonIsTheTextOfTheMap_data()
{
    // Reuses the response rows together with their two columns, so the rows added below must fill
    // "out" as well. They give it an empty map, which is not read by this test.
    responseMap_data();
    const auto add = [](const char *name, const QString &id, const QVariant &result) {
        RpcResponse response(QVariantMap{{QStringLiteral("id"), id}});
        response.setResult(result);
        QTest::newRow(name) << response << QVariantMap();
    };
    add("id with quote and backslash", QStringLiteral("a\"b\\c"), 1);
    add("id with control characters", QStringLiteral("a\nb\x01\x7f"), 1);
    // The UTF-8 bytes of U+00E9 and of the line separator U+2028, a two-byte and a three-byte
    // sequence.
    add("id beyond ASCII", QString::fromUtf8("\xc3\xa9\xe2\x80\xa8"), 1);
    add("text result to escape", QStringLiteral("1"), QStringLiteral("\"\\/\t\u00e9"));
    add("fraction", QStringLiteral("1"), 1.0 / 3);
    add("large integer", QStringLiteral("1"), qint64(1) << 60);
    add("largest exact integer", QStringLiteral("1"), qint64(1) << 53);
    // A double holds integers exactly up to 2^53 = 9007199254740992. This one, 9007199254740993,
    // would become ...992 on a way through double, so both writers must treat it alike.
    add("first inexact integer", QStringLiteral("1"), (qint64(1) << 53) + 1);
    add("lowest exact integer", QStringLiteral("1"), -(qint64(1) << 53));
    add("negative", QStringLiteral("1"), -5);
    // -2147483648 has no positive counterpart in int, so a writer that negates first and then
    // prints the digits would go wrong here.
    add("lowest int", QStringLiteral("1"), std::numeric_limits<int>::min());
    add("highest unsigned", QStringLiteral("1"), std::numeric_limits<uint>::max());
    add("unsigned 64 bits", QStringLiteral("1"), std::numeric_limits<quint64>::max());
    add("true", QStringLiteral("1"), true);
    add("empty text", QStringLiteral("1"), QStringLiteral(""));
    add("bytes", QStringLiteral("1"), QByteArray("b\"y"));
    // The map sorts its keys, so "a" precedes "b" whatever the order here; the list also holds an
    // invalid QVariant between two valid values.
    add("nested result", QStringLiteral("1"),
        QVariantMap{{QStringLiteral("b"), QVariantList{1, QVariant(), true}}, {QStringLiteral("a"), QVariantMap()}});
    add("no JSON form", QStringLiteral("1"), QPoint(1, 2));
    // With all members set the row also covers key order, since a QVariantMap keeps its keys
    // sorted: error, id, result, status, t, value.
    RpcResponse everything(QVariantMap{{QStringLiteral("id"), QStringLiteral("9")}});
    everything.setResult(QStringLiteral("r"));
    everything.setError(RpcResponse::ServerOrigin, RpcResponse::MethodNotFound);
    everything.setStatus(RpcResponse::Exception);
    everything.setValue(QVariantList{QStringLiteral("v")});
    QTest::newRow("every member") << everything << QVariantMap();
}

// The answer is written directly rather than through its map: the text must stay what the
// general JSON writer makes of the map, byte for byte.
void tst_RpcRecords::jsonIsTheTextOfTheMap()
{
    QFETCH(RpcResponse, response);
    QCOMPARE(response.toJSon(), JSon::writeToByteArray(response.toMap()));
}

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included below
// for its slots to be found.
QTEST_MAIN(tst_RpcRecords)
#include "tst_rpcrecords.moc"
