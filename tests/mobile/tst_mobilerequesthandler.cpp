/*
 * Tests the request handler base class through a subclass with trivial handling methods, covering
 * its enabled flags and the relay of a signal to the gateway it is registered with. Each test
 * builds its own gateway, so flags and registrations of one do not reach the other.
 */
#include "mobileproxyserver.h"
#include "mobilerequesthandler.h"

#include <QtTest>

namespace {

class Bare : public MobileRequestHandler
{
public:
    using MobileRequestHandler::MobileRequestHandler;
    bool canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &) override { return true; }
    void handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &, MobileRequestPath) override {}
};

} // namespace

class tst_MobileRequestHandler : public QObject
{
    Q_OBJECT
private slots:
    void flagsPerConnectionKind()
    {
        MobileProxyServer server(nullptr, 15);
        Bare h(&server, &server);
        QCOMPARE(h.server(), &server);
        QCOMPARE(h.name(), QString());
        QVERIFY(h.enabled(false));
        QVERIFY(h.enabled(true));
        // The first argument names the connection kind and the second the new state: (true, false)
        // turns enabled(true) off and leaves enabled(false) on.
        h.setEnabled(true, false);
        QVERIFY(h.enabled(false));
        QVERIFY(!h.enabled(true));
        h.setEnabled(false, false);
        h.setEnabled(true, true);
        QVERIFY(!h.enabled(false));
        QVERIFY(h.enabled(true));
        // With one argument the state goes to both kinds, so the flag just turned on is off again.
        h.setEnabled(false);
        QVERIFY(!h.enabled(false) && !h.enabled(true));
        QVERIFY(!h.useReadyProcess(nullptr));
    }

    void signalsReachTheGateway()
    {
        MobileProxyServer server(nullptr, 15);
        auto *h = new Bare(&server, &server);
        server.registerRequestHandler(h);
        QCOMPARE(server.handlers().last(), h);
        QSignalSpy firewall(&server, &MobileProxyServer::fillFirewallSettings);
        emit h->fillFirewallSettings(nullptr);
        // Relayed at once, on the same thread, so the record is filled when the emit returns.
        QCOMPARE(firewall.size(), 1);
    }
};

QTEST_MAIN(tst_MobileRequestHandler)
#include "tst_mobilerequesthandler.moc"
