// The chain a TLS listener presents: how the trusted authorities' rows are read (format in any
// letter case), a root that issued itself taken once, a certificate without a known issuer
// alone, and bytes that are no certificate, on both engines.
#include "certificatestore.h"
#include "certificate.h"
#include "databaseentry.h"
#include "servercertificatechain.h"
#include "testpki.h"

#include <QtTest>

class tst_ServerCertificateChain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void authorityFormat_data();
    void authorityFormat();
    void unknownIssuer_data() { QuvTest::addEngineRows(); }
    void unknownIssuer();

private:
    TestPki::Identity m_root, m_intermediate, m_leaf;
};

void tst_ServerCertificateChain::initTestCase()
{
    m_root = TestPki::makeCa(QStringLiteral("Mobile Root"));
    m_intermediate = TestPki::crossCertify(TestPki::makeCa(QStringLiteral("Mobile Intermediate")), m_root);
    m_leaf = TestPki::issue(m_intermediate, QStringLiteral("mobile.example.org"), 9);
    DatabaseEntry::setCompressBlobs(true);
}

void tst_ServerCertificateChain::authorityFormat_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("der");
    for (const char *engine : {"sqlite", "postgresql"}) {
        const QString e = QString::fromLatin1(engine);
        QTest::addRow("%s, der", engine) << e << QStringLiteral("der") << true;
        QTest::addRow("%s, DER", engine) << e << QStringLiteral("DER") << true;
        QTest::addRow("%s, Der", engine) << e << QStringLiteral("Der") << true;
        QTest::addRow("%s, PEM", engine) << e << QStringLiteral("PEM") << false;
        QTest::addRow("%s, empty", engine) << e << QString() << false;
        QTest::addRow("%s, other", engine) << e << QStringLiteral("x509") << false;
    }
}

void tst_ServerCertificateChain::authorityFormat()
{
    QFETCH(QString, format);
    QFETCH(bool, der);
    QUV_TEST_DATABASE(fixture);
    QUV_OPEN_CERTIFICATE_STORE(db, fixture);
    QVERIFY(addStoreRow(db, QStringLiteral("broken"), 5, "not a certificate"));
    QVERIFY(addStoreRow(db, QStringLiteral("intermediate"), 5, m_intermediate.certPem));
    QVERIFY(addAuthorityRow(db, fixture.engine(), QStringLiteral("root"), format, der ? m_root.certDer : m_root.certPem));
    const QList<QByteArray> chain = certificateBlocks(serverCertificateChain(db, m_leaf.pem()));
    // The root issued itself: it ends the chain once.
    QCOMPARE(chain, (QList<QByteArray>{certificateBlock(m_leaf.certPem), certificateBlock(m_intermediate.certPem), certificateBlock(m_root.certPem)}));
}

void tst_ServerCertificateChain::unknownIssuer()
{
    QUV_TEST_DATABASE(fixture);
    QUV_OPEN_CERTIFICATE_STORE(db, fixture);
    // Its issuer is nowhere: the server certificate alone, without its key.
    const QByteArray alone = serverCertificateChain(db, m_leaf.pem());
    QVERIFY(!alone.contains("PRIVATE KEY"));
    QCOMPARE(certificateBlocks(alone), QList<QByteArray>{certificateBlock(m_leaf.certPem)});
    QVERIFY(serverCertificateChain(db, "no certificate").isEmpty());
}

QTEST_GUILESS_MAIN(tst_ServerCertificateChain)
#include "tst_servercertificatechain.moc"
