/*
 * Checks the XML form of QUVEnvelopeData by writing an envelope with serialize() and reading the
 * bytes into a second one, or by feeding hand-written XML to the constructor. Further tests pass
 * nested signed envelopes to processEnvelope(), which unwraps them and returns the innermost one
 * linked to its parents. signedEnvelope() and wrap() build these inputs with m_signer, so
 * initTestCase() must have loaded it. The remaining tests cover input that must be refused or read
 * as empty: a wrong root, broken bodies, too many levels and entities that expand too far.
 */
#include "certificate.h"
#include "qtcompress.h"
#include "quvenvelopedata.h"
#include "quvsigner.h"
#include "testpki.h"
#include "warnings.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class tst_EnvelopeXml : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void emptyPlainEnvelope();
    void attributesRoundTrip();
    void readerOnlyFields();
    void mainDocumentFormats_data();
    void mainDocumentFormats();
    void packagedDocumentFormats_data();
    void packagedDocumentFormats();
    void xmlRootPackageIsNotAnEntry();
    void signedDocumentTakenUnchanged_data();
    void signedDocumentTakenUnchanged();
    void attachmentsByEncoding_data();
    void attachmentsByEncoding();
    void wrongRootLeavesFields();
    void undecodableBodiesAreEmpty_data();
    void undecodableBodiesAreEmpty();
    void independentParserAccepts_data();
    void independentParserAccepts();
    void processEnvelopeUnwraps();
    void processEnvelopeStopsAtBadSignature();
    void deletingInnermostDeletesChain();
    void nestingIsBounded_data();
    void nestingIsBounded();
    void entityExpansionRefused_data();
    void entityExpansionRefused();

private:
    QByteArray signedEnvelope(const QString &messageType, const QByteArray &document);
    QByteArray wrap(int levels, const QByteArray &innermost);

    Certificate m_signer;
};

void tst_EnvelopeXml::initTestCase()
{
    const TestPki::Identity ca = TestPki::makeCa(QStringLiteral("Test CA"));
    m_signer = Certificate::loadFromMemory(TestPki::issue(ca, QStringLiteral("Envelope Signer"), 30).pem(), 100);
    QVERIFY(!m_signer.isNull());
}

// QVERIFY cannot be used here, since it leaves the function with a plain return, so a failed
// signature is reported as an empty array. The document ID is the message type in lower case,
// which keeps the upper-case spelling for the type itself.
QByteArray tst_EnvelopeXml::signedEnvelope(const QString &messageType, const QByteArray &document)
{
    QUVEnvelopeData envelope(QUVData::IsSigned);
    envelope.setMessageType(messageType);
    envelope.setDocId(messageType.toLower());
    envelope.setDocument(document);
    if (!envelope.sign(m_signer))
        return QByteArray();
    return envelope.signedData();
}

// A signed CUSTOM_DOC inside `levels` signed ENVELOPE envelopes.
QByteArray tst_EnvelopeXml::wrap(int levels, const QByteArray &innermost)
{
    // The innermost envelope does not count as a level: wrap(2, "core") yields three envelopes, a
    // CUSTOM_DOC in an ENVELOPE in an ENVELOPE. Each pass signs the bytes of the pass before, so
    // the loop works from the inside out.
    QByteArray bytes = signedEnvelope(QStringLiteral("CUSTOM_DOC"), innermost);
    for (int i = 0; i < levels; ++i)
        bytes = signedEnvelope(QStringLiteral("ENVELOPE"), bytes);
    return bytes;
}

// Fixes the exact bytes: unset fields leave no attribute or child element behind, and the version
// defaults to 2.3.
void tst_EnvelopeXml::emptyPlainEnvelope()
{
    QUVEnvelopeData envelope(QUVData::NotSigned);
    QCOMPARE(envelope.serialize(),
             QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QUVEnvelopeData version=\"2.3\"/>\n"));
}

// Fields fall into three groups here. Ordinary ones come back as set; the sender company is
// derived from the user ID on writing; and the creation time, signer name and stylesheet are
// written but not read.
void tst_EnvelopeXml::attributesRoundTrip()
{
    const QDateTime sent(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC);
    // 23:59:58 at an offset of 3600 seconds is 22:59:58 UTC. QDateTime compares the moment, so the
    // later check holds whichever offset the reader returns.
    const QDateTime stamp(QDate(2025, 12, 31), QTime(23, 59, 58), Qt::OffsetFromUTC, 3600);
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.setEnvelopeVersion(QStringLiteral("2.4"));
    envelope.setMessageType(QUVEnvelopeData::CONTRACT);
    envelope.setMessageSubType(QUVEnvelopeData::CONFIRMATION);
    envelope.setResponseStatus(QUVEnvelopeData::MessageQueued);
    envelope.setMessageClass(QUVEnvelopeData::REGISTERED);
    envelope.setDocId(QStringLiteral("doc \"1\" <&>"));
    envelope.setSenderUserId(QStringLiteral("john.doe.1234"));
    envelope.setSenderOrganizationUnit(QStringLiteral("sales"));
    envelope.setSenderSubCompanyId(QStringLiteral("sub-1"));
    envelope.setSenderSubCompanyName(QStringLiteral("Sub Ä"));
    envelope.setReceiverCompanyId(QStringLiteral("r-co"));
    envelope.setReceiverOrganizationUnit(QStringLiteral("r-ou"));
    envelope.setReceiverUserId(QStringLiteral("r-user"));
    envelope.setDestinationFolder(QStringLiteral("in/box"));
    envelope.setSentDateTime(sent);
    envelope.setCreationDateTime(sent);
    envelope.setReferenceId(QStringLiteral("ref"));
    envelope.setDocumentType(42);
    envelope.setMimeType(QStringLiteral("text/xml"));
    envelope.setSource(QStringLiteral("src"));
    envelope.setFormId(QStringLiteral("form"));
    envelope.setSchemaId(QStringLiteral("schema"));
    envelope.setTransactionTimestamp(stamp);
    envelope.setTransactionId(QStringLiteral("tx"));
    envelope.setTransactionBroker(QStringLiteral("broker"));
    envelope.setSubject(QStringLiteral("line one\nline two"));
    envelope.setProtocol(QStringLiteral("http"));
    envelope.setProtocolName(QStringLiteral("pn"));
    envelope.setProtocolAddress(QStringLiteral("pa"));
    envelope.setSignerName(QStringLiteral("Signer Name"));
    // The id inside the stylesheet and the one passed beside it are the same "s1", which the
    // processing instruction then refers to as "#s1".
    envelope.setTransformation(QStringLiteral("<xsl:stylesheet id=\"s1\" version=\"1.0\" "
                                              "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"/>"),
                               QStringLiteral("s1"));
    const QByteArray xml = envelope.serialize();
    QVERIFY(xml.contains("<SignerName>Signer Name</SignerName>"));
    QVERIFY(xml.contains("<?xml-stylesheet href=\"#s1\" type=\"text/xsl\"?>"));
    QVERIFY(xml.contains("<xsl:stylesheet"));
    QVERIFY(xml.contains("CreationDateTime=\"2026-03-04T05:06:07Z\""));
    QVERIFY(!xml.contains("EmailFlags"));

    QUVEnvelopeData back(xml, QUVData::NotSigned);
    QVERIFY(back.isValid());
    QCOMPARE(back.envelopeVersion(), QStringLiteral("2.4"));
    QCOMPARE(back.messageType(), QStringLiteral("CONTRACT"));
    QCOMPARE(back.messageSubType(), QStringLiteral("CONFIRMATION"));
    QCOMPARE(back.responseStatus(), QStringLiteral("MessageQueued"));
    QCOMPARE(back.messageClass(), QStringLiteral("REGISTERED"));
    QCOMPARE(back.docId(), envelope.docId());
    // Written from the derived value, read into the stored field.
    QCOMPARE(back.senderCompanyId(), QStringLiteral("1234"));
    // With the user ID gone there is nothing left to derive from, so "1234" can come only from the
    // stored company ID.
    back.setSenderUserId(QString());
    QCOMPARE(back.senderCompanyId(), QStringLiteral("1234"));
    QCOMPARE(back.senderOrganizationUnit(), envelope.senderOrganizationUnit());
    QCOMPARE(back.senderSubCompanyId(), envelope.senderSubCompanyId());
    QCOMPARE(back.senderSubCompanyName(), envelope.senderSubCompanyName());
    QCOMPARE(back.receiverCompanyId(), envelope.receiverCompanyId());
    QCOMPARE(back.receiverOrganizationUnit(), envelope.receiverOrganizationUnit());
    QCOMPARE(back.receiverUserId(), envelope.receiverUserId());
    QCOMPARE(back.destinationFolder(), envelope.destinationFolder());
    QCOMPARE(back.sentDateTime(), sent);
    // The time is in the XML, as checked above, yet the reader leaves the field null, so the
    // second serialisation has nothing to write.
    QVERIFY(back.creationDateTime().isNull());
    QCOMPARE(back.referenceId(), envelope.referenceId());
    QCOMPARE(back.getDocumentType(), 42);
    QCOMPARE(back.mimeType(), envelope.mimeType());
    QCOMPARE(back.source(), envelope.source());
    QCOMPARE(back.formId(), envelope.formId());
    QCOMPARE(back.schemaId(), envelope.schemaId());
    QCOMPARE(back.transactionTimestamp(), stamp);
    QCOMPARE(back.transactionId(), envelope.transactionId());
    QCOMPARE(back.transactionBroker(), envelope.transactionBroker());
    QCOMPARE(back.subject(), envelope.subject());
    QCOMPARE(back.protocol(), envelope.protocol());
    QCOMPARE(back.protocolName(), envelope.protocolName());
    QCOMPARE(back.protocolAddress(), envelope.protocolAddress());
    QCOMPARE(back.emailFlags(), 0);
    // Signer name and stylesheet are not read back: writing again leaves them out.
    const QByteArray again = back.serialize();
    QVERIFY(!again.contains("SignerName"));
    QVERIFY(!again.contains("stylesheet"));
    QVERIFY(!again.contains("CreationDateTime"));
}

// The addresses, flags and body come in through XML here and not through setters. The body is
// compressed with qCompress() and then Base64-encoded, and the reader undoes both. The second
// envelope shows that serialize() writes the fields compared there, so that they survive a pass
// through the class.
void tst_EnvelopeXml::readerOnlyFields()
{
    const QByteArray body = qCompress(QByteArray("mail body text"));
    const QByteArray xml = "<?xml version=\"1.0\"?><QUVEnvelopeData version=\"2.3\" SenderEmail=\"s@x.test\" "
                           "ReceiverEmail=\"r@x.test\" EmailFlags=\"5\"><EmailBody>"
                           + body.toBase64() + "</EmailBody></QUVEnvelopeData>";
    QUVEnvelopeData envelope(xml, QUVData::NotSigned);
    QVERIFY(envelope.isValid());
    QCOMPARE(envelope.senderEmail(), QStringLiteral("s@x.test"));
    QCOMPARE(envelope.receiverEmail(), QStringLiteral("r@x.test"));
    QCOMPARE(envelope.emailFlags(), 5);
    QCOMPARE(envelope.emailBody(), QByteArray("mail body text"));
    QUVEnvelopeData back(envelope.serialize(), QUVData::NotSigned);
    QCOMPARE(back.senderEmail(), envelope.senderEmail());
    QCOMPARE(back.emailFlags(), 5);
    QCOMPARE(back.emailBody(), envelope.emailBody());
}

// readBack holds the bytes the reader should return, which differ from the document just for
// "xml". typeWritten is the type attribute expected in the output: "xml_root" and the unknown
// "zip" both fall back to base64 for the main document.
void tst_EnvelopeXml::mainDocumentFormats_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QByteArray>("typeWritten");
    QTest::addColumn<QByteArray>("readBack");
    // The length of 13 is needed because the array starts with a zero byte, at which a plain C
    // string would end.
    const QByteArray binary("\x00\x01\xff<&]]>\x00tail", 13);
    // Holds "]]>", the sequence that would end a CDATA section early, and the two UTF-8 bytes of
    // one non-ASCII letter.
    const QByteArray text("a < b && c ]]> d \xc3\xa4");
    const QByteArray xml("<?xml version=\"1.0\"?><order id=\"7\"><line>x &amp; y</line><!-- note --></order>");
    // The xml format keeps the content but not the bytes: the declaration gains an encoding, and
    // the child element and the note move to lines of their own with one space of indentation. A
    // document whose exact bytes matter cannot go through it.
    const QByteArray reformatted("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<order id=\"7\">\n <line>x &amp; y</line>\n <!-- note -->\n</order>\n");
    QTest::newRow("base64, binary bytes") << "base64" << binary << QByteArray("base64") << binary;
    QTest::newRow("raw, XML special characters") << "raw" << text << QByteArray("raw") << text;
    QTest::newRow("xml re-serialised") << "xml" << xml << QByteArray("xml") << reformatted;
    QTest::newRow("xml_root writes the main document as base64") << "xml_root" << xml << QByteArray("base64") << xml;
    QTest::newRow("unknown format as base64") << "zip" << text << QByteArray("base64") << text;
}

void tst_EnvelopeXml::mainDocumentFormats()
{
    QFETCH(QString, format);
    QFETCH(QByteArray, document);
    QFETCH(QByteArray, typeWritten);
    QFETCH(QByteArray, readBack);
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.setDocument(document);
    const QByteArray xml = envelope.serialize(format);
    QVERIFY2(xml.contains("<Document type=\"" + typeWritten + "\""), xml.constData());
    QUVEnvelopeData back(xml, QUVData::NotSigned);
    QVERIFY(back.isValid());
    QCOMPARE(back.document(), readBack);
}

void tst_EnvelopeXml::packagedDocumentFormats_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("readBack");
    // Has no XML declaration, yet the bytes read back in the xml row begin with one, because the
    // entry is written out anew as a document of its own.
    const QByteArray xml("<item n=\"1\">one</item>");
    QTest::newRow("base64") << "base64" << QByteArray("\x00\x02zero", 6) << QByteArray("\x00\x02zero", 6);
    QTest::newRow("raw") << "raw" << QByteArray("1 < 2 & ]]>") << QByteArray("1 < 2 & ]]>");
    QTest::newRow("xml") << "xml" << xml
                         << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<item n=\"1\">one</item>\n");
}

void tst_EnvelopeXml::packagedDocumentFormats()
{
    QFETCH(QString, format);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, readBack);
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.addEnvelopeToPackage(bytes, QStringLiteral("p1"), QStringLiteral("t1"));
    envelope.addEnvelopeToPackage(bytes, QString(), QString());
    QUVEnvelopeData back(envelope.serialize(format), QUVData::NotSigned);
    QCOMPARE(back.countEnvelopesInPackage(), 2);
    QCOMPARE(back.envelopesInPackage(), QStringList {QStringLiteral("p1")});
    const QUVPackagedEnvelope first = *back.begin();
    QCOMPARE(first.id(), QStringLiteral("p1"));
    QCOMPARE(first.docType(), QStringLiteral("t1"));
    QVERIFY(!first.ciphered());
    QCOMPARE(first.envelope(), readBack);
    QVERIFY(!back.ciphered());
}

// With xml_root the packaged document's own root goes into the package and takes the type, ID and
// document type as attributes. The reader takes its entries from Document elements, so it passes
// over batch and finds the inner Document: one entry "inner" with the bytes "inside", and no
// "outer".
void tst_EnvelopeXml::xmlRootPackageIsNotAnEntry()
{
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.addEnvelopeToPackage("<batch><Document type=\"raw\" DocId=\"inner\">inside</Document></batch>",
                                  QStringLiteral("outer"), QStringLiteral("batch-type"));
    const QByteArray xml = envelope.serialize(QStringLiteral("xml_root"));
    QVERIFY2(xml.contains("<batch type=\"xml\" DocId=\"outer\" DocType=\"batch-type\">"), xml.constData());
    QUVEnvelopeData back(xml, QUVData::NotSigned);
    QCOMPARE(back.countEnvelopesInPackage(), 1);
    QCOMPARE(back.envelopesInPackage(), QStringList {QStringLiteral("inner")});
    QCOMPARE(back.begin()->envelope(), QByteArray("inside"));
}

void tst_EnvelopeXml::signedDocumentTakenUnchanged_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("base64") << "base64";
    QTest::newRow("raw") << "raw";
    QTest::newRow("xml") << "xml";
    QTest::newRow("xml_root") << "xml_root";
}

// Signed bytes are recognised by their content and written with type "signed" whatever format is
// asked for, since re-serialising them could change bytes that the signature covers. The reader
// returns them byte for byte, for the main document as well as for the package.
void tst_EnvelopeXml::signedDocumentTakenUnchanged()
{
    QFETCH(QString, format);
    const QByteArray inner = signedEnvelope(QStringLiteral("CUSTOM_DOC"), "payload");
    QVERIFY(QUVSigner::isSignedBuffer(inner));
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.setDocument(inner);
    envelope.addEnvelopeToPackage(inner, QStringLiteral("s"), QString());
    const QByteArray xml = envelope.serialize(format);
    QVERIFY(xml.contains("type=\"signed\""));
    QUVEnvelopeData back(xml, QUVData::NotSigned);
    QCOMPARE(back.document(), inner);
    QCOMPARE(back.begin()->envelope(), inner);

    // Whatever type the element claims.
    QByteArray relabelled = xml;
    // Relabels the signed elements as base64. The reader must go by the bytes and not by the
    // label: decoding them as the label says would not give the inner envelope back.
    relabelled.replace("type=\"signed\"", "type=\"base64\"");
    QUVEnvelopeData claimed(relabelled, QUVData::NotSigned);
    QCOMPARE(claimed.document(), inner);
}

// The transfer encoding decides the type of the data: quoted-printable returns as QString, base64
// as QByteArray, and another or empty encoding returns no data although some was set. The text
// "a=3D" is not decoded on the way; it comes back as it was given.
void tst_EnvelopeXml::attachmentsByEncoding_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QVariant>("data");
    QTest::addColumn<QVariant>("readBack");
    QTest::newRow("quoted-printable as string") << "quoted-printable" << QVariant(QStringLiteral("a=3D < & ]]> b"))
                                                << QVariant(QStringLiteral("a=3D < & ]]> b"));
    QTest::newRow("base64 as bytes") << "base64" << QVariant(QByteArray("\x00\xfe bytes", 8))
                                     << QVariant(QByteArray("\x00\xfe bytes", 8));
    QTest::newRow("other encoding has no data") << "7bit" << QVariant(QStringLiteral("dropped")) << QVariant();
    QTest::newRow("empty encoding has no data") << "" << QVariant(QByteArray("dropped")) << QVariant();
}

void tst_EnvelopeXml::attachmentsByEncoding()
{
    QFETCH(QString, encoding);
    QFETCH(QVariant, data);
    QFETCH(QVariant, readBack);
    QUVAttachment attachment;
    attachment.contentType = QStringLiteral("application/x-test");
    attachment.fileName = QStringLiteral("file <1>.bin");
    attachment.transferEncoding = encoding;
    attachment.data = data;
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.addAttachment(attachment);
    // Added twice so that reading index 1 shows that the reader fills the list beyond its first
    // entry.
    envelope.addAttachment(attachment);
    QUVEnvelopeData back(envelope.serialize(), QUVData::NotSigned);
    QCOMPARE(back.countAttachments(), 2);
    const QUVAttachment read = back.getAttachment(1);
    QCOMPARE(read.contentType, attachment.contentType);
    QCOMPARE(read.fileName, attachment.fileName);
    QCOMPARE(read.transferEncoding, encoding);
    QCOMPARE(read.data.isValid(), readBack.isValid());
    if (readBack.isValid()) {
        // QVariant may convert when it compares different types, so the types are compared on
        // their own first.
        QCOMPARE(int(read.data.type()), int(readBack.type()));
        QCOMPARE(read.data, readBack);
    }
}

// process() has to look at the root tag before it resets anything: on a foreign root the document
// ID and the attachment set earlier stay as they were, and "taken" is not read. The constructor
// that takes bytes reports the same failure through isValid().
void tst_EnvelopeXml::wrongRootLeavesFields()
{
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.setDocId(QStringLiteral("kept"));
    envelope.addAttachment(QUVAttachment());
    envelope.setData("<?xml version=\"1.0\"?><OtherRoot DocId=\"taken\"/>");
    MessageLog log;
    QVERIFY(!envelope.process());
    QCOMPARE(envelope.docId(), QStringLiteral("kept"));
    QCOMPARE(envelope.countAttachments(), 1);
    QVERIFY(log.warnings().contains(QStringLiteral("QUVEnvelopeData::process(): wrong tag OtherRoot")));

    QUVEnvelopeData fromBytes("<OtherRoot/>", QUVData::NotSigned);
    QVERIFY(!fromBytes.isValid());
}

void tst_EnvelopeXml::undecodableBodiesAreEmpty_data()
{
    QTest::addColumn<QByteArray>("children");
    const QByteArray good = qCompress(QByteArray("fine")).toBase64();
    QTest::newRow("document: not Base64") << QByteArray("<Document type=\"base64\">!!!!</Document>");
    QTest::newRow("document: Base64 of a damaged stream")
        << "<Document type=\"base64\">" + QByteArray("\x00\x00\x00\x04garbage!").toBase64() + "</Document>";
    // Padded Base64 text has a length divisible by four. Taking three characters off and adding
    // one leaves it two short of that, so the last group is incomplete.
    QTest::newRow("document: Base64 cut in a quantum") << "<Document>" + good.left(good.size() - 3) + "A</Document>";
    QTest::newRow("e-mail body: bad padding") << QByteArray("<EmailBody>A=AA</EmailBody>");
    QTest::newRow("attachment: bad Base64")
        << QByteArray("<Attachments><Attachment Content-Transfer-Encoding=\"base64\" compressed=\"true\">"
                      "====</Attachment></Attachments>");
}

void tst_EnvelopeXml::undecodableBodiesAreEmpty()
{
    QFETCH(QByteArray, children);
    const QByteArray xml = "<QUVEnvelopeData version=\"2.3\" DocId=\"d\">" + children
                           + "<Document type=\"raw\" DocId=\"never\"/></QUVEnvelopeData>";
    // The later raw Document replaces the main document, so check the bad one alone as well.
    QByteArray alone = xml;
    alone.replace("<Document type=\"raw\" DocId=\"never\"/>", "");
    QUVEnvelopeData envelope(alone, QUVData::NotSigned);
    // A body that cannot be decoded costs just that body: the envelope stays valid and its
    // document ID is read.
    QVERIFY(envelope.isValid());
    QCOMPARE(envelope.docId(), QStringLiteral("d"));
    QVERIFY(envelope.document().isEmpty());
    QVERIFY(envelope.emailBody().isEmpty());
    // Only the attachment row has an attachment; in the others index 0 would be out of range.
    if (envelope.countAttachments() > 0)
        QVERIFY(envelope.getAttachment(0).data.toByteArray().isEmpty());
}

void tst_EnvelopeXml::independentParserAccepts_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("base64") << "base64";
    QTest::newRow("raw") << "raw";
    QTest::newRow("xml") << "xml";
    QTest::newRow("xml_root") << "xml_root";
}

// Writes an envelope full of characters that need escaping and has xmllint, a parser independent
// of Qt, judge whether the output is well-formed. Reading it back afterwards shows that the text
// also survived, less the control characters. Without xmllint the test is skipped, not failed.
void tst_EnvelopeXml::independentParserAccepts()
{
    QFETCH(QString, format);
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty())
        QSKIP("xmllint is not installed (scripts/install-deps.sh installs it)");
    // Control characters cannot be carried by XML: they are left out rather than written raw.
    const QString carried = QStringLiteral("<a>&amp; </a> < & ]]> ]]&gt; \"quote\" 'apos' end");
    QString withControls = carried;
    // Puts the three control characters in front of the final "end", so there is text on both
    // sides and code that stops at the zero character would lose the tail.
    withControls.insert(carried.size() - 3, QString() + QChar(0x01) + QChar(0x1f) + QChar(0));
    const QByteArray hostile = withControls.toUtf8();
    // Character data with "]]>" in it: the sequence is split over two CDATA sections, because a
    // single section would end at it.
    const QByteArray xmlDocument("<root><![CDATA[ < & ]]]]><![CDATA[> ]]><t>&lt;&amp;</t></root>");
    QUVEnvelopeData envelope(QUVData::NotSigned);
    envelope.setSubject(withControls);
    envelope.setSignerName(withControls);
    // The xml format needs a document that parses, so it gets the XML text; the other formats take
    // the text with control characters.
    envelope.setDocument(format == QLatin1String("xml") ? xmlDocument : hostile);
    envelope.addEnvelopeToPackage(xmlDocument, QStringLiteral("x<&>"), QStringLiteral("]]>"));
    envelope.addEnvelopeToPackage(format == QLatin1String("xml") || format == QLatin1String("xml_root") ? xmlDocument
                                                                                                        : hostile,
                                  QStringLiteral("h"), QString());
    QUVAttachment attachment;
    attachment.fileName = withControls;
    attachment.contentType = QStringLiteral("text/plain");
    attachment.transferEncoding = QStringLiteral("quoted-printable");
    attachment.data = withControls;
    envelope.addAttachment(attachment);
    envelope.setTransformation(QStringLiteral("<xsl:stylesheet id=\"quvdoc-gen\" version=\"1.0\" "
                                              "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:template "
                                              "match=\"/\">&lt;&amp;</xsl:template></xsl:stylesheet>"),
                               QString());
    const QByteArray xml = envelope.serialize(format);

    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("envelope.xml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(xml);
    // Closing flushes the buffered bytes, so that xmllint sees the complete file.
    file.close();
    QProcess lint;
    // --noout suppresses the parsed copy; the exit code alone carries the verdict.
    lint.start(xmllint, {QStringLiteral("--noout"), file.fileName()});
    QVERIFY(lint.waitForFinished(30000));
    QVERIFY2(lint.exitCode() == 0, lint.readAllStandardError().constData());

    QUVEnvelopeData back(xml, QUVData::NotSigned);
    QVERIFY(back.isValid());
    QCOMPARE(back.subject(), carried);
    QCOMPARE(back.getAttachment(0).data.toString(), carried);
    QCOMPARE(back.getAttachment(0).fileName, carried);
}

// processEnvelope() opens the ENVELOPE, finds a further signed envelope as its document and
// returns that inner one, here the CUSTOM_DOC. The result owns its parents, so the one unique_ptr
// frees both and outer must not be deleted separately.
void tst_EnvelopeXml::processEnvelopeUnwraps()
{
    const QByteArray innerBytes = signedEnvelope(QStringLiteral("CUSTOM_DOC"), "the custom document");
    const QByteArray outerBytes = signedEnvelope(QStringLiteral("ENVELOPE"), innerBytes);
    std::unique_ptr<QUVEnvelopeData> result(QUVEnvelopeData::processEnvelope(outerBytes));
    QVERIFY(result->isValid());
    QCOMPARE(result->getMessageType(), int(QUVEnvelopeData::CUSTOM_DOC));
    QCOMPARE(result->document(), QByteArray("the custom document"));
    QUVEnvelopeData *outer = result->parentEnvelope();
    QVERIFY(outer);
    QCOMPARE(outer->getMessageType(), int(QUVEnvelopeData::ENVELOPE));
    QCOMPARE(result->topEnvelope(), outer);
    QVERIFY(!outer->parentEnvelope());

    // Plain bytes are not a signed envelope: invalid, never null.
    std::unique_ptr<QUVEnvelopeData> plain(QUVEnvelopeData::processEnvelope("<QUVEnvelopeData/>"));
    QVERIFY(plain);
    QVERIFY(!plain->isValid());
}

// The outer envelope signs bytes that are already damaged, so its own signature holds and it stays
// valid. Unwrapping stops at the inner one: the result is invalid and has no document, but still
// leads to the valid parent.
void tst_EnvelopeXml::processEnvelopeStopsAtBadSignature()
{
    const QByteArray innerBytes = signedEnvelope(QStringLiteral("CUSTOM_DOC"), "the custom document");
    const QByteArray broken = TestPki::flipInContainer(innerBytes, "CUSTOM_DOC");
    QVERIFY(!broken.isEmpty());
    const QByteArray outerBytes = signedEnvelope(QStringLiteral("ENVELOPE"), broken);
    std::unique_ptr<QUVEnvelopeData> result(QUVEnvelopeData::processEnvelope(outerBytes));
    QVERIFY(!result->isValid());
    QVERIFY(result->document().isEmpty());
    QVERIFY(result->parentEnvelope());
    QVERIFY(result->parentEnvelope()->isValid());
}

void tst_EnvelopeXml::deletingInnermostDeletesChain()
{
    // Kept as a raw pointer because the delete below is the step under test. With two levels the
    // chain is the innermost, the middle and the outermost envelope.
    QUVEnvelopeData *innermost = QUVEnvelopeData::processEnvelope(wrap(2, "core"));
    QVERIFY(innermost->isValid());
    QUVEnvelopeData *middle = innermost->parentEnvelope();
    QVERIFY(middle && middle->parentEnvelope());
    // Each outer document is held by its envelope and by the signed buffer of the envelope made
    // from it; once both envelopes are gone, our copy is the only holder left.
    QByteArray outerDocument = middle->parentEnvelope()->document();
    QByteArray middleDocument = middle->document();
    // Shows that the data is shared as long as the chain lives; without this the checks after the
    // delete would pass even if nothing had been freed.
    QVERIFY(!outerDocument.isDetached());
    QVERIFY(!middleDocument.isDetached());
    delete innermost;
    QVERIFY(outerDocument.isDetached());
    QVERIFY(middleDocument.isDetached());
}

void tst_EnvelopeXml::nestingIsBounded_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<bool>("valid");
    QTest::newRow("at the bound") << int(QUVEnvelopeData::MaxNestedEnvelopes) << true;
    QTest::newRow("one beyond") << int(QUVEnvelopeData::MaxNestedEnvelopes) + 1 << false;
}

void tst_EnvelopeXml::nestingIsBounded()
{
    QFETCH(int, levels);
    QFETCH(bool, valid);
    std::unique_ptr<QUVEnvelopeData> result(QUVEnvelopeData::processEnvelope(wrap(levels, "core")));
    QCOMPARE(result->isValid(), valid);
    int depth = 0;
    // Counts the parents above the result. Beyond the bound the count stays at the bound:
    // MaxNestedEnvelopes + 1 levels still give MaxNestedEnvelopes parents, with an invalid
    // envelope below them.
    for (QUVEnvelopeData *e = result.get(); e->parentEnvelope(); e = e->parentEnvelope())
        ++depth;
    QCOMPARE(depth, qMin(levels, int(QUVEnvelopeData::MaxNestedEnvelopes)));
    if (valid)
        QCOMPARE(result->document(), QByteArray("core"));
}

void tst_EnvelopeXml::entityExpansionRefused_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<bool>("valid");
    QByteArray laughs = "<!DOCTYPE d [\n<!ENTITY l0 \"lol\">\n";
    // Each entity repeats the one before it ten times: l1 holds 10 copies of "lol", l2 holds 100
    // and l9 a thousand million, about 3 GB of text from under a kilobyte of input.
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY l" + QByteArray::number(i) + " \"";
        for (int k = 0; k < 10; ++k)
            laughs += "&l" + QByteArray::number(i - 1) + ";";
        laughs += "\">\n";
    }
    laughs += "]>\n<QUVEnvelopeData DocId=\"&l9;\"/>";
    QTest::newRow("nested entities") << laughs << false;
    // Each entity stays below the DOM's own per-entity cap; only the references add up.
    QByteArray quadratic = "<!DOCTYPE d [\n<!ENTITY big \"" + QByteArray(4000, 'x') + "\">\n]>\n<QUVEnvelopeData>"
                           "<Document type=\"raw\">";
    // 300 references to 4000 characters would expand to 1,200,000 characters without any nesting.
    for (int i = 0; i < 300; ++i)
        quadratic += "&big;";
    quadratic += "</Document></QUVEnvelopeData>";
    QTest::newRow("many references to one large entity") << quadratic << false;
    QTest::newRow("recursive entity")
        << QByteArray("<!DOCTYPE d [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><QUVEnvelopeData DocId=\"&a;\"/>") << false;
    // The declaration alone is enough for a refusal; the entity is not referenced anywhere.
    QTest::newRow("parameter entity")
        << QByteArray("<!DOCTYPE d [<!ENTITY % p \"x\">]><QUVEnvelopeData/>") << false;
    // Entities are not banned as such: two references to a four-letter one give "ACME-ACME".
    QTest::newRow("small entity is fine")
        << QByteArray("<!DOCTYPE d [<!ENTITY co \"ACME\">]><QUVEnvelopeData DocId=\"&co;-&co;\"/>") << true;
}

void tst_EnvelopeXml::entityExpansionRefused()
{
    QFETCH(QByteArray, xml);
    QFETCH(bool, valid);
    QElapsedTimer timer;
    timer.start();
    QUVEnvelopeData envelope(xml, QUVData::NotSigned);
    QCOMPARE(envelope.isValid(), valid);
    if (valid)
        QCOMPARE(envelope.docId(), QStringLiteral("ACME-ACME"));
    else
        QVERIFY(envelope.document().isEmpty());
}

QTEST_GUILESS_MAIN(tst_EnvelopeXml)
#include "tst_envelopexml.moc"
