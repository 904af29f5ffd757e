// The processor's set-up as the service does it: the period timer controls and the mail monitor
// row, written on both engines, also across a lost PostgreSQL connection.
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "monitordatabase.h"
#include "message.h"
#include "messagingprocessor.h"
#include "messengerservice.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

namespace {

// A processor set up as the service sets it up, on a layer connection to the fixture's database
// with the monitor table the service declares.
struct Rig
{
    // Opens the layer connection first and hands it on only when that worked. After a false return
    // the processor has neither folder nor database, so callers check the result with QVERIFY
    // before they use the rig.
    bool open(const QuvTest::DbFixture &fixture, const QString &folder)
    {
        if (!QuvTest::openMonitorDatabase(fixture, &db, &driver))
            return false;
        processor.setMessagingFolder(folder);
        // The driver stays owned by the scoped pointer of the rig. The processor gets a guarded
        // pointer, which turns null when the driver is deleted.
        processor.setDatabase(db, QPointer<DatabaseDriver>(driver.data()));
        return true;
    }

    QSqlDatabase db;
    QScopedPointer<DatabaseDriver> driver;
    // Declared last and so destroyed first: the driver and the connection handle are still there
    // while the processor is torn down.
    MessagingProcessor processor;
};

} // namespace

class tst_ProcessorSetup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void periodTimer_data();
    void periodTimer();
    void monitorRow_data();
    void monitorRow();
    void reconnect_data();
    void reconnect();

private:
    // Reads the monitor table over the connection it is given. The tests pass the fixture's own
    // connection, so the result shows what reached the database even when the rig's connection is
    // closed or lost. Values keep the order of the select: 0 is the id, 3 the cc, 6 the body.
    static QList<QVariantList> rows(QSqlDatabase db)
    {
        QList<QVariantList> result;
        QSqlQuery query(QStringLiteral("select id, sender, receiver, cc, bcc, subject, body from quv_messenger_mail_monitor"), db);
        // A query that failed has no next row either, so an unreadable table gives an empty list
        // and shows up in the size checks of the callers.
        while (query.next()) {
            QVariantList row;
            for (int i = 0; i < 7; ++i)
                row << query.value(i);
            result << row;
        }
        return result;
    }

    QTemporaryDir m_dir;
};

void tst_ProcessorSetup::periodTimer_data()
{
    QTest::addColumn<QList<int>>("calls");
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QString>("logged");
    // -1 stands for startPeriodTimer, -2 for pause, -3 for resume.
    QTest::newRow("one minute") << QList<int>{60000} << true << 60000 << QStringLiteral("msec 60000, 00:01:00");
    // The logged time is the interval split up: 3661000 ms are 3661 s, which is 3600 + 60 + 1 and
    // so 01:01:01.
    QTest::newRow("new interval while running") << QList<int>{60000, 3661000} << true << 3661000
                                                << QStringLiteral("msec 3661000, 01:01:01");
    // A stopped QTimer keeps its last interval, so the expected value stays 60000 in the rows that
    // end inactive.
    QTest::newRow("zero stops it") << QList<int>{60000, 0} << false << 60000 << QStringLiteral("msec 0, 00:00:00");
    QTest::newRow("negative stops it") << QList<int>{60000, -5} << false << 60000 << QString();
    QTest::newRow("start stops it") << QList<int>{60000, -1} << false << 60000 << QString();
    QTest::newRow("pause changes nothing") << QList<int>{60000, -2} << true << 60000 << QString();
    QTest::newRow("resume changes nothing") << QList<int>{60000, -2, -3} << true << 60000 << QString();
}

void tst_ProcessorSetup::periodTimer()
{
    QFETCH(QList<int>, calls);
    QFETCH(bool, active);
    QFETCH(int, interval);
    QFETCH(QString, logged);
    MessagingProcessor processor;
    processor.setMessagingFolder(m_dir.path());
    // ignoreMessage also fails the test when the announced line never comes, which makes it a
    // check of the log text. Only the line of the last call is announced; that of an earlier 60000
    // call is just printed.
    if (!logged.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MessagingProcessor::runPeriodTimer(): ") + logged));
    for (const int call : calls) {
        if (call == -1)
            processor.startPeriodTimer();
        else if (call == -2)
            processor.pause();
        else if (call == -3)
            processor.resume();
        else
            processor.runPeriodTimer(call);
    }
    QCOMPARE(processor.periodTimer()->isActive(), active);
    QCOMPARE(processor.periodTimer()->isSingleShot(), false);
    QCOMPARE(processor.periodTimer()->interval(), interval);
    // Pausing is a flag beside the timer: after 60000, -2 the processor is paused while its timer
    // still runs, and a following -3 clears the flag.
    QCOMPARE(processor.isPaused(), calls.last() == -2);
}

void tst_ProcessorSetup::monitorRow_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("body");
    for (const QString engine : {QStringLiteral("sqlite"), QStringLiteral("postgresql")}) {
        QTest::newRow(qPrintable(engine + QStringLiteral(" with id"))) << engine << QStringLiteral("m-1") << QStringLiteral("plain");
        // The body has characters outside ASCII, so that its encoding matters: these 7 characters
        // are 11 bytes in UTF-8, as the two umlaut-range letters take 2 bytes each and the check
        // mark 3.
        QTest::newRow(qPrintable(engine + QStringLiteral(" without id"))) << engine << QString()
                                                                         << QStringLiteral("Gr\u00fc\u00dfe \u2713");
    }
}

// One row per mail, with the body as its UTF-8 bytes and a made-up id when the mail has none.
void tst_ProcessorSetup::monitorRow()
{
    QFETCH(QString, id);
    QFETCH(QString, body);
    QUV_TEST_DATABASE(fixture);
    Rig rig;
    QVERIFY(rig.open(fixture, m_dir.path()));
    Message message(QStringLiteral("from@example.org"), QStringLiteral("to@example.org"), QStringLiteral("Subject"), body, {}, QString());
    message.setId(id);
    message.setCc(QStringLiteral("cc@example.org"));
    rig.processor.saveMessage(message);

    const QList<QVariantList> stored = rows(fixture.checkConnection());
    QCOMPARE(stored.size(), 1);
    const QVariantList row = stored.first();
    // A made-up id is 17 digits, an underscore and the process id. The processor runs inside the
    // test process, so getpid() gives the same number here.
    if (id.isEmpty())
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{17}_%1$").arg(::getpid())).match(row.at(0).toString()).hasMatch(),
                 qPrintable(row.at(0).toString()));
    else
        QCOMPARE(row.at(0).toString(), id);
    QCOMPARE(row.at(1).toString(), message.from());
    QCOMPARE(row.at(2).toString(), message.to());
    QCOMPARE(row.at(3).toString(), QStringLiteral("cc@example.org"));
    QCOMPARE(row.at(5).toString(), QStringLiteral("Subject"));
    QCOMPARE(row.at(6).toByteArray(), body.toUtf8());

    // A closed connection writes nothing.
    rig.db.close();
    // A fresh id, so that a row written in spite of the closed connection would count as a second
    // one.
    message.setId(QStringLiteral("m-2"));
    rig.processor.saveMessage(message);
    QCOMPARE(rows(fixture.checkConnection()).size(), 1);
}

void tst_ProcessorSetup::reconnect_data()
{
    QTest::addColumn<QString>("engine");
    // Only PostgreSQL has a server process per connection that can be ended from outside.
    QuvTest::addEngineRow(QStringLiteral("postgresql"));
}

// A connection that the server ended is opened again once, and the row is written exactly once.
void tst_ProcessorSetup::reconnect()
{
    QUV_TEST_DATABASE(fixture);
    Rig rig;
    QVERIFY(rig.open(fixture, m_dir.path()));
    // pg_backend_pid() names the session that asks, so this has to run over the rig's connection
    // and not over the fixture's.
    QSqlQuery pid(QStringLiteral("select pg_backend_pid()"), rig.db);
    QVERIFY(pid.next());
    QSqlQuery terminate(fixture.checkConnection());
    QVERIFY(terminate.exec(QStringLiteral("select pg_terminate_backend(%1)").arg(pid.value(0).toInt())));
    // pg_terminate_backend only signals the server process and may return before it is gone. The
    // pause lets the connection really end before the save uses it.
    QTest::qWait(200);

    Message message(QStringLiteral("from@example.org"), QStringLiteral("to@example.org"), QStringLiteral("s"), QStringLiteral("b"), {}, QString());
    message.setId(QStringLiteral("after-loss"));
    rig.processor.saveMessage(message);
    const QList<QVariantList> stored = rows(fixture.checkConnection());
    // The size tells both failures apart from success: 0 is a row lost with the connection, 2 one
    // written again after the reconnect.
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().at(0).toString(), QStringLiteral("after-loss"));
}

QTEST_GUILESS_MAIN(tst_ProcessorSetup)
#include "tst_processorsetup.moc"
