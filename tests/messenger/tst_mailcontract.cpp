#include "mailaddress.h"
#include "message.h"

#include <QTemporaryDir>
#include <QtTest>

// What the messenger relies on of the mail message: what it files in the mail folder comes back
// field for field, with the user data's value types as they were (its own keys are compared by
// type: a uid that came back as text would no longer match), and a client's document gives the
// receiving user and the delivery flags.
class TestMailContract : public QObject
{
    Q_OBJECT

private slots:
    void userDataKeepsTypes_data();
    void userDataKeepsTypes();
    void addressTextsAreAcceptedAgain_data();
    void addressTextsAreAcceptedAgain();
    void clientDocument();
};

namespace {

// Same values and the same types all the way down.
bool sameTyped(const QVariant &a, const QVariant &b)
{
    if (a.userType() != b.userType())
        return false;
    if (a.userType() == QMetaType::QVariantMap) {
        const QVariantMap ma = a.toMap();
        const QVariantMap mb = b.toMap();
        if (ma.keys() != mb.keys())
            return false;
        for (auto it = ma.begin(); it != ma.end(); ++it)
            if (!sameTyped(it.value(), mb.value(it.key())))
                return false;
        return true;
    }
    if (a.userType() == QMetaType::QVariantList) {
        const QVariantList la = a.toList();
        const QVariantList lb = b.toList();
        if (la.size() != lb.size())
            return false;
        for (int i = 0; i < la.size(); ++i)
            if (!sameTyped(la.at(i), lb.at(i)))
                return false;
        return true;
    }
    return a == b;
}

} // namespace

void TestMailContract::userDataKeepsTypes_data()
{
    QTest::addColumn<QVariant>("userData");
    const QVariantMap one{{"uid", 17},
                          {"msgid", "m-1"},
                          {"senderUserId", "u1"},
                          {"internalConnectionId", QByteArray("c\0d", 3)},
                          {"when", QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC)},
                          {"flag", true},
                          {"nested", QVariantMap{{"n", 2.5}}}};
    QTest::newRow("one map") << QVariant(one);
    QTest::newRow("list of maps") << QVariant(QVariantList{one, QVariantMap{{"uid", "17"}, {"msgid", 4}}});
    QTest::newRow("empty map") << QVariant(QVariantMap());
}

void TestMailContract::userDataKeepsTypes()
{
    QFETCH(QVariant, userData);
    QTemporaryDir tmp;
    Message m(QStringLiteral("\"Quv Zarn\" <noreply@example.org>"), QStringLiteral("ana@example.org"),
              QStringLiteral("Subject"), QStringLiteral("<p>body</p><hr/>"), QStringList(), QString());
    m.setId(QStringLiteral("mail-1"));
    m.setPriority(3);
    m.setAccount(QStringLiteral("mail-main"));
    m.setUserData(userData);
    QString error;
    QVERIFY2(m.serializeToFile(tmp.filePath("m.xml"), error), qPrintable(error));
    Message back;
    QVERIFY(back.readFromFile(tmp.filePath("m.xml")));
    QCOMPARE(back.id(), m.id());
    QCOMPARE(back.from(), m.from());
    QCOMPARE(back.to(), m.to());
    QCOMPARE(back.subject(), m.subject());
    QCOMPARE(back.body(), m.body());
    QCOMPARE(back.priority(), 3);
    QCOMPARE(back.account(), m.account());
    QVERIFY2(sameTyped(back.userData(), userData), qPrintable(Message(back).toByteArray()));
}

void TestMailContract::addressTextsAreAcceptedAgain_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("bare") << "noreply@example.org" << "ana@example.org";
    QTest::newRow("display names") << "Quv Zarn <noreply@example.org>" << "Ana <ana@example.org>, bob@example.org";
    QTest::newRow("names with specials") << "\"Zarn, Quv\" <noreply@example.org>"
                                         << "\"Šuštar, Ana\" <ana@example.org>, \"B \\\"Q\\\"\" <b@example.org>";
}

void TestMailContract::addressTextsAreAcceptedAgain()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    Message m;
    m.setFrom(from, true);
    m.setTo(to, true);
    // A joined mail is built from the texts of the mails it joins.
    Message joined;
    joined.setFrom(m.from(), true);
    joined.setTo(m.to(), true);
    QCOMPARE(joined.fromAddress(), m.fromAddress());
    QCOMPARE(joined.toAddresses(), m.toAddresses());
    QCOMPARE(joined.from(), m.from());
    QCOMPARE(joined.to(), m.to());
}

void TestMailContract::clientDocument()
{
    // Written by hand as a client writes it, in the documented form.
    const QByteArray bytes =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mailMessage version=\"1\">"
        "<id>c-1</id>"
        "<from><address><name>Client</name><email>client@example.org</email></address></from>"
        "<to>Ana &lt;ana@example.org&gt;, bob@example.org</to>"
        "<subject>Hello</subject><body>Text</body><priority>2</priority>"
        "<receiverUserId>user-7</receiverUserId><dsn>3</dsn>"
        "<userData type=\"QVariantMap\"><value key=\"uid\" type=\"int\">5</value></userData>"
        "<unknown><deep>x</deep></unknown>"
        "</mailMessage>";
    const Message m(bytes);
    QCOMPARE(m.receiverUserId(), QStringLiteral("user-7"));
    QCOMPARE(m.dsn(), 3);
    QCOMPARE(m.id(), QStringLiteral("c-1"));
    QCOMPARE(m.fromAddress(), MailAddress(QStringLiteral("Client"), QStringLiteral("client@example.org")));
    QCOMPARE(m.toAddresses().size(), 2);
    QCOMPARE(m.priority(), 2);
    QVERIFY(sameTyped(m.userData(), QVariantMap{{"uid", 5}}));

    // Bytes that are no such document give an empty message, not a half-read one.
    const Message broken(QByteArray("<mailMessage><receiverUserId>user-7</receiverUserId>"));
    QCOMPARE(broken.receiverUserId(), QString());
    QCOMPARE(broken.dsn(), 0);
}

QTEST_GUILESS_MAIN(TestMailContract)
#include "tst_mailcontract.moc"
