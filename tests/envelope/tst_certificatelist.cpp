/*
 * Checks the list of certificate entries: lookups by index, type and hash, its exchange with
 * variant lists, the certificates it builds and how the database layer fills it. A short test of
 * CrlList follows at the end. The rule behind much of it is that a CCertificateList holds pointers
 * without owning them, so tests delete entries themselves, often with qDeleteAll. Lists are used
 * both directly and through their CLightList base, the side on which the database layer creates
 * and appends entries.
 */
#include "ccertificatelist.h"
#include "certificatestore.h"
#include "crllist.h"
#include "crlobject.h"
#include "databaseentry.h"
#include "quvsymetriccrypt.h"
#include "testpki.h"
#include "warnings.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A list that remembers every entry made through the database layer's side of any list of its
// type, so a test can tell entries handed to the caller from entries nobody holds.
class TrackingList : public CCertificateList
{
public:
    // One static record shared by the lists of this class, so entries made by a list from newList
    // are counted too. It has to be cleared before a test counts.
    static QList<QPointer<CCertificateEntry>> &made()
    {
        static QList<QPointer<CCertificateEntry>> entries;
        return entries;
    }
    CObjectLight *createObject() override
    {
        // createObject(true) makes the entry and appends it to this list. The class name is needed
        // because the override hides the base overload that takes a bool.
        CCertificateEntry *entry = CCertificateList::createObject(true);
        made().append(entry);
        return entry;
    }
    // Without this override, a list the layer makes for itself would be a plain one, and its
    // entries would go uncounted.
    CLightList *newList() const override { return new TrackingList; }
};

// The new entry is already in the list on return, and the caller has to delete it.
CCertificateEntry *entryOf(CCertificateList &list, int type, const QString &hash)
{
    CCertificateEntry *entry = list.createObject(true);
    entry->setType(type);
    entry->setCertHash(hash);
    return entry;
}

} // namespace

class tst_CertificateList : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void emptyList();
    void getItemOutOfRange_data();
    void getItemOutOfRange();
    void filters_data();
    void filters();
    void appendObjectChecksClass();
    void listNeverOwnsEntries();
    void deserializeReplaces();
    void certificatesLeaveOutFailures();
    void filledByDatabase_data() { QuvTest::addEngineRows(); }
    void filledByDatabase();
    void crlList();

private:
    QTemporaryDir m_dir;
};

void tst_CertificateList::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QUVSymetricCrypt::setKeyFile(m_dir.filePath(QStringLiteral("absent.key")));
}

void tst_CertificateList::cleanupTestCase()
{
    QUVSymetricCrypt::setKeyFile(QString());
}

void tst_CertificateList::emptyList()
{
    CCertificateList list;
    MessageLog log;
    QCOMPARE(list.getCount(), 0);
    QVERIFY(!list.getItem(0));
    // The log holds exactly this one warning: an empty list has no valid index, not even 0.
    QCOMPARE(log.warnings(), QStringList{QStringLiteral("CCertificateList::getItem(): index out of range 0 , count 0")});
    QVERIFY(!list.findCertByHash(QString()));
    QVERIFY(list.sublistByCertType(0).isEmpty());
    QVERIFY(list.sublistByCertType(QList<int>{0, 1}).isEmpty());
    QVERIFY(list.certificates(true).isEmpty());
    // Both lines are expected although there is nothing to load, and the searches above must not
    // have added any.
    QCOMPARE(log.debugLines(), (QStringList{QStringLiteral("CCertificateList::certificates(): begin"),
                                            QStringLiteral("CCertificateList::certificates(): end")}));
    QVERIFY(list.serialize().isEmpty());
    QCOMPARE(list.tableName(), QStringLiteral("quv_certificate_store"));
}

void tst_CertificateList::getItemOutOfRange_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("found");
    QTest::newRow("-1") << -1 << false;
    QTest::newRow("0") << 0 << true;
    QTest::newRow("1") << 1 << true;
    // With two entries the valid indexes are 0 and 1, so an index equal to the count is already
    // outside.
    QTest::newRow("count") << 2 << false;
}

void tst_CertificateList::getItemOutOfRange()
{
    QFETCH(int, index);
    QFETCH(bool, found);
    CCertificateList list;
    entryOf(list, 1, QStringLiteral("a"));
    entryOf(list, 2, QStringLiteral("b"));
    // The const reference selects the const overload of getItem, which has its own range check to
    // test.
    const CCertificateList &constList = list;
    MessageLog log;
    QCOMPARE(list.getItem(index) != nullptr, found);
    QCOMPARE(constList.getItem(index) != nullptr, found);
    QCOMPARE(list.getObject(index) != nullptr, found);
    if (found)
        QCOMPARE(list.getItem(index), list.at(index));
    // Three lookups were made with the same index, and each must warn when it is out of range.
    QCOMPARE(log.warnings().size(), found ? 0 : 3);
    QCOMPARE(list.size(), 2);
    qDeleteAll(list);
}

void tst_CertificateList::filters_data()
{
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<QStringList>("hashes");
    QTest::newRow("one code") << QList<int>{5} << QStringList{"b", "d"};
    // Results follow the order of the list, not of the codes: "a" with type 1 comes first although
    // 5 is named first. Repeating 5 must not return "b" and "d" twice.
    QTest::newRow("code listed twice") << QList<int>{5, 1, 5} << QStringList{"a", "b", "d"};
    QTest::newRow("no match") << QList<int>{7} << QStringList{};
}

void tst_CertificateList::filters()
{
    QFETCH(QList<int>, types);
    QFETCH(QStringList, hashes);
    CCertificateList list;
    entryOf(list, 1, QStringLiteral("a"));
    entryOf(list, 5, QStringLiteral("b"));
    entryOf(list, 4, QStringLiteral("c"));
    entryOf(list, 5, QStringLiteral("d"));
    QStringList got;
    for (const CCertificateEntry *entry : list.sublistByCertType(types))
        got << entry->certHash();
    QCOMPARE(got, hashes);
    // The overload for a single code must agree with the one for a list of codes.
    if (types.size() == 1) {
        got.clear();
        for (const CCertificateEntry *entry : list.sublistByCertType(types.first()))
            got << entry->certHash();
        QCOMPARE(got, hashes);
    }
    QCOMPARE(list.findCertByHash(QStringLiteral("d")), list.at(3));
    QVERIFY(!list.findCertByHash(QStringLiteral("D")));
    qDeleteAll(list);
}

void tst_CertificateList::appendObjectChecksClass()
{
    CCertificateList list;
    QObject stranger;
    QVERIFY(!list.appendObject(&stranger));
    QCOMPARE(list.size(), 0);
    // An entry on the stack can be appended because the list does not delete it.
    CCertificateEntry entry;
    QCOMPARE(list.appendObject(&entry), &entry);
    QCOMPARE(list.size(), 1);
    // The database layer's copy of a row into a pointer list is the same entry.
    CCertificateList merged;
    // Called through the base, appendObject takes a reference. It must store the address of that
    // same entry, not of a copy nobody would delete.
    CLightList &layerSide = merged;
    layerSide.appendObject(*list.getObject(0));
    QCOMPARE(merged.value(0), &entry);
    // With false, the entry is neither added to the list nor given a parent, so the caller has to
    // delete it.
    CCertificateEntry *made = list.createObject(false);
    QCOMPARE(list.size(), 1);
    QVERIFY(!made->parent());
    delete made;
}

void tst_CertificateList::listNeverOwnsEntries()
{
    // A QPointer becomes null when its object is deleted, so it shows afterwards whether a list
    // destroyed an entry.
    QPointer<CCertificateEntry> first;
    QPointer<CCertificateEntry> second;
    CCertificateList *copy = nullptr;
    {
        CCertificateList list;
        CLightList &layerSide = list;
        first = list.createObject(true);
        second = static_cast<CCertificateEntry *>(layerSide.createObject());
        // Cloned while both entries are still in the list. The copy holds the same pointers, and
        // removing from the original must not change it.
        copy = static_cast<CCertificateList *>(list.clone());
        list.removeObject(0);
        list.clearList();
    }
    // By now one entry was removed singly, the rest were cleared and the list itself was
    // destroyed; none of this may delete an entry.
    QVERIFY(first && second);
    QCOMPARE(copy->value(0), first.data());
    QCOMPARE(copy->value(1), second.data());
    delete copy;
    QVERIFY(first && second);
    delete first;
    delete second;
}

void tst_CertificateList::deserializeReplaces()
{
    CCertificateList list;
    QPointer<CCertificateEntry> before = entryOf(list, 1, QStringLiteral("old"));
    QVariantMap a{{QStringLiteral("id"), QStringLiteral("a")}, {QStringLiteral("type"), 4}};
    QVariantMap b{{QStringLiteral("id"), QStringLiteral("b")}, {QStringLiteral("certHash"), QStringLiteral("h")}};
    // The middle element is not a map. It becomes an empty entry instead of being skipped, so
    // positions in the list still match those of the input.
    list.deserialize(QVariantList{a, QStringLiteral("no map"), b});
    QCOMPARE(list.size(), 3);
    QVERIFY(before);
    QVERIFY(!list.contains(before.data()));
    QCOMPARE(list.at(0)->id(), QStringLiteral("a"));
    QCOMPARE(list.at(0)->type(), 4);
    QVERIFY(list.at(1)->id().isNull());
    QCOMPARE(list.at(2)->certHash(), QStringLiteral("h"));
    QCOMPARE(list.serialize().at(0).toMap(), list.at(0)->serialize());
    qDeleteAll(list);
    // Replacing the content only dropped the pointer, so the earlier entry is deleted separately.
    delete before;
}

void tst_CertificateList::certificatesLeaveOutFailures()
{
    const TestPki::Identity ca = TestPki::makeCa(QStringLiteral("List CA"));
    const TestPki::Identity user = TestPki::issue(ca, QStringLiteral("List User"), 7);
    CCertificateList list;
    list.createObject(true)->setCertificate(user.certPem);
    list.createObject(true)->setCertificate("broken");
    list.createObject(true)->setSubjectName(QStringLiteral("CN = Described"));
    list.createObject(true);
    // None of the four entries has a password hash, so without force none is tried.
    QCOMPARE(list.certificates(false).size(), 0);
    const QList<Certificate> certs = list.certificates(true);
    // The broken bytes and the empty entry drop out without a null certificate in their place, so
    // an index here need not match one in the list: the described entry moves from 2 to 1.
    QCOMPARE(certs.size(), 2);
    QCOMPARE(certs.at(0).id(), Certificate(user.certPem).id());
    QCOMPARE(certs.at(1).subjectName(), QStringLiteral("CN = Described"));
    qDeleteAll(list);
}

// The database layer fills the list with one new entry per row and makes no entry of its own
// that nobody would delete.
void tst_CertificateList::filledByDatabase()
{
    QUV_TEST_DATABASE(fixture);
    QUV_OPEN_CERTIFICATE_STORE(db, fixture);
    for (int i = 0; i < 3; ++i) {
        CCertificateEntry entry;
        entry.setId(QStringLiteral("id%1").arg(i));
        // Gives the types 5, 2 and 5, so the search for 5 must return id0 and id2.
        entry.setType(i == 1 ? 2 : 5);
        QVERIFY2(DatabaseEntry::addEntry(db, &entry), qPrintable(DatabaseEntry::lastError()));
    }
    TrackingList::made().clear();
    CCertificateEntry filter;
    filter.setType(5);
    TrackingList list;
    QVERIFY2(DatabaseEntry::findEntries(db, &filter, {QStringLiteral("type")}, &list), qPrintable(DatabaseEntry::lastError()));
    QCOMPARE(list.size(), 2);
    QStringList ids;
    for (const CCertificateEntry *entry : list)
        ids << entry->id();
    // The search names no order, so the ids are sorted before comparing.
    ids.sort();
    QCOMPARE(ids, (QStringList{"id0", "id2"}));
    // A larger number would mean that the layer made an entry which never reached the caller, and
    // which nobody could delete.
    QCOMPARE(TrackingList::made().size(), list.size());
    qDeleteAll(list);
}

void tst_CertificateList::crlList()
{
    CrlList crls(QStringLiteral("/certs/ca.pem"));
    QCOMPARE(crls.certFile(), QStringLiteral("/certs/ca.pem"));
    QVERIFY(!crls.getCrlObject(-1));
    // Uses the count as the index, the first position past the end, so it holds whatever the new
    // list contains.
    QVERIFY(!crls.getCrlObject(crls.countCrls()));
    CrlObject *first = crls.createCrlObject();
    crls.createCrlObject();
    QCOMPARE(crls.countCrls(), 2);
    QCOMPARE(crls.getCrlObject(0), first);
    QVERIFY(!crls.getCrlObject(crls.countCrls()));
    // A null argument is accepted with true by three of these calls; readFrom_ArrayOfData alone
    // answers false.
    QVERIFY(crls.copyTo_ArrayOfCRListData(nullptr));
    QVERIFY(crls.readFrom_ArrayOfCRListData(nullptr));
    QVERIFY(crls.copyTo_ArrayOfData(nullptr));
    QVERIFY(!crls.readFrom_ArrayOfData(nullptr));
    crls.clear();
    QCOMPARE(crls.countCrls(), 0);
    QVERIFY(!crls.getCrlObject(0));
}

QTEST_GUILESS_MAIN(tst_CertificateList)
#include "tst_certificatelist.moc"
