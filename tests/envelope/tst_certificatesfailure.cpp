/*
 * Checks that CCertificateList::certificates() keeps what it has gathered when an allocation
 * throws partway through, and that it logs one warning naming the kind of exception. The global
 * operator new, the message handler and the test share g_inject: the handler arms it on the debug
 * line of a failed entry, and the next allocation throws and disarms it. The list therefore needs
 * a good entry first, then one that fails, then one for the allocation to fail on.
 */
#include "ccertificatelist.h"
#include "quvsymetriccrypt.h"
#include "testpki.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

// An allocation that fails on demand: the next allocation after arming throws the chosen kind
// of exception once. This binary replaces the global allocator for that alone.
namespace {

enum Injected { Nothing = 0, BadAlloc = 1, Standard = 2, Other = 3 };
std::atomic<int> g_inject{Nothing};

QStringList g_warnings;
QtMessageHandler g_previous = nullptr;

// A failed entry says so in a debug line; the allocation after it (the next entry's
// certificate) is the one that fails.
void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings.append(message);
    if (message == QLatin1String("CCertificateEntry::certificate(): failed to load certificate")) {
        // The data tag is the number of an Injected value, so row "2" arms Standard. The handler
        // returns right after this: forwarding the message could allocate and use up the failure
        // outside the list's code.
        g_inject = QTest::currentDataTag() ? QByteArray(QTest::currentDataTag()).toInt() : 0;
        return;
    }
    if (type != QtDebugMsg && g_previous)
        g_previous(type, context, message);
}

} // namespace

void *operator new(std::size_t size)
{
    // exchange() disarms before anything is thrown, so one arming costs one allocation, and
    // building or logging the exception can allocate normally.
    switch (g_inject.exchange(Nothing)) {
    case BadAlloc:
        throw std::bad_alloc();
    case Standard:
        throw std::runtime_error("injected failure");
    case Other:
        throw 42;
    default:
        break;
    }
    // malloc(0) may return null, which would look like exhausted memory, so a request for zero
    // bytes asks for one.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

class tst_CertificatesFailure : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void exceptionKeepsCollected_data();
    void exceptionKeepsCollected();

private:
    QTemporaryDir m_dir;
};

void tst_CertificatesFailure::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QUVSymetricCrypt::setKeyFile(m_dir.filePath(QStringLiteral("absent.key")));
}

void tst_CertificatesFailure::cleanupTestCase()
{
    QUVSymetricCrypt::setKeyFile(QString());
}

void tst_CertificatesFailure::exceptionKeepsCollected_data()
{
    QTest::addColumn<QString>("report");
    // The tag is the kind of exception injected.
    QTest::newRow("1") << "***** Bad Allocation Exception CCertificateList::certificates() - std::bad_alloc";
    QTest::newRow("2") << "***** Standard Exception CCertificateList::certificates() - injected failure";
    QTest::newRow("3") << "***** Generic Exception CCertificateList::certificates()";
}

void tst_CertificatesFailure::exceptionKeepsCollected()
{
    QFETCH(QString, report);
    const TestPki::Identity ca = TestPki::makeCa(QStringLiteral("Failure CA"));
    const TestPki::Identity user = TestPki::issue(ca, QStringLiteral("Failure User"), 9);
    CCertificateList list;
    list.createObject(true)->setCertificate(user.certPem);
    // Left without a certificate: its failure to load is the debug line that arms the throw.
    list.createObject(true);
    list.createObject(true)->setSubjectName(QStringLiteral("CN = Never reached"));

    g_warnings.clear();
    g_previous = qInstallMessageHandler(handler);
    const QList<Certificate> certs = list.certificates(true);
    qInstallMessageHandler(g_previous);
    // Disarms a failure that no allocation used up, so it cannot hit the checks below.
    g_inject = Nothing;

    QCOMPARE(certs.size(), 1);
    QCOMPARE(certs.first().id(), Certificate(user.certPem).id());
    QCOMPARE(g_warnings, QStringList{report});
    qDeleteAll(list);
}

QTEST_GUILESS_MAIN(tst_CertificatesFailure)
#include "tst_certificatesfailure.moc"
