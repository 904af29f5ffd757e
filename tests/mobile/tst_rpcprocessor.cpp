// The JSON-RPC processor and its service sources: the built-in test service, script files and
// plug-in libraries beside the program (the plug-ins are built with this test and take the
// message records from this program), and the checks on client-named services.
#include "json.h"
#include "rpcprocessor.h"
#include "rpcresponse.h"
#include "rpctestservice.h"
#include "simpleexception.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTextCodec>
#include <QtTest>

namespace {

// Base names of the two test plug-ins, without prefix or suffix: the warning expected in
// pluginWithoutInterfaceIsTriedAgain shows the second one resolved to libquvtestrpcnointerface.so.
// They serve both as entries of the file service list and as the service name in a request.
const QString EchoPlugin = QStringLiteral("quvtestrpcecho");
const QString NoInterfacePlugin = QStringLiteral("quvtestrpcnointerface");

// JSON is the default because the processor answers other content types with an error;
// bodyDecoding passes its own types to check that.
QHttpRequestHeader postHeader(const QString &contentType = QStringLiteral("application/json"))
{
    QHttpRequestHeader header(QStringLiteral("POST"), QStringLiteral("/"));
    header.setValue(QStringLiteral("Content-Type"), contentType);
    return header;
}

// Sends the request through the real JSON path in both directions, so the tests see what a client
// would see. When the processor defers an answer it throws SimpleException, which passes straight
// through here: the caller must catch it, and responseHeader is then left untouched.
QVariantMap call(RpcProcessor &processor, const QVariantMap &request, QHttpResponseHeader *responseHeader = nullptr)
{
    QHttpResponseHeader header(200);
    const QByteArray body = processor.processPostRequest(postHeader(), JSon::writeToByteArray(request), header);
    if (responseHeader)
        *responseHeader = header;
    return JSon::read(body).toMap();
}

// The id goes out as the number 1, while the answers are expected to carry it as the string "1".
// Params default to an empty list.
QVariantMap request(const QString &service, const QString &method, const QVariant &params = QVariantList(),
                    const QString &version = QString())
{
    QVariantMap map{{QStringLiteral("id"), 1}, {QStringLiteral("service"), service}, {QStringLiteral("method"), method},
                    {QStringLiteral("params"), params}};
    // The key is left out entirely when no version is asked for, so an empty version in a test row
    // means a request without a version, not one with an empty string.
    if (!version.isEmpty())
        map.insert(QStringLiteral("version"), version);
    return map;
}

// The error as the processor itself reports it, with origin 1 and no message. Tests compare the
// whole map, so an extra member fails them too. In this test code 2 stands for a service or body
// that was not accepted, and 7 for a version mismatch; code 4 also carries a message and is
// therefore spelled out where it is checked.
QVariantMap errorMap(int code)
{
    return {{QStringLiteral("origin"), 1}, {QStringLiteral("code"), code}};
}

} // namespace

// Drives one RpcProcessor through its public calls and checks the decoded answers. Qt Test runs
// init and cleanup around each data row, so a row starts with a new processor and without the
// scripts of the row before. Most tests build a map with request, pass it to call and compare the
// error or result member; the tests of parked calls instead catch the exception and wait for the
// deferredResponse signal. Script services are real files that writeScript puts beside the
// executable, where the processor looks for them.
class tst_RpcProcessor : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void testService_data();
    void testService();
    void testServiceIsOffUnlessSwitchedOn();
    void testObjectKeepsItsId();
    void sleepAnswersLater();
    void waitsAreCapped_data();
    void waitsAreCapped();
    void refusedNames_data();
    void refusedNames();
    void pluginAnswersWithTheProgramsRecords();
    void pluginWithoutInterfaceIsTriedAgain();
    void versionCheck_data();
    void versionCheck();
    void contentTypeOfTheService_data();
    void contentTypeOfTheService();
    void bodyDecoding_data();
    void bodyDecoding();
    void scriptServices_data();
    void scriptServices();
    void scriptWinsOverLibrary();
    void rawQueryCall();

private:
    // Returns the path written, or an empty string on failure, which callers check with QVERIFY
    // before they trust the answer of the processor.
    QString writeScript(const QString &name, const QByteArray &text);
    RpcProcessor *processor = nullptr;
    // Files written by the current row. Cleanup deletes them, since a left-over script would
    // change later rows: one named like the echo plug-in would answer in place of the library.
    QStringList m_written;
};

// A new processor for each row keeps loaded services, script variables, the wait limit and the
// service list from leaking into the next one.
void tst_RpcProcessor::init()
{
    processor = new RpcProcessor;
    // Needed because the test service is off in a new processor; without it the requests to that
    // service would get error 2.
    processor->setTestServiceEnabled(true);
    // Only listed names may be loaded from files. Tests that need another name append it to this
    // list.
    processor->setFileServices({EchoPlugin, NoInterfacePlugin, QStringLiteral("rpctst_script")});
}

// Qt Test calls this after a failed row as well, so an early return from QVERIFY or QCOMPARE
// leaves no scripts behind.
void tst_RpcProcessor::cleanup()
{
    delete processor;
    processor = nullptr;
    for (const QString &path : qAsConst(m_written))
        QFile::remove(path);
    m_written.clear();
    // The list of written files does not cover the folder that writeScript creates for a name such
    // as rpctst_sub/evil, so the folder is removed separately.
    QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/rpctst_sub")).removeRecursively();
}

QString tst_RpcProcessor::writeScript(const QString &name, const QByteArray &text)
{
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + name + QStringLiteral(".js");
    // The name may hold a folder, as in rpctst_sub/evil, and opening a file does not create its
    // parent folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return QString();
    // Recorded only once the text has been accepted in full. The file is flushed and closed when
    // the function returns, so a following call can read it.
    m_written << path;
    return path;
}

void tst_RpcProcessor::testService_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariant>("params");
    QTest::addColumn<QVariant>("result");
    // An invalid QVariant as the expected result means that the answer must have no result member
    // at all.
    const QVariant none;
    QTest::newRow("echo") << "echo" << QVariant(QVariantList{QStringLiteral("hi"), 2}) << QVariant(QStringLiteral("hi"));
    QTest::newRow("echo nothing") << "echo" << QVariant(QVariantList()) << none;
    QTest::newRow("sink without wait") << "getNull" << QVariant(QVariantList()) << none;
    // Zero and negative waits must be answered at once with the argument itself. Were they
    // deferred, the exception thrown through call would fail the row.
    QTest::newRow("sleep 0") << "sleep" << QVariant(QVariantList{0}) << QVariant(0);
    QTest::newRow("sleep -5") << "sleep" << QVariant(QVariantList{-5}) << QVariant(-5);
    // From here several rows pass an invalid QVariant instead of a list: methods that take no
    // arguments must answer without a parameter list.
    QTest::newRow("getInteger") << "getInteger" << QVariant() << QVariant(1);
    QTest::newRow("getFloat") << "getFloat" << QVariant() << QVariant(1.0 / 3.0);
    QTest::newRow("getString") << "getString" << QVariant() << QVariant(QStringLiteral("Hello world"));
    QTest::newRow("getArrayInteger") << "getArrayInteger" << QVariant() << QVariant(QVariantList{1, 2, 3, 4});
    QTest::newRow("getArrayString") << "getArrayString" << QVariant()
                                    << QVariant(QVariantList{QStringLiteral("one"), QStringLiteral("two"),
                                                             QStringLiteral("three"), QStringLiteral("four")});
    QTest::newRow("getTrue") << "getTrue" << QVariant() << QVariant(true);
    QTest::newRow("getFalse") << "getFalse" << QVariant() << QVariant(false);
    QTest::newRow("isInteger 1") << "isInteger" << QVariant(QVariantList{1}) << QVariant(true);
    QTest::newRow("isInteger 1.5") << "isInteger" << QVariant(QVariantList{1.5}) << QVariant(false);
    QTest::newRow("isInteger x") << "isInteger" << QVariant(QVariantList{QStringLiteral("x")}) << QVariant(false);
    QTest::newRow("isFloat") << "isFloat" << QVariant(QVariantList{1.5}) << QVariant(true);
    QTest::newRow("isString x") << "isString" << QVariant(QVariantList{QStringLiteral("x")}) << QVariant(true);
    QTest::newRow("isString 1") << "isString" << QVariant(QVariantList{1}) << QVariant(false);
    QTest::newRow("isBoolean") << "isBoolean" << QVariant(QVariantList{false}) << QVariant(true);
    QTest::newRow("isArray") << "isArray" << QVariant(QVariantList{QVariantList{1}}) << QVariant(true);
    QTest::newRow("isObject") << "isObject" << QVariant(QVariantList{QVariantMap{{QStringLiteral("a"), 1}}}) << QVariant(true);
    QTest::newRow("isNull null") << "isNull" << QVariant(QVariantList{QVariant()}) << QVariant(true);
    QTest::newRow("isNull 0") << "isNull" << QVariant(QVariantList{0}) << QVariant(false);
    QTest::newRow("getParams") << "getParams" << QVariant(QVariantList{1, QStringLiteral("b")}) << QVariant(QVariantList{1, QStringLiteral("b")});
    QTest::newRow("getParam") << "getParam" << QVariant(QVariantList{QStringLiteral("p"), 2}) << QVariant(QStringLiteral("p"));
}

void tst_RpcProcessor::testService()
{
    QFETCH(QString, method);
    QFETCH(QVariant, params);
    QFETCH(QVariant, result);
    const QVariantMap answer = call(*processor, request(QString::fromLatin1(RpcProcessor::TestServiceName), method, params));
    QCOMPARE(answer.value(QStringLiteral("id")).toString(), QStringLiteral("1"));
    QVERIFY(!answer.contains(QStringLiteral("error")));
    if (result.isNull()) {
        // Null results leave the member out: neither result nor error.
        QCOMPARE(answer.keys(), (QStringList{QStringLiteral("id"), QStringLiteral("t")}));
        return;
    }
    // A third does not survive as exact decimal text, so doubles go through the fuzzy comparison
    // of QCOMPARE. Other values are compared as JSON text, where it does not matter which QVariant
    // number type the reader chose.
    if (result.type() == QVariant::Double)
        QCOMPARE(answer.value(QStringLiteral("result")).toDouble(), result.toDouble());
    else
        QCOMPARE(JSon::writeToByteArray(answer.value(QStringLiteral("result"))), JSon::writeToByteArray(result));
}

void tst_RpcProcessor::testServiceIsOffUnlessSwitchedOn()
{
    const QVariantMap unknown = call(*processor, request(QStringLiteral("qooxdoo.test"), QStringLiteral("noSuchMethod")));
    QCOMPARE(unknown.value(QStringLiteral("error")).toMap(),
             (QVariantMap{{QStringLiteral("origin"), 1}, {QStringLiteral("code"), 4}, {QStringLiteral("message"), QStringLiteral("Method Not Found")}}));
    QVERIFY(!unknown.contains(QStringLiteral("result")));
    // Any invokable of the object is no method of the service.
    QCOMPARE(call(*processor, request(QStringLiteral("qooxdoo.test"), QStringLiteral("deleteLater"))).value(QStringLiteral("error")).toMap()
                 .value(QStringLiteral("code")).toInt(), 4);

    // A second processor that is never switched on. Its answer is the plain error 2, the same as
    // for a name that is not listed, so a client cannot tell that the service exists.
    RpcProcessor off;
    QCOMPARE(call(off, request(QStringLiteral("qooxdoo.test"), QStringLiteral("getInteger"))).value(QStringLiteral("error")).toMap(), errorMap(2));
}

// Two calls on the same processor must yield the same id, so the object behind getObject has to
// outlive a single call.
void tst_RpcProcessor::testObjectKeepsItsId()
{
    const QVariantMap first = call(*processor, request(QStringLiteral("qooxdoo.test"), QStringLiteral("getObject")));
    const QVariantMap second = call(*processor, request(QStringLiteral("qooxdoo.test"), QStringLiteral("getObject")));
    QVERIFY(first.value(QStringLiteral("result")).toMap().contains(QStringLiteral("id")));
    QCOMPARE(first.value(QStringLiteral("result")), second.value(QStringLiteral("result")));
    const QVariantMap stamp = call(*processor, request(QStringLiteral("qooxdoo.test"), QStringLiteral("getCurrentTimestamp")))
                                  .value(QStringLiteral("result")).toMap();
    // The json member counts seconds since the epoch. Five seconds of tolerance cover a slow run
    // between the answer and the clock reading here.
    QVERIFY(qAbs(stamp.value(QStringLiteral("json")).toLongLong() - QDateTime::currentSecsSinceEpoch()) < 5);
    QVERIFY(stamp.contains(QStringLiteral("now")));
}

// The wait parks the call; the answer comes from a timer, so the caller's thread is free.
void tst_RpcProcessor::sleepAnswersLater()
{
    // The spy has to exist before the call, or an answer could be missed. Of the signal's
    // arguments this test reads the first, the key, and the third, the JSON body.
    QSignalSpy answers(processor, &RpcProcessor::deferredResponse);
    QString key;
    QElapsedTimer clock;
    clock.start();
    try {
        call(*processor, request(QStringLiteral("qooxdoo.test"), QStringLiteral("sleep"), QVariantList{1}));
        QFAIL("the call was answered at once");
    } catch (const SimpleException &deferral) {
        // The exception is not a failure here: its message is the key by which the later answer is
        // matched to this call.
        key = deferral.message();
    }
    // No event loop has run since the call, so an answer already recorded would mean it was sent
    // before the caller could know the key.
    QVERIFY(answers.isEmpty());
    QCOMPARE(key.size(), 32);
    QVERIFY(answers.wait(3000));
    // One second was asked for; the 100 ms of slack allow for a timer that fires slightly early.
    QVERIFY(clock.elapsed() >= 900);
    QCOMPARE(answers.first().at(0).toString(), key);
    const QVariantMap answer = JSon::read(answers.first().at(2).toByteArray()).toMap();
    QCOMPARE(answer.value(QStringLiteral("result")).toInt(), 1);
    QCOMPARE(answer.value(QStringLiteral("id")).toString(), QStringLiteral("1"));
}

// Any caller may ask for a wait: a long one is cut to the limit, not turned into a hung call.
void tst_RpcProcessor::waitsAreCapped_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QVariant>("result");
    // The expected result is the number of seconds asked for, not the time really waited: with the
    // limit at 200 ms the answer still says 3600.
    QTest::newRow("sleep an hour") << "sleep" << 3600 << QVariant(3600);
    // Seconds that overflow an int once counted in milliseconds.
    QTest::newRow("sleep int max") << "sleep" << 2147483647 << QVariant(2147483647);
    // Sink is parked even with 0 as its argument, unlike sleep 0, and in the end answers without a
    // result.
    QTest::newRow("sink") << "sink" << 0 << QVariant();
}

void tst_RpcProcessor::waitsAreCapped()
{
    QFETCH(QString, method);
    QFETCH(int, seconds);
    QFETCH(QVariant, result);
    // Checks the default limit of one minute, in milliseconds, on an untouched processor, because
    // the next line shortens it for the one under test.
    QCOMPARE(RpcProcessor().testWaitLimit(), 60 * 1000);
    processor->setTestWaitLimit(200);
    QSignalSpy answers(processor, &RpcProcessor::deferredResponse);
    QElapsedTimer clock;
    clock.start();
    try {
        call(*processor, request(QStringLiteral("qooxdoo.test"), method, QVariantList{seconds}));
        QFAIL("the call was answered at once");
    } catch (const SimpleException &) {
    }
    QVERIFY(answers.wait(5000));
    // The lower bound shows that the call really waited for about the 200 ms limit; the 5 seconds
    // above show that the hour was cut.
    QVERIFY(clock.elapsed() >= 150);
    const QVariantMap answer = JSon::read(answers.first().at(2).toByteArray()).toMap();
    QVERIFY(!answer.contains(QStringLiteral("error")));
    // A null result leaves the member out.
    QCOMPARE(answer.contains(QStringLiteral("result")), result.isValid());
    // For sink both sides are invalid and convert to 0, so this line holds and the check before it
    // decides.
    QCOMPARE(answer.value(QStringLiteral("result")).toLongLong(), result.toLongLong());
}

void tst_RpcProcessor::refusedNames_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<bool>("listed");
    // Each listed row is put on the allowed list first, so only the check of the name itself can
    // refuse it. This one would resolve to rpctst_script.js, which exists and is listed under its
    // plain name.
    QTest::newRow("climbs out") << "rpctst_sub/../rpctst_script" << true;
    QTest::newRow("sub folder") << "rpctst_sub/evil" << true;
    QTest::newRow("two dots") << "rpctst_sub..evil" << true;
    QTest::newRow("back slash") << "rpctst_sub\\evil" << true;
    // The opposite case: a harmless name with a script in place, refused only because it is
    // missing from the list.
    QTest::newRow("not listed") << "rpctst_unlisted" << false;
    QTest::newRow("empty") << "" << true;
}

void tst_RpcProcessor::refusedNames()
{
    QFETCH(QString, service);
    QFETCH(bool, listed);
    // Scripts that would answer if the name were taken as a path.
    const QByteArray answering = "function processPostRequest(m, p) { return 'ran'; }";
    QVERIFY(!writeScript(QStringLiteral("rpctst_script"), answering).isEmpty());
    QVERIFY(!writeScript(QStringLiteral("rpctst_sub/evil"), answering).isEmpty());
    QVERIFY(!writeScript(QStringLiteral("rpctst_sub..evil"), answering).isEmpty());
    QVERIFY(!writeScript(QStringLiteral("rpctst_unlisted"), answering).isEmpty());
    // Appends to the list from init instead of replacing it, so the ordinary names remain allowed
    // beside the odd one.
    if (listed)
        processor->setFileServices(processor->fileServices() << service);
    const QVariantMap answer = call(*processor, request(service, QStringLiteral("m")));
    QCOMPARE(answer.value(QStringLiteral("error")).toMap(), errorMap(2));
    QVERIFY(!answer.contains(QStringLiteral("result")));
}

// The echo plug-in returns the request as it saw it. Reading "rq", the method and the parameters
// from its answer shows that the message record built in this program is understood inside the
// library.
void tst_RpcProcessor::pluginAnswersWithTheProgramsRecords()
{
    const QVariantMap answer = call(*processor, request(EchoPlugin, QStringLiteral("m"), QVariantList{1, QStringLiteral("two")}));
    const QVariantMap seen = answer.value(QStringLiteral("result")).toMap();
    QCOMPARE(seen.value(QStringLiteral("t")).toString(), QStringLiteral("rq"));
    QCOMPARE(seen.value(QStringLiteral("method")).toString(), QStringLiteral("m"));
    QCOMPARE(seen.value(QStringLiteral("params")).toList(), (QVariantList{1, QStringLiteral("two")}));
    QCOMPARE(seen.value(QStringLiteral("initialised")).toBool(), true);
    // A value returned without invoking becomes the error.
    QCOMPARE(call(*processor, request(EchoPlugin, QStringLiteral("fail"))).value(QStringLiteral("error")).toMap(),
             (QVariantMap{{QStringLiteral("origin"), 2}, {QStringLiteral("code"), 99}}));
}

void tst_RpcProcessor::pluginWithoutInterfaceIsTriedAgain()
{
    // Qt Test fails a test when an announced message does not arrive. Announcing both warnings in
    // each round therefore proves that the second call tries to load the library again and does
    // not reuse a remembered failure.
    for (int round = 0; round < 2; ++round) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Object does not implement RpcServiceInterface: ")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Service not loaded: quvtestrpcnointerface .*/libquvtestrpcnointerface\\.so")));
        QCOMPARE(call(*processor, request(NoInterfacePlugin, QStringLiteral("m"))).value(QStringLiteral("error")).toMap(), errorMap(2));
    }
}

void tst_RpcProcessor::versionCheck_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("refused");
    QTest::newRow("plug-in, other version") << EchoPlugin << "3" << true;
    QTest::newRow("plug-in, its version") << EchoPlugin << "2" << false;
    // With an empty version the request has no version member, and then nothing is compared.
    QTest::newRow("plug-in, none asked") << EchoPlugin << "" << false;
    QTest::newRow("script, other version") << "rpctst_script" << "1" << true;
    QTest::newRow("script, its version") << "rpctst_script" << "5" << false;
    // A service that states no version accepts whatever is asked, here 9.
    QTest::newRow("service without version") << "qooxdoo.test" << "9" << false;
}

void tst_RpcProcessor::versionCheck()
{
    QFETCH(QString, service);
    QFETCH(QString, version);
    QFETCH(bool, refused);
    QVERIFY(!writeScript(QStringLiteral("rpctst_script"),
                         "function version() { return '5'; }\nfunction processPostRequest(m, p) { return 1; }").isEmpty());
    // All rows use getInteger because the test service needs a method that exists; the script
    // ignores the method name.
    const QVariantMap answer = call(*processor, request(service, QStringLiteral("getInteger"), QVariantList(), version));
    // A row that should pass but got some other error would satisfy this comparison; the check for
    // a result below catches it.
    QCOMPARE(answer.value(QStringLiteral("error")).toMap() == errorMap(7), refused);
    QCOMPARE(answer.contains(QStringLiteral("result")), !refused);
}

void tst_RpcProcessor::contentTypeOfTheService_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("sent");
    // The row with an empty type calls the method m, which leaves the header alone, so the
    // processor's own default must appear. The other rows call contentType with the wanted value.
    QTest::newRow("none set") << "" << "application/json; charset=UTF-8";
    // The value x is a request for no content type: the header must come out empty, not as x and
    // not as the default.
    QTest::newRow("x asks for none") << "x" << "";
    QTest::newRow("kept") << "text/plain" << "text/plain";
}

void tst_RpcProcessor::contentTypeOfTheService()
{
    QFETCH(QString, asked);
    QFETCH(QString, sent);
    QHttpResponseHeader header;
    call(*processor, request(EchoPlugin, asked.isEmpty() ? QStringLiteral("m") : QStringLiteral("contentType"), QVariantList{asked}), &header);
    QCOMPARE(header.value(QStringLiteral("Content-Type")), sent);
}

void tst_RpcProcessor::bodyDecoding_data()
{
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QVariant>("result");
    // An unfinished request: it stops inside the first string of params, and each row adds the
    // rest of the text and closes the string, the list and the object.
    const QByteArray head = "{\"id\": 1, \"service\": \"qooxdoo.test\", \"method\": \"echo\", \"params\": [\"";
    // The same word in two encodings: é is the single byte e9 in Latin-1 and the pair c3 a9 in
    // UTF-8. Decoded with the wrong charset, the result would differ.
    QTest::newRow("Latin-1") << "application/json; charset=ISO-8859-1" << QByteArray(head + "caf\xe9\"]}") << QVariant(QStringLiteral("caf\u00e9"));
    QTest::newRow("UTF-8 by default") << "application/json" << QByteArray(head + "caf\xc3\xa9\"]}") << QVariant(QStringLiteral("caf\u00e9"));
    // A charset without a codec must fall back to UTF-8 instead of refusing the call.
    QTest::newRow("unknown charset") << "application/json; charset=no-such-codec" << QByteArray(head + "caf\xc3\xa9\"]}")
                                     << QVariant(QStringLiteral("caf\u00e9"));
    // This body and the next are complete, valid requests, so the error they expect can only come
    // from the content type.
    QTest::newRow("plain text") << "text/plain" << QByteArray(head + "x\"]}") << QVariant();
    QTest::newRow("form") << "multipart/form-data; boundary=x" << QByteArray(head + "x\"]}") << QVariant();
    QTest::newRow("no JSON") << "application/json" << QByteArray("{service") << QVariant();
}

void tst_RpcProcessor::bodyDecoding()
{
    QFETCH(QString, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QVariant, result);
    // True only for the row with broken JSON. Announcing the warning for the other rows would fail
    // them, as it never arrives there.
    if (!body.startsWith("{\""))
        QTest::ignoreMessage(QtWarningMsg, "RpcProcessor::processPostRequest: error parse JSON");
    QHttpResponseHeader header;
    const QVariantMap answer = JSon::read(processor->processPostRequest(postHeader(contentType), body, header)).toMap();
    if (result.isValid())
        QCOMPARE(answer.value(QStringLiteral("result")), result);
    else
        QCOMPARE(answer.value(QStringLiteral("error")).toMap(), errorMap(2));
}

void tst_RpcProcessor::scriptServices_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QVariantMap>("answer");
    const QVariantMap base{{QStringLiteral("t"), QStringLiteral("rs")}, {QStringLiteral("id"), QStringLiteral("1")}};
    QVariantMap result = base;
    result.insert(QStringLiteral("result"), QVariantMap{{QStringLiteral("m"), QStringLiteral("hello")},
                                                        {QStringLiteral("p"), QVariantList{1, QStringLiteral("x")}}});
    QTest::newRow("result") << QByteArray("function processPostRequest(m, p) { return {m: m, p: p}; }") << result;
    QVariantMap thrown = base;
    thrown.insert(QStringLiteral("error"), QVariantMap{{QStringLiteral("code"), 5}, {QStringLiteral("what"), QStringLiteral("no")}});
    // A thrown object becomes the error member as it is, with no origin added.
    QTest::newRow("thrown object") << QByteArray("function processPostRequest(m, p) { throw {code: 5, what: 'no'}; }") << thrown;
    // A script without the function, or one that does not parse, gives an answer with neither
    // result nor error, just the type and the id.
    QTest::newRow("no function") << QByteArray("var x = 1;") << base;
    QTest::newRow("syntax error") << QByteArray("function processPostRequest( {") << base;
    QVariantMap state = base;
    state.insert(QStringLiteral("result"), 2);
    // The counter returns 1 on the first call and 2 on the second, so a result of 2 shows that the
    // script is loaded once and keeps its variables between calls.
    QTest::newRow("state kept") << QByteArray("var n = 0; function processPostRequest(m, p) { return ++n; }") << state;
}

void tst_RpcProcessor::scriptServices()
{
    QFETCH(QByteArray, script);
    QFETCH(QVariantMap, answer);
    QVERIFY(!writeScript(QStringLiteral("rpctst_script"), script).isEmpty());
    const QVariantMap call1 = call(*processor, request(QStringLiteral("rpctst_script"), QStringLiteral("hello"), QVariantList{1, QStringLiteral("x")}));
    const QVariantMap call2 = call(*processor, request(QStringLiteral("rpctst_script"), QStringLiteral("hello"), QVariantList{1, QStringLiteral("x")}));
    // Only the counter row expects a plain integer, and it needs the second answer; the other rows
    // are judged by the first.
    const QVariantMap seen = answer.value(QStringLiteral("result")).type() == QVariant::Int ? call2 : call1;
    QCOMPARE(JSon::writeToByteArray(seen), JSon::writeToByteArray(answer));
}

// Script and library share one name here, and the new processor has loaded neither, so the answer
// shows which one is looked up first.
void tst_RpcProcessor::scriptWinsOverLibrary()
{
    QVERIFY(!writeScript(EchoPlugin, "function processPostRequest(m, p) { return 'script'; }").isEmpty());
    QCOMPARE(call(*processor, request(EchoPlugin, QStringLiteral("m"))).value(QStringLiteral("result")).toString(), QStringLiteral("script"));
}

// A GET query becomes a request whose params are the whole query as a map, service and method
// included, with each value a string: p=1 arrives as "1".
void tst_RpcProcessor::rawQueryCall()
{
    QHttpResponseHeader header;
    const QVariantMap answer = JSon::read(processor->processGetRequest("service=" + EchoPlugin.toLatin1() + "&method=b&p=1", header)).toMap();
    const QVariantMap result = answer.value(QStringLiteral("result")).toMap();
    QCOMPARE(result.value(QStringLiteral("method")).toString(), QStringLiteral("b"));
    QCOMPARE(result.value(QStringLiteral("params")).toMap(),
             (QVariantMap{{QStringLiteral("service"), EchoPlugin}, {QStringLiteral("method"), QStringLiteral("b")}, {QStringLiteral("p"), QStringLiteral("1")}}));
    // Without a service there is nothing to call, and the reply is an empty body instead of an
    // error object.
    QVERIFY(processor->processGetRequest("method=b", header).isEmpty());
}

// The generated main creates the application object, which applicationDirPath needs, and the
// timers behind parked calls run once a test waits in an event loop. The moc file is included
// below because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(tst_RpcProcessor)
#include "tst_rpcprocessor.moc"
