/*
 * Tests a row of the CA revocation list table, whose plain columns are checked against the signed
 * container in its object column. The tests build such containers with a throwaway CA, load them
 * into rows through setProperty or through a real database, and read the outcome as validity: 3
 * when container and row agree, 2 when the container verifies but the row's CA name or format
 * differs, 1 when the container is refused. From 2 upwards the container's values replace the
 * columns. The key pairs and the shared list are made once, before the data functions that use
 * them. The last test carries loaded rows on to the check of signing certificates.
 */
#include "ccrl.h"
#include "ccrllist.h"
#include "certificate.h"
#include "crlobject.h"
#include "database.h"
#include "databaseentry.h"
#include "dbfixture.h"
#include "testpki.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

namespace {

// Builds the content of an object column. The name is passed apart from the CA, so a test can let
// it differ from the row's own name, while the hash is fixed to h1 and the CA certificate is taken
// from the identity. Without a signer the result is the bare XML; with one it is the signed
// container around the same content.
QByteArray transferObject(const TestPki::Identity &ca, const QString &name, const QByteArray &crl,
                          const Certificate *signer)
{
    CrlObject object;
    object.setCA(name);
    object.setFormat("DER");
    object.setHash("h1");
    object.setCrl(crl);
    object.setCACert(ca.certDer);
    const QByteArray plain = object.serialize();
    if (!signer)
        return plain;
    object.sign(*signer, QString());
    return object.signedData();
}

// Damages a container inside its signed content, so that the signature no longer fits. Rows
// holding the result are expected at validity 1.
QByteArray flipped(const QByteArray &armoured)
{
    return TestPki::flipInContainer(armoured, "CrlObject");
}

} // namespace

class tst_CCrl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void validate_data();
    void validate();
    void properties_data();
    void properties();
    void crlColumnFillsDates();
    void columnOrder_data();
    void columnOrder();
    void list();
    void rowsFromDatabase_data();
    void rowsFromDatabase();

private:
    // The identities differ in serial number: 20 for m_signerId, 21 for m_revokedId and 22 for
    // m_publisher, which signs the containers. m_crl lists only 21, so of the two signers just
    // m_revokedId counts as revoked.
    TestPki::Identity m_ca;
    TestPki::Identity m_signerId;
    TestPki::Identity m_revokedId;
    Certificate m_publisher;
    QByteArray m_crl;
};

void tst_CCrl::initTestCase()
{
    m_ca = TestPki::makeCa("Test CA");
    m_signerId = TestPki::issue(m_ca, "Project Signer", 20);
    m_revokedId = TestPki::issue(m_ca, "Revoked Signer", 21);
    // Loaded from PEM because signing the containers needs the private key along with the
    // certificate.
    m_publisher = Certificate::loadFromMemory(TestPki::issue(m_ca, "List Publisher", 22).pem(), 100);
    m_crl = TestPki::makeCrl(m_ca, {21});
}

// The switch is static and so outlives the row object that a test used. Qt Test calls cleanup
// after each data row, which keeps the "unsigned, allowed" case from leaking into later tests such
// as rowsFromDatabase, where an unsigned object must end at 1.
void tst_CCrl::cleanup()
{
    CCrl::setUnsignedObjectsAccepted(false);
}

// The same good container gives 3 or 2 depending only on the row's CA name and format. The value
// caAfter is compared only for validity 2 and up; for refused objects validate() expects the row's
// own name instead.
void tst_CCrl::validate_data()
{
    QTest::addColumn<QString>("rowCa");
    QTest::addColumn<QString>("rowFormat");
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<bool>("acceptUnsigned");
    QTest::addColumn<int>("validity");
    QTest::addColumn<QString>("caAfter");

    const QByteArray good = transferObject(m_ca, "Test CA", m_crl, &m_publisher);
    const QByteArray plain = transferObject(m_ca, "Test CA", m_crl, nullptr);
    QTest::newRow("matching") << "Test CA" << "DER" << good << false << 3 << "Test CA";
    QTest::newRow("other CA name") << "Old CA" << "DER" << good << false << 2 << "Test CA";
    QTest::newRow("other format") << "Test CA" << "PEM" << good << false << 2 << "Test CA";
    // With no name or format in the row yet, the container verifies but has nothing to agree with,
    // hence 2. It still fills in the CA name.
    QTest::newRow("object column first") << QString() << QString() << good << false << 2 << "Test CA";
    QTest::newRow("changed byte") << "Test CA" << "DER" << flipped(good) << false << 1 << "Test CA";
    QTest::newRow("not a CrlObject") << "Test CA" << "DER" << QByteArray("<Other/>") << false << 1 << "Test CA";
    QTest::newRow("unsigned, not allowed") << "Test CA" << "DER" << plain << false << 1 << "Test CA";
    QTest::newRow("unsigned, allowed") << "Test CA" << "DER" << plain << true << 3 << "Test CA";
}

void tst_CCrl::validate()
{
    QFETCH(QString, rowCa);
    QFETCH(QString, rowFormat);
    QFETCH(QByteArray, object);
    QFETCH(bool, acceptUnsigned);
    QFETCH(int, validity);
    QFETCH(QString, caAfter);
    CCrl::setUnsignedObjectsAccepted(acceptUnsigned);
    CCrl row;
    row.setCa(rowCa);
    row.setFormat(rowFormat);
    // A marker value that is no certificate: afterwards it shows whether the container's CA
    // certificate has replaced the column or the column was left alone.
    row.setCaCert("column cert");
    // setProperty returns true for a refused object too, since it only tells that the property is
    // known and writable. The verdict is in validity(), and signedData() returns the bytes as they
    // were set in either case.
    QVERIFY(row.setProperty("object", object));
    QCOMPARE(row.validity(), validity);
    QCOMPARE(row.signedData(), object);
    if (validity >= 2) {
        QCOMPARE(row.ca(), caAfter);
        QCOMPARE(row.format(), QString("DER"));
        QCOMPARE(row.caCert(), m_ca.certDer);
        QCOMPARE(row.crl(), m_crl);
        QCOMPARE(row.hash(), QString("h1"));
        // No date column was set on this row, so the date can only come from the list inside the
        // container.
        QVERIFY(row.dateNextUpdate() > QDateTime::currentDateTimeUtc());
    } else {
        // A refused object changes nothing that later checks trust.
        QCOMPARE(row.ca(), rowCa);
        QCOMPARE(row.caCert(), QByteArray("column cert"));
        QVERIFY(row.crl().isEmpty());
    }
}

// A read-only key is refused by setProperty but can still be read: it yields a null QDateTime, and
// a QVariant holding one is valid. An unknown key yields an invalid QVariant. That is why
// properties() compares isValid() before it compares text.
void tst_CCrl::properties_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QVariant>("readBack");
    const QDateTime refresh(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
    QTest::newRow("id") << QByteArray("id") << QVariant("abc") << true << QVariant("abc");
    QTest::newRow("cert_url") << QByteArray("cert_url") << QVariant("http://ca/c") << true << QVariant("http://ca/c");
    QTest::newRow("error") << QByteArray("error") << QVariant("timeout") << true << QVariant("timeout");
    QTest::newRow("last_refresh") << QByteArray("last_refresh") << QVariant(refresh) << true << QVariant(refresh);
    QTest::newRow("next_update is read-only") << QByteArray("next_update") << QVariant(refresh) << false << QVariant(QDateTime());
    QTest::newRow("dateLastUpdate is read-only") << QByteArray("dateLastUpdate") << QVariant(refresh) << false << QVariant(QDateTime());
    QTest::newRow("unknown") << QByteArray("nosuch") << QVariant(1) << false << QVariant();
}

void tst_CCrl::properties()
{
    QFETCH(QByteArray, key);
    QFETCH(QVariant, value);
    QFETCH(bool, accepted);
    QFETCH(QVariant, readBack);
    CCrl row;
    QCOMPARE(row.setProperty(key.constData(), value), accepted);
    // The expected warning has to be registered before property() is called. Its text must match
    // exactly, including the trailing space, and the test fails if the warning does not appear.
    if (key == "nosuch")
        QTest::ignoreMessage(QtWarningMsg, "CCrl::property(): property nosuch not found! ");
    const QVariant read = row.property(key.constData());
    QCOMPARE(read.isValid(), readBack.isValid());
    if (readBack.isValid())
        QCOMPARE(read.toString(), readBack.toString());
    QCOMPARE(row.tableName(), QString("quv_crlcalist"));
}

// Two pairs of similar names have different sources. dateLastUpdate and dateNextUpdate come from
// the list itself, here 08:00 on two successive days, while last_update and next_update return
// last_refresh, here 09:00. The three times differ so that a mix-up shows.
void tst_CCrl::crlColumnFillsDates()
{
    const QDateTime thisUpdate(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC);
    const QDateTime nextUpdate(QDate(2024, 3, 2), QTime(8, 0), Qt::UTC);
    const QDateTime refresh(QDate(2024, 3, 1), QTime(9, 0), Qt::UTC);
    CCrl row;
    QVERIFY(row.setProperty("crl", TestPki::makeCrl(m_ca, {}, thisUpdate, nextUpdate)));
    QVERIFY(row.setProperty("last_refresh", refresh));
    QCOMPARE(row.property("dateLastUpdate").toDateTime(), thisUpdate);
    QCOMPARE(row.property("dateNextUpdate").toDateTime(), nextUpdate);
    // The stored columns of those names carry the refresh time.
    QCOMPARE(row.property("next_update").toDateTime(), refresh);
    QCOMPARE(row.property("last_update").toDateTime(), refresh);
}

// Two CA names times three column orders give six rows. The expected validity depends on the name
// alone: 3 for Test CA and 2 for Old name, wherever the object column stands.
void tst_CCrl::columnOrder_data()
{
    QTest::addColumn<QString>("caColumn");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<int>("validity");
    const QStringList objectLast{"id", "ca", "format", "hash", "crl", "caCert", "last_refresh", "object"};
    const QStringList objectFirst{"object", "id", "ca", "format", "hash", "crl", "caCert", "last_refresh"};
    const QStringList objectBetween{"crl", "ca", "object", "caCert", "format", "hash", "last_refresh", "id"};
    for (const auto &ca : {qMakePair(QString("Test CA"), 3), qMakePair(QString("Old name"), 2)}) {
        QTest::addRow("%s, object last", qPrintable(ca.first)) << ca.first << objectLast << ca.second;
        QTest::addRow("%s, object first", qPrintable(ca.first)) << ca.first << objectFirst << ca.second;
        QTest::addRow("%s, object between", qPrintable(ca.first)) << ca.first << objectBetween << ca.second;
    }
}

// A row read column by column: the verified container decides the CRL, CA certificate, hash
// and the list's dates, and the comparison with the row's CA name and format, in any order.
void tst_CCrl::columnOrder()
{
    QFETCH(QString, caColumn);
    QFETCH(QStringList, order);
    QFETCH(int, validity);
    // Cut to whole seconds because the times in a CRL carry no fraction; with milliseconds the
    // comparisons with the dates read back would fail. The list began two hours ago and ends three
    // days after its start.
    const QDateTime thisSecond =
        QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 7200, Qt::UTC);
    const QDateTime nextSecond = thisSecond.addDays(3);
    const QByteArray crl = TestPki::makeCrl(m_ca, {21}, thisSecond, nextSecond);
    const QDateTime refresh(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
    // The plain columns hold other values than the container, as a stale or tampered row would.
    const QMap<QString, QVariant> columns{
        {"id", "ca-id"},
        {"ca", caColumn},
        {"format", "DER"},
        {"hash", "column hash"},
        {"crl", QVariant(QVariant::ByteArray)},
        {"caCert", QByteArray("column cert")},
        {"last_refresh", refresh},
        {"object", transferObject(m_ca, "Test CA", crl, &m_publisher)},
    };
    CCrl row;
    // With the object first, the row has no name when the container arrives, and the later ca
    // column must still be compared without overwriting it. For Old name, ca() therefore stays
    // Test CA and validity ends at 2; for Test CA it reaches 3 once name and format have been
    // read.
    for (const QString &key : order)
        QVERIFY(row.setProperty(key.toLatin1().constData(), columns.value(key)));
    QCOMPARE(row.validity(), validity);
    QCOMPARE(row.ca(), QString("Test CA"));
    QCOMPARE(row.format(), QString("DER"));
    QCOMPARE(row.hash(), QString("h1"));
    QCOMPARE(row.crl(), crl);
    QCOMPARE(row.caCert(), m_ca.certDer);
    QCOMPARE(row.dateLastUpdate(), thisSecond);
    QCOMPARE(row.dateNextUpdate(), nextSecond);
    QCOMPARE(row.property("last_update").toDateTime(), refresh);
}

// The ids are a, b, a. findById is case-sensitive, returns the first of several equal ids, so 0
// for a, and returns -1 when nothing matches.
void tst_CCrl::list()
{
    CCrlList list;
    QCOMPARE(list.findById("a"), -1);
    for (const char *id : {"a", "b", "a"}) {
        CCrl *row = static_cast<CCrl *>(list.createObject());
        row->setId(id);
    }
    list[1].setCaCert("cert b");
    QCOMPARE(list.findById("a"), 0);
    QCOMPARE(list.findById("A"), -1);
    QCOMPARE(list.findById("b"), 1);
    // One entry per row in list order, with an empty one where no certificate is set, so the index
    // here is also the row's index.
    QCOMPARE(list.certificates(), QList<QByteArray>({QByteArray(), "cert b", QByteArray()}));
    const CCrl copy = list.at(1);
    QVERIFY(copy == list.at(1));
    QCOMPARE(qHash(copy), qHash(list.at(1)));
    // Changing a copy must not write through to the row that is still in the list.
    CCrl detached = copy;
    detached.setId("c");
    QVERIFY(!(detached == list.at(1)));
    QCOMPARE(list.at(1).id(), QString("b"));
}

void tst_CCrl::rowsFromDatabase_data()
{
    QuvTest::addEngineRows();
}

// Writes the rows with plain SQL over the fixture's own connection and reads them back through the
// production path, so both the column names and the loading are tested.
void tst_CCrl::rowsFromDatabase()
{
    QUV_TEST_DATABASE(fixture);
    const QString blob = QuvTest::blobType(fixture.engine());
    QSqlDatabase check = fixture.checkConnection();
    QSqlQuery q(check);
    // caCert is quoted because some engines fold unquoted names to lower case, and the column
    // would then no longer match the property name. The blob type differs by engine and is filled
    // in for both binary columns.
    QVERIFY2(q.exec(QString("create table quv_crlcalist (id varchar(64) primary key, ca varchar(255),"
                            " format varchar(16), hash varchar(255), cert_url varchar(1024),"
                            " crl_url varchar(1024), crl %1, \"caCert\" %1, object text,"
                            " last_refresh timestamp, last_update timestamp, next_update timestamp,"
                            " error text)").arg(blob)),
             qPrintable(q.lastError().text()));

    const Certificate signer(m_signerId.certDer);
    // The row's id is the issuer name of the signing certificate, so the list for a certificate is
    // found by looking up its issuer.
    const QString caId = signer.issuer();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    struct Row { QString id; QString ca; QByteArray object; };
    const QList<Row> rows = {
        {caId, "Test CA", transferObject(m_ca, "Test CA", m_crl, &m_publisher)},
        {"renamed", "Old name", transferObject(m_ca, "Test CA", m_crl, &m_publisher)},
        {"stale", "Test CA", transferObject(m_ca, "Test CA",
                                            TestPki::makeCrl(m_ca, {}, now.addDays(-9), now.addDays(-2)),
                                            &m_publisher)},
        {"broken", "Test CA", flipped(transferObject(m_ca, "Test CA", m_crl, &m_publisher))},
        {"unsigned", "Test CA", transferObject(m_ca, "Test CA", m_crl, nullptr)},
    };
    for (const Row &row : rows) {
        // The crl and caCert columns stay unset, so the list and certificate used in the checks
        // below can only come from the container.
        q.prepare("insert into quv_crlcalist (id, ca, format, object) values (?, ?, 'DER', ?)");
        q.addBindValue(row.id);
        q.addBindValue(row.ca);
        q.addBindValue(QString::fromUtf8(row.object));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }

    bool opened = false;
    QSqlDatabase db = Database::open(fixture.url(), &opened);
    QVERIFY2(opened, qPrintable(Database::lastError()));
    CCrlList list;
    QVERIFY2(DatabaseEntry::findEntries(db, "quv_crlcalist", CCriteria(), &list,
                                        CSortOrder()),
             qPrintable(DatabaseEntry::lastError()));
    // Broken and unsigned rows are loaded as well. They are not dropped from the list but marked
    // by their validity, which a caller therefore has to look at.
    QCOMPARE(list.getCount(), rows.size());

    const CCrl authority = list.at(list.findById(caId));
    QCOMPARE(authority.validity(), 3);
    QCOMPARE(list.at(list.findById("renamed")).validity(), 2);
    QCOMPARE(list.at(list.findById("renamed")).ca(), QString("Test CA"));
    QCOMPARE(list.at(list.findById("broken")).validity(), 1);
    QCOMPARE(list.at(list.findById("unsigned")).validity(), 1);

    // What the project loader does with the row of a signing certificate's issuer.
    QCOMPARE(signer.validity(authority.crl(), authority.caCert(), now), 1);
    // Same list and same CA certificate as in the check before, but serial 21 is on the list, so
    // the result is 2 instead of 1.
    QCOMPARE(Certificate(m_revokedId.certDer).validity(authority.crl(), authority.caCert(), now), 2);
    const CCrl stale = list.at(list.findById("stale"));
    // The row's validity judges the container and not the age of the list: it is 3 although the
    // list ran out two days ago. The age shows only when a certificate is checked against it,
    // which gives 6.
    QCOMPARE(stale.validity(), 3);
    QCOMPARE(signer.validity(stale.crl(), stale.caCert(), now), 6);
    Database::close(db);
}

QTEST_GUILESS_MAIN(tst_CCrl)
#include "tst_ccrl.moc"
