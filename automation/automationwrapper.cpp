/*
 * Reads, holds and writes XML envelopes that carry a payload, typed attributes, attachments,
 * references and nested envelopes. On reading, ParsedXml parses bytes or an open file, process()
 * checks the root tag and readChild() sorts each child element into the data record; the record
 * keeps copies, as the libxml2 tree is freed afterwards. On writing, buildDocument() creates a
 * tree, buildElement() fills it and calls itself for children, and the result goes to memory or is
 * streamed to a file. writeToAutomation() adds the naming, the sync and the rename. Attachments
 * with the encoding "file" are bound to one folder, normally that of the wrapper's own file name,
 * so the name must be set before parsing.
 */
#include "automationwrapper.h"

#include "base64.h"
#include "inisettings.h"
#include "xmlstring.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSharedData>
#include <QtDebug>

#include <libxml/parser.h>
#include <libxml/xmlsave.h>
#include <openssl/evp.h>
#include <libxml/xmlerror.h>

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

// The record behind the wrapper's `d` pointer; QSharedData supplies the reference count that lets
// copies of a wrapper share it.
class AutomationWrapperData : public QSharedData
{
public:
    QMap<QString, QVariant> attributes;
    // The payload as raw bytes, in most cases decoded; only a "tiff" document is kept as the text
    // found in the element.
    QByteArray data;
    QString dataEncoding;
    AutomationWrapper::WrapperType type = AutomationWrapper::Undefined;
    // Set to false by a wrong root tag or a file that cannot be opened. Empty or malformed XML is
    // reported through the return value alone, so callers need to look at that as well.
    bool valid = true;
    // Besides naming the source, its folder decides where attachments of the encoding "file" are
    // looked up. Empty for nested wrappers, which therefore read no such files.
    QString fileName;
    QString source;
    QList<QByteArray> references;
    QList<WrapperAttachment> attachments;
    QList<AutomationWrapper> children;
};

namespace {

// Indexed by the WrapperType value, so the order must follow the enum and a new type needs its
// name at the same position. These words are the "type" attribute in the XML; changing one makes
// existing wrappers read as Undefined.
const char *const kTypeNames[] = {nullptr,  "document", "response_status", "rejection",    "cancellation",
                                  "liquidation", "addressbookentry", "status", "confirmation", "request"};

// Indexed by Qt 5's type ids: "bool" is 1 as QMetaType::Bool, "date" is 14 as QMetaType::QDate,
// and "reg_exp" ends the table at 27. The bound 27 is repeated in valueTypeName() and readChild()
// and has to change together with the table.
const char *const kValueTypeNames[] = {
    nullptr,      "bool",     "int",  "uint",      "qlonglong", "qulonglong", "double", "char",
    "map",        "value_list", "string", "string_list", "byte_array", "bit_array", "date", "time",
    "date_time",  "url",      "locale", "rect",   "rectf",     "size",       "sizef",  "line",
    "linef",      "point",    "pointf", "reg_exp"};

// Put in front by dumpElement(), because xmlNodeDump() writes the element without an XML
// declaration.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

const xmlChar *x(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

// libxml2 prints its problems on standard error unless told otherwise; they belong in the log,
// and each caller reports what failed in its own words.
void libxmlMessage(void *, const char *format, ...)
{
    // Longer messages are cut to 511 characters and the closing null; vsnprintf() never writes
    // past the buffer.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    qDebug().noquote() << "AutomationWrapper: libxml2: " + QString::fromUtf8(text).trimmed();
}

void routeLibxmlMessages()
{
    // The handler is per thread in libxml2; setting it again is cheap.
    xmlSetGenericErrorFunc(nullptr, libxmlMessage);
}

// Bytes as XML text: what is no UTF-8 cannot be written into the document, so it is replaced
// rather than breaking the whole dump.
XmlString textOf(const QByteArray &bytes)
{
    return XmlString(QString::fromUtf8(bytes));
}

// Whether the bytes read back as the same text from an element's content: UTF-8 holding only
// characters XML 1.0 allows, and no carriage return (a reader turns line ends into line feeds).
bool keptAsText(const QByteArray &bytes)
{
    // Invalid UTF-8 is found by the round trip: a lone byte 0xFF decodes to U+FFFD, which encodes
    // as three other bytes, so the comparison fails.
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes)
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Tab (0x09) and line feed (0x0A) pass, while a carriage return (0x0D) falls under the
        // limit of 0x20 and is refused. Surrogate halves need no test, as the round trip above
        // lets only proper pairs through.
        if ((u < 0x20 && u != 0x09 && u != 0x0A) || u == 0xFFFE || u == 0xFFFF)
            return false;
    }
    return true;
}

bool named(xmlNodePtr node, const char *name)
{
    return node && node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, x(name));
}

QString attributeText(xmlNodePtr node, const char *name)
{
    return XmlString(xmlGetProp(node, x(name))).toString();
}

// The text of the node's text and CDATA descendants. Entity references are not followed:
// their expansion is what entity bombs live on, and the wrapper never needs them.
void appendText(xmlNodePtr node, QByteArray *out)
{
    // Walks depth first, so the pieces come out in document order: <a>x<b>y</b>z</a> gives "xyz".
    // Comments and processing instructions are passed over.
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
            out->append(reinterpret_cast<const char *>(child->content));
        else if (child->type == XML_ELEMENT_NODE)
            appendText(child, out);
    }
}

QByteArray textContent(xmlNodePtr node)
{
    QByteArray out;
    appendText(node, &out);
    return out;
}

// OpenSSL's block decoder for the common form (one unbroken run of base64), Qt's lenient one
// for anything else (line breaks, blanks, missing padding).
QByteArray decodeBase64(const char *text, int size)
{
    // The length test comes first because the block decoder needs whole groups of four characters,
    // each giving three bytes. "QQ==" has size 4: the buffer gets 3 bytes, the decoder returns 3,
    // two padding signs are taken off, and the single byte "A" remains. A negative result means a
    // character it does not accept, and the lenient decoder below takes over.
    if (size > 0 && size % 4 == 0) {
        QByteArray out(size / 4 * 3, Qt::Uninitialized);
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                      reinterpret_cast<const unsigned char *>(text), size);
        if (n >= 0) {
            // The block decoder counts the padding as zero bytes.
            const int padding = (text[size - 1] == '=') + (text[size - 2] == '=');
            out.resize(n - padding);
            return out;
        }
    }
    // fromRawData() only borrows the text, which is enough here because fromBase64() returns an
    // array of its own before the caller's text can go away.
    return QByteArray::fromBase64(QByteArray::fromRawData(text, size));
}

// Base64 text decoded; a content of one text node, the usual case and the large one, is read in
// place rather than copied first.
QByteArray decodedContent(xmlNodePtr node)
{
    xmlNodePtr only = node->children;
    // Exactly one plain text child may be read in place. CDATA, several nodes or an empty element
    // go through textContent(), which collects the pieces first.
    if (only && !only->next && only->type == XML_TEXT_NODE && only->content) {
        const char *text = reinterpret_cast<const char *>(only->content);
        return decodeBase64(text, int(qstrlen(text)));
    }
    const QByteArray text = textContent(node);
    return decodeBase64(text.constData(), text.size());
}

// Base64 text of the bytes as the node's content, the text dropped as soon as libxml2 has it.
void addBase64Content(xmlNodePtr node, const QByteArray &bytes)
{
    const QByteArray text = qToBase64(bytes, true, QByteArray());
    xmlNodeAddContentLen(node, x(text.constData()), text.size());
}

// Streams the formatted document into a file and keeps its last byte, so that the closing line
// feed can be cut off as in the text form.
struct FileSink
{
    QFile *file;
    qint64 written = 0;
    char last = 0;
    bool failed = false;
};

// The write callback for libxml2: the number of bytes taken, or -1 for an error. The failure is
// also kept in the sink, because serializeToFile() does not look at what the save calls return.
int writeToSink(void *context, const char *buffer, int len)
{
    auto *sink = static_cast<FileSink *>(context);
    if (len <= 0)
        return 0;
    if (sink->file->write(buffer, len) != len) {
        sink->failed = true;
        return -1;
    }
    sink->written += len;
    // Blocks arrive in order, so after the last call this is the final byte of the document. Empty
    // blocks return earlier and leave it as it was.
    sink->last = buffer[len - 1];
    return len;
}

bool syncFile(const QString &fileName)
{
    // Opens the file a second time just to get a descriptor. fsync() works on the file and not on
    // the handle that wrote it, so the writer must have closed or flushed its QFile before this
    // call.
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) && ::fsync(file.handle()) == 0;
}

xmlNodePtr firstElementChild(xmlNodePtr node)
{
    // Skips the white space and comments that a formatted document has around its elements.
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE)
            return child;
    }
    return nullptr;
}

// The declaration followed by the dump of the element, as a document of its own.
QByteArray dumpElement(xmlDocPtr doc, xmlNodePtr element)
{
    // Whatever lies around the element in the source document is left out. The bytes are copied
    // into the result before the buffer is freed, so the result does not depend on `doc` either.
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlNodeDump(buffer, doc, element, 2, 1);
    QByteArray result(kDeclaration);
    result.append(reinterpret_cast<const char *>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    return result;
}

// A parsed document with its last error, freed with the object.
class ParsedXml
{
public:
    // When no context can be created, or the text is not well formed, m_doc stays null. Callers
    // test doc() or root() and take the reason from errorText().
    explicit ParsedXml(const QByteArray &bytes)
    {
        routeLibxmlMessages();
        m_context = xmlNewParserCtxt();
        if (m_context)
            m_doc = xmlCtxtReadMemory(m_context, bytes.constData(), bytes.size(), nullptr, nullptr,
                                      AutomationWrapper::parseOptions());
    }
    // Parses from an open file as it reads, without a copy of the whole file in memory.
    explicit ParsedXml(int fd)
    {
        // The descriptor stays the caller's: libxml2 reads from its current position and does not
        // close it, so the QFile behind it has to stay open until the constructor is done.
        routeLibxmlMessages();
        m_context = xmlNewParserCtxt();
        if (m_context)
            m_doc = xmlCtxtReadFd(m_context, fd, nullptr, nullptr, AutomationWrapper::parseOptions());
    }
    ~ParsedXml()
    {
        if (m_doc)
            xmlFreeDoc(m_doc);
        if (m_context)
            xmlFreeParserCtxt(m_context);
    }
    // A copy would free the same document and context a second time.
    ParsedXml(const ParsedXml &) = delete;
    ParsedXml &operator=(const ParsedXml &) = delete;

    xmlDocPtr doc() const { return m_doc; }
    // Belongs to the document and goes with this object. A node that has to live longer must be
    // copied, as addDocument() does.
    xmlNodePtr root() const { return m_doc ? xmlDocGetRootElement(m_doc) : nullptr; }
    bool hasError() const { return m_context && m_context->lastError.code != XML_ERR_OK; }
    // "(code %d, line %d, message %s)" of the last error.
    QString errorText() const
    {
        const xmlError *e = m_context ? &m_context->lastError : nullptr;
        return QStringLiteral("(code %1, line %2, message %3)")
            .arg(e ? e->code : -1)
            .arg(e ? e->line : 0)
            .arg(e && e->message ? QString::fromUtf8(e->message).trimmed() : QString());
    }

private:
    xmlParserCtxtPtr m_context = nullptr;
    xmlDocPtr m_doc = nullptr;
};

// The canonical path when it lies inside the folder (the folder itself excluded); empty
// otherwise. A file that does not exist yet is judged by its folder.
QString insideFolder(const QString &folder, const QString &path)
{
    // Canonical paths have links and ".." resolved, so the comparison works on where a file really
    // is. A folder that does not exist gives an empty root and with it a refusal.
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return QString();
    const QFileInfo info(path);
    QString canonical = info.canonicalFilePath();
    // A link whose target is missing is kept out of this branch: judged by its folder it would
    // pass, yet writing to it would create the target wherever the link points.
    if (canonical.isEmpty() && !info.exists() && !info.isSymLink()) {
        const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
        if (!parent.isEmpty())
            canonical = parent + QLatin1Char('/') + info.fileName();
    }
    // The slash after the root keeps apart folders that share a beginning: with the root
    // "/data/in", "/data/in/a.xml" passes and "/data/inbox/a.xml" does not.
    if (canonical.isEmpty() || !canonical.startsWith(root + QLatin1Char('/')))
        return QString();
    return canonical;
}

bool hasParentComponent(const QString &name)
{
    // Compares whole components, split at both kinds of slash: "a/../b" and "a\..\b" match, a name
    // such as "a..b" does not.
    const QStringList parts = name.split(QRegExp(QStringLiteral("[/\\\\]")));
    return parts.contains(QStringLiteral(".."));
}

// One part of a dropped file's name: never a path of its own.
QString fileNamePart(QString part)
{
    // Slashes go first, then "..", then a leading dot: "../a" becomes ".._a" and then "___a", and
    // ".x" becomes "_x". Both slash kinds are replaced, whatever the platform uses.
    part.replace(QLatin1Char('/'), QLatin1Char('_'));
    part.replace(QLatin1Char('\\'), QLatin1Char('_'));
    part.replace(QChar(0), QLatin1Char('_'));
    part.replace(QStringLiteral(".."), QStringLiteral("__"));
    if (part.startsWith(QLatin1Char('.')))
        part[0] = QLatin1Char('_');
    return part;
}

} // namespace

AutomationWrapper::AutomationWrapper(WrapperType type) : d(new AutomationWrapperData)
{
    d->type = type;
}

AutomationWrapper::AutomationWrapper(const QByteArray &data, WrapperType type) : AutomationWrapper(type)
{
    d->data = data;
}

// The encoding says how the payload is to be written later; the bytes given here are the unencoded
// ones. addDocument() encodes them itself for "base64".
AutomationWrapper::AutomationWrapper(const QByteArray &data, const QString &dataEncoding, WrapperType type)
    : AutomationWrapper(data, type)
{
    d->dataEncoding = dataEncoding;
}

// Takes the file's content as the payload and does not read it as a wrapper; readFromFile() does
// that. A file that cannot be opened leaves the payload empty with only a warning, and isValid()
// stays true.
AutomationWrapper::AutomationWrapper(const QString &fileName, WrapperType type) : AutomationWrapper(type)
{
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly))
        d->data = file.readAll();
    else
        qWarning().noquote() << "AutomationWrapper::AutomationWrapper(): failed to open file " + fileName;
}

// Defaulted here and not in the class, since copying and destroying `d` need the complete
// AutomationWrapperData, which only this source file defines.
AutomationWrapper::AutomationWrapper(const AutomationWrapper &other) = default;
AutomationWrapper &AutomationWrapper::operator=(const AutomationWrapper &other) = default;
AutomationWrapper::~AutomationWrapper() = default;

int AutomationWrapper::parseOptions()
{
    // No network, no external DTD, no entity substitution. Attachments of tens of megabytes are
    // the format's everyday load, so text nodes may pass libxml2's 10 MB default; its nesting
    // limit stays (2048 levels with that option).
    return XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;
}

AutomationWrapper::WrapperType AutomationWrapper::type() const { return d->type; }
void AutomationWrapper::setType(WrapperType type) { d->type = type; }
const char *AutomationWrapper::typeName() const { return typeToName(d->type); }

const char *AutomationWrapper::typeToName(WrapperType type)
{
    return type >= 0 && type <= Request ? kTypeNames[type] : nullptr;
}

// The reverse of typeToName(). An unknown word and a missing attribute (null) both give Undefined,
// so an unfamiliar type does not stop the reading.
AutomationWrapper::WrapperType AutomationWrapper::nameToType(const char *name)
{
    if (!name)
        return Undefined;
    for (int i = Document; i <= Request; ++i) {
        if (qstrcmp(name, kTypeNames[i]) == 0)
            return WrapperType(i);
    }
    return Undefined;
}

// Null for 0 and for ids past the table, such as custom metatypes; buildElement() then writes an
// empty type, which reads back as a plain string.
const char *AutomationWrapper::valueTypeName(int type)
{
    return type > 0 && type <= 27 ? kValueTypeNames[type] : nullptr;
}

bool AutomationWrapper::isValid() const { return d->valid; }

QVariant AutomationWrapper::attribute(const QString &key) const { return d->attributes.value(key); }
bool AutomationWrapper::hasAttribute(const QString &key) const { return d->attributes.contains(key); }
QMap<QString, QVariant> AutomationWrapper::attributes() const { return d->attributes; }

void AutomationWrapper::setAttribute(const QString &key, const QVariant &value)
{
    // A null value is dropped and an entry already stored stays, so this cannot be used to remove
    // an attribute. A null QString counts as null here, an empty one does not.
    if (value.isNull())
        return;
    d->attributes.insert(key, value);
}

QByteArray AutomationWrapper::wrappedXmlDocument() const { return d->data; }
void AutomationWrapper::setData(const QByteArray &data) { d->data = data; }
QString AutomationWrapper::dataEncoding() const { return d->dataEncoding; }
void AutomationWrapper::setDataEncoding(const QString &encoding) { d->dataEncoding = encoding; }
QString AutomationWrapper::fileName() const { return d->fileName; }
QString AutomationWrapper::source() const { return d->source; }
void AutomationWrapper::setSource(const QString &source) { d->source = source; }

int AutomationWrapper::referenceCount() const { return d->references.size(); }
// value() answers an index out of range with an empty array, and attachment() below works the same
// way with a default object.
QByteArray AutomationWrapper::reference(int index) const { return d->references.value(index); }
void AutomationWrapper::addReference(const QByteArray &reference) { d->references.append(reference); }

int AutomationWrapper::attachmentCount() const { return d->attachments.size(); }
WrapperAttachment AutomationWrapper::attachment(int index) const { return d->attachments.value(index); }
void AutomationWrapper::addAttachment(const WrapperAttachment &attachment) { d->attachments.append(attachment); }
void AutomationWrapper::setAttachments(const QList<WrapperAttachment> &attachments) { d->attachments = attachments; }

int AutomationWrapper::childCount() const { return d->children.size(); }
// Not range-checked, unlike reference() and attachment(): the index must lie between 0 and
// childCount() - 1. The returned reference should not be kept across addChild() or
// clearChildren(), which change the list.
AutomationWrapper &AutomationWrapper::childAt(int index) { return d->children[index]; }
void AutomationWrapper::addChild(const AutomationWrapper &child) { d->children.append(child); }
void AutomationWrapper::clearChildren() { d->children.clear(); }

// ---- reading ------------------------------------------------------------------------------

bool AutomationWrapper::process(xmlDocPtr doc, xmlNodePtr element)
{
    if (!doc || !element)
        return false;
    if (!named(element, "AutomationWrapper")) {
        qWarning("AutomationWrapper::process(): wrong tag '%s'", reinterpret_cast<const char *>(element->name));
        d->valid = false;
        return false;
    }
    // Children start afresh with every read. The elements are then taken in document order, which
    // matters for readChild(): it looks at attributes that were read before the payload.
    d->children.clear();
    d->type = nameToType(XmlString(xmlGetProp(element, x("type"))).c_str());
    for (xmlNodePtr child = element->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        qDebug("AutomationWrapper::process(): next child %s", reinterpret_cast<const char *>(child->name));
        readChild(doc, child);
    }
    return true;
}

void AutomationWrapper::readChild(xmlDocPtr doc, xmlNodePtr child)
{
    if (named(child, "Document")) {
        const QString encoding = attributeText(child, "encoding");
        qDebug().noquote() << "AutomationWrapper::process(): encoding " + encoding;
        // Works only if Attributes came before Document, the order in which buildElement() writes
        // them. For "tiff" the text is stored undecoded, even when the encoding attribute says
        // base64.
        if (d->attributes.value(QStringLiteral("content_type")).toString() == QLatin1String("tiff")) {
            d->data = textContent(child);
        } else if (encoding == QLatin1String("base64")) {
            d->data = decodedContent(child);
        } else if (xmlNodePtr element = firstElementChild(child)) {
            // An element inside Document is stored as an XML document of its own, with a
            // declaration in front, so that addDocument() can parse it again when writing.
            d->data = dumpElement(doc, element);
        } else {
            // Without a child element the first text or CDATA node is the payload, and nodes after
            // it are not joined on.
            for (xmlNodePtr text = child->children; text; text = text->next) {
                if (text->type == XML_TEXT_NODE || text->type == XML_CDATA_SECTION_NODE) {
                    d->data = QByteArray(reinterpret_cast<const char *>(text->content));
                    break;
                }
            }
        }
    } else if (named(child, "Attributes")) {
        for (xmlNodePtr item = child->children; item; item = item->next) {
            if (item->type != XML_ELEMENT_NODE)
                continue;
            QVariant value(QString::fromUtf8(textContent(item)));
            const QString typeName = attributeText(item, "type");
            if (!typeName.isEmpty()) {
                // An element without a type keeps its text as a string. With type="int" the text
                // "5" becomes the number 5. A word that is not in the table leaves 0 here and
                // yields an invalid value.
                int type = 0;
                for (int i = 1; i <= 27; ++i) {
                    if (typeName == QLatin1String(kValueTypeNames[i]))
                        type = i;
                }
                if (type == 0)
                    value = QVariant();
                else
                    value.convert(type);
            }
            // Inserted directly and not through setAttribute(), which would drop null values. A
            // key with an unknown type therefore still answers hasAttribute() with true.
            d->attributes.insert(QString::fromUtf8(reinterpret_cast<const char *>(item->name)), value);
        }
    } else if (named(child, "AutomationWrapper")) {
        AutomationWrapper nested(Undefined);
        // readFromDom() clears the file name, so a nested wrapper has no folder and its
        // attachments of the encoding "file" are not read.
        nested.readFromDom(doc, child);
        d->children.append(nested);
    } else if (named(child, "Attachment")) {
        readAttachment(child);
    } else if (named(child, "Reference")) {
        if (xmlNodePtr element = firstElementChild(child))
            d->references.append(dumpElement(doc, element));
    }
}

void AutomationWrapper::readAttachment(xmlNodePtr element)
{
    qDebug("AutomationWrapper::process(): Attachment");
    const QString name = attributeText(element, "name");
    const QString encoding = attributeText(element, "encoding");
    qDebug().noquote() << "AutomationWrapper::process(): encoding " + encoding;
    QByteArray bytes;
    QString resolved;
    if (encoding == QLatin1String("base64")) {
        bytes = decodedContent(element);
    } else if (encoding == QLatin1String("raw")) {
        bytes = textContent(element);
    } else if (encoding == QLatin1String("file")) {
        // Only this branch fills `resolved`; for the inline encodings the attachment's file name
        // stays empty.
        bytes = readAttachmentFile(attributeText(element, "filename"), &resolved);
    }
    // Reached for empty content, for an unreadable file and for an encoding that none of the
    // branches knows. The attachment is left out and the rest of the wrapper is still read.
    if (bytes.isEmpty()) {
        qWarning().noquote() << "AutomationWrapper::process(): attachment " + name + " is empty";
        return;
    }
    WrapperAttachment attachment;
    attachment.setName(name);
    attachment.setEncoding(encoding);
    attachment.setAttachment(bytes);
    attachment.setFilename(resolved);
    d->attachments.append(attachment);
}

// A partner's wrapper names the file; only a file inside the wrapper's own folder is read, so
// that a wrapper cannot pull in any other local file.
QByteArray AutomationWrapper::readAttachmentFile(const QString &name, QString *resolved) const
{
    const QString folder = d->fileName.isEmpty() ? QString() : QFileInfo(d->fileName).absolutePath();
    QString candidate;
    // The name must be relative and free of "..", and the wrapper must have a file name to derive
    // the folder from. Otherwise the candidate stays empty and the read is refused below.
    if (!folder.isEmpty() && !name.isEmpty() && QFileInfo(name).isRelative() && !hasParentComponent(name)) {
        candidate = QDir(folder).filePath(name);
        // If "sub/a.pdf" is not found under the folder, "a.pdf" directly in it is tried.
        // insideFolder() then checks the result with links resolved, so a link in the folder
        // cannot lead out of it.
        if (!QFileInfo::exists(candidate))
            candidate = QDir(folder).filePath(QFileInfo(name).fileName());
        candidate = insideFolder(folder, candidate);
    }
    QFile file(candidate);
    if (candidate.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "AutomationWrapper::process(): failed to read from file " + name;
        return QByteArray();
    }
    *resolved = candidate;
    return file.readAll();
}

bool AutomationWrapper::readFromDom(xmlDocPtr doc, xmlNodePtr element)
{
    // An element of a larger document has no file of its own, so a name left from an earlier read
    // must not lend its folder to this one.
    d->fileName.clear();
    return process(doc, element);
}

bool AutomationWrapper::process(const QByteArray &bytes)
{
    if (bytes.isEmpty()) {
        qDebug("AutomationWrapper::process(const QByteArray&): empty data");
        return false;
    }
    // Frees the tree at the end of the function, after process() has copied out what the wrapper
    // keeps.
    ParsedXml parsed(bytes);
    if (!parsed.doc()) {
        qWarning().noquote() << "AutomationWrapper::process(const QByteArray&): Error in parsing " + parsed.errorText();
        return false;
    }
    return process(parsed.doc(), parsed.root());
}

bool AutomationWrapper::readFromFile(const QString &fileName)
{
    QFile file(fileName);
    if (fileName.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        d->valid = false;
        return false;
    }
    // Set before parsing, because readAttachmentFile() takes the folder from it while the elements
    // are being read. It stays set when the parse fails.
    d->fileName = fileName;
    // An empty file takes the route for empty data, which returns false with a debug line and not
    // with a parse warning.
    if (file.size() == 0)
        return process(QByteArray());
    ParsedXml parsed(file.handle());
    if (!parsed.doc()) {
        qWarning().noquote() << "AutomationWrapper::process(const QByteArray&): Error in parsing " + parsed.errorText();
        return false;
    }
    return process(parsed.doc(), parsed.root());
}

bool AutomationWrapper::readFromMemory(const QByteArray &bytes, const QString &fileName)
{
    // The file is not opened here; its name only supplies the folder for attachments of the
    // encoding "file".
    d->fileName = fileName;
    return process(bytes);
}

// ---- writing ------------------------------------------------------------------------------

QByteArray AutomationWrapper::serialize() const
{
    // Although const, this can write to disk: attachments with the encoding "file" are put into
    // the folder passed on here. A wrapper without a file name passes an empty folder, and such
    // attachments are then skipped with a warning.
    return serialize(d->fileName.isEmpty() ? QString() : QFileInfo(d->fileName).absolutePath());
}

void AutomationWrapper::addDocument(xmlDocPtr doc, xmlNodePtr root) const
{
    xmlNodePtr document = xmlNewChild(root, nullptr, x("Document"), nullptr);
    const auto write = [&](const QString &encoding) {
        if (!encoding.isEmpty())
            xmlSetProp(document, x("encoding"), XmlString(encoding).xml());
        if (encoding == QLatin1String("base64"))
            addBase64Content(document, d->data);
        else
            xmlNodeAddContent(document, textOf(d->data).xml());
    };
    // Base64 is settled before any parsing: payload marked that way is written encoded even if it
    // happens to be XML, and a large binary is not sent through the parser first.
    if (d->dataEncoding == QLatin1String("base64")) {
        write(d->dataEncoding);
        return;
    }
    ParsedXml parsed(d->data);
    if (parsed.root()) {
        if (!d->dataEncoding.isEmpty())
            xmlSetProp(document, x("encoding"), XmlString(d->dataEncoding).xml());
        // A deep copy made for the target document, since `parsed` frees its own tree when this
        // function ends. It goes in as elements, so the payload is not escaped as text.
        xmlAddChild(document, xmlDocCopyNode(parsed.root(), doc, 1));
        return;
    }
    qWarning().noquote() << "AutomationWrapper::serialize(): failed to parse original document " + parsed.errorText();
    // Bytes that no XML text carries unchanged go as base64, which reads back as they are; as
    // text they would make a wrapper that no reader takes.
    write(keptAsText(d->data) ? d->dataEncoding : QStringLiteral("base64"));
}

// The caller owns the returned document and frees it with xmlFreeDoc(). Files for attachments are
// already written by the time this returns.
xmlDocPtr AutomationWrapper::buildDocument(const QString &attachmentFolder) const
{
    routeLibxmlMessages();
    xmlDocPtr doc = xmlNewDoc(x("1.0"));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, x("AutomationWrapper"), nullptr);
    xmlDocSetRootElement(doc, root);
    buildElement(doc, root, attachmentFolder);
    return doc;
}

QByteArray AutomationWrapper::serialize(const QString &attachmentFolder) const
{
    xmlDocPtr doc = buildDocument(attachmentFolder);
    xmlChar *buffer = nullptr;
    int size = 0;
    // libxml2 allocates the buffer, so it has to go back through xmlFree(). If the dump fails, the
    // buffer stays null with size 0, and the result is empty and triggers the warning below.
    xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, "utf-8", 1);
    QByteArray result(reinterpret_cast<const char *>(buffer), size);
    xmlFree(buffer);
    xmlFreeDoc(doc);
    // libxml2 ends a document with a line feed. It is cut off here, as serializeToFile() also
    // does, so both forms have the same end.
    if (result.endsWith('\n'))
        result.chop(1);
    if (result.isEmpty())
        qWarning("AutomationWrapper::serialize(): serialization empty");
    return result;
}

// The wrapper's content below `root`. Nested wrappers are built in place in the same document:
// writing each one out and parsing it again would cost the square of the nesting depth.
namespace {

// An attachment element; its bytes go into it, or for the encoding "file" into a file of that
// name beside the wrapper's own.
void writeAttachmentElement(xmlNodePtr root, const WrapperAttachment &a, const QString &attachmentFolder)
{
    xmlNodePtr element = xmlNewChild(root, nullptr, x("Attachment"), nullptr);
    xmlSetProp(element, x("name"), XmlString(a.name().isNull() ? QStringLiteral("") : a.name()).xml());
    xmlSetProp(element, x("encoding"), XmlString(a.encoding().isNull() ? QStringLiteral("") : a.encoding()).xml());
    if (!a.filename().isEmpty())
        xmlSetProp(element, x("filename"), XmlString(a.filename()).xml());
    // The element with its attributes is still written. On reading, an attachment without bytes is
    // left out.
    if (a.attachment().isEmpty())
        return;
    if (a.encoding().isEmpty() || a.encoding() == QLatin1String("base64")) {
        addBase64Content(element, a.attachment());
    } else if (a.encoding() == QLatin1String("raw")) {
        xmlNodeAddContent(element, textOf(a.attachment()).xml());
    } else if (a.encoding() == QLatin1String("file") && !a.filename().isEmpty()) {
        // Only into the folder of the wrapper's own file.
        const QString target = attachmentFolder.isEmpty()
            ? QString()
            : insideFolder(attachmentFolder, QDir(attachmentFolder).filePath(a.filename()));
        QFile file(target);
        // Two checks, because insideFolder() judges where the path ends up: "sub/../a.pdf" may
        // well lie in the folder, yet the reader refuses any name with "..", and the writer keeps
        // to the same rule. An absolute name is kept as it is by filePath(), so it passes only if
        // it points into the folder.
        if (target.isEmpty() || hasParentComponent(a.filename()))
            qWarning().noquote() << "AutomationWrapper::serialize(): attachment file " + a.filename()
                                        + " is outside the wrapper's folder; not written";
        else if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(a.attachment());
    }
}

// A reference element: the referenced XML as elements, or as text when it does not parse.
void writeReferenceElement(xmlDocPtr doc, xmlNodePtr root, const QByteArray &reference)
{
    xmlNodePtr element = xmlNewChild(root, nullptr, x("Reference"), nullptr);
    ParsedXml parsed(reference);
    if (parsed.root()) {
        // Copied for the same reason as the payload: the parsed tree ends with this function, and
        // the copy belongs to `doc`.
        xmlAddChild(element, xmlDocCopyNode(parsed.root(), doc, 1));
        return;
    }
    if (parsed.hasError())
        qWarning().noquote() << "AutomationWrapper::serialize(): failed to parse original reference " + parsed.errorText();
    xmlNodeAddContent(element, textOf(reference).xml());
}

} // namespace

void AutomationWrapper::buildElement(xmlDocPtr doc, xmlNodePtr root, const QString &attachmentFolder) const
{
    const char *type = typeName();
    xmlSetProp(root, x("type"), x(type ? type : ""));

    xmlNodePtr attributes = xmlNewChild(root, nullptr, x("Attributes"), nullptr);
    // Each key becomes an element name, so it has to be a valid XML name such as receiver_gln;
    // libxml2 does not check that here. Values go through xmlNewTextChild(), which escapes them,
    // so "A & B" stays intact, whereas xmlNewChild() expects escaped text.
    for (auto it = d->attributes.cbegin(); it != d->attributes.cend(); ++it) {
        const XmlString key(it.key());
        xmlNodePtr item = xmlNewTextChild(attributes, nullptr, key.xml(), XmlString(it.value().toString()).xml());
        // Strings carry no type attribute, and readChild() takes an element without one as a
        // string. An int 5 is written as the text "5" with type="int".
        if (it.value().userType() != QMetaType::QString) {
            const char *name = valueTypeName(it.value().userType());
            xmlSetProp(item, x("type"), x(name ? name : ""));
        }
    }

    if (!d->data.isEmpty())
        addDocument(doc, root);
    for (const WrapperAttachment &a : qAsConst(d->attachments))
        writeAttachmentElement(root, a, attachmentFolder);
    for (const QByteArray &reference : qAsConst(d->references))
        writeReferenceElement(doc, root, reference);
    for (const AutomationWrapper &child : qAsConst(d->children)) {
        // Nested wrappers get an empty folder, so their attachments of the encoding "file" are not
        // written out, matching readFromDom(), which gives them no folder to read from.
        xmlNodePtr element = xmlNewChild(root, nullptr, x("AutomationWrapper"), nullptr);
        child.buildElement(doc, element, QString());
    }
}

// Written as it is formatted, so that a large attachment is not held a second time as text.
bool AutomationWrapper::serializeToFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning().noquote() << "AutomationWrapper::serializeToFile(): failed to open file " + fileName + "; error="
                                    + file.errorString();
        return false;
    }
    // Attachment files land in the target's folder at this point, before the first byte of the
    // wrapper itself is written.
    xmlDocPtr doc = buildDocument(QFileInfo(fileName).absolutePath());
    FileSink sink{&file};
    xmlSaveCtxtPtr save = xmlSaveToIO(writeToSink, nullptr, &sink, "utf-8", XML_SAVE_FORMAT);
    if (save) {
        xmlSaveDoc(save, doc);
        // Closing flushes what libxml2 still buffers through writeToSink(), so the sink's fields
        // are complete only after this call.
        xmlSaveClose(save);
    }
    xmlFreeDoc(doc);
    // Shortens the file by the closing line feed: 120 bytes written become 119. A failed resize
    // counts as a failed write.
    if (!sink.failed && sink.last == '\n')
        sink.failed = !file.resize(--sink.written);
    if (sink.failed) {
        qWarning().noquote() << "AutomationWrapper::serializeToFile(): failed to open file " + fileName + "; error="
                                    + file.errorString();
        return false;
    }
    // Also catches the case where no save context could be created, as then nothing has reached
    // the sink.
    if (sink.written == 0) {
        qWarning("AutomationWrapper::serializeToFile(): serialized data is empty!!");
        return false;
    }
    // Taken over only after success. serialize() without an argument and the lookup of attachment
    // files use the folder of this name from now on.
    d->fileName = fileName;
    return true;
}

// Writes the wrapper into the directory, or into the configured "outdir" when none is given. With
// `stamp` the name comes from the time, otherwise from attributes. The file is built under a
// temporary name and renamed as the last step, so the final name appears only with full content.
bool AutomationWrapper::writeToAutomation(const QString &directory, bool stamp)
{
    QString folder = directory;
    if (folder.isEmpty())
        folder = IniSettings::instance()->value(QStringLiteral("outdir"));
    if (folder.isEmpty()) {
        qWarning("AutomationWrapper::writeToAutomation: empty output directory: can't assemble output file name.");
        return false;
    }
    QString finalName;
    if (stamp) {
        const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz"));
        // Wrappers written within the same millisecond share the time part, so the counter rises
        // until a name is free: "..._1.xml", then "..._2.xml".
        for (int counter = 1;; ++counter) {
            finalName = folder + QLatin1Char('/') + time + QLatin1Char('_') + QString::number(counter)
                + QStringLiteral(".xml");
            if (!QFileInfo::exists(finalName))
                break;
        }
    } else {
        // The tax number stands in only if there is no GLN. The parts are joined even when empty,
        // so their positions hold: "invoice", "xml", "4711" and "A/17" give
        // "invoice_xml_4711_A_17.xml", and without a receiver two underscores follow each other.
        QString receiver = attribute(QStringLiteral("receiver_gln")).toString();
        if (receiver.isEmpty())
            receiver = attribute(QStringLiteral("receiver_tax")).toString();
        const QStringList parts{attribute(QStringLiteral("document_type")).toString(),
                                attribute(QStringLiteral("content_type")).toString(), receiver,
                                attribute(QStringLiteral("extern_id")).toString()};
        QStringList safe;
        for (const QString &part : parts)
            safe << fileNamePart(part);
        finalName = folder + QLatin1Char('/') + safe.join(QLatin1Char('_')) + QStringLiteral(".xml");
    }
    qDebug().noquote() << "AutomationWrapper::writeToAutomation: filename=" + finalName;
    // In the same folder as the final file, so the rename stays within one file system and needs
    // no copying.
    const QString tempName = finalName + QStringLiteral(".tmp");
    // Synced before the rename, so a crash never leaves a part of it under the final name.
    if (!serializeToFile(tempName) || !syncFile(tempName)) {
        qWarning().noquote() << "AutomationWrapper::writeToAutomation: failed to write to tmp file name=" + tempName;
        return false;
    }
    // QFile::rename() does not replace an existing file. With a name built from attributes, a
    // second wrapper with equal values therefore fails here and the first one stays as it is; the
    // temporary file is left in the folder.
    if (!QFile::rename(tempName, finalName)) {
        qWarning().noquote() << "AutomationWrapper::writeToAutomation: Couldn't rename tmp file name=" + tempName
                                    + " to file name=" + finalName;
        return false;
    }
    return true;
}
