/*
 * Stores one mail and converts it between a variant map, an XML document and the MIME text that is
 * sent. The fields live in a shared MessageData block, filled by the setters and read by the
 * converters. toMap and fromMap mirror each other, as do toByteArray and fromByteArray, so a new
 * field has to go into both sides of each pair. toMime goes one way: it checks the sender and the
 * result of recipients, then writes headers, body and attachments through the MailMime helpers.
 * Attachments given as files are read by loadAttachment at the moment of conversion.
 */
#include "message.h"

#include "fileio.h"
#include "mailmime.h"
#include "message_p.h"
#include "variant.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

const QString kRoot = QStringLiteral("mailMessage");
const QString kUserData = QStringLiteral("userData");
const QString kAttachment = QStringLiteral("attachment");

// Characters that an XML 1.0 reader would refuse or normalise ("\r" becomes "\n"); texts that
// hold one travel as Base64 so that they come back exactly.
bool xmlSafe(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        const ushort u = text.at(i).unicode();
        if ((u < 0x20 && u != '\t' && u != '\n') || u == 0xfffe || u == 0xffff)
            return false;
        // A high surrogate must be followed by a low one, and the pair is stepped over together; a
        // half on its own makes the text unfit for XML.
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(u)) {
            return false;
        }
    }
    return true;
}

// The encoding attribute is written just for Base64 content; readText relies on it to know which
// form it has.
void writeText(QXmlStreamWriter &w, const QString &name, const QString &text)
{
    w.writeStartElement(name);
    if (xmlSafe(text)) {
        w.writeCharacters(text);
    } else {
        w.writeAttribute(QStringLiteral("encoding"), QStringLiteral("base64"));
        w.writeCharacters(QString::fromLatin1(text.toUtf8().toBase64()));
    }
    w.writeEndElement();
}

QString readText(QXmlStreamReader &r)
{
    // The attribute has to be read first, because readElementText moves the reader on to the end
    // tag.
    const bool b64 = r.attributes().value(QStringLiteral("encoding")) == QLatin1String("base64");
    const QString text = r.readElementText();
    return b64 ? QString::fromUtf8(QByteArray::fromBase64(text.toLatin1())) : text;
}

// Addresses are kept as name and address each, so that any address, however odd, reads back
// exactly; a plain address text in the element is accepted too (hand-written documents).
void writeAddresses(QXmlStreamWriter &w, const QString &name, const QList<MailAddress> &list)
{
    w.writeStartElement(name);
    for (const MailAddress &a : list) {
        w.writeStartElement(QStringLiteral("address"));
        if (!a.name().isEmpty())
            writeText(w, QStringLiteral("name"), a.name());
        writeText(w, QStringLiteral("email"), a.address());
        w.writeEndElement();
    }
    w.writeEndElement();
}

QList<MailAddress> readAddresses(QXmlStreamReader &r)
{
    QList<MailAddress> list;
    QString text;
    bool structured = false;
    // Steps with readNext, as readNextStartElement would pass over the character data that a
    // hand-written address list consists of.
    while (!r.atEnd()) {
        r.readNext();
        // The children are consumed up to their own end tags below, so an end tag seen here closes
        // the list element itself.
        if (r.isEndElement())
            break;
        if (r.isCharacters()) {
            text += r.text();
        } else if (r.isStartElement()) {
            if (r.name() != QLatin1String("address")) {
                r.skipCurrentElement();
                continue;
            }
            structured = true;
            MailAddress a;
            // Stops at the end tag of the address element; name and email may come in either
            // order, and a missing one stays empty.
            while (r.readNextStartElement()) {
                if (r.name() == QLatin1String("name"))
                    a.setName(readText(r));
                else if (r.name() == QLatin1String("email"))
                    a.setAddress(readText(r));
                else
                    r.skipCurrentElement();
            }
            list << a;
        }
    }
    // Once an address element was seen, the collected text is ignored, since it holds the
    // indentation between the elements. An empty list element leaves at most blanks, which
    // listFromString turns into an empty list.
    return structured ? list : MailAddress::listFromString(text);
}

// One known tag anywhere is enough. The word boundary after the tag name keeps "<bold>" from
// counting as "<b>", while "<br/>" and "</p>" do count.
bool looksLikeHtml(const QString &body)
{
    static const QRegularExpression re(
        QStringLiteral("<!doctype\\s+html|<\\s*/?\\s*(html|body|head|p|br|div|span|table|tr|td|th|b|i|u|a|img|ul|ol|li|"
                       "h[1-6]|hr|strong|em|font|pre|blockquote|style|center)\\b[^>]*>"),
        QRegularExpression::CaseInsensitiveOption);
    return re.match(body).hasMatch();
}

// An entry of a list may itself hold several addresses, so the result can be longer than the list.
// A value of another type is read as one address text.
QList<MailAddress> addressList(const QVariant &value)
{
    if (value.type() == QVariant::List || value.type() == QVariant::StringList) {
        QList<MailAddress> out;
        for (const QVariant &v : value.toList())
            out << MailAddress::listFromString(v.toString());
        return out;
    }
    return MailAddress::listFromString(value.toString());
}

// Splits at commas and semicolons without regard to quotes or brackets and keeps each piece whole
// as the address. "Ann <a@b>" thus becomes an address with a blank in it, which toMime refuses
// later.
QList<MailAddress> bareList(const QString &text)
{
    QList<MailAddress> out;
    for (const QString &part : text.split(QRegularExpression(QStringLiteral("[,;]")), Qt::SkipEmptyParts)) {
        if (!part.trimmed().isEmpty())
            out << MailAddress(QString(), part.trimmed());
    }
    return out;
}

// A file path takes precedence over the bytes in the attachment. The file is read anew on each
// call, so the content is that of the moment of conversion, not of adding. The error text is set
// just on failure, and a null error pointer is allowed.
bool loadAttachment(const Message::Attachment &a, QByteArray &data, QString *error)
{
    if (a.filePath.isEmpty()) {
        data = a.data;
        return true;
    }
    bool ok = false;
    data = fileReadAll(a.filePath, &ok);
    if (!ok && error)
        *error = QStringLiteral("attachment file cannot be read: %1").arg(a.filePath);
    return ok;
}

// An address as it may appear in an error text (and so in a log line): controls shown as "?".
QString printable(const QString &text)
{
    QString out = text;
    for (QChar &c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return out;
}

QByteArray rfc5322Date(const QDateTime &now)
{
    // Minutes east of UTC. An offset of -19800 seconds gives -330, written as sign, hours and
    // minutes: "-0530"; 7200 seconds give "+0200".
    const int offset = now.offsetFromUtc() / 60;
    const QString zone = QStringLiteral("%1%2%3")
                             .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(qAbs(offset) / 60, 2, 10, QLatin1Char('0'))
                             .arg(qAbs(offset) % 60, 2, 10, QLatin1Char('0'));
    // The C locale gives English day and month names, whatever the language of the system.
    return (QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss ")) + zone).toLatin1();
}

// Gives two hex digits for a byte, so 16 bytes make 32 characters.
QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        raw[i] = char(QRandomGenerator::global()->bounded(256));
    return raw.toHex();
}

QByteArray addressHeader(const QByteArray &name, const QList<MailAddress> &list)
{
    QByteArrayList parts;
    for (const MailAddress &a : list)
        parts << MailMime::encodeAddress(a);
    // Puts one address on a line; the blank after the line break makes the next line a
    // continuation of the same header.
    return name + ": " + parts.join(",\r\n ") + "\r\n";
}

} // namespace

Message::Message(QObject *)
    : d(new MessageData)
{
}

Message::Message(const QByteArray &bytes, QObject *)
    : d(new MessageData)
{
    // The result is not passed on: bytes that cannot be read leave the message as newly
    // constructed. Callers that need to know use fromByteArray themselves.
    fromByteArray(bytes);
}

Message::Message(const QString &from, const QString &to, const QString &subject, const QString &body,
                 const QStringList &attachmentFiles, const QString &account, QObject *)
    : d(new MessageData)
{
    // Both address texts are parsed, so they may carry display names, and the receiver text may
    // list several addresses.
    setFrom(from, true);
    setTo(to, true);
    d->subject = subject;
    d->body = body;
    d->account = account;
    // The files are not looked at here, unlike in addAttachmentFile; one that is missing shows up
    // when toByteArray or toMime tries to read it.
    for (const QString &path : attachmentFiles) {
        Attachment a;
        a.name = QFileInfo(path).fileName();
        a.filePath = path;
        d->attachments << a;
    }
}

// Copies share one data block until one of them is changed, which then gets a block of its own.
Message::Message(const Message &other) = default;
Message &Message::operator=(const Message &other) = default;
Message::~Message() = default;

void Message::setId(const QString &id) { d->id = id; }
void Message::setFrom(const MailAddress &from) { d->from = from; }
void Message::setFrom(const QString &from, bool parse)
{
    // Without parsing, the whole trimmed text is the address and the name stays empty.
    d->from = parse ? MailAddress::fromString(from) : MailAddress(QString(), from.trimmed());
}
// Replaces the receivers by a single one; the address text is not split at commas.
void Message::setTo(const QString &address, const QString &name) { d->to = { MailAddress(name, address.trimmed()) }; }
// Both ways accept a list; parsing understands names, quotes and brackets, while bareList cuts at
// the separators alone.
void Message::setTo(const QString &to, bool parse) { d->to = parse ? MailAddress::listFromString(to) : bareList(to); }
void Message::setTo(const QList<MailAddress> &to) { d->to = to; }
void Message::setCc(const QString &cc) { d->cc = MailAddress::listFromString(cc); }
void Message::setCc(const QList<MailAddress> &cc) { d->cc = cc; }
void Message::setBcc(const QString &bcc) { d->bcc = MailAddress::listFromString(bcc); }
void Message::setBcc(const QList<MailAddress> &bcc) { d->bcc = bcc; }
void Message::setSubject(const QString &subject) { d->subject = subject; }
void Message::setBody(const QString &body) { d->body = body; }
void Message::setPriority(int priority) { d->priority = priority; }
void Message::setAccount(const QString &account) { d->account = account; }
void Message::setUserData(const QVariant &userData) { d->userData = userData; }
void Message::setReceiverUserId(const QString &userId) { d->receiverUserId = userId; }
void Message::setDsn(int dsn) { d->dsn = dsn; }

void Message::addAttachment(const QString &name, const QByteArray &data, const QString &contentType)
{
    // The empty path marks an attachment whose bytes are held in memory.
    d->attachments << Attachment { name, contentType, data, QString() };
}

bool Message::addAttachmentFile(const QString &path, const QString &contentType)
{
    const QFileInfo info(path);
    // Checked now so that the caller learns of a wrong path early; the content is read later, and
    // that can still fail.
    if (!info.isFile() || !info.isReadable())
        return false;
    // The absolute path keeps pointing at the same file when the working directory changes before
    // the mail is converted.
    d->attachments << Attachment { info.fileName(), contentType, QByteArray(), info.absoluteFilePath() };
    return true;
}

void Message::clearAttachments() { d->attachments.clear(); }

QString Message::id() const { return d->id; }
QString Message::from() const { return d->from.toString(); }
QString Message::to() const { return MailAddress::listToString(d->to); }
QString Message::cc() const { return MailAddress::listToString(d->cc); }
QString Message::bcc() const { return MailAddress::listToString(d->bcc); }
MailAddress Message::fromAddress() const { return d->from; }
QList<MailAddress> Message::toAddresses() const { return d->to; }
QList<MailAddress> Message::ccAddresses() const { return d->cc; }
QList<MailAddress> Message::bccAddresses() const { return d->bcc; }
QString Message::subject() const { return d->subject; }
QString Message::body() const { return d->body; }
// Judged from the body text at each call, so it follows setBody without a flag to keep in step.
bool Message::isHtml() const { return looksLikeHtml(d->body); }
int Message::priority() const { return d->priority; }
QString Message::account() const { return d->account; }
QVariant Message::userData() const { return d->userData; }
QString Message::receiverUserId() const { return d->receiverUserId; }
int Message::dsn() const { return d->dsn; }
QList<Message::Attachment> Message::attachments() const { return d->attachments; }

// Empty texts, a zero priority or dsn and an invalid userData are left out; fromMap reads a
// missing key as just that value. Addresses are stored in their text form, which fromMap parses
// again.
QVariantMap Message::toMap() const
{
    QVariantMap map;
    auto put = [&map](const char *key, const QString &value) {
        if (!value.isEmpty())
            map.insert(QLatin1String(key), value);
    };
    put("id", d->id);
    put("from", from());
    put("to", to());
    put("cc", cc());
    put("bcc", bcc());
    put("subject", d->subject);
    put("body", d->body);
    put("account", d->account);
    put("receiverUserId", d->receiverUserId);
    if (d->priority != 0)
        map.insert(QStringLiteral("priority"), d->priority);
    if (d->dsn != 0)
        map.insert(QStringLiteral("dsn"), d->dsn);
    if (d->userData.isValid())
        map.insert(QStringLiteral("userData"), d->userData);
    // Attachments go in with their bytes and without their path, so a message rebuilt from the map
    // no longer depends on the files.
    if (!d->attachments.isEmpty()) {
        QVariantList list;
        for (const Attachment &a : d->attachments) {
            QByteArray data;
            loadAttachment(a, data, nullptr);
            list << QVariantMap { { QStringLiteral("name"), a.name },
                                  { QStringLiteral("contentType"), a.contentType },
                                  { QStringLiteral("data"), data } };
        }
        map.insert(QStringLiteral("attachments"), list);
    }
    return map;
}

void Message::fromMap(const QVariantMap &map)
{
    // Starts from a fresh block, so nothing of the former content remains for keys that the map
    // lacks, and copies sharing the old block are not touched.
    d = new MessageData;
    d->id = map.value(QStringLiteral("id")).toString();
    d->from = MailAddress::fromString(map.value(QStringLiteral("from")).toString());
    d->to = addressList(map.value(QStringLiteral("to")));
    d->cc = addressList(map.value(QStringLiteral("cc")));
    d->bcc = addressList(map.value(QStringLiteral("bcc")));
    d->subject = map.value(QStringLiteral("subject")).toString();
    d->body = map.value(QStringLiteral("body")).toString();
    d->priority = map.value(QStringLiteral("priority")).toInt();
    d->account = map.value(QStringLiteral("account")).toString();
    d->userData = map.value(QStringLiteral("userData"));
    d->receiverUserId = map.value(QStringLiteral("receiverUserId")).toString();
    d->dsn = map.value(QStringLiteral("dsn")).toInt();
    for (const QVariant &v : map.value(QStringLiteral("attachments")).toList()) {
        const QVariantMap a = v.toMap();
        QByteArray data = a.value(QStringLiteral("data")).toByteArray();
        // The "base64" text is used just when there is no "data" key; an empty "data" value still
        // wins over it.
        if (!a.contains(QStringLiteral("data")) && a.contains(QStringLiteral("base64")))
            data = QByteArray::fromBase64(a.value(QStringLiteral("base64")).toString().toLatin1());
        addAttachment(a.value(QStringLiteral("name")).toString(), data, a.value(QStringLiteral("contentType")).toString());
    }
}

// Gives an empty array on failure. A finished document has at least its root element, so callers
// can tell the two apart by isEmpty.
QByteArray Message::toByteArray(QString *error) const
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(kRoot);
    w.writeAttribute(QStringLiteral("version"), QStringLiteral("1"));
    writeText(w, QStringLiteral("id"), d->id);
    // The sender is written like a list of no or one address, so that reading can share
    // readAddresses. A sender with a name but no address is still kept.
    writeAddresses(w, QStringLiteral("from"), d->from.isEmpty() && d->from.name().isEmpty() ? QList<MailAddress>()
                                                                                           : QList<MailAddress> { d->from });
    writeAddresses(w, QStringLiteral("to"), d->to);
    writeAddresses(w, QStringLiteral("cc"), d->cc);
    writeAddresses(w, QStringLiteral("bcc"), d->bcc);
    writeText(w, QStringLiteral("subject"), d->subject);
    writeText(w, QStringLiteral("body"), d->body);
    w.writeTextElement(QStringLiteral("priority"), QString::number(d->priority));
    writeText(w, QStringLiteral("account"), d->account);
    writeText(w, QStringLiteral("receiverUserId"), d->receiverUserId);
    w.writeTextElement(QStringLiteral("dsn"), QString::number(d->dsn));
    if (d->userData.isValid())
        Variant::writeVariant(w, d->userData, kUserData);
    for (const Attachment &a : d->attachments) {
        QByteArray data;
        // One unreadable file gives up the whole document, rather than storing a mail that lacks
        // an attachment.
        if (!loadAttachment(a, data, error))
            return QByteArray();
        w.writeStartElement(kAttachment);
        // Base64 lets the name hold any character, including line breaks and tabs, which an XML
        // reader would turn into blanks inside an attribute.
        w.writeAttribute(QStringLiteral("name"), QString::fromLatin1(a.name.toUtf8().toBase64()));
        // The type is normalised here, so an empty or malformed one reads back as
        // "application/octet-stream".
        w.writeAttribute(QStringLiteral("contentType"), QString::fromLatin1(MailMime::safeContentType(a.contentType)));
        w.writeCharacters(QString::fromLatin1(data.toBase64()));
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

bool Message::fromByteArray(const QByteArray &bytes, QString *error)
{
    QXmlStreamReader r(bytes);
    if (!r.readNextStartElement() || r.name() != kRoot) {
        if (error)
            *error = QStringLiteral("not a mail message document");
        return false;
    }
    // Fills a separate block and hands it over at the end, so a broken document leaves the message
    // as it was.
    QSharedDataPointer<MessageData> n(new MessageData);
    // Elements may come in any order and unknown ones are skipped. A repeated simple element
    // overwrites the earlier value, while attachments add up. Each branch must consume its element
    // to the end tag, or the loop would stop early or lose its place.
    while (r.readNextStartElement()) {
        const QStringRef name = r.name();
        if (name == QLatin1String("id"))
            n->id = readText(r);
        else if (name == QLatin1String("from"))
            n->from = readAddresses(r).value(0);
        else if (name == QLatin1String("to"))
            n->to = readAddresses(r);
        else if (name == QLatin1String("cc"))
            n->cc = readAddresses(r);
        else if (name == QLatin1String("bcc"))
            n->bcc = readAddresses(r);
        else if (name == QLatin1String("subject"))
            n->subject = readText(r);
        else if (name == QLatin1String("body"))
            n->body = readText(r);
        else if (name == QLatin1String("priority"))
            n->priority = r.readElementText().toInt();
        else if (name == QLatin1String("account"))
            n->account = readText(r);
        else if (name == QLatin1String("receiverUserId"))
            n->receiverUserId = readText(r);
        else if (name == QLatin1String("dsn"))
            n->dsn = r.readElementText().toInt();
        else if (name == kUserData)
            n->userData = Variant::readVariant(r, kUserData);
        else if (name == kAttachment) {
            Attachment a;
            // The attributes are taken before readElementText, which moves the reader past the
            // start tag. The path stays empty, so the attachment lives on its bytes alone.
            a.name = QString::fromUtf8(QByteArray::fromBase64(r.attributes().value(QStringLiteral("name")).toLatin1()));
            a.contentType = r.attributes().value(QStringLiteral("contentType")).toString();
            a.data = QByteArray::fromBase64(r.readElementText().toLatin1());
            n->attachments << a;
        } else
            r.skipCurrentElement();
    }
    // The loop also ends on a parse error, and just this test tells a broken document from a
    // complete one.
    if (r.hasError()) {
        if (error)
            *error = QStringLiteral("mail message document broken at line %1: %2").arg(r.lineNumber()).arg(r.errorString());
        return false;
    }
    d = n;
    return true;
}

bool Message::serializeToFile(const QString &path, QString &error) const
{
    const QByteArray bytes = toByteArray(&error);
    // An empty result means that an attachment could not be read; the error text is already set by
    // then.
    if (bytes.isEmpty())
        return false;
    if (!fileWriteAll(path, bytes)) {
        error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    // Cleared on success, so an old text in the caller's variable is not taken for a new failure.
    error.clear();
    return true;
}

bool Message::readFromFile(const QString &path)
{
    bool ok = false;
    const QByteArray bytes = fileReadAll(path, &ok);
    // Short-circuits when the file cannot be read; in both failing cases the message keeps its
    // content.
    return ok && fromByteArray(bytes);
}

// Merges to, cc and bcc in that order and keeps the first entry for an address, ignoring case.
// With "Ann <A@b>" in to and "a@b" in cc, the result holds Ann's entry alone. An empty address is
// kept as an entry, so that toMime can refuse it.
QList<MailAddress> Message::recipients() const
{
    QList<MailAddress> out;
    QSet<QString> seen;
    for (const QList<MailAddress> *list : { &d->to, &d->cc, &d->bcc }) {
        for (const MailAddress &a : *list) {
            const QString key = a.address().toLower();
            if (!seen.contains(key)) {
                seen.insert(key);
                out << a;
            }
        }
    }
    return out;
}

// Builds the complete mail, or returns an empty array with the reason in error. The bcc addresses
// are checked with the others but get no header, so whoever delivers the mail takes them from
// recipients.
QByteArray Message::toMime(QString *error) const
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return QByteArray();
    };
    // The addresses are tested before anything is written, since the header code below does not
    // check them itself.
    if (d->from.isEmpty())
        return fail(QStringLiteral("the mail has no sender"));
    if (!d->from.isValid())
        return fail(QStringLiteral("invalid sender address: %1").arg(printable(d->from.address())));
    const QList<MailAddress> rcpts = recipients();
    if (rcpts.isEmpty())
        return fail(QStringLiteral("the mail has no receiver"));
    for (const MailAddress &a : rcpts) {
        if (!a.isValid())
            return fail(QStringLiteral("invalid receiver address: %1").arg(printable(a.address())));
    }

    // The sender's domain makes the right side of the message id. Characters outside ASCII
    // letters, digits, dot and hyphen are removed, and if nothing is left "localhost" stands in.
    const QString domain = d->from.address().section(QLatin1Char('@'), -1)
                               .remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9.-]")));
    QByteArray mime;
    mime += "Date: " + rfc5322Date(QDateTime::currentDateTime()) + "\r\n";
    mime += addressHeader("From", { d->from });
    if (!d->to.isEmpty())
        mime += addressHeader("To", d->to);
    if (!d->cc.isEmpty())
        mime += addressHeader("Cc", d->cc);
    // The 9 is the length of "Subject: ", which counts towards the first line.
    mime += "Subject: " + MailMime::encodeText(d->subject, 9) + "\r\n";
    mime += "Message-ID: <" + randomHex(16) + "@" + (domain.isEmpty() ? QByteArray("localhost") : domain.toLatin1()) + ">\r\n";
    mime += "MIME-Version: 1.0\r\n";
    // Values outside 1 to 5, such as 0 for no priority, give no header.
    if (d->priority >= 1 && d->priority <= 5)
        mime += "X-Priority: " + QByteArray::number(d->priority) + "\r\n";

    // The part starts with its own headers and a blank line. It can therefore follow the mail's
    // headers directly when there are no attachments, or a boundary line when there are. Line
    // endings are made CRLF before the Base64 step, as they could not be changed afterwards.
    const QByteArray bodyPart = QByteArray("Content-Type: ") + (isHtml() ? "text/html" : "text/plain")
                                + "; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                                + MailMime::base64Lines(MailMime::toCrlf(d->body.toUtf8()));
    if (d->attachments.isEmpty())
        return mime + bodyPart;

    // Contains an underscore, which is not in the Base64 alphabet, so no line of an encoded part
    // can be mistaken for the boundary.
    const QByteArray boundary = "=_quv_" + randomHex(12);
    mime += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    mime += "This is a multi-part message in MIME format.\r\n";
    // The delimiter must start a line; base64Lines ends its output with CRLF, so the next one
    // does.
    mime += "--" + boundary + "\r\n" + bodyPart;
    for (const Attachment &a : d->attachments) {
        QByteArray data;
        QString why;
        // A file that has become unreadable stops the whole mail, and what was built so far is
        // dropped.
        if (!loadAttachment(a, data, &why))
            return fail(why);
        mime += "--" + boundary + "\r\n";
        // The name goes into both headers, as the name of the content type and the filename of the
        // disposition; some mail readers look at just one of them.
        mime += "Content-Type: " + MailMime::safeContentType(a.contentType) + "; "
                + MailMime::fileNameParameters(a.name, "name") + "\r\n";
        mime += "Content-Disposition: attachment; " + MailMime::fileNameParameters(a.name, "filename") + "\r\n";
        mime += "Content-Transfer-Encoding: base64\r\n\r\n";
        mime += MailMime::base64Lines(data);
    }
    // The two hyphens after the boundary mark the end of the last part.
    mime += "--" + boundary + "--\r\n";
    return mime;
}
