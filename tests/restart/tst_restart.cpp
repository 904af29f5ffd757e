// The programs that write to the database, each run for real on a PostgreSQL cluster of the
// test's own, which is stopped or restarted (fast, as an operator does) at a chosen point of
// their work. Each row checks that the program reconnects by itself and that what it accepted
// lands exactly once.

#include "pgcluster.h"
#include "sqlqueueprogram.h"
#include "testsupport.h"

#include <QtTest>

#include <functional>

class tst_Restart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void restartUnderWork_data();
    void restartUnderWork();

private:
    void sqlQueueDownBetweenBatches(PgCluster &cluster);
    void sqlQueueRestartMidBatch(PgCluster &cluster);
    bool startSqlQueue(PgCluster &cluster, QScopedPointer<SqlQueueProgram> &program);

    SqlQueueFixture m_sqlQueue;
};

using Row = void (tst_Restart::*)(PgCluster &);
Q_DECLARE_METATYPE(Row)

void tst_Restart::cleanup()
{
    m_sqlQueue.cleanup();
}

void tst_Restart::restartUnderWork_data()
{
    QTest::addColumn<Row>("row");
    QTest::newRow("sqlqueue: server down between two batches") << Row(&tst_Restart::sqlQueueDownBetweenBatches);
    QTest::newRow("sqlqueue: restart in the middle of a batch") << Row(&tst_Restart::sqlQueueRestartMidBatch);
}

void tst_Restart::restartUnderWork()
{
    QFETCH(Row, row);
    PgCluster cluster;
    const QString error = cluster.init();
    if (!error.isEmpty()) {
        if (QuvTest::pgRequired())
            QFAIL(qPrintable(error));
        QSKIP(qPrintable(error));
    }
    (this->*row)(cluster);
}

bool tst_Restart::startSqlQueue(PgCluster &cluster, QScopedPointer<SqlQueueProgram> &program)
{
    QString error;
    if (!m_sqlQueue.init(&error)) {
        qWarning() << error;
        return false;
    }
    m_sqlQueue.writeSettings(ServiceFixture::commonSettings(cluster.url()),
                             "logLevel = Debug\ninternalPort = " + QByteArray::number(ProgramFixture::freePort()) + "\n");
    program.reset(new SqlQueueProgram(m_sqlQueue));
    return program->start(m_sqlQueue.environment());
}

// The queue holds an open connection when the server goes; statements posted while it is down
// run once it is back, each once.
void tst_Restart::sqlQueueDownBetweenBatches(PgCluster &cluster)
{
    QVERIFY(cluster.exec(QStringLiteral("create table t1(a int)")));
    QScopedPointer<SqlQueueProgram> program;
    QVERIFY2(startSqlQueue(cluster, program), program ? program->log().right(3000).constData() : "");
    const int port = program->internalPort();
    QVERIFY(SqlQueueProgram::request(port, SqlQueueProgram::post("insert into t1 values(1)\n")).startsWith("HTTP/1.1 200 "));
    QVERIFY(ServiceFixture::waitFor([&] { return cluster.value(QStringLiteral("select count(*) from t1")) == 1; }));

    QVERIFY(cluster.stop());
    for (const QByteArray &value : {"2", "3", "4"})
        QVERIFY(SqlQueueProgram::request(port, SqlQueueProgram::post("insert into t1 values(" + value + ")\n"))
                    .startsWith("HTTP/1.1 200 "));
    // A run against the stopped server.
    QVERIFY(ServiceFixture::waitFor([&] { return program->log().contains("SqlThread::executeQueries:"); }, 15000));
    QTest::qWait(2500);
    QVERIFY(cluster.start());
    QVERIFY2(ServiceFixture::waitFor([&] { return cluster.value(QStringLiteral("select count(*) from t1")) == 4; }, 20000),
             program->log().right(4000).constData());
    // A run more would show a statement handed over twice.
    QTest::qWait(2500);
    QCOMPARE(cluster.value(QStringLiteral("select count(*) from t1")), 4LL);
    QCOMPARE(cluster.value(QStringLiteral("select count(distinct a) from t1")), 4LL);
    const QByteArray log = program->log();
    QCOMPARE(log.count("was lost during a run: 0 of 3 statement(s) ran, 3 wait"), 1);
    QCOMPARE(log.count("connection \"_default_\" is open again"), 1);
    QCOMPARE(program->terminate(), 0);
}

// The server restarts while a long batch runs: every statement lands once, those that ran before
// the break are not run again.
void tst_Restart::sqlQueueRestartMidBatch(PgCluster &cluster)
{
    QVERIFY(cluster.exec(QStringLiteral("create table t1(a int)")));
    QScopedPointer<SqlQueueProgram> program;
    QVERIFY2(startSqlQueue(cluster, program), program ? program->log().right(3000).constData() : "");
    const int count = 60000;
    QByteArray body;
    for (int i = 1; i <= count; ++i)
        body += "insert into t1 values(" + QByteArray::number(i) + ")\n";
    QVERIFY(SqlQueueProgram::request(program->internalPort(), SqlQueueProgram::post(body)).startsWith("HTTP/1.1 200 "));
    QVERIFY(ServiceFixture::waitFor([&] { return cluster.value(QStringLiteral("select count(*) from t1")) > 0; }, 30000));
    const qlonglong before = cluster.value(QStringLiteral("select count(*) from t1"));
    QVERIFY(cluster.restart());
    QVERIFY2(before < count, "the batch ended before the restart; nothing was tested");
    QVERIFY2(ServiceFixture::waitFor([&] { return cluster.value(QStringLiteral("select count(*) from t1")) >= count; }, 60000),
             program->log().right(4000).constData());
    QTest::qWait(2500);
    QCOMPARE(cluster.value(QStringLiteral("select count(*) from t1")), qlonglong(count));
    QCOMPARE(cluster.value(QStringLiteral("select count(distinct a) from t1")), qlonglong(count));
    const QByteArray log = program->log();
    QCOMPARE(log.count("was lost during a run"), 1);
    QCOMPARE(program->terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_Restart)
#include "tst_restart.moc"
