/*
 * Checks the rights a script project grants to certificates, and the signing of its descriptor.
 * Rights are bit flags stored under the encoded certificate; they are set on a ScriptProject,
 * looked up in both directions, and carried through serialize() or sign() and back through load().
 * The tests that need a certificate take m_holder, which initTestCase() issues from a test
 * authority together with its private key.
 */
#include "certificate.h"
#include "csignature.h"
#include "quvsigner.h"
#include "scriptproject.h"
#include "testpki.h"

#include <QtTest>

namespace {
// Going through QFlag lets the tests write rights as plain numbers, such as 6 for the bits 4 and
// 2.
ScriptProject::Permissions flags(int bits)
{
    return ScriptProject::Permissions(QFlag(bits));
}
} // namespace

class tst_ScriptProjectPermissions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lookups();
    void replacingKeepsOneEntry();
    void checkPermissions_data();
    void checkPermissions();
    void signedDescriptorLoadsWithItsSigner();
    void signingWithoutKeyReportsStatus();

private:
    TestPki::Identity m_ca;
    // Shared by the tests, so a test that needs a password sets it on a local Certificate.
    Certificate m_holder;
};

void tst_ScriptProjectPermissions::initTestCase()
{
    m_ca = TestPki::makeCa("Permissions CA");
    m_holder = Certificate::loadFromMemory(TestPki::issue(m_ca, "Holder", 41).pem(), 100);
    QVERIFY(m_holder.hasPrivateKey());
}

void tst_ScriptProjectPermissions::lookups()
{
    ScriptProject project;
    // Added out of order, so that the sorted lists below prove something. The letters after the
    // escapes are not hex digits, which ends each escape after two digits.
    project.setPermissions("\x03zz", flags(4));
    project.setPermissions("\x01yy", flags(6));
    project.setPermissions("\x02xx", flags(0));

    QCOMPARE(project.permissions(QByteArray("\x01yy")), flags(6));
    // An unknown certificate gives the same 0 as an entry without rights; only the key list tells
    // them apart.
    QCOMPARE(project.permissions(QByteArray("absent")), flags(0));
    // 6 contains the bit 4, so both certificates match; for 2 only the one with 6 does.
    QCOMPARE(project.permissions(flags(4)), QList<QByteArray>({"\x01yy", "\x03zz"}));
    QCOMPARE(project.permissions(flags(2)), QList<QByteArray>({"\x01yy"}));
    // Asking for no right matches nobody, although a plain mask test against 0 would match
    // everyone.
    QVERIFY(project.permissions(flags(0)).isEmpty());
    QCOMPARE(project.permissions().keys(), QList<QByteArray>({"\x01yy", "\x02xx", "\x03zz"}));
}

void tst_ScriptProjectPermissions::replacingKeepsOneEntry()
{
    ScriptProject project;
    project.setName("p");
    project.setPermissions("cert", flags(1));
    project.setPermissions("cert", flags(8));
    const QByteArray xml = project.serialize();
    QCOMPARE(xml.count("<Certificate"), 1);
    ScriptProject back;
    QVERIFY(back.load(xml));
    // The later value replaces the first: 8, not 1 and 8 joined to 9.
    QCOMPARE(back.permissions(QByteArray("cert")), flags(8));
}

void tst_ScriptProjectPermissions::checkPermissions_data()
{
    QTest::addColumn<int>("granted");      // -1: no entry
    QTest::addColumn<bool>("passwordSet");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("wanted");
    QTest::addColumn<bool>("allowed");
    // 6 includes the wanted 2, while the 4 in a later row does not.
    QTest::newRow("right and password") << 6 << true << "secret" << 2 << true;
    QTest::newRow("wrong password") << 6 << true << "guess" << 2 << false;
    QTest::newRow("other right") << 4 << true << "secret" << 2 << false;
    QTest::newRow("no entry") << -1 << true << "secret" << 2 << false;
    QTest::newRow("entry with no rights") << 0 << true << "secret" << 2 << false;
    // Without a stored hash even a sufficient right is refused.
    QTest::newRow("no password stored") << 6 << false << "secret" << 2 << false;
}

void tst_ScriptProjectPermissions::checkPermissions()
{
    QFETCH(int, granted);
    QFETCH(bool, passwordSet);
    QFETCH(QString, password);
    QFETCH(int, wanted);
    QFETCH(bool, allowed);

    Certificate holder = m_holder;
    if (passwordSet)
        holder.setPasswordHashHex(holder.passwordHash("secret"));
    ScriptProject project;
    // -1 leaves the certificate out, whereas 0 stores an entry that grants nothing.
    if (granted >= 0)
        project.setPermissions(holder.certEncoded(), flags(granted));
    QCOMPARE(project.checkPermissions(holder, password, flags(wanted)), allowed);
}

void tst_ScriptProjectPermissions::signedDescriptorLoadsWithItsSigner()
{
    ScriptProject project;
    project.setName("signed");
    project.addFile(ScriptProjectFile("main.js", 2, false));
    project.setPermissions(m_holder.certEncoded(), flags(2));

    // Starts at a value other than 0, so the success below must have been written by sign().
    int status = -1;
    const QByteArray xml = project.sign(m_holder, &status);
    QCOMPARE(status, 0);
    // The status argument may be left out.
    QVERIFY(QUVSigner::isSignedXml(project.sign(m_holder)));
    QVERIFY(QUVSigner::isSignedXml(xml));

    ScriptProject back;
    QVERIFY(back.load(xml));
    QVERIFY(back.isSigned());
    QCOMPARE(back.name(), QString("signed"));
    QCOMPARE(back.files().size(), 1);
    QCOMPARE(back.permissions(m_holder.certEncoded()), flags(2));
    QVERIFY(back.signature().validSig());
    QCOMPARE(back.signature().cert(), m_holder.certEncoded());
}

void tst_ScriptProjectPermissions::signingWithoutKeyReportsStatus()
{
    ScriptProject project;
    project.setName("p");
    // Built from the encoded certificate alone, which carries no private key.
    const Certificate publicOnly(m_holder.certEncoded());
    // Starts as success, so the error code has to come from sign().
    int status = 0;
    project.sign(publicOnly, &status);
    QCOMPARE(status, int(QUVSigner::NoPrivateKey));
}

QTEST_GUILESS_MAIN(tst_ScriptProjectPermissions)
#include "tst_scriptprojectpermissions.moc"
