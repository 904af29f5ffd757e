// What the crypto library takes from OpenSSL it gives back, whatever the input: every
// allocation OpenSSL makes is counted, and an operation repeated many times must leave as many
// blocks alive as it did after its first runs (which fill OpenSSL's own caches). Inputs come
// from files and database rows, so the faulty ones matter as much as the good ones.
#include "certificate.h"
#include "quvsigner.h"
#include "testpki.h"

#include <QFile>
#include <QLoggingCategory>
#include <QtTest>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdlib>

namespace {

// Number of OpenSSL blocks now alive: countedMalloc adds one, countedFree takes one off, and
// resizing a block leaves it as it is. It is atomic because the hooks run in whichever thread
// OpenSSL allocates from.
std::atomic<long> g_live{0};

void *countedMalloc(size_t size, const char *, int)
{
    // A failed allocation is not counted, since no free will follow it.
    void *block = std::malloc(size);
    if (block)
        ++g_live;
    return block;
}

void countedFree(void *block, const char *, int)
{
    // Freeing null is allowed and releases nothing. Counting it would lower the total and could
    // hide a block that is still held.
    if (!block)
        return;
    --g_live;
    std::free(block);
}

// Resizing gives one block for one block, so the count stays the same, even when std::realloc
// fails and the old block lives on. Only the two edge cases change it: a null block is an
// allocation and a zero size is a free.
void *countedRealloc(void *block, size_t size, const char *file, int line)
{
    if (!block)
        return countedMalloc(size, file, line);
    // What std::realloc does with size zero depends on the C library, so the block is freed here,
    // where the count is sure to follow.
    if (size == 0) {
        countedFree(block, file, line);
        return nullptr;
    }
    return std::realloc(block, size);
}

enum Operation { XmlVerify, BufferVerify, LoadCertificate, SignBuffer, SignXml };

// Both values are 11 bytes long and differ only in the last one, so swapping them leaves every
// length field in the surrounding DER correct and only the algorithm is unknown.
const QByteArray sha256Oid = QByteArray::fromHex("0609608648016503040201");
const QByteArray unknownOid = QByteArray::fromHex("060960864801650304027f");

// The container with the digest algorithm of its digest set (the first named) replaced by one
// that OpenSSL does not know, so that the digests over the content cannot be set up.
QByteArray withUnknownDigest(const QByteArray &der)
{
    QByteArray changed = der;
    // Replacing by position changes this one occurrence; replacing by value would change every
    // later one too.
    const int at = changed.indexOf(sha256Oid);
    return at < 0 ? QByteArray() : changed.replace(at, sha256Oid.size(), unknownOid);
}

// Searched for as plain text, so both must match what the signer writes byte for byte, attribute
// and quotes included.
const QByteArray xmlStart = "<QuvSignature xmlns=\"urn:quvzarn:signature\">";
const QByteArray xmlEnd = "</QuvSignature>";

// Cuts the base64 text out from between the signature tags, decodes it, passes the DER through the
// given function and puts the result back. All bytes outside the element stay as they were, so
// only the container differs from the good document.
QByteArray replaceXmlContainer(const QByteArray &signedXml, QByteArray (*change)(const QByteArray &))
{
    // The signature is the last child of the root, so the search runs from the end; start then
    // points at the first base64 character after the tag.
    const int start = signedXml.lastIndexOf(xmlStart) + xmlStart.size();
    const int end = signedXml.indexOf(xmlEnd, start);
    const QByteArray der = change(QByteArray::fromBase64(signedXml.mid(start, end - start)));
    return signedXml.left(start) + der.toBase64() + signedXml.mid(end);
}

} // namespace

// Lets the enum travel through QVariant, which addColumn and QFETCH rely on. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(Operation)

class tst_Ownership : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the data function, so the signed samples exist by the time the
    // rows are built from them.
    void initTestCase();
    void nothingHeld_data();
    void nothingHeld();

private:
    void run(Operation operation, const QByteArray &input);

    // This and the three members below are set in initTestCase and only read afterwards, so no row
    // depends on what an earlier row did.
    Certificate m_signer;
    QByteArray m_signedXml;
    QByteArray m_signedBuffer;
    TestPki::Identity m_identity;
};

void tst_Ownership::initTestCase()
{
    const TestPki::Identity ca = TestPki::makeCa("Test CA");
    m_identity = TestPki::issue(ca, "Signer", 10);
    m_signer = Certificate::loadFromMemory(m_identity.pem(), 100);
    // A failure here stops the whole run, as Qt Test skips the test functions when initTestCase
    // fails.
    QVERIFY(m_signer.hasPrivateKey());
    QUVSigner xml(QByteArray("<Project name=\"p\"><Files/></Project>"));
    QCOMPARE(xml.xmlSignData(m_signer, 1, QDateTime::currentDateTimeUtc(), false, QStringList()), 0);
    m_signedXml = xml.getSignedData();
    QUVSigner buffer(QByteArray("the revocation list"));
    QCOMPARE(buffer.signData(m_signer, QDateTime::currentDateTimeUtc()), 0);
    m_signedBuffer = buffer.getSignedData();
}

// Runs one operation and drops its result, because a refusal is as good as a success here. Each
// signer or certificate is a temporary destroyed at the end of its statement, so nothing of it is
// alive when the count is read.
void tst_Ownership::run(Operation operation, const QByteArray &input)
{
    switch (operation) {
    case XmlVerify:
        QUVSigner().xmlVerify(input);
        break;
    case BufferVerify:
        QUVSigner().verify(input, 0);
        break;
    case LoadCertificate:
        // The same password goes with every input; it opens one PKCS#12 row and is the wrong one
        // for the other.
        Certificate::loadFromMemory(input, 0, QStringLiteral("secret"));
        break;
    case SignBuffer:
        QUVSigner(input).signData(m_signer, QDateTime::currentDateTimeUtc());
        break;
    case SignXml:
        QUVSigner(input).xmlSignData(m_signer, 1, QDateTime::currentDateTimeUtc(), false, QStringList());
        break;
    }
}

void tst_Ownership::nothingHeld_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QByteArray>("input");
    QFile kept(qEnvironmentVariable("QUV_TEST_SOURCE_DIR")
               + QStringLiteral("/fuzz/corpus/signeddata/leak-unknown-digest-algorithm.xml"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    const QByteArray bufferDer = TestPki::armourToDer(m_signedBuffer);
    QByteArray changedContent = m_signedXml;
    // Changes the signed text but not the container: base64 has no quotes, so the pattern cannot
    // match inside it.
    changedContent.replace("name=\"p\"", "name=\"q\"");

    QTest::newRow("signed XML") << XmlVerify << m_signedXml;
    QTest::newRow("signed XML, an unknown digest algorithm") << XmlVerify << replaceXmlContainer(m_signedXml, withUnknownDigest);
    QTest::newRow("signed XML, the fuzzing find") << XmlVerify << kept.readAll();
    QTest::newRow("signed XML, content changed") << XmlVerify << changedContent;
    // The text is encoded as valid base64 again, so decoding succeeds and the refusal comes from
    // reading the container.
    QTest::newRow("signed XML, no container") << XmlVerify << replaceXmlContainer(m_signedXml, [](const QByteArray &) {
        return QByteArray("not DER");
    });
    QTest::newRow("buffer") << BufferVerify << m_signedBuffer;
    QTest::newRow("buffer, an unknown digest algorithm") << BufferVerify
                                                         << TestPki::derToArmour(withUnknownDigest(bufferDer));
    // The outer DER length now promises about twice the bytes that follow.
    QTest::newRow("buffer, cut short") << BufferVerify << TestPki::derToArmour(bufferDer.left(bufferDer.size() / 2));
    QTest::newRow("certificate with its key") << LoadCertificate << m_identity.pem();
    QTest::newRow("certificate, DER") << LoadCertificate << m_identity.certDer;
    // The certificate and the key are each well-formed, but the key belongs to a certificate
    // issued separately.
    QTest::newRow("key of another certificate") << LoadCertificate
                                                << m_identity.certPem + TestPki::issue(TestPki::makeCa("Other"), "X", 1).keyPem;
    QTest::newRow("PKCS#12") << LoadCertificate << TestPki::makePkcs12(m_identity, QStringLiteral("secret"));
    QTest::newRow("PKCS#12, another password") << LoadCertificate << TestPki::makePkcs12(m_identity, QStringLiteral("other"));
    QTest::newRow("not a certificate") << LoadCertificate << QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n");
    QTest::newRow("signing a buffer") << SignBuffer << QByteArray("content");
    QTest::newRow("signing XML") << SignXml << QByteArray("<Project name=\"p\"/>");
    // The input already carries a signature and the replace flag is false, so this takes the path
    // that adds a signer to an existing container.
    QTest::newRow("signing XML that is signed") << SignXml << m_signedXml;
}

// Three runs let one-time allocations settle, then 25 more are measured. A single block lost per
// run would show as a difference of 25, so even a small loss stands out.
void tst_Ownership::nothingHeld()
{
    QFETCH(Operation, operation);
    QFETCH(QByteArray, input);
    for (int i = 0; i < 3; ++i)
        run(operation, input);
    // The error queue can own allocated text. It is emptied before both readings, so leftover
    // errors count neither as growth nor as a drop.
    ERR_clear_error();
    const long before = g_live.load();
    for (int i = 0; i < 25; ++i)
        run(operation, input);
    ERR_clear_error();
    QCOMPARE(g_live.load() - before, 0L);
}

int main(int argc, char **argv)
{
    // Before OpenSSL's first allocation, or it refuses.
    if (!CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree)) {
        // Going on would be misleading: with the hooks not installed g_live stays 0 and every row
        // would pass.
        std::fprintf(stderr, "tst_ownership: OpenSSL took its memory functions before the test could count them\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    // Faulty inputs are refused with a warning each, many times over; the count is what is judged.
    QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false\ndefault.debug=false"));
    tst_Ownership test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ownership.moc"
