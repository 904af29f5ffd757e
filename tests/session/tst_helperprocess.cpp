#include "helperprocess.h"

#include <QtTest>

#include <csignal>

class tst_HelperProcess : public QObject
{
    Q_OBJECT
private slots:
    void runs_data();
    void runs();
    void missingProgram();
    void timeOutThenKill();
    void inputToAChildGone();
};

void tst_HelperProcess::runs_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    const int normal = int(QProcess::NormalExit);
    QTest::newRow("input handed over") << "read a; read b; echo \"$a|$b\"" << QByteArray("x\ny\n") << QByteArray("x|y\n") << normal << 0;
    // What it writes after its first line and on its way out is read with its end.
    QTest::newRow("output at the end") << "echo first; read a; sleep 0.1; echo \"$a\"; exit 3" << QByteArray("why\n")
                                       << QByteArray("first\nwhy\n") << normal << 3;
    QTest::newRow("crash") << "echo first; kill -SEGV $$" << QByteArray() << QByteArray("first\n") << int(QProcess::CrashExit) << int(SIGSEGV);
    // More than a pipe holds: the waiting reads it, or the child could not end.
    QTest::newRow("large output") << "echo first; head -c 300000 /dev/zero" << QByteArray()
                                  << QByteArray("first\n") + QByteArray(300000, '\0') << normal << 0;
}

void tst_HelperProcess::runs()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);
    QFETCH(int, status);
    QFETCH(int, code);
    HelperProcess process;
    QVERIFY2(process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}), qPrintable(process.errorString()));
    QVERIFY(process.write(input));
    process.closeWriteChannel();
    QVERIFY2(process.waitForReadyRead(10000), qPrintable(process.errorString()));
    QVERIFY(process.bytesAvailable() > 0);
    QByteArray seen = process.readAllStandardOutput();
    QVERIFY2(process.waitForFinished(10000), qPrintable(process.errorString()));
    seen += process.readAllStandardOutput();
    QCOMPARE(seen, output);
    QCOMPARE(int(process.exitStatus()), status);
    QCOMPARE(process.exitCode(), code);
    // Ended and reaped: no second end to wait for.
    QVERIFY(!process.waitForFinished(0));
}

void tst_HelperProcess::missingProgram()
{
    HelperProcess process;
    QVERIFY(!process.start(QStringLiteral("/nonexistent/helper"), {}));
    QVERIFY2(process.errorString().contains(QStringLiteral("No such file")), qPrintable(process.errorString()));
    QVERIFY(!process.waitForFinished(0));
    QVERIFY(!process.waitForReadyRead(0));
}

// A helper that does not end in time is killed, and its end then comes at once.
void tst_HelperProcess::timeOutThenKill()
{
    HelperProcess process;
    QVERIFY(process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec sleep 30")}));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!process.waitForFinished(100));
    QVERIFY(!process.waitForReadyRead(50));
    process.kill();
    QVERIFY(process.waitForFinished(10000));
    QVERIFY(clock.elapsed() < 10000);
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QCOMPARE(process.exitCode(), int(SIGKILL));
}

// Writing to a helper that has already ended fails; this process is not ended by SIGPIPE.
void tst_HelperProcess::inputToAChildGone()
{
    HelperProcess process;
    QVERIFY(process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")}));
    QVERIFY(process.waitForFinished(10000));
    QVERIFY(!process.write(QByteArray(1000, 'x')));
    QVERIFY2(process.errorString().contains(QStringLiteral("input")), qPrintable(process.errorString()));
}

QTEST_GUILESS_MAIN(tst_HelperProcess)
#include "tst_helperprocess.moc"
