/*
 * Converts an envelope between its fields and its XML form. serialize() streams header attributes,
 * email body, document, package, attachments, signer name and stylesheet into one buffer, while
 * process() walks the parsed m_doc and fills fields from it. Bodies go out signed, raw, as XML, or
 * compressed and Base64-coded, and the reader tells these apart by the content and the type
 * attribute. Coded header values are held as names and translated through tables.
 * processEnvelope() opens envelopes nested in each other's documents and returns the last one
 * reached, which owns those around it.
 */
#include "quvenvelopedata.h"

#include "base64.h"
#include "certificate.h"
#include "envelopelog.h"
#include "memoryusage.h"
#include "qtcompress.h"
#include "quvcrypt.h"
#include "quvguid.h"
#include "quvsigner.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDomElement>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtDebug>

#include <algorithm>
#include <iterator>

// Hashes a fresh GUID, the local time to the millisecond and the seed with MD5, and returns the 16
// digest bytes as 32 lower-case hex digits. Because of the GUID, the same seed gives a different
// id on each call.
QString QUVEnvelopeData::createDocumentId(const QString &seed)
{
    qCDebug(lcEnvelope) << "QUVEnvelopeData::createDocumentId(): begin";
    const QString seedText = QUVGuid::getMSStyleGuid()
                             + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")) + seed;
    qCDebug(lcEnvelope).noquote() << "QUVEnvelopeData::createDocumentId(): seed" << seedText;
    const QString id = QString::fromLatin1(
        QCryptographicHash::hash(seedText.toUtf8(), QCryptographicHash::Md5).toHex());
    qCDebug(lcEnvelope).noquote() << "QUVEnvelopeData::createDocumentId(): end" << id;
    return id;
}

namespace {

// The position in each table is the numeric value, so entries may be added at the end but not
// moved: ENVELOPE is 6 and DEPENDENTCOMPANYREQUEST is 21 because the two null slots count. The
// spellings are written into envelopes and compared exactly on reading; a changed spelling makes
// existing envelopes read as 0.
const char *const MessageTypeNames[] = {
    "UNKNOWN", "CUSTOM_DOC", "RET_STATUS", "REJECTION", "ACCEPTANCE", "PERMISSIONS", "ENVELOPE",
    "CONTRACT", "TERMINATIONAGREEMENT", "PERMRESPSTATUS", "CONTRACTCHANGE", "PACKAGE",
    "SERVICESUBSCRIBTION", "SERVICESPEC", "OPTIONS", "RESPONSERESPONSE", "ADDRESSBOOKREQUEST",
    "TIMESTAMP", "ADDRESSBOOKRESPSTATUS",
    nullptr, nullptr, // reserved values: no name converts to them
    "DEPENDENTCOMPANYREQUEST", "DEPENDENTCOMPANYRESPONSE", "PUBLISHSERVICEREQUEST", "TRANSACTION",
    "SUBCOMPANYCHANGE"};
const char *const MessageSubTypeNames[] = {"UNKNOWN", "CONFIRMATION"};
const char *const ResponseStatusNames[] = {
    "UNKNOWN", "Unexistent_Member", "Server_Side_Error", "Message_Delivered", "Message_Received",
    "Message_Accepted", "Message_Aborted", "Signature_Invalid", "Signature_Missing",
    "User_Creation_Failed", "ClientSideError", "Permission_User_Cert_CA_Not_Trusted",
    "PermissionSetFailed", "CertAlreadyRegistered", "MembershipTypeChangeFailed", "MessageQueued",
    "CompanySuspended", "MessageSentOverEmail", "MessageInProcessing"};
// Value 0 has no name, so setting it leaves the field empty and the attribute out of the header.
const char *const MessageClassNames[] = {nullptr, "ORDINARY", "REGISTERED", "RECEIPT"};

// N is deduced from the array, so the bounds check follows the table when it grows. A null slot
// counts as outside, like a negative or too large value.
template<int N>
const char *tableName(const char *const (&table)[N], int value, const char *outside)
{
    if (value < 0 || value >= N || !table[value])
        return outside;
    return table[value];
}

// The reverse lookup, case-sensitive. The result 0 means both the first entry and a name that is
// not in the table, so callers cannot tell these two apart.
template<int N>
int tableValue(const char *const (&table)[N], const char *name)
{
    if (!name)
        return 0;
    for (int i = 0; i < N; ++i) {
        if (table[i] && qstrcmp(table[i], name) == 0)
            return i;
    }
    return 0;
}

QString base64Text(const QByteArray &bytes)
{
    return QString::fromLatin1(qToBase64(bytes, true, QByteArray()));
}

// Standard Base64 of the text's UTF-8 bytes; characters outside the alphabet (line breaks, for
// instance) are skipped. What is left must be well-formed Base64, else the result is empty:
// a damaged text must not turn into bytes that merely look decoded.
bool inBase64Alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
           || c == '=';
}

QByteArray decodeBase64(const QByteArray &utf8)
{
    // Shares the bytes with the argument; clean input is decoded without a copy.
    QByteArray alphabetOnly = utf8;
    // Large bodies are usually clean: copy only when something has to be skipped.
    if (!std::all_of(utf8.cbegin(), utf8.cend(), inBase64Alphabet)) {
        // Gives up the shared bytes and starts an empty array; the caller's array is unaffected.
        alphabetOnly.clear();
        alphabetOnly.reserve(utf8.size());
        std::copy_if(utf8.cbegin(), utf8.cend(), std::back_inserter(alphabetOnly), inBase64Alphabet);
    }
    // Strict decoding would reject a line break, hence the filter before it: "Zg==" followed by a
    // newline becomes "Zg==" and gives "f". A misplaced "=" passes the filter but fails here.
    auto result = QByteArray::fromBase64Encoding(alphabetOnly, QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return QByteArray();
    return result.decoded;
}

QString latin1UpToZero(const QByteArray &bytes)
{
    // Reads the bytes as a C string, so anything from the first zero byte on is left out. Used for
    // bodies that are already text, namely signed and ciphered ones.
    return QString::fromLatin1(bytes.constData());
}

QString dateText(const QDateTime &value)
{
    // An empty result makes writeAttributeIfSet leave the attribute out. The ISO form has whole
    // seconds, so 12:30:15.250 is written as 12:30:15 and the milliseconds do not survive a round
    // trip.
    return value.isNull() ? QString() : value.toString(Qt::ISODate);
}

// Looks at single UTF-16 units. Tab, line feed and carriage return are allowed, and surrogate
// halves pass, so characters above U+FFFF are kept.
bool xmlCannotCarry(QChar c)
{
    const ushort u = c.unicode();
    return (u < 0x20 && u != 0x9 && u != 0xa && u != 0xd) || u == 0xfffe || u == 0xffff;
}

// The writer puts control characters out as they are, which makes the whole envelope unreadable;
// XML cannot carry them, so they are left out.
QString xmlSafe(const QString &text)
{
    // The usual text has nothing to drop and is returned as a shared copy.
    if (std::none_of(text.cbegin(), text.cend(), xmlCannotCarry))
        return text;
    QString safe;
    safe.reserve(text.size());
    std::copy_if(text.cbegin(), text.cend(), std::back_inserter(safe), [](QChar c) { return !xmlCannotCarry(c); });
    return safe;
}

// Removes what XML cannot carry; escaping of quotes, "<" and "&" is left to the writer.
void writeAttribute(QXmlStreamWriter &writer, const QString &name, const QString &value)
{
    writer.writeAttribute(name, xmlSafe(value));
}

// Copies XML from the bytes, or when they are not given from the text, into the writer: the
// document type, start and end of document and processing instructions are dropped, everything
// else is copied token by token. The extra attributes (pairs with a name and a value) go onto the
// first start element. A reader error stops the copy; the elements copied so far are closed so
// that the surrounding document stays well-formed.
void writeXml(QXmlStreamWriter &writer, const QByteArray *bytes, const QString *text,
              const QList<QPair<QString, QString>> &extraAttributes)
{
    QXmlStreamReader reader;
    // Names and namespace declarations are copied as written, not re-prefixed by the writer.
    reader.setNamespaceProcessing(false);
    if (bytes)
        reader.addData(*bytes);
    else if (text)
        reader.addData(*text);
    bool firstStart = true;
    int open = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::StartDocument:
        case QXmlStreamReader::EndDocument:
        case QXmlStreamReader::ProcessingInstruction:
        case QXmlStreamReader::NoToken:
            break;
        case QXmlStreamReader::Invalid:
            qWarning().noquote() << "Error: " + reader.errorString() + " at line " + QString::number(reader.lineNumber())
                                        + ", column " + QString::number(reader.columnNumber());
            for (; open > 0; --open)
                writer.writeEndElement();
            return;
        case QXmlStreamReader::StartElement:
            // Qualified names and xmlns attributes as written, without namespace processing.
            writer.writeStartElement(reader.qualifiedName().toString());
            for (const QXmlStreamAttribute &attribute : reader.attributes())
                writer.writeAttribute(attribute.qualifiedName().toString(), attribute.value().toString());
            // Counts the elements this call has opened, so that after an error it closes those and
            // not the caller's own.
            ++open;
            if (firstStart) {
                firstStart = false;
                for (const auto &attribute : extraAttributes) {
                    // Pairs with an empty name or value are skipped, in line with
                    // writeAttributeIfSet.
                    if (!attribute.first.isEmpty() && !attribute.second.isEmpty())
                        writer.writeAttribute(attribute.first, xmlSafe(attribute.second));
                }
            }
            break;
        case QXmlStreamReader::EndElement:
            writer.writeEndElement();
            --open;
            break;
        default:
            // Text, CDATA, comments and entity references go through unchanged.
            writer.writeCurrentToken(reader);
            break;
        }
    }
}

// The first element child of element, saved with the declaration line and one space per level.
bool firstChildXml(const QDomElement &element, QByteArray *out)
{
    const QDomElement child = element.firstChildElement();
    if (child.isNull())
        return false;
    QDomDocument alone;
    // The deep copy leaves the source tree as it is, and saving the new document limits the output
    // to this one element.
    alone.appendChild(alone.importNode(child, true));
    *out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + alone.toByteArray(1);
    return true;
}

// Leaving empty values out loses nothing: a missing attribute reads back as an empty string.
void writeAttributeIfSet(QXmlStreamWriter &writer, const QString &name, const QString &value)
{
    if (!value.isEmpty())
        writeAttribute(writer, name, value);
}

void writeText(QXmlStreamWriter &writer, const QString &text)
{
    writer.writeCharacters(xmlSafe(text));
}

} // namespace

// For envelopes that are filled through setters. Nothing is parsed here, so the two modes that
// speak of signed input leave the object invalid.
QUVEnvelopeData::QUVEnvelopeData(QUVData::Signed mode)
{
    m_valid = mode != DetectSigned && mode != IsSigned;
}

QUVEnvelopeData::QUVEnvelopeData(const QByteArray &data, QUVData::Signed mode) : QUVData(data, mode)
{
    qDebug("QUVEnvelopeData::QUVEnvelopeData(): begin");
    // Relies on m_doc having been set up by the base constructor. A failure shows only in the
    // valid state; the object still exists and has to be deleted as usual.
    m_valid = process();
    qDebug("QUVEnvelopeData::QUVEnvelopeData(): end");
}

QUVEnvelopeData::~QUVEnvelopeData()
{
    // Ownership runs from the inner envelope to the outer one. Deleting the innermost envelope
    // deletes the whole chain, so pointers from parentEnvelope() and topEnvelope() must not be
    // deleted and do not outlive it.
    delete m_parent;
}

const char *QUVEnvelopeData::messageTypeToName(QUVMessageType value)
{
    return tableName(MessageTypeNames, value, "UNKNOWN");
}

const char *QUVEnvelopeData::messageSubTypeToName(QUVMessageSubType value)
{
    return tableName(MessageSubTypeNames, value, "UNKNOWN");
}

const char *QUVEnvelopeData::responseStatusToName(QUVResponseStatus value)
{
    return tableName(ResponseStatusNames, value, "UNKNOWN");
}

const char *QUVEnvelopeData::messageClassToName(QUVMessageClass value)
{
    return tableName(MessageClassNames, value, nullptr);
}

int QUVEnvelopeData::nameToMessageType(const char *name) { return tableValue(MessageTypeNames, name); }
int QUVEnvelopeData::nameToMessageSubType(const char *name) { return tableValue(MessageSubTypeNames, name); }
int QUVEnvelopeData::nameToResponseStatus(const char *name) { return tableValue(ResponseStatusNames, name); }
int QUVEnvelopeData::nameToMessageClass(const char *name) { return tableValue(MessageClassNames, name); }

QString QUVEnvelopeData::senderCompanyId() const
{
    // An id that was set wins. Otherwise the last part of a user id with exactly three
    // dot-separated parts is used: "aa.bb.cc" gives "cc", while "aa.bb" and "aa.bb.cc.dd" give
    // nothing.
    if (!m_senderCompanyId.isEmpty())
        return m_senderCompanyId;
    static const QRegularExpression threeParts(QStringLiteral("\\A(?:([\\w\\d]+\\.[\\w\\d]+)\\.([\\w\\d]+))\\z"));
    const QRegularExpressionMatch match = threeParts.match(m_senderUserId);
    return match.hasMatch() ? match.captured(2) : QString();
}

void QUVEnvelopeData::setMessageType(QUVMessageType value)
{
    // A value outside the table is stored as "UNKNOWN". That is not empty, so it still appears in
    // the header.
    m_messageType = QString::fromLatin1(messageTypeToName(value));
}

void QUVEnvelopeData::setDocumentType(int value)
{
    m_documentType = QString::number(value);
}

void QUVEnvelopeData::setTransformation(const QString &stylesheet, const QString &stylesheetId)
{
    // Both are kept as given. The id has to equal the id attribute inside the stylesheet, or the
    // reference written by writeProlog points to nothing.
    m_stylesheet = stylesheet;
    m_stylesheetId = stylesheetId;
}

void QUVEnvelopeData::setResponseStatus(QUVResponseStatus value)
{
    m_responseStatus = QString::fromLatin1(responseStatusToName(value));
}

void QUVEnvelopeData::setMessageClass(QUVMessageClass value)
{
    // A null name becomes an empty string here.
    m_messageClass = QString::fromLatin1(messageClassToName(value));
}

void QUVEnvelopeData::setMessageSubType(QUVMessageSubType value)
{
    m_messageSubType = QString::fromLatin1(messageSubTypeToName(value));
}

// These four look the stored name up again on each call. An empty or unfamiliar name gives 0.
int QUVEnvelopeData::getMessageType() const { return nameToMessageType(m_messageType.toLatin1().constData()); }
int QUVEnvelopeData::getMessageSubType() const { return nameToMessageSubType(m_messageSubType.toLatin1().constData()); }
int QUVEnvelopeData::getResponseStatus() const { return nameToResponseStatus(m_responseStatus.toLatin1().constData()); }
int QUVEnvelopeData::getMessageClass() const { return nameToMessageClass(m_messageClass.toLatin1().constData()); }

int QUVEnvelopeData::getDocumentType() const
{
    // Text that is not a decimal number reads as 0, while the stored text itself is left alone and
    // is what serialize() writes.
    bool ok = false;
    const int value = m_documentType.toInt(&ok, 10);
    return ok ? value : 0;
}

void QUVEnvelopeData::addAttachment(const QUVAttachment &attachment)
{
    m_attachments.append(attachment);
}

int QUVEnvelopeData::countAttachments()
{
    return m_attachments.size();
}

QUVAttachment QUVEnvelopeData::getAttachment(int index)
{
    if (index < 0 || index >= m_attachments.size()) {
        // An index out of range is reported and answered with a default attachment, whose data is
        // an invalid variant.
        qWarning("QUVEnvelopeData::getAttachment(): index %d out of range, count %d", index, m_attachments.size());
        return QUVAttachment();
    }
    return m_attachments.at(index);
}

void QUVEnvelopeData::addEnvelopeToPackage(const QByteArray &envelope, const QString &id, const QString &docType)
{
    if (envelope.isEmpty()) {
        qWarning("QUVEnvelopeData::addEnvelopeToPackage(): envelope is empty; not added");
        return;
    }
    m_package.append(QUVPackagedEnvelope(id, docType, envelope));
    // Envelopes without an id are in m_package but not in m_packageIds, so the id list can be
    // shorter and its positions must not be used as package indexes.
    if (!id.isEmpty())
        m_packageIds.append(id);
}

bool QUVEnvelopeData::addCipheredEnvelopeToPackage(const QByteArray &envelope, const QString &id,
                                                   const QString &docType, const Certificate &cert)
{
    // Each failure returns before the package is touched, so false means that the envelope is
    // unchanged.
    if (cert.isNull()) {
        qWarning("QUVEnvelopeData::addCipheredEnvelopeToPackage(): no cert");
        return false;
    }
    QByteArray keyBlob;
    // The envelope is encrypted for the holder of the certificate, and keyBlob receives the key
    // material that travels with it.
    const QByteArray ciphered = QUVCrypt::encrypt(envelope, cert, keyBlob, nullptr);
    if (ciphered.isEmpty()) {
        qWarning("QUVEnvelopeData::addCipheredEnvelopeToPackage(): encrypt failed!");
        return false;
    }
    const QString keyText = QString::fromLatin1(keyBlob.toBase64());
    const QByteArray stored = qToBase64(ciphered, true, QByteArray());
    if (stored.isEmpty()) {
        qWarning("QUVEnvelopeData::addCipheredEnvelopeToPackage(): base64Encode failed!");
        return false;
    }
    // Issuer and serial number name the certificate that was used, so the receiver can find the
    // matching key. The body is stored as Base64 text, which writePackagedDocument puts out
    // without coding it again.
    m_package.append(QUVPackagedEnvelope(id, docType, keyText, cert.issuer(), cert.serialNumber(), stored));
    if (!id.isEmpty())
        m_packageIds.append(id);
    // One ciphered member is enough to mark the whole envelope.
    m_ciphered = true;
    return true;
}

int QUVEnvelopeData::countEnvelopesInPackage()
{
    return m_package.size();
}

QStringList QUVEnvelopeData::envelopesInPackage()
{
    return m_packageIds;
}

bool QUVEnvelopeData::ciphered()
{
    return m_ciphered;
}

QUVEnvelopeData *QUVEnvelopeData::parentEnvelope()
{
    // Null for the outermost envelope and for one that was not opened by processEnvelope().
    return m_parent;
}

QUVEnvelopeData *QUVEnvelopeData::topEnvelope()
{
    // Returns this object itself when it has no parent.
    QUVEnvelopeData *top = this;
    while (top->m_parent)
        top = top->m_parent;
    return top;
}

QByteArray QUVEnvelopeData::serialize()
{
    // Any format name that is not recognised ends in the same branch as "base64".
    return serialize(QStringLiteral("base64"));
}

namespace {

// The declaration, and the stylesheet's reference to itself when the envelope carries one.
void writeProlog(QXmlStreamWriter &writer, const QString &stylesheet, const QString &stylesheetId)
{
    // Writes the declaration `<?xml version="1.0" encoding="UTF-8"?>`; as a processing
    // instruction the writer would put a line break before it, which XML does not allow.
    writer.writeStartDocument();
    // Without a stylesheet there is nothing to refer to, so neither the instruction nor the
    // document type is written.
    if (stylesheet.isEmpty())
        return;
    const QString id = stylesheetId.isEmpty() ? QStringLiteral("quvdoc-gen") : stylesheetId;
    // The "#" reference points into this same document, where serialize() embeds the stylesheet as
    // the last child of the root.
    writer.writeProcessingInstruction(QStringLiteral("xml-stylesheet"),
                                      QStringLiteral("href=\"#%1\" type=\"text/xsl\"").arg(id));
    // Declares the id attributes as type ID. A parser needs this to resolve the "#" reference,
    // because a plain attribute named id has no special meaning in XML.
    writer.writeDTD(QStringLiteral("<!DOCTYPE doc [\n\t<!ATTLIST xsl:stylesheet id ID #REQUIRED>\n"
                                   "\t<!ATTLIST quvdoc:xmldata id ID #IMPLIED>\n]>\n"));
}

// The envelope's own document in `format`; a signed one as it is. The base64 form goes
// straight to `device`.
void writeMainDocument(QXmlStreamWriter &writer, QIODevice &device, const QByteArray &document, const QString &format)
{
    writer.writeStartElement(QStringLiteral("Document"));
    // Tested before the format, so a signed document is not compressed or reparsed whatever format
    // is asked for.
    if (QUVSigner::isSignedBuffer(document)) {
        qDebug("QUVEnvelopeData::serialize(): document is signed");
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("signed"));
        writeText(writer, latin1UpToZero(document));
    } else if (format == QLatin1String("raw")) {
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("raw"));
        writeText(writer, QString::fromUtf8(document));
    } else if (format == QLatin1String("xml")) {
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("xml"));
        // Nested as elements rather than escaped text. writeXml drops the document's own
        // declaration, which may not stand in the middle of another document.
        writeXml(writer, &document, nullptr, {});
    } else {
        qDebug("QUVEnvelopeData::serialize(): document not signed, base64 it");
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("base64"));
        // Large documents: no copy through the escaping writer, and each intermediate buffer
        // is released as soon as the next one exists.
        printMemoryUsage(QStringLiteral("QUVEnvelopeData::serialize: 1"));
        // qCompress puts the uncompressed length in front as four bytes, high byte first: 300
        // bytes of input start with 00 00 01 2c. A reader using plain zlib has to skip them.
        QByteArray compressed = qCompress(document);
        qDebug("QUVEnvelopeData::serialize(): qbaCompressed=%d", compressed.size());
        printMemoryUsage(QStringLiteral("QUVEnvelopeData::serialize: 2"));
        QByteArray encoded = qToBase64(compressed, true, QByteArray());
        qDebug("QUVEnvelopeData::serialize(): qbaBase64ed=%d", encoded.size());
        printMemoryUsage(QStringLiteral("QUVEnvelopeData::serialize: 3"));
        compressed = QByteArray();
        printMemoryUsage(QStringLiteral("QUVEnvelopeData::serialize: 4"));
        writer.writeCharacters(QString()); // closes the start tag
        // Bypasses the writer, which works because both write to the same device in turn and the
        // Base64 alphabet needs no escaping. Done before the start tag is closed, the text would
        // land inside the tag.
        device.write(encoded);
        printMemoryUsage(QStringLiteral("QUVEnvelopeData::serialize: 5"));
        encoded = QByteArray();
        printMemoryUsage(QStringLiteral("QUVEnvelopeData::serialize: 6"));
    }
    writer.writeEndElement();
}

// One envelope of the package: ciphered and signed ones as they are, the others in `format`;
// "xml_root" puts a plain XML envelope's root in place of its "Document" element.
void writePackagedDocument(QXmlStreamWriter &writer, const QUVPackagedEnvelope &packaged, const QString &format)
{
    const QByteArray bytes = packaged.envelope();
    // Ciphered and signed bodies are not plain XML, so they fall through to the ordinary
    // "Document" form.
    if (!packaged.ciphered() && format == QLatin1String("xml_root") && !QUVSigner::isSignedBuffer(bytes)) {
        // The envelope's root takes the place of "Document" and carries the attributes that
        // element would have had; an empty id or type is left out by writeXml.
        writeXml(writer, &bytes, nullptr,
                 {{QStringLiteral("type"), QStringLiteral("xml")},
                  {QStringLiteral("DocId"), packaged.id()},
                  {QStringLiteral("DocType"), packaged.docType()}});
        return;
    }
    writer.writeStartElement(QStringLiteral("Document"));
    // Attributes have to be written before any text, since the writer can add them only while the
    // start tag is open.
    writeAttributeIfSet(writer, QStringLiteral("DocId"), packaged.id());
    writeAttributeIfSet(writer, QStringLiteral("DocType"), packaged.docType());
    // Comes first because a ciphered body is kept as its Base64 text and must not be examined,
    // compressed or coded a second time.
    if (packaged.ciphered()) {
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("base64"));
        writer.writeAttribute(QStringLiteral("ciphered"), QStringLiteral("true"));
        writeAttribute(writer, QStringLiteral("cipher_key"), packaged.cipherKey());
        writeAttribute(writer, QStringLiteral("cipher_cert_issuer"), packaged.cipherCertIssuer());
        writeAttribute(writer, QStringLiteral("cipher_cert_serial"), packaged.cipherCertSerial());
        writeText(writer, latin1UpToZero(bytes));
    } else if (QUVSigner::isSignedBuffer(bytes)) {
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("signed"));
        writeText(writer, latin1UpToZero(bytes));
    } else if (format == QLatin1String("raw")) {
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("raw"));
        writeText(writer, QString::fromUtf8(bytes));
    } else if (format == QLatin1String("xml")) {
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("xml"));
        writeXml(writer, &bytes, nullptr, {});
    } else {
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("base64"));
        writer.writeAttribute(QStringLiteral("ciphered"), QStringLiteral("false"));
        // Compressed first and then coded, the reverse of the order in readBody. Packaged bodies
        // go through the writer, unlike the main document.
        writer.writeCharacters(base64Text(qCompress(bytes)));
    }
    writer.writeEndElement();
}

void writeAttachment(QXmlStreamWriter &writer, const QUVAttachment &attachment)
{
    qDebug().noquote() << "QUVEnvelopeData::serialize: attachment" << attachment.fileName
                       << attachment.transferEncoding;
    writer.writeStartElement(QStringLiteral("Attachment"));
    writeAttribute(writer, QStringLiteral("Content-Type"), attachment.contentType);
    writeAttribute(writer, QStringLiteral("Content-Transfer-Encoding"), attachment.transferEncoding);
    writeAttribute(writer, QStringLiteral("filename"), attachment.fileName);
    if (attachment.transferEncoding == QLatin1String("quoted-printable")) {
        // The string goes out as it is held; no quoted-printable coding takes place here.
        writeText(writer, attachment.data.toString());
    } else if (attachment.transferEncoding == QLatin1String("base64")) {
        // Tells readAttachments to uncompress after decoding. Without the attribute it would keep
        // the compressed bytes as the data.
        writer.writeAttribute(QStringLiteral("compressed"), QStringLiteral("true"));
        writer.writeCharacters(base64Text(qCompress(attachment.data.toByteArray())));
    } else {
        // Any other transfer encoding yields an element with its attributes and no content.
        writer.writeCharacters(QString());
    }
    writer.writeEndElement();
}

} // namespace

QByteArray QUVEnvelopeData::serialize(const QString &format)
{
    QByteArray out;
    QBuffer device(&out);
    device.open(QIODevice::WriteOnly);
    QXmlStreamWriter writer(&device);
    // Set before the prolog, since the declaration names the encoding.
    writer.setCodec("UTF-8");
    writer.setAutoFormatting(true);
    writeProlog(writer, m_stylesheet, m_stylesheetId);

    writer.writeStartElement(QStringLiteral("QUVEnvelopeData"));
    writeHeaderAttributes(writer);
    // Always compressed and Base64-coded, whatever format was asked for; process() undoes both
    // steps.
    if (!m_emailBody.isEmpty())
        writer.writeTextElement(QStringLiteral("EmailBody"), base64Text(qCompress(m_emailBody)));
    if (!m_document.isEmpty())
        writeMainDocument(writer, device, m_document, format);
    if (!m_package.isEmpty()) {
        // The wrapper elements are written only when they have content, so an envelope without a
        // package or attachments has no empty "Documents" or "Attachments".
        writer.writeStartElement(QStringLiteral("Documents"));
        for (const QUVPackagedEnvelope &packaged : qAsConst(m_package))
            writePackagedDocument(writer, packaged, format);
        writer.writeEndElement();
    }
    if (!m_attachments.isEmpty()) {
        qDebug("QUVEnvelopeData::serialize: attachments count=%d", m_attachments.size());
        writer.writeStartElement(QStringLiteral("Attachments"));
        for (const QUVAttachment &attachment : qAsConst(m_attachments))
            writeAttachment(writer, attachment);
        writer.writeEndElement();
    }
    if (!m_signerName.isEmpty())
        writer.writeTextElement(QStringLiteral("SignerName"), xmlSafe(m_signerName));
    // The stylesheet's own declaration is dropped on copying. If it is malformed, the copy stops
    // there and the rest of the envelope still closes properly.
    if (!m_stylesheet.isEmpty())
        writeXml(writer, nullptr, &m_stylesheet, {});
    writer.writeEndElement();
    writer.writeEndDocument();
    device.close();
    // Keeps the result as the object's own buffer as well; both share the bytes until one of them
    // is changed.
    m_buffer = out;
    return out;
}

// The header of the envelope, one attribute per field that is set; the version always.
void QUVEnvelopeData::writeHeaderAttributes(QXmlStreamWriter &writer) const
{
    // An envelope read from XML keeps its version; one without a version gets the default.
    writeAttribute(writer, QStringLiteral("version"),
                   m_envelopeVersion.isEmpty() ? QStringLiteral("2.3") : m_envelopeVersion);
    writeAttributeIfSet(writer, QStringLiteral("MsgType"), m_messageType);
    writeAttributeIfSet(writer, QStringLiteral("MsgSubType"), m_messageSubType);
    writeAttributeIfSet(writer, QStringLiteral("ResponseStatus"), m_responseStatus);
    writeAttributeIfSet(writer, QStringLiteral("MessageClass"), m_messageClass);
    writeAttributeIfSet(writer, QStringLiteral("DocId"), m_docId);
    // Calls the getter and not the field, so an id derived from the sender's user id is written
    // too and reads back as an explicit one.
    writeAttributeIfSet(writer, QStringLiteral("SenderCompanyId"), senderCompanyId());
    writeAttributeIfSet(writer, QStringLiteral("SenderOrganizationUnit"), m_senderOrganizationUnit);
    writeAttributeIfSet(writer, QStringLiteral("SenderUserId"), m_senderUserId);
    writeAttributeIfSet(writer, QStringLiteral("SenderEmail"), m_senderEmail);
    writeAttributeIfSet(writer, QStringLiteral("SenderSubCompanyId"), m_senderSubCompanyId);
    writeAttributeIfSet(writer, QStringLiteral("SenderSubCompanyName"), m_senderSubCompanyName);
    writeAttributeIfSet(writer, QStringLiteral("ReceiverCompanyId"), m_receiverCompanyId);
    writeAttributeIfSet(writer, QStringLiteral("ReceiverOrganizationUnit"), m_receiverOrganizationUnit);
    writeAttributeIfSet(writer, QStringLiteral("ReceiverUserId"), m_receiverUserId);
    writeAttributeIfSet(writer, QStringLiteral("ReceiverEmail"), m_receiverEmail);
    writeAttributeIfSet(writer, QStringLiteral("DestinationFolder"), m_destinationFolder);
    writeAttributeIfSet(writer, QStringLiteral("SentDateTime"), dateText(m_sentDateTime));
    writeAttributeIfSet(writer, QStringLiteral("CreationDateTime"), dateText(m_creationDateTime));
    writeAttributeIfSet(writer, QStringLiteral("ReferenceId"), m_referenceId);
    writeAttributeIfSet(writer, QStringLiteral("DocType"), m_documentType);
    writeAttributeIfSet(writer, QStringLiteral("MimeType"), m_mimeType);
    writeAttributeIfSet(writer, QStringLiteral("Source"), m_source);
    writeAttributeIfSet(writer, QStringLiteral("FormId"), m_formId);
    writeAttributeIfSet(writer, QStringLiteral("SchemaId"), m_schemaId);
    writeAttributeIfSet(writer, QStringLiteral("TransactionTimestamp"), dateText(m_transactionTimestamp));
    writeAttributeIfSet(writer, QStringLiteral("TransactionId"), m_transactionId);
    writeAttributeIfSet(writer, QStringLiteral("TransactionBroker"), m_transactionBroker);
    writeAttributeIfSet(writer, QStringLiteral("Subject"), m_subject);
    // Zero is left out and comes back as zero, because the missing attribute converts to 0.
    if (m_emailFlags != 0)
        writer.writeAttribute(QStringLiteral("EmailFlags"), QString::number(m_emailFlags));
    writeAttributeIfSet(writer, QStringLiteral("Protocol"), m_protocol);
    writeAttributeIfSet(writer, QStringLiteral("ProtocolName"), m_protocolName);
    writeAttributeIfSet(writer, QStringLiteral("ProtocolAddress"), m_protocolAddress);
}

void QUVEnvelopeData::readAttributes(const QDomElement &root)
{
    // A missing attribute gives an empty string, so reading also resets the fields that the XML
    // does not mention.
    const auto text = [&root](const char *name) { return root.attribute(QLatin1String(name)); };
    const auto date = [&root](const char *name) {
        // Missing or unreadable text gives an invalid date and no error.
        return QDateTime::fromString(root.attribute(QLatin1String(name)), Qt::ISODate);
    };
    setEnvelopeVersion(text("version"));
    setMessageType(text("MsgType"));
    setMessageSubType(text("MsgSubType"));
    setResponseStatus(text("ResponseStatus"));
    setMessageClass(text("MessageClass"));
    setDocId(text("DocId"));
    setSenderCompanyId(text("SenderCompanyId"));
    setSenderOrganizationUnit(text("SenderOrganizationUnit"));
    setSenderUserId(text("SenderUserId"));
    m_senderEmail = text("SenderEmail");
    setSenderSubCompanyId(text("SenderSubCompanyId"));
    setSenderSubCompanyName(text("SenderSubCompanyName"));
    setReceiverCompanyId(text("ReceiverCompanyId"));
    setReceiverOrganizationUnit(text("ReceiverOrganizationUnit"));
    setReceiverUserId(text("ReceiverUserId"));
    m_receiverEmail = text("ReceiverEmail");
    setDestinationFolder(text("DestinationFolder"));
    setSentDateTime(date("SentDateTime"));
    setReferenceId(text("ReferenceId"));
    setDocumentType(text("DocType"));
    setMimeType(text("MimeType"));
    setSource(text("Source"));
    setFormId(text("FormId"));
    setSchemaId(text("SchemaId"));
    setTransactionTimestamp(date("TransactionTimestamp"));
    setTransactionId(text("TransactionId"));
    setTransactionBroker(text("TransactionBroker"));
    setSubject(text("Subject"));
    // Text that is not a number counts as no flags.
    m_emailFlags = text("EmailFlags").toInt();
    setProtocol(text("Protocol"));
    setProtocolName(text("ProtocolName"));
    setProtocolAddress(text("ProtocolAddress"));
}

// The body of a "Document" element by its type; false when an "xml" body has no element.
static bool readBody(const QDomElement &element, const QString &type, QByteArray *body)
{
    const QByteArray bytes = element.text().toUtf8();
    // The content decides before the type does: a signed body is taken as it stands even if the
    // type names another form, matching the order in which it was written.
    if (QUVSigner::isSignedBuffer(bytes) || type == QLatin1String("raw")) {
        *body = bytes;
        return true;
    }
    // Every type other than "raw" and "xml" is read as compressed Base64, including a missing
    // type.
    if (type != QLatin1String("xml")) {
        qDebug("QUVEnvelopeData::process(): qbaDoc size=%d", bytes.size());
        const QByteArray raw = decodeBase64(bytes);
        qDebug("QUVEnvelopeData::process(): qbaRaw size=%d", raw.size());
        *body = s_qUncompress(raw);
        return true;
    }
    // The body is written out again from the parsed tree, with a new declaration and indentation.
    // Its bytes can therefore differ from the document that was put in, which matters to anyone
    // comparing or hashing them.
    return firstChildXml(element, body);
}

void QUVEnvelopeData::readPackage(const QDomElement &element)
{
    const QDomNodeList documents = element.elementsByTagName(QStringLiteral("Document"));
    for (int i = 0; i < documents.size(); ++i) {
        const QDomElement document = documents.at(i).toElement();
        const QString type = document.attribute(QStringLiteral("type"));
        qDebug().noquote() << "QUVEnvelopeData::process(): package type" << type;
        const QString id = document.attribute(QStringLiteral("DocId"));
        const QString docType = document.attribute(QStringLiteral("DocType"));
        if (document.attribute(QStringLiteral("ciphered")) == QLatin1String("true")) {
            // Kept as it arrived, still Base64 and encrypted, together with the key and the
            // certificate's issuer and serial number needed to open it later.
            m_package.append(QUVPackagedEnvelope(id, docType, document.attribute(QStringLiteral("cipher_key")),
                                                 document.attribute(QStringLiteral("cipher_cert_issuer")),
                                                 document.attribute(QStringLiteral("cipher_cert_serial")),
                                                 document.text().toUtf8()));
            // The same rule as when adding: an empty id is not listed.
            if (!id.isEmpty())
                m_packageIds.append(id);
            continue;
        }
        QByteArray body;
        // The result may be ignored here: an "xml" body without an element leaves body empty, and
        // addEnvelopeToPackage then warns and skips it.
        readBody(document, type, &body);
        addEnvelopeToPackage(body, id, docType);
    }
}

void QUVEnvelopeData::readAttachments(const QDomElement &element)
{
    const QDomNodeList attachments = element.elementsByTagName(QStringLiteral("Attachment"));
    for (int i = 0; i < attachments.size(); ++i) {
        const QDomElement item = attachments.at(i).toElement();
        QUVAttachment attachment;
        attachment.contentType = item.attribute(QStringLiteral("Content-Type"));
        attachment.transferEncoding = item.attribute(QStringLiteral("Content-Transfer-Encoding"));
        attachment.fileName = item.attribute(QStringLiteral("filename"));
        if (attachment.transferEncoding == QLatin1String("quoted-printable")) {
            // Held as a string, the type that writeAttachment reads back for this encoding. An
            // encoding that neither branch names leaves the data invalid.
            attachment.data = item.text();
        } else if (attachment.transferEncoding == QLatin1String("base64")) {
            QByteArray bytes = decodeBase64(item.text().toUtf8());
            // Uncompressing depends on the attribute, so attachments that carry bare Base64 are
            // accepted as well.
            if (item.attribute(QStringLiteral("compressed")) == QLatin1String("true"))
                bytes = s_qUncompress(bytes);
            attachment.data = bytes;
        }
        addAttachment(attachment);
    }
}

bool QUVEnvelopeData::process()
{
    qDebug("QUVEnvelopeData::process(): begin");
    const QDomElement root = m_doc.documentElement();
    // A wrong root ends the work before any field is touched, and the constructor then marks the
    // object invalid.
    if (root.tagName() != QLatin1String("QUVEnvelopeData")) {
        qWarning().noquote() << "QUVEnvelopeData::process(): wrong tag " + root.tagName();
        return false;
    }
    // The lists are appended to below and would otherwise collect entries twice; the plain fields
    // are simply overwritten.
    m_package.clear();
    m_packageIds.clear();
    m_attachments.clear();
    readAttributes(root);
    qDebug("QUVEnvelopeData::process(): 1");

    // Only direct children are visited. Their order does not matter, and unfamiliar tags are
    // passed over.
    for (QDomElement element = root.firstChildElement(); !element.isNull(); element = element.nextSiblingElement()) {
        const QString tag = element.tagName();
        qDebug().noquote() << "QUVEnvelopeData::process(): element" << tag;
        if (tag == QLatin1String("Document")) {
            const QString type = element.attribute(QStringLiteral("type"));
            qDebug().noquote() << "QUVEnvelopeData::process(): qsType=" + type;
            QByteArray body;
            // When there is no usable body the document keeps its earlier value.
            if (readBody(element, type, &body))
                m_document = body;
        } else if (tag == QLatin1String("Documents")) {
            readPackage(element);
        } else if (tag == QLatin1String("Attachments")) {
            readAttachments(element);
        } else if (tag == QLatin1String("EmailBody")) {
            m_emailBody = s_qUncompress(decodeBase64(element.text().toUtf8()));
        }
    }
    qDebug("QUVEnvelopeData::process(): 2");
    // Releases the tree, which can be large, once the fields hold their copies. A second call
    // would find no root element and return false.
    m_doc.clear();
    qDebug("QUVEnvelopeData::process(): end");
    return true;
}

// Opens data and then, as long as the message type is ENVELOPE, the document inside it. The result
// is not null even on failure, so the caller checks isValid() and deletes this one object, which
// takes the outer envelopes with it.
QUVEnvelopeData *QUVEnvelopeData::processEnvelope(const QByteArray &data)
{
    qDebug("QUVEnvelopeData::processEnvelope(): begin");
    QUVEnvelopeData *current = new QUVEnvelopeData(data, IsSigned);
    bool valid = current->isValid();
    qDebug("QUVEnvelopeData::processEnvelope(): ret %d, MT %d, count %d", valid, current->getMessageType(),
           current->document().size());
    qDebug().noquote() << "QUVEnvelopeData::processEnvelope(): docid " + current->docId() + ", refid "
                                 + current->referenceId();
    // Counts the inner envelopes opened so far. With a limit of 3, the outermost and three inner
    // ones exist when the loop gives up.
    int depth = 0;
    while (valid && current->getMessageType() == ENVELOPE) {
        if (depth == MaxNestedEnvelopes) {
            qWarning("QUVEnvelopeData::processEnvelope(): more than %d nested envelopes; stopped", MaxNestedEnvelopes);
            // The envelope at the limit is returned, but marked invalid so that its unopened
            // content is not taken for the final message.
            current->m_valid = false;
            break;
        }
        const QByteArray inner = current->document();
        QUVEnvelopeData *next = new QUVEnvelopeData(inner, IsSigned);
        // Linked before validity is looked at, so a broken inner envelope still owns the outer
        // ones and gives access to their headers.
        next->m_parent = current;
        valid = next->isValid();
        qDebug("QUVEnvelopeData::processEnvelope(): inner MT %d, count %d", next->getMessageType(), inner.size());
        current = next;
        ++depth;
    }
    qDebug("QUVEnvelopeData::processEnvelope(): end");
    return current;
}
