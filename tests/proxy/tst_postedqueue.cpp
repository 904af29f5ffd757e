// The queue that hands work to one thread in one posted event: each event runs a bounded part
// of it, so that a producer that never stops cannot keep the receiving thread from its event
// loop, and the items keep their order across events.
#include "postedqueue.h"

#include <QtTest>

class tst_PostedQueue : public QObject
{
    Q_OBJECT
private slots:
    void runIsBounded_data();
    void runIsBounded();
};

void tst_PostedQueue::runIsBounded_data()
{
    QTest::addColumn<int>("queued");
    // Items each handled item pushes behind it, as other threads do meanwhile.
    QTest::addColumn<int>("pushedPerItem");
    QTest::addColumn<int>("handled");
    QTest::addColumn<bool>("postAgain");
    QTest::newRow("fewer than a batch") << 10 << 0 << 10 << false;
    QTest::newRow("a batch") << PostedQueue<int>::Batch << 0 << PostedQueue<int>::Batch << false;
    QTest::newRow("more than a batch") << 200 << 0 << PostedQueue<int>::Batch << true;
    QTest::newRow("a producer that never stops") << 1 << 1 << PostedQueue<int>::Batch << true;
}

void tst_PostedQueue::runIsBounded()
{
    QFETCH(int, queued);
    QFETCH(int, pushedPerItem);
    QFETCH(int, handled);
    QFETCH(bool, postAgain);
    PostedQueue<int> queue;
    int next = 0;
    QVERIFY(queue.push(next++));
    for (int i = 1; i < queued; ++i)
        QVERIFY(!queue.push(next++));
    QList<int> seen;
    int posted = 0;
    const auto handle = [&](int item) {
        seen.append(item);
        for (int i = 0; i < pushedPerItem; ++i)
            posted += queue.push(next++);
    };
    const bool more = queue.run(handle);
    QCOMPARE(seen.size(), handled);
    // One event is on its way for what comes or stays: posted by a push, or by the caller.
    QCOMPARE(more, postAgain && posted == 0);
    QVERIFY(posted <= 1);
    // The next events take the rest in order.
    for (int round = 0; round < 10 && (more || posted) && seen.size() < 400; ++round) {
        posted = 0;
        if (!queue.run(handle) && posted == 0)
            break;
    }
    for (int i = 0; i < seen.size(); ++i)
        QCOMPARE(seen.at(i), i);
    if (pushedPerItem == 0)
        QCOMPARE(seen.size(), queued);
}

QTEST_APPLESS_MAIN(tst_PostedQueue)
#include "tst_postedqueue.moc"
