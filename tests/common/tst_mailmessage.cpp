/*
 * Checks that addresses and whole messages keep their content on the way through text, XML, a
 * variant map and MIME. fullMessage supplies a message with values that are hard to carry; the
 * file and map tests send it through one form and hand both ends to compareMessages. The MIME
 * tests go one way: they read the bytes from toMime, partly through headerLines, and look at
 * refusals, stray headers, line lengths and subject encoding. Each test builds its own objects, so
 * the tests share no state and need no order among themselves.
 */
#include "mailaddress.h"
#include "message.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// These are values that a careless round trip would damage. A field added to Message needs a value
// here and a line in compareMessages, or the round-trip tests pass without looking at it.
Message fullMessage()
{
    Message m;
    m.setId(QStringLiteral("{4711}"));
    m.setFrom(QStringLiteral("\"Quv Zarn\" <noreply@example.org>"), true);
    m.setTo(QStringLiteral("Ana <ana@example.org>, bob@example.org"), true);
    m.setCc(QStringLiteral("cid@example.org"));
    m.setBcc(QStringLiteral("hidden@example.org"));
    m.setSubject(QStringLiteral("Übersicht <&> \"quoted\""));
    // XML 1.0 cannot hold U+0001 or U+FFFE, and an XML reader turns a CRLF or a lone CR into LF,
    // so this body comes back equal only if the document form protects such characters itself. The
    // blank after each \x escape ends it; without one, \xfffe would swallow the e of "end".
    m.setBody(QStringLiteral("<p>line one</p>\r\nline two\rthree\x01 \xfffe end"));
    m.setPriority(2);
    m.setAccount(QStringLiteral("mail-main"));
    m.setReceiverUserId(QStringLiteral("user-7"));
    // A list of maps with different keys, mixing text and a number. The other accepted shape, a
    // single map, is tried in fileRoundTripKeepsEveryField.
    m.setDsn(3);
    m.setUserData(QVariantList { QVariantMap { { "msgid", "a" }, { "senderUserId", "u1" }, { "uid", 17 } },
                                 QVariantMap { { "msgid", "b" }, { "internalConnectionId", "c-9" } } });
    // The explicit length of 11 is needed: there is a zero byte at index 8, and without a length
    // QByteArray would stop there and lose the last three bytes.
    m.addAttachment(QStringLiteral("bild ä.png"), QByteArray("\x89PNG\r\n\x1a\n\0\1\2", 11), QStringLiteral("image/png"));
    return m;
}

// A failing QCOMPARE marks the running test as failed but returns only from this function, so the
// calling test goes on with its next line.
void compareMessages(const Message &a, const Message &b)
{
    QCOMPARE(a.id(), b.id());
    QCOMPARE(a.from(), b.from());
    QCOMPARE(a.to(), b.to());
    QCOMPARE(a.cc(), b.cc());
    QCOMPARE(a.bcc(), b.bcc());
    QCOMPARE(a.subject(), b.subject());
    QCOMPARE(a.body(), b.body());
    QCOMPARE(a.priority(), b.priority());
    QCOMPARE(a.account(), b.account());
    QCOMPARE(a.receiverUserId(), b.receiverUserId());
    QCOMPARE(a.dsn(), b.dsn());
    QCOMPARE(a.userData(), b.userData());
    // Comparing the sizes first keeps at(i) in range for b: with lists of unequal length the
    // function returns here, before the loop.
    QCOMPARE(a.attachments().size(), b.attachments().size());
    for (int i = 0; i < a.attachments().size(); ++i) {
        QCOMPARE(a.attachments().at(i).name, b.attachments().at(i).name);
        QCOMPARE(a.attachments().at(i).contentType, b.attachments().at(i).contentType);
        QCOMPARE(a.attachments().at(i).data, b.attachments().at(i).data);
    }
}

// Gives the lines of the top header block, each still ending in its CR. For "A: 1\r\nB:
// 2\r\n\r\nbody" the cut keeps "A: 1\r\nB: 2\r\n"; splitting that at LF leaves an empty third
// piece, which removeLast drops.
QList<QByteArray> headerLines(const QByteArray &mime)
{
    // Without a blank line indexOf gives -1, so just the first byte is kept and no real header
    // line comes back.
    QList<QByteArray> lines = mime.left(mime.indexOf("\r\n\r\n") + 2).split('\n');
    lines.removeLast();
    return lines;
}

} // namespace

// Qt Test calls the private slots in the order declared. A slot ending in _data is not a test: it
// fills the rows for the slot of the same name without the suffix, which then runs once per row.
class tst_MailMessage : public QObject
{
    Q_OBJECT

private slots:
    void addressFromString_data();
    void addressFromString();
    void addressListKeepsQuotedCommas();
    void addressValidity_data();
    void addressValidity();
    void fileRoundTripKeepsEveryField();
    void documentKeepsOddAddresses();
    void unreadableFileLeavesMessageAlone();
    void mapRoundTrip();
    void mimeRefusesUnsendable_data();
    void mimeRefusesUnsendable();
    void outsideTextCannotAddHeaders();
    void subjectEncoding_data();
    void subjectEncoding();
};

void tst_MailMessage::addressFromString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("address");

    QTest::newRow("bare") << " ana@example.org " << "" << "ana@example.org";
    QTest::newRow("angle only") << "<ana@example.org>" << "" << "ana@example.org";
    QTest::newRow("name") << "Ana Novak <ana@example.org>" << "Ana Novak" << "ana@example.org";
    // Once C++ has read the literal, the text holds a backslash before each inner quote. The outer
    // quotes and the backslashes must go, while the comma and the inner quotes belong to the name.
    QTest::newRow("quoted name with specials") << "\"Novak, Ana \\\"AN\\\"\" <ana@example.org>" << "Novak, Ana \"AN\"" << "ana@example.org";
    QTest::newRow("comment form") << "ana@example.org (Ana Novak)" << "Ana Novak" << "ana@example.org";
    QTest::newRow("utf-8 name") << "Žan Šuštar <zan@example.si>" << "Žan Šuštar" << "zan@example.si";
}

void tst_MailMessage::addressFromString()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(QString, address);
    const MailAddress a = MailAddress::fromString(text);
    QCOMPARE(a.name(), name);
    QCOMPARE(a.address(), address);
    // The text form reads back to the same address.
    QCOMPARE(MailAddress::fromString(a.toString()), a);
    // With the flag set, setFrom must read text just as MailAddress::fromString does, and the text
    // from() returns must lead back to the same address.
    Message m;
    m.setFrom(text, true);
    QCOMPARE(m.fromAddress(), a);
    m.setFrom(m.from(), true);
    QCOMPARE(m.fromAddress(), a);
}

void tst_MailMessage::addressListKeepsQuotedCommas()
{
    // The comma inside the quotes belongs to the name. Commas and semicolons both separate
    // entries, and the empty entry between the two semicolons is dropped, so three addresses come
    // out and not four.
    const QList<MailAddress> list = MailAddress::listFromString(
        QStringLiteral("\"Carr, Cid\" <cid@example.org>, ana@example.org;; <bob@example.org>"));
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(0).name(), QStringLiteral("Carr, Cid"));
    QCOMPARE(list.at(1).address(), QStringLiteral("ana@example.org"));
    QCOMPARE(list.at(2).address(), QStringLiteral("bob@example.org"));
    // listToString has to quote the first name again, or its comma would split the entry on the
    // way back.
    QCOMPARE(MailAddress::listFromString(MailAddress::listToString(list)), list);
}

void tst_MailMessage::addressValidity_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("valid");

    QTest::newRow("plain") << "a.b+c@example.org" << true;
    QTest::newRow("no at") << "example.org" << false;
    QTest::newRow("empty local part") << "@example.org" << false;
    QTest::newRow("blank") << "a b@example.org" << false;
    // A line break would end the SMTP command that the address is written into, and the rest would
    // count as the next command.
    QTest::newRow("line break") << "a@example.org\r\nDATA" << false;
    QTest::newRow("angle") << "a@example.org>x" << false;
    // The @ and the domain take 12 characters, so 242 makes 254 and 243 makes 255. SMTP allows 256
    // for a path with its angle brackets, which leaves 254 for the address itself.
    QTest::newRow("longest path") << QString(242, QLatin1Char('a')) + "@example.org" << true;
    QTest::newRow("longer than a path") << QString(243, QLatin1Char('a')) + "@example.org" << false;
}

void tst_MailMessage::addressValidity()
{
    QFETCH(QString, address);
    QFETCH(bool, valid);
    QCOMPARE(MailAddress(QString(), address).isValid(), valid);
}

void tst_MailMessage::fileRoundTripKeepsEveryField()
{
    QTemporaryDir dir;
    const Message m = fullMessage();
    QString error;
    QVERIFY2(m.serializeToFile(dir.filePath("m.xml"), error), qPrintable(error));
    Message back;
    QVERIFY(back.readFromFile(dir.filePath("m.xml")));
    compareMessages(back, m);
    // The byte form that clients send is the same document.
    compareMessages(Message(m.toByteArray()), m);
    // A single map of user data comes back as a map.
    Message single = m;
    // single is a copy of m, so this change must not show in m; the last check of the test counts
    // the two maps m still has.
    single.setUserData(QVariantMap { { "msgid", "x" } });
    QVERIFY(single.serializeToFile(dir.filePath("s.xml"), error));
    // back still holds the message read before, so reading has to replace its user data and not
    // add to it.
    QVERIFY(back.readFromFile(dir.filePath("s.xml")));
    QCOMPARE(back.userData(), QVariant(QVariantMap { { "msgid", "x" } }));
    // Copies share until one is changed.
    QCOMPARE(m.userData().toList().size(), 2);
}

void tst_MailMessage::documentKeepsOddAddresses()
{
    // Addresses that no address text could carry unchanged still come back from the document.
    Message m;
    // Built straight from name and address, with no parsing in between, so they can hold
    // separators, brackets, outer blanks, a control character and an empty address.
    const QList<MailAddress> odd { MailAddress(QStringLiteral("Carr, \"Cid\" <x>"), QStringLiteral("a<b>@c, d")),
                                   MailAddress(QString(), QStringLiteral(" spaced@example.org ")),
                                   MailAddress(QStringLiteral("\x01"), QString()) };
    m.setTo(odd);
    m.setFrom(odd.first());
    QCOMPARE(Message(m.toByteArray()).toAddresses(), odd);
    QCOMPARE(Message(m.toByteArray()).fromAddress(), odd.first());

    // A hand-written document may give the addresses as text.
    const Message typed(QByteArray("<mailMessage><from>Quv Zarn &lt;noreply@example.org&gt;</from>"
                                   "<to>ana@example.org, \"Novak, Bob\" &lt;bob@example.org&gt;</to></mailMessage>"));
    QCOMPARE(typed.fromAddress(), MailAddress(QStringLiteral("Quv Zarn"), QStringLiteral("noreply@example.org")));
    QCOMPARE(typed.toAddresses().size(), 2);
    QCOMPARE(typed.toAddresses().at(1).name(), QStringLiteral("Novak, Bob"));
}

void tst_MailMessage::unreadableFileLeavesMessageAlone()
{
    QTemporaryDir dir;
    Message m = fullMessage();
    QVERIFY(!m.readFromFile(dir.filePath("missing.xml")));
    QFile f(dir.filePath("broken.xml"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The cut after 300 bytes lets the reader start on good XML and fail later. Fields it has seen
    // by then must not have reached the message, as the comparison below shows.
    f.write(m.toByteArray().left(300));
    // Closing writes out the buffered bytes; without it the read below could find an empty file.
    f.close();
    QVERIFY(!m.readFromFile(f.fileName()));
    compareMessages(m, fullMessage());
    // A constructor has no result to check, so failed parsing shows as a message with an empty id.
    QVERIFY(Message(QByteArray("not xml")).id().isEmpty());

    QString error;
    Message withFile;
    QVERIFY(withFile.addAttachmentFile(dir.filePath("broken.xml")));
    // The file was there when it was attached, but its content is needed again when the document
    // is written. Removing it in between makes that step fail, and the error has to name the file.
    QVERIFY(f.remove());
    QVERIFY(!withFile.serializeToFile(dir.filePath("out.xml"), error));
    QVERIFY2(error.contains("broken.xml"), qPrintable(error));
}

void tst_MailMessage::mapRoundTrip()
{
    const Message m = fullMessage();
    Message back;
    back.fromMap(m.toMap());
    compareMessages(back, m);

    // The service notices' map form.
    Message notice;
    // The receivers are a string list here, one bare and one with a name, and the map has no
    // sender: fromMap has to cope with both.
    notice.fromMap({ { "subject", "quvd [ERROR]" }, { "priority", 2 }, { "body", "Service: quvd\n" },
                     { "to", QStringList { "ana@example.org", "Bob <bob@example.org>" } } });
    QCOMPARE(notice.toAddresses().size(), 2);
    QCOMPARE(notice.toAddresses().at(1).name(), QStringLiteral("Bob"));
    QCOMPARE(notice.priority(), 2);
    QVERIFY(!notice.isHtml());
    // An empty cc is left out of the map instead of being written as an empty entry.
    QVERIFY(!notice.toMap().contains("cc"));
}

void tst_MailMessage::mimeRefusesUnsendable_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("why");

    QTest::newRow("no sender") << "" << "ana@example.org" << "no sender";
    QTest::newRow("bad sender") << "no-at-sign" << "ana@example.org" << "invalid sender";
    QTest::newRow("no receiver") << "a@example.org" << "" << "no receiver";
    QTest::newRow("receiver with a command") << "a@example.org" << "b@example.org\nRSET" << "invalid receiver";
}

void tst_MailMessage::mimeRefusesUnsendable()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, why);
    Message m;
    m.setFrom(from, false);
    m.setTo(to, QString());
    // The empty list makes sure that the "no receiver" row has no entry at all, whatever setTo
    // made of the empty text.
    if (to.isEmpty())
        m.setTo(QList<MailAddress>());
    QString error;
    // A refusal gives empty bytes, with the reason in the string passed in.
    QVERIFY(m.toMime(&error).isEmpty());
    QVERIFY2(error.contains(why), qPrintable(error));
    // The text ends up in a log line: one line.
    QVERIFY(!error.contains('\n') && !error.contains('\r'));
}

void tst_MailMessage::outsideTextCannotAddHeaders()
{
    Message m;
    // The name here and the subject below carry a CRLF followed by a header. The words may still
    // turn up inside a line, so the checks look only at how lines begin.
    m.setFrom(MailAddress(QStringLiteral("Evil\r\nBcc: x@evil.org"), QStringLiteral("a@example.org")));
    m.setTo(QStringLiteral("b@example.org"), true);
    m.setBcc(QStringLiteral("secret@example.org"));
    m.setSubject(QStringLiteral("Hi\r\nBcc: y@evil.org\r\n\r\nbody"));
    m.addAttachment(QStringLiteral("x\r\nContent-Type: text/html"), "x", QStringLiteral("text/plain"));
    // 1200 characters with no blank offer no place to fold, so the name has to be split some other
    // way to keep the line limit.
    m.setCc({ MailAddress(QString(1200, QLatin1Char('n')), QStringLiteral("c@example.org")) });
    // The same for the headers of a part: a name of 400 characters, 800 bytes in UTF-8, and a
    // content type of 302 characters.
    m.addAttachment(QString(400, QChar(0x017E)), "y", QString(300, QLatin1Char('t')) + "/x");
    QString error;
    const QByteArray mime = m.toMime(&error);
    QVERIFY2(!mime.isEmpty(), qPrintable(error));
    for (const QByteArray &line : mime.split('\n')) {
        QVERIFY2(!line.startsWith("Bcc:"), line.constData());
        QVERIFY2(!line.startsWith("Content-Type: text/html"), line.constData());
    }
    QVERIFY(!mime.contains("secret@example.org"));
    // Splitting at LF leaves the CR on the line, so a header line without one would mean a bare
    // LF. The same CR is why the size limit below is 999 and not 998.
    for (const QByteArray &line : headerLines(mime))
        QVERIFY2(line.endsWith('\r'), line.constData());
    // No line of any part grows past the 998 characters SMTP allows, however long the texts.
    for (const QByteArray &line : mime.split('\n'))
        QVERIFY2(line.size() <= 999, qPrintable(QString::number(line.size())));
}

void tst_MailMessage::subjectEncoding_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("encoded");

    QTest::newRow("short ascii") << "Service quvd [INFO]" << false;
    QTest::newRow("utf-8") << "Zadeva: čćž" << true;
    // Sent as it is, this subject would be decoded by the reader and shown as other text, so it
    // has to be encoded although it is plain ASCII.
    QTest::newRow("looks encoded") << "=?UTF-8?B?eA==?=" << true;
    // There is no blank to fold at, so encoding is what lets it spread over several lines.
    QTest::newRow("long ascii") << QString(120, QLatin1Char('x')) << true;
}

void tst_MailMessage::subjectEncoding()
{
    QFETCH(QString, subject);
    QFETCH(bool, encoded);
    Message m;
    m.setFrom(QStringLiteral("a@example.org"), false);
    m.setTo(QStringLiteral("b@example.org"), false);
    m.setSubject(subject);
    const QByteArray mime = m.toMime();
    QByteArray header;
    // Turns true at the Subject line and stays so over its continuation lines, which begin with a
    // blank; the first other line ends the loop.
    bool in = false;
    for (const QByteArray &line : headerLines(mime)) {
        if (line.startsWith("Subject: "))
            in = true;
        else if (in && !line.startsWith(' '))
            break;
        if (in)
            header += line;
    }
    QCOMPARE(header.contains("=?UTF-8?B?"), encoded);
    // A subject that is not encoded must be one line, byte for byte as given, plus the CR that
    // headerLines leaves. The word check after it skips the 9 characters of "Subject: " and trims
    // that CR.
    if (!encoded)
        QCOMPARE(header, QByteArray("Subject: ") + subject.toUtf8() + "\r");
    // Encoded words stay within 75 characters.
    for (const QByteArray &word : header.mid(9).split(' '))
        QVERIFY2(word.trimmed().size() <= 75, word.constData());
}

// The class is defined in this .cpp, so the moc output has to be included after it; otherwise its
// meta-object code is missing at link time.
QTEST_MAIN(tst_MailMessage)
#include "tst_mailmessage.moc"
