#include "fakechildfolder.h"
#include "freeports.h"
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

private slots:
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
};

QTEST_GUILESS_MAIN(TestScheduleProcessPorts)
#include "tst_processports.moc"
