// SIGTERM and SIGINT end every service program the way "terminate" does, also in a foreground
// run: the stop marks the registration row stopped, removes the monitor row, the lock file, the
// control socket and the proxies' channel sockets, and the next start finds no crash.
#include "realprograms.h"

#include <QtTest>

#include <csignal>

class tst_SignalStop : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { f.cleanup(); }
    void signalStops_data();
    void signalStops();

private:
    RealProgramFixture f;
};

void tst_SignalStop::signalStops_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("signalNumber");
    for (const RealProgram &program : realPrograms()) {
        QTest::addRow("%s, SIGTERM", qPrintable(program.id)) << program.id << int(SIGTERM);
        QTest::addRow("%s, SIGINT", qPrintable(program.id)) << program.id << int(SIGINT);
    }
}

void tst_SignalStop::signalStops()
{
    QFETCH(QString, id);
    QFETCH(int, signalNumber);
    const RealProgram real = realProgram(id);
    QString error;
    QVERIFY2(f.init(&error, real), qPrintable(error));
    QProcessEnvironment env;
    const QStringList arguments = f.prepare(&env);
    QVERIFY(!arguments.isEmpty());

    {
        ServiceProgram program(f, real.className);
        QVERIFY2(program.startWith(env, arguments), program.log().right(3000).constData());
        QVERIFY(QFileInfo::exists(f.lockFile()));
        QVERIFY(QFileInfo::exists(f.controlSocket()));
        // The proxies make their channel once their first worker is started.
        if (real.proxies)
            QVERIFY2(ServiceFixture::waitFor([&] { return !f.channelFolders().isEmpty(); }, 20000),
                     program.log().right(3000).constData());
        QCOMPARE(f.serviceRows(QStringLiteral("quv_server_services")).value(0).value(QStringLiteral("status")).toInt(), 1);

        QCOMPARE(::kill(pid_t(program.processId()), signalNumber), 0);
        QVERIFY(program.waitForEnd(30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(program.log().contains("STOP service"));
    }

    const QList<QVariantMap> registration = f.serviceRows(QStringLiteral("quv_server_services"));
    QCOMPARE(registration.size(), 1);
    QCOMPARE(registration.first().value(QStringLiteral("status")).toInt(), 0);
    QVERIFY(!registration.first().value(QStringLiteral("stop_date")).isNull());
    QVERIFY(f.serviceRows(QStringLiteral("quv_cc_service_monitor")).isEmpty());
    QVERIFY(!QFileInfo::exists(f.lockFile()));
    QVERIFY(!QFileInfo::exists(f.controlSocket()));
    QCOMPARE(f.channelFolders(), QStringList());

    // The next start takes the stop for a stop.
    ServiceProgram next(f, real.className);
    QVERIFY2(next.startWith(env, arguments), next.log().right(3000).constData());
    QCOMPARE(f.crashLogs(), QStringList());
    QVERIFY(!next.log().contains("the previous run did not stop"));
    QCOMPARE(next.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_SignalStop)
#include "tst_signalstop.moc"
