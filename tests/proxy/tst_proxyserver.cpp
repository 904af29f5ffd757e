/*
 * Runs a pool of worker programs against a fake worker and checks how they are started, replaced,
 * spoken to and let go. TestPool creates RecordingProcess objects, which live on the pool's
 * threads and pass each message they get to the test's thread by signal; there it is kept in a
 * list, as are the ends and the state changes. Tests fill the pool, and where they need a
 * connected worker they wait for its first "StateChange" message. They then steer the fake by
 * posting Message events to its process object, whose "Action" tells the fake what to do. Since
 * all of this is asynchronous, results are awaited with the QTRY macros, which run the event loop.
 */
#include "fakeworkers.h"
#include "proxyserverbase.h"
#include "proxyserverevent.h"
#include "proxyserverprocess.h"
#include "proxyserverthreadpool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QtTest>

#include <sys/stat.h>

namespace {

struct Message
{
    qint64 pid;
    QVariantMap header;
    QByteArray payload;
};

class RecordingProcess : public ProxyServerProcess
{
    Q_OBJECT
public:
    using ProxyServerProcess::ProxyServerProcess;
    // Runs on the pool thread of the worker, for each message that its program sends.
    void handleProcessMessage(const QVariantMap &header, const QByteArray &payload) override
    {
        // The object lives on a pool thread: the test learns of messages through a queued signal.
        emit received(pid(), header, payload, QThread::currentThread());
        // The normal handling still has to run: it is what turns a "StateChange" message into the
        // worker's state.
        ProxyServerProcess::handleProcessMessage(header, payload);
    }
signals:
    // The thread is passed along because the receiver runs on the test's thread, where
    // currentThread() would no longer tell where the message was handled.
    void received(qint64 pid, const QVariantMap &header, const QByteArray &payload, QThread *thread);
};

class TestPool : public ProxyServerBase
{
    Q_OBJECT
public:
    explicit TestPool(const QStringList &arguments = {})
    {
        setProgram(fakeProgram(QStringLiteral("quvmobile")), arguments, QStringLiteral("-messagesocket"));
        setInitialPoolSize(1);
    }
    // Called here, while the overrides and lists of this class still exist; once the base
    // destructor runs, virtual calls no longer reach them.
    ~TestPool() override { setDestroying(); }

    // The pool calls this for each new worker, so its workers are recording ones.
    ProxyServerProcess *createProcess() override
    {
        auto *p = new RecordingProcess(this);
        // With this object as the receiver, a signal emitted on a pool thread is queued to the
        // test's thread. The lists are touched on that thread alone and need no lock.
        connect(p, &RecordingProcess::received, this,
                [this](qint64 pid, const QVariantMap &h, const QByteArray &payload, QThread *thread) {
                    messages.append({pid, h, payload});
                    threads.insert(thread);
                });
        return p;
    }

    // The messages with this action, in the order they came, as copies. An action nobody sent
    // gives an empty list, so a test can poll the size.
    QList<Message> of(const QString &action) const
    {
        QList<Message> out;
        for (const Message &m : messages) {
            if (m.header.value(QStringLiteral("Action")).toString() == action)
                out.append(m);
        }
        return out;
    }

    QList<Message> messages;
    QSet<QThread *> threads;
    QList<QPair<int, int>> ends; // exit code, status, per event 5
    // One number for each StateChanged event, in order of arrival.
    QList<int> states;

protected:
    void customEvent(QEvent *event) override
    {
        if (const ProxyServerEvent *e = ProxyServerEvent::from(event)) {
            if (e->type() == ProxyServerEvent::Finished)
                ends.append({e->data().value(QStringLiteral("code")).toInt(), e->data().value(QStringLiteral("status")).toInt()});
            if (e->type() == ProxyServerEvent::StateChanged)
                states.append(e->data().value(QStringLiteral("state")).toInt());
        }
        // Comes after the recording, so a test that sees what the pool made of an end finds the
        // end already in the list.
        ProxyServerBase::customEvent(event);
    }
};

} // namespace

class tst_ProxyServer : public QObject
{
    Q_OBJECT
private slots:
    void poolStartsWorkersOnItsThreads();
    void stopCodesGiveUp_data();
    void stopCodesGiveUp();
    void otherEndsRefill_data();
    void otherEndsRefill();
    void workerThatNeverConnects();
    void messagesBothWays();
    void proxyStatesReachTheServer();
    void channelRefusesStrangers();
    void oversizedMessageClosesTheChannel();
    void workerMessagesInPieces_data();
    void workerMessagesInPieces();
    void findAndRemove();
};

void tst_ProxyServer::poolStartsWorkersOnItsThreads()
{
    TestPool pool({QStringLiteral("-fixed")});
    // The pool fills in the two placeholders for each worker; the pattern further down expects 17
    // digits and a pid.
    pool.addGeneratedArgument(QStringLiteral("-log"), QStringLiteral("w_$TIMESTAMP_$PID.log"));
    pool.setInitialPoolSize(3);
    // Three at the start and three more would be 6; the maximum of 4 leaves room for one.
    pool.setMaxPoolSize(4);
    pool.setAdditionalPoolSize(3);
    QSignalSpy started(&pool, &ProxyServerBase::processStarted);
    QElapsedTimer clock;
    clock.start();
    pool.fillInitialProcessPool();
    // Returns before any worker runs.
    QCOMPARE(pool.processCount(), 3);
    // A worker counts in the pool from the moment it is asked for, and as starting until it has
    // reported itself.
    QCOMPARE(pool.startingProcessCount(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("StateChange")).size(), 3, 20000);
    QCOMPARE(pool.startingProcessCount(), 0);
    QCOMPARE(started.size(), 3);
    QCOMPARE(started.at(0).at(1).toString(), pool.program());

    QSet<qint64> pids;
    for (const Message &m : pool.of(QStringLiteral("StateChange"))) {
        const QStringList args = m.header.value(QStringLiteral("Arguments")).toStringList();
        // The order on the command line is fixed: the program's own arguments, the channel option
        // with the address, then the generated ones.
        QCOMPARE(args.mid(0, 3), (QStringList{QStringLiteral("-fixed"), QStringLiteral("-messagesocket"), pool.channelAddress()}));
        QCOMPARE(args.at(3), QStringLiteral("-log"));
        // The pid in the name is that of this test program, the pool's process, and not the
        // worker's.
        QVERIFY2(QRegularExpression(QStringLiteral("^w_\\d{17}_%1\\.log$").arg(QCoreApplication::applicationPid()))
                     .match(args.at(4)).hasMatch(),
                 qPrintable(args.at(4)));
        pids.insert(m.pid);
        QVERIFY(pool.findProcess(m.pid));
        QCOMPARE(pool.findProcess(m.pid)->proxyState(), int(ProxyServerProcess::StateReady));
    }
    // Three different pids: each message came from a worker of its own.
    QCOMPARE(pids.size(), 3);
    // Every worker object lives on a pool thread, none on ours.
    const QList<ProxyServerThread *> poolThreads = pool.threadPool()->threads();
    // The cast serves the lookup alone: it gives the pointer the type of the list's items, and
    // nothing is called through it.
    for (QThread *t : qAsConst(pool.threads))
        QVERIFY(poolThreads.contains(static_cast<ProxyServerThread *>(t)));
    QVERIFY(!pool.threads.contains(QThread::currentThread()));

    QVERIFY(!pool.isMaxProcessCountReached());
    // Asks for three and gets one, since the pool ends at 4. The second call finds the pool full
    // and adds nothing.
    pool.fillAdditionalProcessPool();
    QCOMPARE(pool.processCount(), 4);
    QVERIFY(pool.isMaxProcessCountReached());
    pool.fillAdditionalProcessPool();
    QCOMPARE(pool.processCount(), 4);
}

// Exit codes with which a worker tells the pool to give up instead of starting another.
void tst_ProxyServer::stopCodesGiveUp_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("100") << 100;
    QTest::newRow("101") << 101;
}

void tst_ProxyServer::stopCodesGiveUp()
{
    QFETCH(int, code);
    TestPool pool({QStringLiteral("-fakeexit"), QString::number(code)});
    pool.setInitialPoolSize(2);
    // The spies are set up before the fill so that no signal is missed.
    QSignalSpy stopped(&pool, &ProxyServerBase::stopped);
    QSignalSpy finished(&pool, &ProxyServerBase::processFinished);
    QSignalSpy started(&pool, &ProxyServerBase::processStarted);
    pool.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 20000);
    // Both workers end with the code, yet the pool reports its stop once, with that code.
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(stopped.at(0).at(0).toInt(), code);
    QCOMPARE(pool.processCount(), 0);
    QVERIFY(pool.isStopping());
    // A pool that gave up cannot be filled again: the count stays at 0 and no third start is seen.
    pool.fillInitialProcessPool();
    QCOMPARE(pool.processCount(), 0);
    QCOMPARE(started.size(), 2);
}

// The counterpart of the stop codes: 102 lies right behind them and, like 0 or a crash, brings a
// new worker.
void tst_ProxyServer::otherEndsRefill_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::newRow("exit 0") << QStringList{QStringLiteral("-fakeexit"), QStringLiteral("0")} << int(QProcess::NormalExit);
    QTest::newRow("exit 102") << QStringList{QStringLiteral("-fakeexit"), QStringLiteral("102")} << int(QProcess::NormalExit);
    QTest::newRow("crash") << QStringList{QStringLiteral("-fakecrash")} << int(QProcess::CrashExit);
}

void tst_ProxyServer::otherEndsRefill()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    TestPool pool(arguments);
    QSignalSpy stopped(&pool, &ProxyServerBase::stopped);
    QSignalSpy started(&pool, &ProxyServerBase::processStarted);
    pool.fillInitialProcessPool();
    // Each end brings a new worker; three in a row show the refill goes on.
    QTRY_VERIFY_WITH_TIMEOUT(started.size() >= 3, 30000);
    QCOMPARE(stopped.size(), 0);
    QCOMPARE(pool.ends.first().second, status);
    // Ends of these kinds are not counted as failed starts; if they were, the refill would stop at
    // five, as in workerThatNeverConnects().
    QCOMPARE(pool.failedStartCount(), 0);
}

void tst_ProxyServer::workerThatNeverConnects()
{
    TestPool pool({QStringLiteral("-fakenoconnect")});
    // The pool holds one worker, so the tries come one after another: five of them at 300 ms take
    // at least 1.5 seconds, well within the waits below.
    pool.setConnectTimeout(300);
    QSignalSpy finished(&pool, &ProxyServerBase::processFinished);
    QSignalSpy stopped(&pool, &ProxyServerBase::stopped);
    pool.fillInitialProcessPool();
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= 1, 10000);
    QVERIFY(pool.failedStartCount() >= 1);
    // The worker did not end by itself: the pool killed it when the time was up, which QProcess
    // reports as a crash.
    QCOMPARE(pool.ends.first().second, int(QProcess::CrashExit));
    // A program that never connects is not started without end.
    QTRY_COMPARE_WITH_TIMEOUT(pool.failedStartCount(), 5, 20000);
    // The fifth end refilled nothing: the pool stays empty.
    QTRY_COMPARE_WITH_TIMEOUT(pool.processCount(), 0, 10000);
    // Read again once the pool is empty: a sixth try would have raised the count.
    QCOMPARE(pool.failedStartCount(), 5);
    // Running out of tries is not a stop: the signal belongs to the exit codes of
    // stopCodesGiveUp().
    QCOMPARE(stopped.size(), 0);
}

void tst_ProxyServer::messagesBothWays()
{
    TestPool pool;
    pool.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("StateChange")).size(), 1, 20000);
    ProxyServerProcess *worker = pool.findProcess(pool.messages.first().pid);
    // 2 MiB is far more than a socket usually takes in one write, so the message has to be put
    // together from many reads on both sides. The filling runs through all byte values, zeros
    // included.
    QByteArray payload(2 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i);
    const QVariantMap header{{QStringLiteral("Action"), QStringLiteral("Anything")},
                             {QStringLiteral("Number"), 7},
                             {QStringLiteral("List"), QStringList{QStringLiteral("a"), QStringLiteral("b")}}};
    // The worker object lives on a pool thread, so it is reached by an event and not by a direct
    // call. postEvent() takes ownership of the event, which must therefore be on the heap.
    QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message,
                                                             QVariantMap{{QStringLiteral("header"), header},
                                                                         {QStringLiteral("data"), payload}}));
    QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("Echo")).size(), 1, 10000);
    // The fake sends back the header it got under "Received", with the same payload, so both have
    // made the trip twice.
    QCOMPARE(pool.of(QStringLiteral("Echo")).first().header.value(QStringLiteral("Received")).toMap(), header);
    QCOMPARE(pool.of(QStringLiteral("Echo")).first().payload, payload);

    // A request goes out as one "HttpRequest" with its own id.
    QString requestId;
    // A direct call to the worker has to happen on its own thread, and runHere() takes it there.
    // The id it returns is compared once the echo has come back.
    static_cast<ProxyServerThread *>(worker->thread())->runHere([&] {
        requestId = worker->newProcessRequest("GET / HTTP/1.1\r\n\r\n", "body");
    });
    QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("Echo")).size(), 2, 10000);
    const QVariantMap echoed = pool.of(QStringLiteral("Echo")).at(1).header.value(QStringLiteral("Received")).toMap();
    QCOMPARE(echoed.value(QStringLiteral("Action")).toString(), QStringLiteral("HttpRequest"));
    QCOMPARE(echoed.value(QStringLiteral("RequestId")).toString(), requestId);
    QCOMPARE(pool.of(QStringLiteral("Echo")).at(1).payload, QByteArray("body"));
}

void tst_ProxyServer::proxyStatesReachTheServer()
{
    TestPool pool;
    pool.fillInitialProcessPool();
    // A connected worker reports itself ready, and that is the one state seen so far.
    QTRY_COMPARE_WITH_TIMEOUT(pool.states, QList<int>{ProxyServerProcess::StateReady}, 20000);
    ProxyServerProcess *worker = pool.findProcess(pool.messages.first().pid);
    // From this thread, as the gateway reserves a worker.
    worker->setProxyState(ProxyServerProcess::StateReserved);
    // Setting the state it already has makes no event: 3 appears once in the list below.
    worker->setProxyState(ProxyServerProcess::StateReserved);
    // "Say" makes the fake send the inner "Reply" map as a message of its own, here a change to
    // "Working".
    QCoreApplication::postEvent(worker, new ProxyServerEvent(
                                            ProxyServerEvent::Message,
                                            QVariantMap{{QStringLiteral("header"),
                                                         QVariantMap{{QStringLiteral("Action"), QStringLiteral("Say")},
                                                                     {QStringLiteral("Reply"),
                                                                      QVariantMap{{QStringLiteral("Action"), QStringLiteral("StateChange")},
                                                                                  {QStringLiteral("State"), QStringLiteral("Working")}}}}}}));
    // In order: ready (2), reserved from this thread (3), working as the worker itself reported
    // (5).
    QTRY_COMPARE_WITH_TIMEOUT(pool.states, (QList<int>{2, 3, 5}), 10000);
    QCoreApplication::postEvent(worker, new ProxyServerEvent(
                                            ProxyServerEvent::Message,
                                            QVariantMap{{QStringLiteral("header"), QVariantMap{{QStringLiteral("Action"), QStringLiteral("Exit")},
                                                                                               {QStringLiteral("Code"), 7}}}}));
    QTRY_COMPARE_WITH_TIMEOUT(pool.ends.size(), 1, 10000);
    // Exit code 7, as asked for, and a normal end: the worker left by itself.
    QCOMPARE(pool.ends.first(), qMakePair(7, int(QProcess::NormalExit)));
}

void tst_ProxyServer::channelRefusesStrangers()
{
    TestPool pool;
    pool.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("StateChange")).size(), 1, 20000);
    const QFileInfo socket(pool.channelAddress());
    struct stat st;
    QCOMPARE(stat(QFile::encodeName(socket.absolutePath()).constData(), &st), 0);
    // The socket's directory is open to its owner alone, which keeps other users from reaching the
    // socket whatever its own mode is.
    QCOMPARE(int(st.st_mode & 0777), 0700);
    QVERIFY(!socket.absolutePath().endsWith(QStringLiteral("/tmp")));

    // This test program did not come from the pool: its connection ends unanswered.
    QLocalSocket stranger;
    stranger.connectToServer(pool.channelAddress());
    // The connection itself succeeds, since the kernel accepts it; the refusal comes afterwards,
    // when the pool closes it.
    QVERIFY(stranger.waitForConnected(5000));
    // A length of 4 and four bytes: complete as far as the framing goes, so the pool is not left
    // waiting for more.
    stranger.write(QByteArray::fromHex("00000004") + "abcd");
    QTRY_COMPARE_WITH_TIMEOUT(stranger.state(), QLocalSocket::UnconnectedState, 10000);
    QCOMPARE(stranger.readAll(), QByteArray());
    // Still the one message of the real worker: nothing of the stranger's bytes was passed on.
    QCOMPARE(pool.messages.size(), 1);
}

void tst_ProxyServer::oversizedMessageClosesTheChannel()
{
    TestPool pool;
    pool.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("StateChange")).size(), 1, 20000);
    ProxyServerProcess *worker = pool.findProcess(pool.messages.first().pid);
    // "Oversize" has the fake send a message beyond the channel's limit.
    QCoreApplication::postEvent(worker, new ProxyServerEvent(
                                            ProxyServerEvent::Message,
                                            QVariantMap{{QStringLiteral("header"), QVariantMap{{QStringLiteral("Action"), QStringLiteral("Oversize")}}}}));
    // The fake ends with 42 when its channel is closed on it.
    QTRY_COMPARE_WITH_TIMEOUT(pool.ends.size(), 1, 10000);
    // The exit code tells that the fake noticed the closed channel and left; a killed worker would
    // have shown as a crash.
    QCOMPARE(pool.ends.first().first, 42);
}

void tst_ProxyServer::workerMessagesInPieces_data()
{
    // Bytes in each write of the fake, then the number of bytes after which it stops (0 for the
    // whole message), and whether the message is completed.
    QTest::addColumn<int>("piece");
    QTest::addColumn<int>("upto");
    QTest::addColumn<bool>("whole");
    QTest::newRow("a byte a write") << 1 << 0 << true;
    QTest::newRow("length and entries cut") << 3 << 0 << true;
    // Three bytes end inside the message's 4-byte length, so the pool does not even know how much
    // was to come.
    QTest::newRow("killed within the length") << 1 << 3 << false;
    QTest::newRow("killed within the payload") << 7 << 60 << false;
}

// Each piece of a worker's message is read as it comes; a worker killed halfway through a
// message gives nothing of it, and its end is reported as any other.
void tst_ProxyServer::workerMessagesInPieces()
{
    QFETCH(int, piece);
    QFETCH(int, upto);
    QFETCH(bool, whole);
    TestPool pool;
    pool.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("StateChange")).size(), 1, 20000);
    ProxyServerProcess *worker = pool.findProcess(pool.messages.first().pid);
    const QVariantMap reply{{QStringLiteral("Action"), QStringLiteral("Piecewise")}, {QStringLiteral("Number"), 7}};
    const QByteArray payload("the payload of the message that comes in pieces");
    // "Pieces" makes the fake write the "Reply" map and this payload as one message in small
    // writes. "Kill" is set for the rows that end halfway.
    QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message,
                                                             QVariantMap{{QStringLiteral("header"),
                                                                          QVariantMap{{QStringLiteral("Action"), QStringLiteral("Pieces")},
                                                                                      {QStringLiteral("Reply"), reply},
                                                                                      {QStringLiteral("Piece"), piece},
                                                                                      {QStringLiteral("Upto"), upto},
                                                                                      {QStringLiteral("Kill"), !whole}}},
                                                                         {QStringLiteral("data"), payload}}));
    if (whole) {
        QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("Piecewise")).size(), 1, 10000);
        QCOMPARE(pool.of(QStringLiteral("Piecewise")).first().header, reply);
        QCOMPARE(pool.of(QStringLiteral("Piecewise")).first().payload, payload);
        // The channel still carries whole messages after it.
        QCoreApplication::postEvent(worker, new ProxyServerEvent(ProxyServerEvent::Message,
                                                                 QVariantMap{{QStringLiteral("header"),
                                                                              QVariantMap{{QStringLiteral("Action"), QStringLiteral("After")}}}}));
        QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("Echo")).size(), 1, 10000);
        // The worker is alive in these rows; what follows is for the killed ones.
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(pool.ends.size(), 1, 10000);
    QCOMPARE(pool.ends.first().second, int(QProcess::CrashExit));
    // The bytes that did arrive were dropped with the channel and never became a message.
    QCOMPARE(pool.of(QStringLiteral("Piecewise")).size(), 0);
    // The pool fills up again with a worker whose channel works.
    QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("StateChange")).size(), 2, 20000);
}

void tst_ProxyServer::findAndRemove()
{
    TestPool pool;
    pool.setInitialPoolSize(2);
    QSignalSpy finished(&pool, &ProxyServerBase::processFinished);
    pool.fillInitialProcessPool();
    QTRY_COMPARE_WITH_TIMEOUT(pool.of(QStringLiteral("StateChange")).size(), 2, 20000);
    const qint64 first = pool.messages.at(0).pid;
    // A QPointer becomes null when its object is deleted, which is how the test learns of the
    // deletion further down; a plain pointer would just dangle.
    QPointer<ProxyServerProcess> worker = pool.findProcess(first);
    QVERIFY(worker);
    // An unknown pid gives null and not some other worker.
    QCOMPARE(pool.findProcess(-5), nullptr);
    pool.removeProcessFromPool(first);
    // Removal takes effect in the pool at once, while the object itself may still exist.
    QCOMPARE(pool.findProcess(first), nullptr);
    QCOMPARE(pool.processCount(), 1);
    // The object goes on its own thread, and its program with it; the pool is not refilled
    // for a worker it let go.
    QTRY_VERIFY_WITH_TIMEOUT(!worker, 10000);
    // A worker that was let go is not reported as finished, and the pool stays at 1 although its
    // initial size is 2.
    QCOMPARE(finished.size(), 0);
    QCOMPARE(pool.processCount(), 1);
}

QTEST_MAIN(tst_ProxyServer)
#include "tst_proxyserver.moc"
