/*
 * Checks that a notification written to XML comes back with the same values, in the DOM form and
 * in the streaming form, and that both readers treat odd input alike. A filled sample is wrapped
 * in a QVariant, sent through a write-and-read helper, and compared field by field with what went
 * in. The other tests cover access to fields by property name, and how copies compare, hash and
 * separate when one is changed.
 */
#include "cnotificationlist.h"
#include "variant.h"

#include <QDomDocument>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

namespace {

// The fields are filled with recognisable values, so one that gets lost on the way shows up in the
// comparison. This holds for the document type and the archived mark too: they are set here so
// that their return as defaults proves that they were left out.
CNotification sample()
{
    CNotification n;
    n.setId(QStringLiteral("n-1"));
    // Markup characters in the value show that the writer escapes them and the reader turns them
    // back.
    n.setDocId(QStringLiteral("doc-&<1>"));
    n.setUserId(QStringLiteral("u1"));
    // The 8 milliseconds are there on purpose: a form that kept whole seconds would fail the
    // comparison.
    n.setNotificationTime(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 8), Qt::UTC));
    n.setDocType(QStringLiteral("invoice"));
    n.setArchived(1);
    n.setMessage(QByteArray("Grüße \"quoted\" 'x'"));
    n.setNotificationType(3);
    n.setMessageAccounts({QStringLiteral("acc1"), QStringLiteral("acc2")});
    n.setMessageSubject(LocalizedString(QStringLiteral("Subject"),
                                        {QVariantMap{{"locale", "de"}, {"translation", "Betreff"}}}));
    n.setMessageBody(QStringLiteral("<b>body</b>"));
    n.setReceivers({QStringLiteral("u1"), QStringLiteral("u2")});
    n.setDocData({{"sourceId", "s1"}, {"nested", QVariantMap{{"k", 1}}}});
    return n;
}

// Writes a value in one XML form and reads it back through the same form.
QVariant roundTrip(const QVariant &value, bool stream)
{
    if (stream) {
        QByteArray bytes;
        QXmlStreamWriter writer(&bytes);
        writer.writeStartDocument();
        Variant::writeVariant(writer, value, QStringLiteral("item"), false);
        writer.writeEndDocument();
        QXmlStreamReader reader(bytes);
        // Moves past the document start onto the root element, where readVariant begins reading.
        reader.readNextStartElement();
        return Variant::readVariant(reader, QStringLiteral("item"));
    }
    QDomDocument doc;
    doc.appendChild(Variant::writeVariant(doc, value, QStringLiteral("item"), false));
    // The document is turned into bytes and parsed again, so that escaping and text handling are
    // tested and not just the tree built in memory.
    QDomDocument reread;
    reread.setContent(doc.toByteArray());
    return Variant::readVariant(reread.documentElement(), QStringLiteral("item"));
}

// A failing QCOMPARE returns from this function and not from the test that called it; the test is
// marked as failed, but its next lines still run.
void compareExceptExcluded(const CNotification &read, const CNotification &original)
{
    QCOMPARE(read.id(), original.id());
    QCOMPARE(read.docId(), original.docId());
    QCOMPARE(read.userId(), original.userId());
    QCOMPARE(read.notificationTime(), original.notificationTime());
    QCOMPARE(read.message(), original.message());
    QCOMPARE(read.notificationType(), original.notificationType());
    QCOMPARE(read.messageAccounts(), original.messageAccounts());
    QCOMPARE(read.messageSubject(), original.messageSubject());
    QCOMPARE(read.messageSubjectTranslations(), original.messageSubjectTranslations());
    QCOMPARE(read.messageBody(), original.messageBody());
    QCOMPARE(read.receivers(), original.receivers());
    QCOMPARE(read.docData(), original.docData());
    // Neither travels in XML.
    QCOMPARE(read.docType(), QString());
    // The sample had 1 here, so 0 shows the default of a fresh object and not a value that was
    // read.
    QCOMPARE(read.archived(), 0);
}

} // namespace

class TestNotification : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this once before the other slots, so a CNotificationList has been constructed
    // before the first XML is read.
    void initTestCase() { CNotificationList registered; }
    void xmlRoundTrip_data();
    void xmlRoundTrip();
    void messageCutAtZeroByte_data();
    void messageCutAtZeroByte();
    void readingRules_data();
    void readingRules();
    void listWithForeignChild();
    void properties();
    void sharing();
};

void TestNotification::xmlRoundTrip_data()
{
    QTest::addColumn<bool>("stream");
    QTest::newRow("dom") << false;
    QTest::newRow("stream") << true;
}

void TestNotification::xmlRoundTrip()
{
    QFETCH(bool, stream);
    const CNotification original = sample();
    const QVariant read = roundTrip(QVariant::fromValue(original), stream);
    // Checked first because value() gives a default-constructed object when the type does not fit,
    // which would look like lost fields.
    QVERIFY(read.canConvert<CNotification>());
    compareExceptExcluded(read.value<CNotification>(), original);

    // A second id makes the order of the list visible as well as its length.
    CNotification second = sample();
    second.setId(QStringLiteral("n-2"));
    const CNotificationList list(QList<CNotification>{original, second});
    const CNotificationList readList = roundTrip(QVariant::fromValue(list), stream).value<CNotificationList>();
    QCOMPARE(readList.size(), 2);
    compareExceptExcluded(readList.at(0), original);
    QCOMPARE(readList.at(1).id(), QStringLiteral("n-2"));
}

void TestNotification::messageCutAtZeroByte_data()
{
    xmlRoundTrip_data();
}

void TestNotification::messageCutAtZeroByte()
{
    QFETCH(bool, stream);
    CNotification n;
    // The length is given because the text holds a zero byte: 6 for "before", 1 for the zero, 5
    // for "after" make 12. Without it the constructor would stop at the zero and the test would
    // prove nothing.
    n.setMessage(QByteArray("before\0after", 12));
    QCOMPARE(roundTrip(QVariant::fromValue(n), stream).value<CNotification>().message(), QByteArray("before"));
}

// Each row holds the XML and the two ids expected from it; an empty expectation means that the
// field keeps its default.
void TestNotification::readingRules_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("docId");
    QTest::addColumn<QString>("id");
    const QString open = QStringLiteral("<item type=\"CNotification\">");
    QTest::newRow("wrong-case child passed over")
        << open + "<DocId type=\"QString\">wrong</DocId><docid type=\"QString\">right</docid></item>" << "right" << "";
    QTest::newRow("no children") << open + "</item>" << "" << "";
    QTest::newRow("repeated name: later wins")
        << open + "<id type=\"QString\">a</id><id type=\"QString\">b</id></item>" << "" << "b";
    // The unknown child has an element of its own. The reader has to leave both before it meets
    // the id, so "c" arrives just when the whole subtree was skipped.
    QTest::newRow("unknown child with content skipped")
        << open + "<extra><deep>x</deep></extra><id type=\"QString\">c</id></item>" << "" << "c";
}

void TestNotification::readingRules()
{
    QFETCH(QString, xml);
    QFETCH(QString, docId);
    QFETCH(QString, id);
    QDomDocument doc;
    QVERIFY(doc.setContent(xml));
    const CNotification dom = Variant::readVariant(doc.documentElement(), QStringLiteral("item")).value<CNotification>();
    QCOMPARE(dom.docId(), docId);
    QCOMPARE(dom.id(), id);

    QXmlStreamReader reader(xml);
    reader.readNextStartElement();
    const CNotification stream = Variant::readVariant(reader, QStringLiteral("item")).value<CNotification>();
    // Tells a clean read from one that ran into a parse error and happened to leave the expected
    // defaults.
    QVERIFY(!reader.hasError());
    QCOMPARE(stream.docId(), docId);
    QCOMPARE(stream.id(), id);
}

// A child of another type still takes a place in the list, as an empty notification: one int child
// gives size 1 and an empty id.
void TestNotification::listWithForeignChild()
{
    QDomDocument doc;
    QVERIFY(doc.setContent(QStringLiteral("<item type=\"CNotificationList\"><value type=\"int\">5</value></item>")));
    const CNotificationList list =
        Variant::readVariant(doc.documentElement(), QStringLiteral("item")).value<CNotificationList>();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().id(), QString());
}

void TestNotification::properties()
{
    CNotification n;
    QVERIFY(n.setProperty("notification_type", QStringLiteral("7")));
    QCOMPARE(n.notificationType(), 7);
    QVERIFY(n.setProperty("message", QStringLiteral("text")));
    QCOMPARE(n.property("message").type(), QVariant::ByteArray);
    // The expected warning has to be announced before the call that prints it, and the test fails
    // if it does not come.
    QTest::ignoreMessage(QtWarningMsg, "CNotification::property(): no property 'archived'");
    QVERIFY(!n.property("archived").isValid());
    QTest::ignoreMessage(QtWarningMsg, "CNotification::setProperty(): no property 'archived'");
    QVERIFY(!n.setProperty("archived", 1));
    QTest::ignoreMessage(QtWarningMsg, "CNotification::property(): no property ''");
    QVERIFY(!n.property(nullptr).isValid());
}

void TestNotification::sharing()
{
    CNotification a = sample();
    CNotification b = a;
    QVERIFY(a == b);
    QCOMPARE(qHash(a), qHash(b));
    b.setId(QStringLiteral("other"));
    QVERIFY(a != b);
    // Giving the copy its old id back does not make the two equal again, so equality here is not a
    // comparison of field contents.
    b.setId(a.id());
    QVERIFY(a != b);
    QCOMPARE(a.id(), QStringLiteral("n-1"));
}

QTEST_GUILESS_MAIN(TestNotification)
#include "tst_notification.moc"
