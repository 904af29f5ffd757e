// The scheduler's row writer while its database is away: the rows wait within their bound, the
// newest go past it, and what waited lands once the database is there again.
#include "dbfixture.h"
#include "schedulerowwriter.h"

#include <QAtomicInteger>
#include <QSqlQuery>
#include <QtTest>

namespace {

// Counts the writer's lines that say its database cannot be opened.
QAtomicInt s_unopened;
QtMessageHandler s_previous = nullptr;

// Passes each message on to the handler that was there before. QTest's own handler must still see
// them, or the expected warning set with ignoreMessage() would not be noticed. The counter is
// atomic, so it holds whichever thread logs.
void countUnopened(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (text.contains(QLatin1String("ScheduleRowWriter: cannot open the connection")))
        s_unopened.fetchAndAddRelaxed(1);
    if (s_previous)
        s_previous(type, context, text);
}

} // namespace

// Runs one scenario over a table of bounds and loads: post while the database refuses connections,
// switch to a working one, then count what arrived.
class tst_RowWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rowsWaitWithinTheirBound_data();
    void rowsWaitWithinTheirBound();
};

void tst_RowWriter::rowsWaitWithinTheirBound_data()
{
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("runs");
    QTest::addColumn<int>("closes");
    QTest::addColumn<int>("keptRuns");
    QTest::addColumn<int>("closedRuns");
    QTest::addColumn<int>("dropped");
    // Each run is one batch of two inserts, each close one of two updates.
    QTest::newRow("within the bound") << 100 << 10 << 10 << 10 << 10 << 0;
    // 20 runs make 40 changes. The bound of 10 holds 5 runs, and the other 15 runs lose 2 changes
    // each, which makes 30.
    QTest::newRow("newer runs past the bound dropped") << 10 << 20 << 0 << 5 << 0 << 30;
    // The 5 closes add 10 changes to the 10 already waiting. That passes the bound but only
    // reaches twice its size, so none of them is dropped.
    QTest::newRow("closes of waiting runs pass the bound") << 10 << 20 << 5 << 5 << 5 << 30;
    // The bound of 4 holds 2 runs, so 8 runs lose 16 changes. Closes may fill up to 8 waiting
    // changes, which leaves room for 2 of the 5, and the other 3 lose 6. Together 22 are dropped.
    QTest::newRow("past twice the bound closes dropped too") << 4 << 10 << 5 << 2 << 2 << 22;
}

void tst_RowWriter::rowsWaitWithinTheirBound()
{
    QFETCH(int, bound);
    QFETCH(int, runs);
    QFETCH(int, closes);
    QFETCH(int, keptRuns);
    QFETCH(int, closedRuns);
    QFETCH(int, dropped);
    QuvTest::DbFixture db(QStringLiteral("sqlite"));
    QVERIFY2(db.isReady(), qPrintable(db.error()));
    QSqlQuery q(db.checkConnection());
    for (const char *table : {"rows_monitor", "rows_history"})
        QVERIFY(q.exec(QStringLiteral("create table %1 (id varchar(20) primary key, stopped varchar(20))").arg(QLatin1String(table))));
    // Nothing listens on port 1: every open is refused at once.
    const QString away = QStringLiteral("rowwriter-away-%1").arg(QTest::currentDataTag());
    {
        // The handle lives in a block of its own, because removeDatabase() must not be called
        // while a QSqlDatabase for that connection still exists.
        QSqlDatabase gone = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), away);
        gone.setHostName(QStringLiteral("127.0.0.1"));
        gone.setPort(1);
        gone.setDatabaseName(QStringLiteral("nothing"));
    }

    QAtomicInteger<quint64> written(0);
    // The counter is static and would otherwise carry over from the previous data row, ending the
    // wait below too soon.
    s_unopened.storeRelaxed(0);
    s_previous = qInstallMessageHandler(countUnopened);
    {
        ScheduleRowWriter writer;
        writer.setMaxWaitingChanges(bound);
        // The direct connection runs the lambda in the thread that emits the signal, so the batch
        // number is stored atomically. It is declared outside this block and so outlives the
        // writer.
        connect(&writer, &ScheduleRowWriter::written, &writer, [&](quint64 batch) { written.storeRelease(batch); },
                Qt::DirectConnection);
        writer.setSourceConnection(away);
        using Change = ScheduleRowWriter::Change;
        for (int i = 0; i < runs; ++i) {
            const QVariantMap row{{QStringLiteral("id"), QStringLiteral("run%1").arg(i)}};
            writer.post({Change{Change::Insert, QStringLiteral("rows_monitor"), row, true},
                         Change{Change::Insert, QStringLiteral("rows_history"), row, true}},
                        QStringLiteral("start"));
        }
        // Closes start again at run0, so they meet the oldest runs, which are the ones kept when
        // newer runs are dropped.
        for (int i = 0; i < closes; ++i) {
            const QVariantMap row{{QStringLiteral("id"), QStringLiteral("run%1").arg(i)}, {QStringLiteral("stopped"), QStringLiteral("yes")}};
            writer.post({Change{Change::Update, QStringLiteral("rows_monitor"), row, false},
                         Change{Change::Update, QStringLiteral("rows_history"), row, false}},
                        QStringLiteral("close"));
        }
        // Has to be set before the warning is logged. QTest fails the row if the warning does not
        // come with exactly this count.
        if (dropped > 0)
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("ScheduleRowWriter: %1 scheduler row change(s) were "
                                                                         "dropped while the database was away")
                                                              .arg(dropped)));
        // The writer has found its database away, and holds the rows.
        QTRY_VERIFY_WITH_TIMEOUT(s_unopened.loadRelaxed() > 0, 10000);
        writer.setSourceConnection(db.checkConnection().connectionName());
        // Dropped batches must be reported as well: with 20 runs and no closes the last posted
        // batch is itself a dropped one, yet its number has to be reached.
        QTRY_COMPARE_WITH_TIMEOUT(written.loadAcquire(), writer.lastPosted(), 10000);
    }
    qInstallMessageHandler(s_previous);
    QSqlDatabase::removeDatabase(away);
    for (const char *table : {"rows_monitor", "rows_history"}) {
        // count(stopped) skips nulls, so it counts just the runs whose close was written, while
        // count(*) counts every run that was inserted.
        QVERIFY(q.exec(QStringLiteral("select count(*), count(stopped) from %1").arg(QLatin1String(table))) && q.next());
        QCOMPARE(q.value(0).toInt(), keptRuns);
        QCOMPARE(q.value(1).toInt(), closedRuns);
    }
    q.finish();
}

QTEST_GUILESS_MAIN(tst_RowWriter)

#include "tst_rowwriter.moc"
