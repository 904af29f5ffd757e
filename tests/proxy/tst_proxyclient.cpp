// A worker joins only its parent's channel: the address is on its command line, where every
// local user reads it, so a socket of anyone else must not hand it connections.
#include "httpproxyclient.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

class tst_ProxyClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refusedChannels_data();
    void refusedChannels();
};

void tst_ProxyClient::refusedChannels_data()
{
    QTest::addColumn<QString>("kind");
    // This test's own socket: served by a process that is not the client's parent.
    QTest::newRow("not the parent") << "own";
    QTest::newRow("another user's socket") << "foreign";
    QTest::newRow("a plain file") << "file";
    QTest::newRow("nothing there") << "missing";
}

void tst_ProxyClient::refusedChannels()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString address = dir.filePath(QStringLiteral("channel"));
    QLocalServer server;
    if (kind == QLatin1String("file")) {
        QFile file(address);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind != QLatin1String("missing")) {
        QVERIFY(server.listen(address));
        if (kind == QLatin1String("foreign"))
            QVERIFY(::chown(QFile::encodeName(address).constData(), 65534, 65534) == 0);
    }
    HttpProxyClient client;
    QVERIFY(!client.start(address));
    QVERIFY(!client.isConnected());
    QVERIFY(!client.setReady());
    QVERIFY(!server.waitForNewConnection(100) || !server.nextPendingConnection()->waitForReadyRead(100));
    if (kind == QLatin1String("own")) {
        // The unchecked join of test stand-ins still works, so the refusal above is the check's.
        QVERIFY(client.connectToProxy(address, 2000));
        QVERIFY(client.isConnected());
    }
}

QTEST_GUILESS_MAIN(tst_ProxyClient)
#include "tst_proxyclient.moc"
