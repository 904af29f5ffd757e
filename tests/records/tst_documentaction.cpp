/*
 * Exercises a single audit action as a value: named columns, element form as text, DOM and stream,
 * type captions, generated ids and copy behaviour. The helpers build a fully filled action and
 * pass it through Variant, so that tests can compare the written element order and the values read
 * back. Table functions ending in _data feed the test of the same name, which fetches its columns
 * by name. Expected warnings are announced before the call that emits them, because Qt Test fails
 * a test whose announced message never arrives.
 */
#include "cdocumentaction.h"
#include "variant.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QRegularExpression>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

class TestDocumentAction : public QObject
{
    Q_OBJECT
private slots:
    void dataIsCut_data();
    void dataIsCut();
    void elementOrder_data();
    void elementOrder();
    void roundTrip_data();
    void roundTrip();
    void readsAnyOrderAndSkipsUnknown_data();
    void readsAnyOrderAndSkipsUnknown();
    void fromStringRefuses_data();
    void fromStringRefuses();
    void columns();
    void typeNames_data();
    void typeNames();
    void allActionsSorted();
    void allActionsTranslatedKeepsNumberOrderOfEqualCaptions();
    void generateId_data();
    void generateId();
    void sharingAndIdentity();
    void memoryFields();
};

namespace {

// Fills the fields that the element form carries and three that it drops: authorizer id,
// authorizer name and shard id. The round trip needs both kinds to tell them apart. One detail has
// data and the other has none.
CDocumentAction fullAction()
{
    // The 345 milliseconds matter: the round trip compares action times for equality, so a written
    // form that kept whole seconds only would fail.
    CDocumentAction action(QStringLiteral("doc-1"), QDateTime(QDate(2024, 3, 5), QTime(10, 11, 12, 345)), 66,
                           QStringLiteral("u1"));
    action.setId(QStringLiteral("a1"));
    action.setUserName(QStringLiteral("User One"));
    action.setPackageId(QStringLiteral("pkg"));
    action.setData(QStringLiteral("some data"));
    action.setSourceId(QStringLiteral("src"));
    action.setSourceName(QStringLiteral("Source"));
    action.setAuthorizerUserId(QStringLiteral("boss"));
    action.setAuthorizerUserName(QStringLiteral("The Boss"));
    action.setShardId(QStringLiteral("shard-7"));
    CDocumentActionDetail first(QStringLiteral("FROM"), QStringLiteral("from"));
    first.setDetailData(QByteArray("{\"v\":1}"));
    action.addDetail(first);
    action.addDetail(CDocumentActionDetail(QStringLiteral("TO"), QStringLiteral("to")));
    return action;
}

// Collects direct children only, in document order, so elements nested inside Details do not show
// up in the list.
QStringList childNames(const QDomElement &element)
{
    QStringList names;
    for (QDomElement c = element.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        names << c.tagName();
    return names;
}

// The root element is named action, and readStreamForm has to ask for the same name.
QByteArray streamForm(const CDocumentAction &action)
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    Variant::writeVariant(writer, QVariant::fromValue(action), QStringLiteral("action"), false);
    return bytes;
}

CDocumentAction readStreamForm(const QByteArray &bytes)
{
    QXmlStreamReader reader(bytes);
    // Moves the reader from the start of the document onto the root start tag, where readVariant
    // is expected to begin.
    reader.readNextStartElement();
    // If the variant holds another type, value() yields a default action, so a failed read shows
    // up as empty fields in the comparisons.
    return Variant::readVariant(reader, QStringLiteral("action")).value<CDocumentAction>();
}

} // namespace

// The limit is 255 UTF-16 code units: 300 characters x come back as 255, whichever of the four
// ways the text takes into the action.
void TestDocumentAction::dataIsCut_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept");
    const QString long300 = QString(300, QLatin1Char('x'));
    const QString first255 = QString(255, QLatin1Char('x'));
    for (const char *way : {"setData", "setProperty", "fromString", "stream"})
        QTest::newRow(way) << way << long300 << first255;
    // A character outside the basic plane is not split at the cut: the text stays well formed.
    const QString pair = QString::fromUcs4(U"\U0001F600");
    // 254 units plus a pair of two plus z make 257. A plain cut at 255 would keep the first half
    // of the pair, so the whole pair goes and 254 units remain.
    QTest::newRow("pair at the cut") << "setData" << QString(254, QLatin1Char('y')) + pair + "z"
                                     << QString(254, QLatin1Char('y'));
    // 253 units plus the pair fill the limit of 255 exactly, so the pair stays and only zz is
    // dropped.
    QTest::newRow("pair before the cut") << "setData" << QString(253, QLatin1Char('y')) + pair + "zz"
                                         << QString(253, QLatin1Char('y')) + pair;
    // The limit is inclusive: a text of exactly 255 units passes unchanged.
    QTest::newRow("exactly 255") << "setProperty" << first255 << first255;
}

void TestDocumentAction::dataIsCut()
{
    QFETCH(QString, way);
    QFETCH(QString, text);
    QFETCH(QString, kept);
    CDocumentAction action(1);
    if (way == QLatin1String("setProperty")) {
        QVERIFY(action.setProperty("data", text));
    } else if (way == QLatin1String("setData")) {
        action.setData(text);
    } else {
        // Reading must cut as well: the text arrives from outside, written by someone else.
        const QString element = QStringLiteral("<Data type=\"QString\">%1</Data>").arg(text);
        // The text form is recognised by its root tag CDocumentAction, while in the stream form
        // the root name is free and the type attribute names the class.
        if (way == QLatin1String("fromString"))
            action = CDocumentAction::fromString(QStringLiteral("<CDocumentAction>%1</CDocumentAction>").arg(element));
        else
            action = readStreamForm(QStringLiteral("<action type=\"CDocumentAction\">%1</action>").arg(element).toUtf8());
    }
    // The getter and the column are both checked, so a cut applied only on one way of reading the
    // value would be noticed.
    QCOMPARE(action.data(), kept);
    QCOMPARE(action.property("data").toString(), kept);
}

void TestDocumentAction::elementOrder_data()
{
    QTest::addColumn<bool>("full");
    QTest::addColumn<QStringList>("elements");
    // Id and UserName are expected although the constructor call supplies neither. PackageId,
    // Data, SourceId, SourceName and Details are left out as long as they are not filled.
    QTest::newRow("bare") << false << QStringList{"Id", "Type", "DocId", "ActionTime", "UserId", "UserName"};
    QTest::newRow("full") << true
                          << QStringList{"Id", "Type", "DocId", "PackageId", "ActionTime", "UserId", "UserName",
                                         "Data", "SourceId", "SourceName", "Details"};
}

void TestDocumentAction::elementOrder()
{
    QFETCH(bool, full);
    QFETCH(QStringList, elements);
    const CDocumentAction action = full ? fullAction()
                                        : CDocumentAction(QStringLiteral("d"), QDateTime::currentDateTime(), 2,
                                                          QStringLiteral("u"));
    QDomDocument doc;
    QVERIFY(doc.setContent(action.toString()));
    QCOMPARE(doc.documentElement().tagName(), QStringLiteral("CDocumentAction"));
    QCOMPARE(childNames(doc.documentElement()), elements);

    QXmlStreamReader reader(streamForm(action));
    reader.readNextStartElement();
    QStringList streamed;
    while (reader.readNextStartElement()) {
        streamed << reader.name().toString();
        // Consumes everything up to the matching end tag. Without it the next step would enter
        // nested elements, such as those in Details, and list them as fields of the action.
        reader.skipCurrentElement();
    }
    QCOMPARE(streamed, elements);

    // The map returns its keys in ascending order, so the expected names are sorted first. This
    // compares which keys exist, not the order in which they are written.
    QStringList keys = elements;
    keys.sort();
    QCOMPARE(action.toMap().keys(), keys);
}

void TestDocumentAction::roundTrip_data()
{
    QTest::addColumn<QString>("form");
    QTest::newRow("text") << "text";
    QTest::newRow("dom") << "dom";
    QTest::newRow("stream") << "stream";
}

void TestDocumentAction::roundTrip()
{
    QFETCH(QString, form);
    const CDocumentAction action = fullAction();
    CDocumentAction read;
    if (form == QLatin1String("text")) {
        read = CDocumentAction::fromString(action.toString());
    } else if (form == QLatin1String("dom")) {
        QDomDocument doc;
        // The written element must be attached to the document, because the next line fetches it
        // back through documentElement().
        doc.appendChild(Variant::writeVariant(doc, QVariant::fromValue(action), QStringLiteral("a"), false));
        read = Variant::readVariant(doc.documentElement(), QStringLiteral("a")).value<CDocumentAction>();
    } else {
        read = readStreamForm(streamForm(action));
    }
    QCOMPARE(read.id(), action.id());
    QCOMPARE(read.type(), 66);
    QCOMPARE(read.docId(), action.docId());
    QCOMPARE(read.packageId(), action.packageId());
    QCOMPARE(read.actionTime(), action.actionTime());
    QCOMPARE(read.userId(), action.userId());
    QCOMPARE(read.userName(), action.userName());
    QCOMPARE(read.data(), action.data());
    QCOMPARE(read.sourceId(), action.sourceId());
    QCOMPARE(read.sourceName(), action.sourceName());
    // Checking the count first means that the indexes 0 and 1 used below refer to details that
    // were really read.
    QCOMPARE(read.detailsCount(), 2);
    QCOMPARE(read.detail(0).detailId(), QStringLiteral("FROM"));
    QCOMPARE(read.detail(0).detailData(), QByteArray("{\"v\":1}"));
    QCOMPARE(read.detail(1).detailName(), QStringLiteral("to"));
    // What the element form does not carry stays behind; the row keeps the authorizer.
    QCOMPARE(read.authorizerUserId(), QString());
    QCOMPARE(read.authorizerUserName(), QString());
    QCOMPARE(read.shardId(), QString());
    QCOMPARE(action.property("authorizerusername").toString(), QStringLiteral("The Boss"));
    QVERIFY(!action.toMap().contains(QStringLiteral("AuthorizerUserId")));
}

void TestDocumentAction::readsAnyOrderAndSkipsUnknown_data()
{
    QTest::addColumn<bool>("stream");
    QTest::newRow("dom") << false;
    QTest::newRow("stream") << true;
}

void TestDocumentAction::readsAnyOrderAndSkipsUnknown()
{
    QFETCH(bool, stream);
    // The unknown Extra must be passed over as a whole. A stream reader that stopped at its nested
    // Id or value would lose its place and miss the Type and Id that follow.
    const QString body = QStringLiteral(
        "<UserId type=\"QString\">u9</UserId>"
        "<Extra type=\"QVariantList\"><Id type=\"QString\">inner</Id><value type=\"int\">4</value></Extra>"
        "<Type type=\"int\">12</Type>"
        "<id type=\"QString\">lower case is another name</id>"
        "<Id type=\"QString\">x1</Id>");
    CDocumentAction read;
    if (stream) {
        read = readStreamForm(QStringLiteral("<action type=\"CDocumentAction\">%1</action>").arg(body).toUtf8());
    } else {
        read = CDocumentAction::fromString(QStringLiteral("<CDocumentAction>%1</CDocumentAction>").arg(body));
    }
    QCOMPARE(read.id(), QStringLiteral("x1"));
    QCOMPARE(read.type(), 12);
    QCOMPARE(read.userId(), QStringLiteral("u9"));
    // A missing ActionTime leaves the time invalid; the current time is not filled in.
    QVERIFY(!read.actionTime().isValid());
}

// The second column is a regular expression, hence the escaped brackets. Positions that depend on
// the XML parser are matched as any digits, and the parser's own text only has to be non-empty.
void TestDocumentAction::fromStringRefuses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("warning");
    // A root that merely begins with the expected tag is refused, and its Id is not taken over,
    // although the XML is well formed.
    QTest::newRow("trail root") << "<?xml version=\"1.0\"?><CDocumentActions><Id type=\"QString\">z</Id></CDocumentActions>"
                                << "^CDocumentAction::fromString\\(\\): wrong tag name CDocumentActions$";
    QTest::newRow("case differs") << "<cdocumentaction/>"
                                  << "^CDocumentAction::fromString\\(\\): wrong tag name cdocumentaction$";
    QTest::newRow("not xml") << "<CDocumentAction><Id>"
                             << "^CDocumentAction::fromString\\(\\): Error in parsing - line\\(1\\), col\\(\\d+\\)\\n.+";
    QTest::newRow("empty") << ""
                           << "^CDocumentAction::fromString\\(\\): Error in parsing - line\\(\\d+\\), col\\(\\d+\\)\\n.+";
}

void TestDocumentAction::fromStringRefuses()
{
    QFETCH(QString, text);
    QFETCH(QString, warning);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning, QRegularExpression::DotMatchesEverythingOption));
    // A refused text still returns an action, a default one with type 0 and an empty id, so a
    // caller cannot tell it from an empty action by these fields.
    const CDocumentAction read = CDocumentAction::fromString(text);
    QCOMPARE(read.type(), 0);
    QCOMPARE(read.id(), QString());
}

void TestDocumentAction::columns()
{
    CDocumentAction action;
    QCOMPARE(action.tableName(), QStringLiteral("quv_audit_log"));
    // Names and order are both compared. The authorizer columns belong to the row although the
    // element form omits them, and the shard id is not a column.
    QCOMPARE(action.properties(),
             QStringList({"id", "docid", "packageid", "action_time", "type", "userid", "username", "data",
                          "sourceid", "sourcename", "authorizeruserid", "authorizerusername"}));
    const QDateTime when(QDate(2023, 1, 2), QTime(3, 4, 5));
    // The type column converts text: "23" is stored as the number 23 and read back as an int.
    QVERIFY(action.setProperty("type", QStringLiteral("23")));
    QVERIFY(action.setProperty("action_time", when));
    QCOMPARE(action.property("type"), QVariant(23));
    QCOMPARE(action.property("action_time").toDateTime(), when);
    // True does not mean that the value could be converted: the text is accepted and replaces 23
    // with 0.
    QVERIFY(action.setProperty("type", QStringLiteral("not a number")));
    QCOMPARE(action.type(), 0);
    // An unknown column warns, then setting returns false and reading returns an invalid variant.
    // Names are case-sensitive, so the element name Id does not reach the column id.
    QTest::ignoreMessage(QtWarningMsg, "CDocumentAction::setProperty(): no property 'shardid'");
    QVERIFY(!action.setProperty("shardid", "s"));
    QTest::ignoreMessage(QtWarningMsg, "CDocumentAction::property(): no property 'Id'");
    QVERIFY(!action.property("Id").isValid());
    QTest::ignoreMessage(QtWarningMsg, "CDocumentAction::property(): no property ''");
    // A null name is handled like an empty one and produces the warning with empty quotes.
    QVERIFY(!action.property(nullptr).isValid());
}

// Valid types run from 1 to 67. The rows 0, -1 and 68 lie outside and give an empty caption.
void TestDocumentAction::typeNames_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0 << QString();
    QTest::newRow("-1") << -1 << QString();
    QTest::newRow("68") << 68 << QString();
    QTest::newRow("1") << 1 << "FORWARDED";
    QTest::newRow("35") << 35 << "ATTACHEMENT_ADDED";
    QTest::newRow("66") << 66 << "USERS_NOTIFIED";
    QTest::newRow("67") << 67 << "CUSTOM_ACTION";
}

// Expects the untranslated captions, so no translator may be installed while it runs.
void TestDocumentAction::typeNames()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QCOMPARE(CDocumentAction::typeString(type), name);
}

void TestDocumentAction::allActionsSorted()
{
    const QList<QPair<QString, int>> all = CDocumentAction::allActions();
    QCOMPARE(all.size(), 67);
    QSet<int> numbers;
    for (int i = 0; i < all.size(); ++i) {
        numbers.insert(all.at(i).second);
        QCOMPARE(all.at(i).first, CDocumentAction::typeString(all.at(i).second));
        // Neighbours are compared by locale rules, the same for each pair, and equal captions are
        // allowed. The first entry has no predecessor.
        if (i > 0)
            QVERIFY2(QString::localeAwareCompare(all.at(i - 1).first, all.at(i).first) <= 0, qPrintable(all.at(i).first));
    }
    // 67 distinct numbers in 67 entries show that no type is listed twice.
    QCOMPARE(numbers.size(), 67);
}

void TestDocumentAction::allActionsTranslatedKeepsNumberOrderOfEqualCaptions()
{
    // The test translation gives types 42 and 3 the same caption, one that sorts first.
    QTranslator translator;
    QVERIFY2(translator.load(QStringLiteral(RECORDS_TEST_QM)), RECORDS_TEST_QM);
    QCoreApplication::installTranslator(&translator);
    // List and caption are both fetched while the translator is active. It is removed afterwards
    // so that the last check sees the plain caption again.
    const QList<QPair<QString, int>> all = CDocumentAction::allActions();
    const QString translated = CDocumentAction::typeString(66);
    QCoreApplication::removeTranslator(&translator);

    QCOMPARE(all.size(), 67);
    // With equal captions the lower number comes first, so 3 stands before 42.
    QCOMPARE(all.at(0), qMakePair(QStringLiteral("ABGEZEICHNET"), 3));
    QCOMPARE(all.at(1), qMakePair(QStringLiteral("ABGEZEICHNET"), 42));
    QCOMPARE(translated, QStringLiteral("BENUTZER_BENACHRICHTIGT"));
    QVERIFY(all.contains(qMakePair(translated, 66)));
    QCOMPARE(CDocumentAction::typeString(66), QStringLiteral("USERS_NOTIFIED"));
}

void TestDocumentAction::generateId_data()
{
    QTest::addColumn<int>("hint");
    QTest::newRow("5") << 5;
    QTest::newRow("0") << 0;
}

// Ids are 32 lower-case hex digits without braces or hyphens. The hint does not determine the
// result: two calls with the same hint must differ.
void TestDocumentAction::generateId()
{
    QFETCH(int, hint);
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}$"));
    const QString first = CDocumentAction::generateId(hint);
    const QString second = CDocumentAction::generateId(hint);
    const QString detail = CDocumentAction::generateDetailId(CDocumentActionDetail(), QString::number(hint));
    QVERIFY2(form.match(first).hasMatch(), qPrintable(first));
    QVERIFY2(form.match(detail).hasMatch(), qPrintable(detail));
    QVERIFY(first != second);
    QVERIFY(first != detail);
}

void TestDocumentAction::sharingAndIdentity()
{
    CDocumentAction action = fullAction();
    action.setState(CObjectLight::Unchanged);
    CDocumentAction copy(action);
    QVERIFY(copy == action);
    // Equal actions must have equal hashes, otherwise a copy could not be found in a hash
    // container.
    QCOMPARE(qHash(copy), qHash(action));
    QCOMPARE(copy.state(), int(CObjectLight::Unchanged));
    // Changing the copy detaches it from the shared data, so the original keeps its user name and
    // the two stop being equal.
    copy.setUserName(QStringLiteral("other"));
    QVERIFY(copy != action);
    QCOMPARE(action.userName(), QStringLiteral("User One"));
    // Equality is not a comparison of field values: two actions created separately with the same
    // type are different.
    QVERIFY(CDocumentAction(3) != CDocumentAction(3));

    // The modifiable detail reference changes this action only.
    CDocumentAction second = action;
    // The data has to be detached before the reference is handed out; otherwise det-2 would appear
    // in the original as well.
    second.detailRef(1).setId(QStringLiteral("det-2"));
    QCOMPARE(second.detail(1).id(), QStringLiteral("det-2"));
    QCOMPARE(action.detail(1).id(), QString());
    QVERIFY(second != action);

    // Indexes just outside the range, here -1 and 2, give an empty detail, and asking for them
    // does not lengthen the list.
    QCOMPARE(action.detail(-1).detailId(), QString());
    QCOMPARE(action.detail(action.detailsCount()).detailId(), QString());
    QCOMPARE(action.detailsCount(), 2);
}

void TestDocumentAction::memoryFields()
{
    CDocumentAction action;
    QVERIFY(action.subActionNotifyUsers(4).isEmpty());
    action.setSubActionNotifyUsers(4, {{"a", 1}});
    // A second call for the same number replaces the earlier map instead of merging with it, so
    // the key a is gone.
    action.setSubActionNotifyUsers(4, {{"b", 2}});
    QCOMPARE(action.subActionNotifyUsers(4), QVariantMap({{"b", 2}}));
    // The list and the map are separate fields: setting the map leaves the list untouched.
    action.setNotifyUsers(QStringList{"u1"});
    action.setNotifyUsers(QVariantMap{{"u2", true}});
    QCOMPARE(action.notifyUsers(), QStringList{"u1"});
    QCOMPARE(action.notifyUsersMap().keys(), QStringList{"u2"});

    auto *object = new QObject;
    action.setDoc(object);
    const CDocumentAction copy = action;
    QCOMPARE(copy.doc(), object);
    // The test deletes the object itself. The copy then reports null, so actions follow the
    // object's lifetime rather than keep a dangling pointer.
    delete object;
    QCOMPARE(copy.doc(), nullptr);

    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^CDocumentAction::setUserData: QVariant\\(int, 5\\)$"));
    action.setUserData(5);
    QCOMPARE(action.userData(), QVariant(5));
}

// Creates a QCoreApplication without a GUI, which installing a translator needs. The moc include
// below it is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDocumentAction)
#include "tst_documentaction.moc"
