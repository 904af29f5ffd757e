#include "fakechildfolder.h"
#include "freeports.h"
#include "logcapture.h"
#include "scheduleprocess.h"

#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

// The port counter is shared by every child of a program, so this test runs in a program of its
// own, where the counter starts fresh.
class TestScheduleProcessPorts : public QObject
{
    Q_OBJECT

    static int nextFree(int from)
    {
        for (int port = from; port <= ScheduleProcess::LastPort; ++port)
            if (QuvTest::isPortFree(port))
                return port;
        return 0;
    }

    std::unique_ptr<ScheduleProcess> startWaiting()
    {
        auto process = std::make_unique<ScheduleProcess>("{run}");
        Parameters generated;
        if (!process->start(FakeChildFolder::program(), Parameters(), generated, 0))
            return nullptr;
        return process;
    }

    // A narrow range of free ports, so that wrapping and running out take a few children; the
    // search begins at its start.
    static int narrowRange(int count)
    {
        const int first = QuvTest::freePortRun(9000, count, 9000, ScheduleProcess::LastPort);
        if (first > 0)
            ScheduleProcess::setPortRange(first, first + count - 1);
        return first;
    }

private slots:
    void cleanup() { ScheduleProcess::setPortRange(ScheduleProcess::FirstPort, ScheduleProcess::LastPort); }

    void searchesUpwardFromTheLastPortFound()
    {
        FakeChildFolder folder;
        folder.set("runms", "30000");

        const int firstExpected = nextFree(ScheduleProcess::FirstPort);
        auto first = startWaiting();
        QVERIFY(first);
        QCOMPARE(first->taskStatusPort(), firstExpected);

        const int secondExpected = nextFree(firstExpected + 1);
        auto second = startWaiting();
        QVERIFY(second);
        QCOMPARE(second->taskStatusPort(), secondExpected);
        // Both children have recorded their starts before the first is ended, so that the third
        // start is the third record.
        const QSet<qint64> recorded{folder.start(1).pid, folder.start(2).pid};
        QCOMPARE(recorded, (QSet<qint64>{first->childPid(), second->childPid()}));

        first.reset();
        // A port that someone else holds is passed over.
        QTcpServer holder;
        const int held = nextFree(secondExpected + 1);
        QVERIFY(holder.listen(QHostAddress::LocalHost, quint16(held)));
        const int thirdExpected = nextFree(held + 1);
        auto third = startWaiting();
        QVERIFY(third);
        QCOMPARE(third->taskStatusPort(), thirdExpected);
        QCOMPARE(folder.start(3).arguments.join(' '), QStringLiteral("-taskstatusport %1").arg(thirdExpected));
    }

    // Other services take ports of the range for their internal channels; a search that only
    // climbed would sooner or later leave every child without a channel.
    void wrapsToTheStartOfTheRange()
    {
        FakeChildFolder folder;
        folder.set("runms", "30000");
        const int first = narrowRange(3);
        QVERIFY(first > 0);
        auto a = startWaiting();
        auto b = startWaiting();
        QVERIFY(a && b);
        QCOMPARE(a->taskStatusPort(), first);
        QCOMPARE(b->taskStatusPort(), first + 1);
        QVERIFY(folder.waitForStartOf(b->childPid()));
        // The first port is free again, but the search goes on upwards from the last one found.
        a.reset();
        auto c = startWaiting();
        QVERIFY(c);
        QCOMPARE(c->taskStatusPort(), first + 2);
        QVERIFY(folder.waitForStartOf(c->childPid()));
        // Above the end of the range it goes on from its start, skipping what is held there.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, quint16(first)));
        b.reset();
        auto d = startWaiting();
        QVERIFY(d);
        QCOMPARE(d->taskStatusPort(), first + 1);
    }

    void startsWithoutAPortWhenAllAreBusy()
    {
        FakeChildFolder folder;
        folder.set("runms", "30000");
        const int first = narrowRange(2);
        QVERIFY(first > 0);
        auto a = startWaiting();
        QVERIFY(a);
        QCOMPARE(a->taskStatusPort(), first);
        QCOMPARE(folder.start(1).pid, a->childPid());
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, quint16(first + 1)));

        QuvTest::LogCapture log;
        auto b = startWaiting();
        QVERIFY(b);
        QCOMPARE(b->taskStatusPort(), 0);
        QVERIFY2(log.contains(QStringLiteral("no free task-status port between %1 and %2").arg(first).arg(first + 1)),
                 qPrintable(log.all()));
        const FakeChildFolder::Start start = folder.start(2);
        QCOMPARE(start.pid, b->childPid());
        QVERIFY(!start.arguments.contains("-taskstatusport"));
        QTRY_COMPARE(b->state(), QProcess::Running);

        // A port that becomes free is found by the next start.
        a.reset();
        auto c = startWaiting();
        QVERIFY(c);
        QCOMPARE(c->taskStatusPort(), first);
    }
};

QTEST_GUILESS_MAIN(TestScheduleProcessPorts)
#include "tst_processports.moc"
