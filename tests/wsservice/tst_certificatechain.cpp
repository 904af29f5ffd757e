// The chain the HTTPS listener presents: the server certificate, then its issuers from the
// certificate store (qualified certificates) and the trusted authorities, on both engines.
#include "../envelope/certificatestore.h"
#include "certificate.h"
#include "databaseentry.h"
#include "logcapture.h"
#include "testpki.h"
#include "wsservice.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

// Every test takes its rows from addEngineRows(), so it runs once per engine row with a database
// fixture of its own. The identities are shared by the rows and are not changed after
// initTestCase().
class tst_CertificateChain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void leafIntermediateRoot_data() { QuvTest::addEngineRows(); }
    void leafIntermediateRoot();
    void selfSigned_data() { QuvTest::addEngineRows(); }
    void selfSigned();
    void crossCertifiedAuthoritiesEnd_data() { QuvTest::addEngineRows(); }
    void crossCertifiedAuthoritiesEnd();

private:
    // Authorities go in as DER while the store rows hold PEM, so a chain built from both tables
    // has to cope with both encodings.
    static bool addAuthority(QSqlDatabase db, const QuvTest::DbFixture &fixture, const QString &id, const QByteArray &der)
    {
        return addAuthorityRow(db, fixture.engine(), id, QStringLiteral("der"), der);
    }

    // The root certifies the intermediate, which issues the leaf; m_other has signed none of them.
    TestPki::Identity m_root, m_intermediate, m_leaf, m_other;
};

void tst_CertificateChain::initTestCase()
{
    m_root = TestPki::makeCa(QStringLiteral("Chain Root"));
    // The subject comes first and the issuer second: this is the intermediate's certificate signed
    // by the root.
    m_intermediate = TestPki::crossCertify(TestPki::makeCa(QStringLiteral("Chain Intermediate")), m_root);
    m_leaf = TestPki::issue(m_intermediate, QStringLiteral("ws.example.org"), 7);
    m_other = TestPki::makeCa(QStringLiteral("Unrelated"));
    // Blobs are compressed as the service has them.
    DatabaseEntry::setCompressBlobs(true);
}

void tst_CertificateChain::leafIntermediateRoot()
{
    QUV_TEST_DATABASE(fixture);
    QUV_OPEN_CERTIFICATE_STORE(db, fixture);
    QVERIFY(addStoreRow(db, QStringLiteral("unrelated"), 5, m_other.certPem));
    // The root is stored here under 3 and again as an authority below, yet the chain must hold it
    // once.
    QVERIFY(addStoreRow(db, QStringLiteral("not qualified"), 3, m_root.certPem));
    // The body is no certificate. Its word "secret" is a marker: the log must name the row but not
    // repeat this text.
    QVERIFY(addStoreRow(db, QStringLiteral("broken"), 5, "-----BEGIN CERTIFICATE-----\nsecret\n-----END CERTIFICATE-----\n"));
    QVERIFY(addStoreRow(db, QStringLiteral("intermediate"), 5, m_intermediate.certPem));
    QVERIFY(addAuthority(db, fixture, QStringLiteral("root"), m_root.certDer));

    // Has to exist before the chain is built, or the message about the broken row would be missed.
    QuvTest::LogCapture log;
    const QByteArray bytes = WSService::certificateChain(db, m_leaf.pem());
    // A row that does not load is named, never shown.
    QVERIFY(log.contains(QStringLiteral("row broken does not load")));
    QVERIFY(!log.contains(QStringLiteral("secret")));
    // Clients get the chain: the server's key stays out of it.
    QVERIFY(!bytes.contains("PRIVATE KEY"));
    const QList<QByteArray> chain = certificateBlocks(bytes);
    // A failed QCOMPARE leaves the test, so the at() calls below are not reached with a shorter
    // list.
    QCOMPARE(chain.size(), 3);
    // The server's certificate comes first and each one after it is the issuer of the one before.
    QCOMPARE(chain.at(0), certificateBlock(m_leaf.certPem));
    QCOMPARE(chain.at(1), certificateBlock(m_intermediate.certPem));
    QCOMPARE(chain.at(2), certificateBlock(m_root.certPem));
}

// The root is its own issuer and lies in both tables, so it is found as an issuer twice over. The
// chain must still be that one certificate.
void tst_CertificateChain::selfSigned()
{
    QUV_TEST_DATABASE(fixture);
    QUV_OPEN_CERTIFICATE_STORE(db, fixture);
    QVERIFY(addStoreRow(db, QStringLiteral("itself"), 5, m_root.certPem));
    QVERIFY(addAuthority(db, fixture, QStringLiteral("root"), m_root.certDer));
    const QList<QByteArray> chain = certificateBlocks(WSService::certificateChain(db, m_root.pem()));
    QCOMPARE(chain, QList<QByteArray>{certificateBlock(m_root.certPem)});
}

void tst_CertificateChain::crossCertifiedAuthoritiesEnd()
{
    // A and B certify each other; a walk that accepted every issuer would go round for ever.
    QUV_TEST_DATABASE(fixture);
    QUV_OPEN_CERTIFICATE_STORE(db, fixture);
    const TestPki::Identity a = TestPki::makeCa(QStringLiteral("Cross A"));
    const TestPki::Identity b = TestPki::makeCa(QStringLiteral("Cross B"));
    // A's name and key certified by B; the next line is the reverse.
    const TestPki::Identity aByB = TestPki::crossCertify(a, b, 11);
    const TestPki::Identity bByA = TestPki::crossCertify(b, a, 12);
    const TestPki::Identity leaf = TestPki::issue(a, QStringLiteral("cross.example.org"), 13);
    // Only the cross certificates are stored, not the self-signed ones, so no self-signed
    // certificate is there to end the walk.
    QVERIFY(addStoreRow(db, QStringLiteral("a by b"), 5, aByB.certPem));
    QVERIFY(addStoreRow(db, QStringLiteral("b by a"), 5, bByA.certPem));
    const QList<QByteArray> chain = certificateBlocks(WSService::certificateChain(db, leaf.pem()));
    // The walk goes from the leaf to A by B, then to B by A. The issuer of that is A again, which
    // is already in the chain, so it ends with three.
    QCOMPARE(chain.size(), 3);
    QCOMPARE(chain.at(1), certificateBlock(aByB.certPem));
    QCOMPARE(chain.at(2), certificateBlock(bByA.certPem));
}

QTEST_GUILESS_MAIN(tst_CertificateChain)
#include "tst_certificatechain.moc"
