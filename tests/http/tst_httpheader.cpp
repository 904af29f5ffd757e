/*
 * Checks header lookup and cookie parsing from tables of rows, and checks with real threads how
 * the pool places objects and posted calls. Each _data method fills the columns that the test of
 * the same stem fetches by name, once per row. The pool test has no table and rests on the order
 * in which it adds objects and posts calls.
 */
#include "httpheader.h"
#include "threadpool.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <future>

class tst_HttpHeader : public QObject
{
    Q_OBJECT
private slots:
    void hasValue_data();
    void hasValue();
    void parseCookieHeader_data();
    void parseCookieHeader();
    void threadPoolMovesObjects();
};

void tst_HttpHeader::hasValue_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("has");

    QTest::newRow("single") << QStringList{"Upgrade: websocket"} << "upgrade" << "websocket" << true;
    QTest::newRow("in a list") << QStringList{"Connection: keep-alive, Upgrade"} << "Connection" << "Upgrade" << true;
    QTest::newRow("other case") << QStringList{"Connection: keep-alive, upgrade"} << "connection" << "Upgrade" << true;
    // The wanted "c" is found only if the lookup goes on to the second line of the same name and
    // splits it at the comma.
    QTest::newRow("on a repeated line") << QStringList{"Sec-WebSocket-Protocol: a", "Sec-WebSocket-Protocol: b, c"}
                                        << "sec-websocket-protocol" << "c" << true;
    QTest::newRow("part of a value") << QStringList{"Connection: Upgraded"} << "Connection" << "Upgrade" << false;
    QTest::newRow("missing") << QStringList{"Upgrade: websocket"} << "Connection" << "Upgrade" << false;
}

void tst_HttpHeader::hasValue()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(bool, has);
    QHttpRequestHeader request("GET", "/");
    // The value is the rest after the first colon, so colons inside it survive. Adding instead of
    // setting gives the row with a repeated name both of its lines.
    for (const QString &line : lines)
        request.addValue(line.section(':', 0, 0), line.section(':', 1).trimmed());
    const HttpHeader header(request);
    QCOMPARE(header.hasValue(name, value), has);
    QCOMPARE(header.method(), QString("GET"));
}

void tst_HttpHeader::parseCookieHeader_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("pairs");

    QTest::newRow("two") << QByteArray("session_id=abc; locale=de") << QStringList{"session_id=abc", "locale=de"};
    QTest::newRow("same name twice") << QByteArray("a=1;a=2") << QStringList{"a=1", "a=2"};
    // The quotes go but the blank between them stays, the empty piece between the semicolons gives
    // no cookie, and "b=" gives one with an empty value.
    QTest::newRow("quoted and blanks") << QByteArray("  a = \"x y\" ;; b=") << QStringList{"a=x y", "b="};
    QTest::newRow("value with equals") << QByteArray("t=a=b") << QStringList{"t=a=b"};
    QTest::newRow("empty") << QByteArray() << QStringList{};
}

void tst_HttpHeader::parseCookieHeader()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, pairs);
    QStringList got;
    for (const QNetworkCookie &cookie : HttpHeader::parseCookieHeader(line))
        got.append(QString::fromLatin1(cookie.name() + '=' + cookie.value()));
    QCOMPARE(got, pairs);
}

void tst_HttpHeader::threadPoolMovesObjects()
{
    ThreadPool pool(2);
    QCOMPARE(pool.count(), 2);
    // Objects go to the threads in turn; one with a parent stays where it is.
    auto *a = new QObject;
    auto *b = new QObject;
    QThread *ta = pool.add(a);
    QThread *tb = pool.add(b);
    QVERIFY(ta && tb && ta != tb);
    QCOMPARE(a->thread(), ta);
    QObject parent;
    auto *child = new QObject(&parent);
    // The refused child takes no turn: the next object still goes to the first thread.
    QVERIFY(!pool.add(child));
    auto *c = new QObject;
    auto *last = new QObject;
    QCOMPARE(pool.add(c), ta);
    QCOMPARE(pool.add(last), tb);

    // A posted call runs on its object's thread behind what that thread was given before; one
    // whose object was deleted before it ran is dropped. The first call holds the thread until
    // every call is posted.
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<QThread *> ranOn{nullptr};
    std::atomic_bool dropped{true};
    std::atomic_bool done{false};
    const QPointer<QObject> watch(b);
    pool.post(b, [opened, b] {
        opened.wait();
        delete b;
    });
    pool.post(b, [&dropped] { dropped = false; });
    pool.post(c, [&ranOn] { ranOn = QThread::currentThread(); });
    pool.post(last, [&done] { done = true; });
    gate.set_value();
    // This flag is set on the thread of b, behind both calls posted for b, so the dropped call has
    // had its turn by now. The call for c runs on the other thread and needs a wait of its own.
    QTRY_VERIFY(done);
    QVERIFY(dropped);
    QVERIFY(watch.isNull());
    QTRY_COMPARE(ranOn.load(), ta);
}

QTEST_MAIN(tst_HttpHeader)
#include "tst_httpheader.moc"
