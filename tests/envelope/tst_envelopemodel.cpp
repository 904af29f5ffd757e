/*
 * Pins the conversions and defaults of QUVEnvelopeData objects that are filled through setters
 * rather than from XML. The name tables are checked in both directions, number to name and name to
 * number, and the setter tests then show that the envelope stores the name as text, so a number
 * without a name cannot be read back. Other tests cover the sender company derived from the user
 * ID, the attachment list and the state right after construction. Functions with the suffix _data
 * supply the rows of the function they are named after.
 */
#include "quvenvelopedata.h"
#include "warnings.h"

#include <QtTest>

class tst_EnvelopeModel : public QObject
{
    Q_OBJECT

private slots:
    void messageTypeTable();
    void nameTablesExact_data();
    void nameTablesExact();
    void messageTypeSetter_data();
    void messageTypeSetter();
    void namesAreExact_data();
    void namesAreExact();
    void messageClassZeroHasNoName();
    void documentType_data();
    void documentType();
    void senderCompanyIdFallback_data();
    void senderCompanyIdFallback();
    void topEnvelopeWithoutParent();
    void attachmentDefaultAndCopy();
    void getAttachmentOutOfRange_data();
    void getAttachmentOutOfRange();
    void constructionValidity_data();
    void constructionValidity();
};

void tst_EnvelopeModel::messageTypeTable()
{
    // The position in the list is the enum value: ENVELOPE is 6 and SUBCOMPANYCHANGE 25. A null
    // string marks 19 and 20, which have no name of their own; taking them out would shift the
    // five names behind them.
    const QStringList expected = {
        "UNKNOWN", "CUSTOM_DOC", "RET_STATUS", "REJECTION", "ACCEPTANCE", "PERMISSIONS", "ENVELOPE",
        "CONTRACT", "TERMINATIONAGREEMENT", "PERMRESPSTATUS", "CONTRACTCHANGE", "PACKAGE",
        "SERVICESUBSCRIBTION", "SERVICESPEC", "OPTIONS", "RESPONSERESPONSE", "ADDRESSBOOKREQUEST",
        "TIMESTAMP", "ADDRESSBOOKRESPSTATUS", QString(), QString(), "DEPENDENTCOMPANYREQUEST",
        "DEPENDENTCOMPANYRESPONSE", "PUBLISHSERVICEREQUEST", "TRANSACTION", "SUBCOMPANYCHANGE"};
    // Catches an entry added or dropped by mistake, since one missing name moves each later one to
    // a wrong number.
    QCOMPARE(expected.size(), 26);
    for (int value = 0; value < expected.size(); ++value) {
        const auto type = QUVEnvelopeData::QUVMessageType(value);
        const QString name = QString::fromLatin1(QUVEnvelopeData::messageTypeToName(type));
        if (expected.at(value).isNull()) {
            // Reserved: converts to the unknown name, and no name leads back to it.
            QCOMPARE(name, QStringLiteral("UNKNOWN"));
            continue;
        }
        QCOMPARE(name, expected.at(value));
        QCOMPARE(QUVEnvelopeData::nameToMessageType(expected.at(value).toLatin1().constData()), value);
    }
}

// The table column picks the conversion functions in nameTablesExact(), and a name's position is
// its number, so MessageQueued is 15. The message classes start with a null string because 0 has
// no name there.
void tst_EnvelopeModel::nameTablesExact_data()
{
    QTest::addColumn<int>("table");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("sub types") << 0 << QStringList {"UNKNOWN", "CONFIRMATION"};
    QTest::newRow("response statuses")
        << 1
        << QStringList {"UNKNOWN", "Unexistent_Member", "Server_Side_Error", "Message_Delivered",
                        "Message_Received", "Message_Accepted", "Message_Aborted", "Signature_Invalid",
                        "Signature_Missing", "User_Creation_Failed", "ClientSideError",
                        "Permission_User_Cert_CA_Not_Trusted", "PermissionSetFailed", "CertAlreadyRegistered",
                        "MembershipTypeChangeFailed", "MessageQueued", "CompanySuspended",
                        "MessageSentOverEmail", "MessageInProcessing"};
    QTest::newRow("message classes") << 2 << QStringList {QString(), "ORDINARY", "REGISTERED", "RECEIPT"};
}

void tst_EnvelopeModel::nameTablesExact()
{
    QFETCH(int, table);
    QFETCH(QStringList, names);
    // Returns the pointer unchanged, so that a null for message class 0 stays distinct from an
    // empty name.
    const auto nameOf = [table](int value) -> const char * {
        switch (table) {
        case 0: return QUVEnvelopeData::messageSubTypeToName(QUVEnvelopeData::QUVMessageSubType(value));
        case 1: return QUVEnvelopeData::responseStatusToName(QUVEnvelopeData::QUVResponseStatus(value));
        default: return QUVEnvelopeData::messageClassToName(QUVEnvelopeData::QUVMessageClass(value));
        }
    };
    const auto valueOf = [table](const char *name) {
        switch (table) {
        case 0: return QUVEnvelopeData::nameToMessageSubType(name);
        case 1: return QUVEnvelopeData::nameToResponseStatus(name);
        default: return QUVEnvelopeData::nameToMessageClass(name);
        }
    };
    for (int value = 0; value < names.size(); ++value) {
        const char *name = nameOf(value);
        if (names.at(value).isNull()) {
            QVERIFY(!name);
            continue;
        }
        QCOMPARE(QString::fromLatin1(name), names.at(value));
        // The way back starts from the returned name, not from the expected one, so the two
        // directions must agree with each other.
        QCOMPARE(valueOf(name), value);
    }
    // Past the table: "UNKNOWN", or no name at all for message classes.
    const char *beyond = nameOf(names.size());
    if (table == 2)
        QVERIFY(!beyond);
    else
        QCOMPARE(QString::fromLatin1(beyond), QStringLiteral("UNKNOWN"));
    // A name found nowhere gives 0 in each table, including the message classes, where 0 itself
    // has no name.
    QCOMPARE(valueOf("NOT_IN_ANY_TABLE"), 0);
}

// Beyond 25, below 0 and in the gap at 19 and 20 the setter falls back to the name UNKNOWN. That
// name leads back to 0, which is why readBack differs from value in these rows.
void tst_EnvelopeModel::messageTypeSetter_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("readBack");
    QTest::newRow("25") << 25 << "SUBCOMPANYCHANGE" << 25;
    QTest::newRow("6") << 6 << "ENVELOPE" << 6;
    QTest::newRow("26 beyond the table") << 26 << "UNKNOWN" << 0;
    QTest::newRow("19 reserved") << 19 << "UNKNOWN" << 0;
    QTest::newRow("20 reserved") << 20 << "UNKNOWN" << 0;
    QTest::newRow("negative") << -1 << "UNKNOWN" << 0;
}

// Checks the stored text first and the number second. The number is worked out from the text, so
// 26 goes in, "UNKNOWN" is kept and 0 comes out.
void tst_EnvelopeModel::messageTypeSetter()
{
    QFETCH(int, value);
    QFETCH(QString, stored);
    QFETCH(int, readBack);
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.setMessageType(QUVEnvelopeData::QUVMessageType(value));
    QCOMPARE(envelope.messageType(), stored);
    QCOMPARE(envelope.getMessageType(), readBack);
}

// One text goes to all four fields, so a row expects a number other than 0 just where the text is
// a name of that table. Case and trailing spaces count: "RECEIPT" is message class 3, "RECEIPT "
// is 0.
void tst_EnvelopeModel::namesAreExact_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("messageType");
    QTest::addColumn<int>("subType");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("messageClass");
    QTest::newRow("exact") << "ENVELOPE" << 6 << 0 << 0 << 0;
    QTest::newRow("lower case") << "envelope" << 0 << 0 << 0 << 0;
    QTest::newRow("empty") << "" << 0 << 0 << 0 << 0;
    QTest::newRow("sub type") << "CONFIRMATION" << 0 << 1 << 0 << 0;
    QTest::newRow("sub type, other case") << "Confirmation" << 0 << 0 << 0 << 0;
    QTest::newRow("status") << "MessageQueued" << 0 << 0 << 15 << 0;
    QTest::newRow("status, other case") << "messagequeued" << 0 << 0 << 0 << 0;
    QTest::newRow("class") << "RECEIPT" << 0 << 0 << 0 << 3;
    QTest::newRow("trailing space") << "RECEIPT " << 0 << 0 << 0 << 0;
}

void tst_EnvelopeModel::namesAreExact()
{
    QFETCH(QString, text);
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.setMessageType(text);
    envelope.setMessageSubType(text);
    envelope.setResponseStatus(text);
    envelope.setMessageClass(text);
    QTEST(envelope.getMessageType(), "messageType");
    QTEST(envelope.getMessageSubType(), "subType");
    QTEST(envelope.getResponseStatus(), "status");
    QTEST(envelope.getMessageClass(), "messageClass");
    // The text setters keep the text as given.
    QCOMPARE(envelope.messageType(), text);
}

// ORDINARY is set first so that the empty text afterwards shows that class 0 overwrites an earlier
// value rather than leaving it in place.
void tst_EnvelopeModel::messageClassZeroHasNoName()
{
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.setMessageClass(QUVEnvelopeData::ORDINARY);
    QCOMPARE(envelope.messageClass(), QStringLiteral("ORDINARY"));
    envelope.setMessageClass(QUVEnvelopeData::QUVMessageClass(0));
    QVERIFY(envelope.messageClass().isEmpty());
    QCOMPARE(envelope.getMessageClass(), 0);
}

// The whole text must be a decimal number. "7a" gives 0 and not 7, and "0x10" gives 0 rather than
// 16, so a result of 0 does not tell a bad text from a real zero.
void tst_EnvelopeModel::documentType_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("number") << "12" << 12;
    QTest::newRow("letters") << "abc" << 0;
    QTest::newRow("number then letters") << "7a" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("hex is not decimal") << "0x10" << 0;
}

void tst_EnvelopeModel::documentType()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QUVEnvelopeData envelope(QUVData::NotSigned);
    // Leaves a 7 behind, so a 0 in the rows comes from converting the new text and not from a
    // field that was never set.
    envelope.setDocumentType(7);
    QCOMPARE(envelope.documentType(), QStringLiteral("7"));
    QCOMPARE(envelope.getDocumentType(), 7);
    envelope.setDocumentType(text);
    QCOMPARE(envelope.getDocumentType(), value);
}

// The company is the third part of a user ID with exactly three dot-separated parts of word
// characters: "john.doe.1234" gives "1234". Two or four parts, an empty part or a hyphen give an
// empty result, and a stored ID takes precedence over the derived one.
void tst_EnvelopeModel::senderCompanyIdFallback_data()
{
    QTest::addColumn<QString>("storedId");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("companyId");
    QTest::newRow("three parts") << "" << "john.doe.1234" << "1234";
    QTest::newRow("two parts") << "" << "john.doe" << "";
    QTest::newRow("four parts") << "" << "a.b.c.d" << "";
    QTest::newRow("underscores are word characters") << "" << "john_x.doe_y.12_34" << "12_34";
    QTest::newRow("hyphens are not") << "" << "john-x.doe.1234" << "";
    QTest::newRow("hyphen in the last part") << "" << "john.doe.12-34" << "";
    QTest::newRow("empty part") << "" << "john..1234" << "";
    QTest::newRow("stored id wins") << "4711" << "john.doe.1234" << "4711";
}

void tst_EnvelopeModel::senderCompanyIdFallback()
{
    QFETCH(QString, storedId);
    QFETCH(QString, userId);
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.setSenderCompanyId(storedId);
    envelope.setSenderUserId(userId);
    QTEST(envelope.senderCompanyId(), "companyId");
}

// An envelope without a parent is its own top, so topEnvelope() gives a usable pointer even at the
// end of the chain.
void tst_EnvelopeModel::topEnvelopeWithoutParent()
{
    QUVEnvelopeData envelope(QUVData::NotSigned);
    QVERIFY(!envelope.parentEnvelope());
    QCOMPARE(envelope.topEnvelope(), &envelope);
}

// A default attachment holds an invalid QVariant rather than an empty string, which is how
// getAttachmentOutOfRange() recognises that nothing was found.
void tst_EnvelopeModel::attachmentDefaultAndCopy()
{
    const QUVAttachment empty;
    QVERIFY(!empty.data.isValid());
    QVERIFY(empty.contentType.isEmpty() && empty.fileName.isEmpty() && empty.transferEncoding.isEmpty());

    QUVAttachment attachment;
    attachment.contentType = QStringLiteral("text/plain");
    attachment.fileName = QStringLiteral("a.txt");
    attachment.transferEncoding = QStringLiteral("base64");
    attachment.data = QByteArray("bytes");
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.addAttachment(attachment);
    const QUVAttachment back = envelope.getAttachment(0);
    QCOMPARE(back.contentType, attachment.contentType);
    QCOMPARE(back.fileName, attachment.fileName);
    QCOMPARE(back.transferEncoding, attachment.transferEncoding);
    QCOMPARE(back.data, attachment.data);
}

void tst_EnvelopeModel::getAttachmentOutOfRange_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("index");
    QTest::newRow("empty list") << 0 << 0;
    QTest::newRow("one past the end") << 2 << 2;
    QTest::newRow("far past the end") << 2 << 1000;
    QTest::newRow("negative") << 2 << -1;
}

// A bad index returns a default attachment and logs one warning. Each stored attachment carries
// its number as name and data, so a neighbour returned by mistake would show up as a non-empty
// name.
void tst_EnvelopeModel::getAttachmentOutOfRange()
{
    QFETCH(int, count);
    QFETCH(int, index);
    QUVEnvelopeData envelope(QUVData::NotSigned);
    for (int i = 0; i < count; ++i) {
        QUVAttachment attachment;
        attachment.fileName = QString::number(i);
        attachment.data = QString::number(i);
        envelope.addAttachment(attachment);
    }
    MessageLog log;
    const QUVAttachment attachment = envelope.getAttachment(index);
    QVERIFY(!attachment.data.isValid());
    QVERIFY(attachment.fileName.isEmpty());
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY(log.warnings().first().contains(QStringLiteral("out of range")));
}

// A plain envelope is valid as soon as it exists, while the signed and detecting modes are invalid
// when constructed without data.
void tst_EnvelopeModel::constructionValidity_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("valid");
    QTest::newRow("detect") << int(QUVData::DetectSigned) << false;
    QTest::newRow("signed") << int(QUVData::IsSigned) << false;
    QTest::newRow("plain") << int(QUVData::NotSigned) << true;
}

void tst_EnvelopeModel::constructionValidity()
{
    QFETCH(int, mode);
    // Braces are needed: with parentheses the line would declare a function with a parameter named
    // mode instead of an object.
    QUVEnvelopeData envelope {QUVData::Signed(mode)};
    QTEST(envelope.isValid(), "valid");
    QCOMPARE(envelope.emailFlags(), 0);
    QVERIFY(!envelope.ciphered());
    QVERIFY(envelope.sentDateTime().isNull());
}

QTEST_GUILESS_MAIN(tst_EnvelopeModel)
#include "tst_envelopemodel.moc"
