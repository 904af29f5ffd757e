/*
 * Checks that a user record and a list of records survive being written to XML and read back, and
 * pins down their equality, merging and debug text. The XML tests run each case in two flavours,
 * the DOM overloads of Variant and the stream overloads, and expect the same result from both.
 * Bytes travel through the write and read helpers, while the structure checks always parse them
 * with DOM, whichever flavour wrote them. The equality, merge and debug tests touch no XML and
 * work on records directly.
 */
#include "messengeruserinfolist.h"
#include "variant.h"

#include <QDomDocument>
#include <QSet>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

namespace {

// The record's element as bytes, in the chosen XML flavour.
QByteArray write(const QVariant &value, bool stream)
{
    if (stream) {
        QByteArray bytes;
        QXmlStreamWriter writer(&bytes);
        writer.writeStartDocument();
        Variant::writeVariant(writer, value, QStringLiteral("item"), false);
        writer.writeEndDocument();
        return bytes;
    }
    QDomDocument doc;
    // The document is passed in as well because DOM nodes are created by, and belong to, a
    // document; the returned element only shows up in the output once it is appended.
    doc.appendChild(Variant::writeVariant(doc, value, QStringLiteral("item"), false));
    return doc.toByteArray();
}

QVariant read(const QByteArray &xml, bool stream)
{
    if (stream) {
        QXmlStreamReader reader(xml);
        // Moves from the start of the document onto the root element, so that readVariant begins
        // on the item itself.
        reader.readNextStartElement();
        const QVariant value = Variant::readVariant(reader, QStringLiteral("item"));
        // Malformed input yields an invalid QVariant, as the DOM branch does when setContent
        // fails. The check comes after readVariant because a stream reader only meets an error
        // when it gets that far.
        return reader.hasError() ? QVariant() : value;
    }
    QDomDocument doc;
    if (!doc.setContent(xml))
        return QVariant();
    return Variant::readVariant(doc.documentElement(), QStringLiteral("item"));
}

// Lists direct children only, in document order, so comparing the result also pins the order of
// the elements. XML that does not parse leaves a null root and gives an empty list.
QStringList childNames(const QByteArray &xml)
{
    QDomDocument doc;
    doc.setContent(xml);
    QStringList names;
    for (QDomElement c = doc.documentElement().firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        names << c.tagName();
    return names;
}

// A missing child gives a null element, whose text is empty, so absent and empty look alike here;
// childNames tells them apart.
QString childText(const QByteArray &xml, const QString &name)
{
    QDomDocument doc;
    doc.setContent(xml);
    return doc.documentElement().firstChildElement(name).text();
}

QString text(const QString &name, const QString &value)
{
    // The value goes in unescaped, so it must already be valid XML text. Both arguments are
    // replaced in one pass, so a percent marker inside the value would stay as it is.
    return QStringLiteral("<%1 type=\"QString\">%2</%1>").arg(name, value);
}

QString integer(const QString &name, int value)
{
    return QStringLiteral("<%1 type=\"int\">%2</%1>").arg(name).arg(value);
}

// A record with its fields filled in, so that one dropped on the way through XML shows up as a
// difference from the default.
MessengerUserInfo full()
{
    MessengerUserInfo u(QStringLiteral("u-1"), QStringLiteral("ana@example.org"),
                        MessengerUserInfo::OnNotLoggedInSendEmail, 4, true);
    // Markup characters in the id, and the non-ASCII letters in the name below, only come back
    // intact if escaping and encoding work.
    u.setId(QStringLiteral("entry-<&>"));
    u.setUserName(QStringLiteral("Ana Šuštar"));
    u.setUserLang(QStringLiteral("sl"));
    // One address is a string and the other an int, which lets roundTrip check that the value
    // types survive.
    u.setMessaginAddress({{"email", "ana@example.org"}, {"sms", 38640}});
    u.setNotificationStatus(2);
    u.setMailStatus(5);
    return u;
}

// Compares getter by getter because operator== ignores several of these fields, such as the name
// and the priority. A failing QCOMPARE returns from this helper only: the test is marked as
// failed, but the caller carries on.
void compareAll(const MessengerUserInfo &a, const MessengerUserInfo &b)
{
    QCOMPARE(a.id(), b.id());
    QCOMPARE(a.userId(), b.userId());
    QCOMPARE(a.userName(), b.userName());
    QCOMPARE(a.userLang(), b.userLang());
    QCOMPARE(a.emailSend(), b.emailSend());
    QCOMPARE(a.email(), b.email());
    QCOMPARE(a.messagingAddressMap(), b.messagingAddressMap());
    QCOMPARE(a.notificationStatus(), b.notificationStatus());
    QCOMPARE(a.mailStatus(), b.mailStatus());
    QCOMPARE(a.priority(), b.priority());
    QCOMPARE(a.replacement(), b.replacement());
}

} // namespace

// Qt Test runs the private slots as tests and pairs each with the slot of the same name plus
// "_data", which supplies its rows. Renaming one of a pair without the other breaks that link.
class TestUserInfo : public QObject
{
    Q_OBJECT

private slots:
    void writtenElements_data();
    void writtenElements();
    void reading_data();
    void reading();
    void roundTrip_data();
    void roundTrip();
    void lists_data();
    void lists();
    void equality_data();
    void equality();
    void mergeRules();
    void debugForms();
};

void TestUserInfo::writtenElements_data()
{
    QTest::addColumn<bool>("stream");
    QTest::addColumn<MessengerUserInfo>("record");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("emailSend");

    // A default record still writes these eight elements, empty strings included, but leaves out
    // email, addresses and replacement.
    const QStringList defaults{"id", "user_id", "user_name", "user_lang", "email_send",
                               "notification_status", "mail_status", "priority"};
    MessengerUserInfo odd;
    // 7 has no name to be written as, so the whole email_send element is expected to be missing,
    // not present with a number or an empty text.
    odd.setEmailSend(7);
    QStringList oddNames = defaults;
    oddNames.removeAll("email_send");
    for (bool stream : {false, true}) {
        const char *flavour = stream ? "stream" : "dom";
        QTest::addRow("%s default", flavour) << stream << MessengerUserInfo() << defaults << "DontSendEmail";
        QTest::addRow("%s unknown mail wish", flavour) << stream << odd << oddNames << QString();
        QTest::addRow("%s every field", flavour)
            << stream << full()
            << QStringList{"id", "user_id", "user_name", "user_lang", "email_send", "email", "addresses",
                           "notification_status", "mail_status", "priority", "replacement"}
            << "OnNotLoggedInSendEmail";
    }
}

void TestUserInfo::writtenElements()
{
    QFETCH(bool, stream);
    QFETCH(MessengerUserInfo, record);
    QFETCH(QStringList, names);
    QFETCH(QString, emailSend);
    const QByteArray xml = write(QVariant::fromValue(record), stream);
    QCOMPARE(childNames(xml), names);
    QCOMPARE(childText(xml, "email_send"), emailSend);
}

void TestUserInfo::reading_data()
{
    QTest::addColumn<bool>("stream");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<int>("emailSend");

    for (bool stream : {false, true}) {
        const char *flavour = stream ? "stream" : "dom";
        QTest::addRow("%s exact name", flavour) << stream << text("email_send", "AlwaysSendEmail") << "" << 2;
        QTest::addRow("%s lower case name", flavour) << stream << text("email_send", "alwayssendemail") << "" << 0;
        QTest::addRow("%s legacy flags", flavour) << stream << integer("flags", 2) << "" << 2;
        // Flags and email_send set the same field, and the later element wins: 2 followed by
        // OnNotLoggedInSendEmail gives 1, and in the next row AlwaysSendEmail followed by flags 1
        // also gives 1.
        QTest::addRow("%s flags then email_send", flavour)
            << stream << integer("flags", 2) + text("email_send", "OnNotLoggedInSendEmail") << "" << 1;
        QTest::addRow("%s email_send then flags", flavour)
            << stream << text("email_send", "AlwaysSendEmail") + integer("flags", 1) << "" << 1;
        QTest::addRow("%s later user_id wins", flavour)
            << stream << text("user_id", "first") + text("user_id", "second") << "second" << 0;
        // An unknown element must be skipped with its whole subtree. Neither "inner" nor "nested"
        // may reach the user id, and reading must resume at the siblings behind it, giving "outer"
        // and 2.
        QTest::addRow("%s unknown element with children", flavour)
            << stream
            << "<extra type=\"QVariantMap\"><value key=\"user_id\" type=\"QString\">inner</value>"
               "<user_id type=\"QString\">nested</user_id></extra>"
                   + text("user_id", "outer") + integer("flags", 2)
            << "outer" << 2;
        QTest::addRow("%s names are case-sensitive", flavour)
            << stream << text("User_Id", "x") + text("EMAIL_SEND", "AlwaysSendEmail") << "" << 0;
    }
}

void TestUserInfo::reading()
{
    QFETCH(bool, stream);
    QFETCH(QString, content);
    QFETCH(QString, userId);
    QFETCH(int, emailSend);
    const QByteArray xml = QStringLiteral("<item type=\"MessengerUserInfo\">%1</item>").arg(content).toUtf8();
    const QVariant value = read(xml, stream);
    // The type is checked first because value() on a QVariant of an unrelated type returns a
    // default record, which would satisfy rows that expect an empty user id and 0.
    QCOMPARE(value.userType(), qMetaTypeId<MessengerUserInfo>());
    QCOMPARE(QMetaType::typeName(value.userType()), "MessengerUserInfo");
    const MessengerUserInfo u = value.value<MessengerUserInfo>();
    QCOMPARE(u.userId(), userId);
    QCOMPARE(u.emailSend(), emailSend);
}

void TestUserInfo::roundTrip_data()
{
    QTest::addColumn<bool>("stream");
    QTest::addColumn<MessengerUserInfo>("record");
    QTest::addColumn<int>("emailSendBack");

    MessengerUserInfo odd = full();
    odd.setEmailSend(7);
    for (bool stream : {false, true}) {
        const char *flavour = stream ? "stream" : "dom";
        QTest::addRow("%s every field", flavour) << stream << full() << int(MessengerUserInfo::OnNotLoggedInSendEmail);
        QTest::addRow("%s default", flavour) << stream << MessengerUserInfo() << 0;
        QTest::addRow("%s unknown mail wish", flavour) << stream << odd << 0;
    }
}

void TestUserInfo::roundTrip()
{
    QFETCH(bool, stream);
    QFETCH(MessengerUserInfo, record);
    QFETCH(int, emailSendBack);
    MessengerUserInfo back = read(write(QVariant::fromValue(record), stream), stream).value<MessengerUserInfo>();
    QCOMPARE(back.emailSend(), emailSendBack);
    // A mail wish of 7 is not written and so comes back as 0. Once that has been checked, the
    // original value is put back so that compareAll can judge the remaining fields.
    back.setEmailSend(record.emailSend());
    compareAll(back, record);
    // The addresses keep their values' types.
    QCOMPARE(back.messagingAddressMap().value("sms").userType(), record.messagingAddressMap().value("sms").userType());
}

void TestUserInfo::lists_data()
{
    QTest::addColumn<bool>("stream");
    QTest::addColumn<MessengerUserInfoList>("list");
    for (bool stream : {false, true}) {
        const char *flavour = stream ? "stream" : "dom";
        QTest::addRow("%s empty", flavour) << stream << MessengerUserInfoList();
        MessengerUserInfo second(QStringLiteral("u-2"), QVariantMap{{"email", "b@example.org"}},
                                 MessengerUserInfo::AlwaysSendEmail, 1, false);
        QTest::addRow("%s two records", flavour) << stream << MessengerUserInfoList({full(), second});
    }
}

void TestUserInfo::lists()
{
    QFETCH(bool, stream);
    QFETCH(MessengerUserInfoList, list);
    const QByteArray xml = write(QVariant::fromValue(list), stream);
    // Each record is one child of the list element. An empty list has none, yet must still come
    // back as the list type and not as an invalid value.
    QCOMPARE(childNames(xml).size(), list.size());
    const QVariant value = read(xml, stream);
    QCOMPARE(QMetaType::typeName(value.userType()), "MessengerUserInfoList");
    const MessengerUserInfoList back = value.value<MessengerUserInfoList>();
    // Sizes are compared before the loop, since a mismatch ends the test here and at(i) is never
    // called past the end of the shorter list.
    QCOMPARE(back.size(), list.size());
    for (int i = 0; i < list.size(); ++i)
        compareAll(back.at(i), list.at(i));

    // A child that holds no record still takes its place, as a default record.
    const QByteArray foreign = "<item type=\"MessengerUserInfoList\"><value type=\"int\">5</value>"
                               "<value type=\"MessengerUserInfo\"><user_id type=\"QString\">u</user_id></value></item>";
    const MessengerUserInfoList mixed = read(foreign, stream).value<MessengerUserInfoList>();
    QCOMPARE(mixed.size(), 2);
    compareAll(mixed.at(0), MessengerUserInfo());
    QCOMPARE(mixed.at(1).userId(), QStringLiteral("u"));
}

void TestUserInfo::equality_data()
{
    QTest::addColumn<MessengerUserInfo>("a");
    QTest::addColumn<MessengerUserInfo>("b");
    QTest::addColumn<bool>("equal");

    const MessengerUserInfo base(QStringLiteral("u"), QStringLiteral("u@example.org"), 1, 3, false);
    MessengerUserInfo other = base;
    other.setUserName(QStringLiteral("Other"));
    QTest::newRow("user name ignored") << base << other << true;
    // Every case starts again from base, so a row differs only in the fields it names.
    other = base;
    other.setPriority(9);
    other.setUserLang(QStringLiteral("de"));
    other.setMailStatus(4);
    other.setId(QStringLiteral("x"));
    QTest::newRow("priority, language, status, id ignored") << base << other << true;
    other = base;
    other.setUserId(QStringLiteral("U"));
    QTest::newRow("user id differs in case") << base << other << false;
    other = base;
    other.setEmail(QStringLiteral("U@example.org"));
    QTest::newRow("email differs in case") << base << other << false;
    other = base;
    other.setEmailSend(2);
    QTest::newRow("mail wish differs") << base << other << false;
}

void TestUserInfo::equality()
{
    QFETCH(MessengerUserInfo, a);
    QFETCH(MessengerUserInfo, b);
    QFETCH(bool, equal);
    QCOMPARE(a == b, equal);
    QCOMPARE(a != b, !equal);
    // Equal records must hash alike or QSet could keep both. Nothing is asked of the hashes of
    // unequal records, because collisions are allowed.
    if (equal)
        QCOMPARE(qHash(a), qHash(b));
    const QSet<MessengerUserInfo> set{a, b};
    QCOMPARE(set.size(), equal ? 1 : 2);
}

void TestUserInfo::mergeRules()
{
    MessengerUserInfo u;
    // Pairs of offered and expected priority, applied in turn to one record, so their order
    // matters. The lower number wins, except that a current 0 gives way to a positive one: 5
    // leaves 3 alone, 1 replaces it, 0 replaces 1, then 4 replaces 0. After -2, an offered 0
    // changes nothing.
    const QList<QPair<int, int>> steps{{3, 3}, {5, 3}, {1, 1}, {0, 0}, {4, 4}, {-2, -2}, {0, -2}};
    for (const auto &step : steps) {
        u.maxPriority(step.first);
        QCOMPARE(u.priority(), step.second);
    }

    // Here the larger value wins, again step by step on the same record: 0 does not lower 1, and 1
    // does not lower 2.
    const QList<QPair<int, int>> wishes{{1, 1}, {0, 1}, {2, 2}, {1, 2}};
    for (const auto &wish : wishes) {
        u.setMaxEmailSend(wish.first);
        QCOMPARE(u.emailSend(), wish.second);
    }

    // Copies are values: merging one leaves the other as it was.
    const MessengerUserInfo before = u;
    // -5 is lower than the current -2, so this merge would show in the copy if the two shared
    // their data.
    u.maxPriority(-5);
    QCOMPARE(before.priority(), -2);
}

void TestUserInfo::debugForms()
{
    MessengerUserInfo a(QStringLiteral("u1"), QStringLiteral("a@example.org"), 2, 1, false);
    a.setId(QStringLiteral("e1"));
    a.setNotificationStatus(1);
    a.setMailStatus(5);
    // The name is set but must not appear in the output.
    a.setUserName(QStringLiteral("not listed"));
    QString out;
    QDebug(&out).nospace() << a;
    QCOMPARE(out, QStringLiteral("MessengerUserInfo(\"e1\",\"u1\",2,\"a@example.org\",1,5)"));

    // QDebug appends to the string, so without this the first record's text would still be in
    // front of the list's.
    out.clear();
    QDebug(&out).nospace() << MessengerUserInfoList({a, MessengerUserInfo()});
    // Records are separated by a comma and a space, fields within a record by a comma alone.
    QCOMPARE(out, QStringLiteral("MessengerUserInfoList(MessengerUserInfo(\"e1\",\"u1\",2,\"a@example.org\",1,5), "
                                 "MessengerUserInfo(\"\",\"\",0,\"\",0,0))"));
}

QTEST_GUILESS_MAIN(TestUserInfo)
#include "tst_userinfo.moc"
