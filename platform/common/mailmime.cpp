/*
 * Encodes the parts of a mail into bytes fit for its header block and body. The header functions
 * first pass outside text through flattened, which removes line breaks, and then choose between
 * plain ASCII and an encoded form by content and length. encodeText and encodeAddress share
 * encodedWords for the encoded form, while fileNameParameters uses percent-encoding. The body
 * functions work on raw bytes and keep no state between calls.
 */
#include "mailmime.h"

#include "mailaddress.h"

#include <QRegularExpression>

namespace {

// Replaces one character by one blank, so the length stays the same; a CR LF pair becomes two
// blanks.
QString flattened(const QString &text)
{
    QString out = text;
    for (QChar &c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return out;
}

bool plainAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            return false;
    }
    // "=?" would be read as the start of an encoded word by the receiver.
    return !text.contains(QStringLiteral("=?"));
}

// Encoded words of at most 75 characters: "=?UTF-8?B?" + base64 + "?=" leaves 63 characters of
// Base64, that is 45 bytes of UTF-8; a character is never split between two words.
QList<QByteArray> encodedWords(const QString &text)
{
    QList<QByteArray> words;
    QByteArray chunk;
    for (int i = 0; i < text.size(); ++i) {
        int len = 1;
        // A surrogate pair is encoded as one character, which gives 4 bytes of UTF-8; its halves
        // would not convert separately.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size())
            len = 2;
        const QByteArray ch = text.mid(i, len).toUtf8();
        i += len - 1;
        // A full chunk of 45 bytes gives 60 Base64 characters, 72 with the 12 of the frame. A
        // chunk of 44 bytes followed by a 2-byte character is closed early, since 46 would be too
        // many.
        if (chunk.size() + ch.size() > 45) {
            words << "=?UTF-8?B?" + chunk.toBase64() + "?=";
            chunk.clear();
        }
        chunk += ch;
    }
    // An empty text still gives one word, so the result is never an empty list.
    if (!chunk.isEmpty() || words.isEmpty())
        words << "=?UTF-8?B?" + chunk.toBase64() + "?=";
    return words;
}

} // namespace

namespace MailMime {

QByteArray encodeText(const QString &text, int used)
{
    const QString flat = flattened(text);
    if (plainAscii(flat) && used + flat.size() <= 78)
        return flat.toLatin1();
    // The blank after CRLF marks a continuation line, and a receiver drops it between two encoded
    // words.
    return encodedWords(flat).join("\r\n ");
}

QByteArray encodeAddress(const MailAddress &address)
{
    const QByteArray addr = "<" + flattened(address.address()).toUtf8() + ">";
    // Without a name the angle brackets are cut off again.
    if (address.name().isEmpty())
        return addr.mid(1, addr.size() - 2);
    const QString name = flattened(address.name());
    // Long names go as encoded words, which fold; a quoted string would make one long line.
    if (plainAscii(name) && name.size() <= 64) {
        QString quoted = name;
        // Backslashes are doubled before quotes are escaped, so that the added ones stay single.
        quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        return "\"" + quoted.toLatin1() + "\" " + addr;
    }
    return encodedWords(name).join("\r\n ") + " " + addr;
}

QByteArray base64Lines(const QByteArray &data)
{
    const QByteArray b64 = data.toBase64();
    QByteArray out;
    out.reserve(b64.size() + b64.size() / 76 * 2 + 2);
    for (int i = 0; i < b64.size(); i += 76)
        out += b64.mid(i, 76) + "\r\n";
    return out;
}

QByteArray toCrlf(const QByteArray &data)
{
    QByteArray out;
    out.reserve(data.size() + data.size() / 40 + 2);
    for (int i = 0; i < data.size(); ++i) {
        const char c = data.at(i);
        // A CR alone counts as a line ending; a LF right after it belongs to the same ending and
        // is skipped, so CRLF input comes out unchanged.
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < data.size() && data.at(i + 1) == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray safeContentType(const QString &contentType)
{
    // The pattern covers the whole text and has no place for a semicolon, so "text/plain;
    // charset=x" falls back to the default type.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9!#$&^_.+-]+/[A-Za-z0-9!#$&^_.+-]+$"));
    const QString t = contentType.trimmed();
    if (t.size() <= 127 && re.match(t).hasMatch())
        return t.toLatin1().toLower();
    return "application/octet-stream";
}

QByteArray fileNameParameters(const QString &name, const QByteArray &parameter)
{
    const QString flat = flattened(name);
    // A quote or backslash would need escaping inside the quoted value, so such names take the
    // percent-encoded form.
    const bool simple = plainAscii(flat) && !flat.contains(QLatin1Char('"')) && !flat.contains(QLatin1Char('\\'));
    if (simple && flat.size() <= 60)
        return parameter + "=\"" + flat.toLatin1() + "\"";
    // RFC 2231 form: charset, empty language, percent-encoded UTF-8; a long value is split into
    // numbered sections on folded lines, never inside a "%XX".
    const QByteArray encoded = flat.toUtf8().toPercentEncoding();
    if (encoded.size() <= 60)
        return parameter + "*=UTF-8''" + encoded;
    QByteArrayList sections;
    int pos = 0;
    while (pos < encoded.size()) {
        int len = qMin(60, encoded.size() - pos);
        if (pos + len < encoded.size()) {
            // Looks for a "%" in the last two places of the section, where its two hex digits
            // would not fit. With pos 0 and len 60, a "%" at 58 shortens the section to 58, while
            // one at 57 ends at 59 and stays.
            const int pct = encoded.lastIndexOf('%', pos + len - 1);
            if (pct >= pos && pct > pos + len - 3)
                len = pct - pos;
        }
        sections << encoded.mid(pos, len);
        pos += len;
    }
    QByteArray out;
    for (int i = 0; i < sections.size(); ++i) {
        if (i > 0)
            out += ";\r\n ";
        // The charset prefix belongs to section 0 alone; the later sections carry just their
        // number and data, as in "filename*1*=".
        out += parameter + "*" + QByteArray::number(i) + "*=" + (i == 0 ? "UTF-8''" : "") + sections.at(i);
    }
    return out;
}

} // namespace MailMime
