#include "plainxml.h"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

bool isNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNameChar(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Names beginning with "xml" in any case are reserved, "xmlns" declares a namespace.
bool isReserved(QLatin1String name)
{
    const char *s = name.data();
    return name.size() >= 3 && (s[0] | 0x20) == 'x' && (s[1] | 0x20) == 'm' && (s[2] | 0x20) == 'l';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Past the run of ASCII bytes the plain form takes, by blocks; single bytes are left to the
// caller.
const unsigned char *pastAsciiBlocks(const unsigned char *p, const unsigned char *e)
{
    const std::uint64_t high = 0x8080808080808080ULL;
    const std::uint64_t below = 0x2020202020202020ULL;
    for (;;) {
#ifdef __SSE2__
        // Sixteen at a time where all are ASCII, tabs and line feeds included: the spacing of
        // indented documents breaks every line, and a line is only a few words long.
        if (e - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            // Signed: bytes from 0x80 on count as below 0x20 too.
            const __m128i control = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
            const __m128i allowed = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
            if (_mm_movemask_epi8(_mm_andnot_si128(allowed, control)) == 0) {
                p += 16;
                continue;
            }
        }
#endif
        // Eight ASCII bytes at a time, none of them below 0x20.
        if (e - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (((word & high) | ((word - below) & ~word & high)) == 0) {
                p += 8;
                continue;
            }
        }
        return p;
    }
}

// The length of the character the plain form takes at p (p < e), or 0.
int plainCharacterLength(const unsigned char *p, const unsigned char *e)
{
    const unsigned char c = *p;
    if (c < 0x80)
        return c < 0x20 && c != '\t' && c != '\n' ? 0 : 1;
    int extra;
    unsigned char lowest = 0x80;
    unsigned char highest = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        if (c == 0xE0)
            lowest = 0xA0;
        else if (c == 0xED)
            highest = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        if (c == 0xF0)
            lowest = 0x90;
        else if (c == 0xF4)
            highest = 0x8F;
    } else {
        return 0;
    }
    if (e - p <= extra || p[1] < lowest || p[1] > highest)
        return 0;
    for (int i = 2; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    }
    if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF))
        return 0;
    return extra + 1;
}

// Whether the bytes are UTF-8 that the plain form takes: well-formed sequences of the shortest
// form, no surrogates, no code point beyond U+10FFFF, neither U+FFFE nor U+FFFF, no control
// characters but tab and line feed (a carriage return would be turned into a line feed by any
// XML reader, so it is left to Qt's).
bool isPlainUtf8(const char *begin, const char *end)
{
    const auto *p = reinterpret_cast<const unsigned char *>(begin);
    const auto *e = reinterpret_cast<const unsigned char *>(end);
    while (p < e) {
        p = pastAsciiBlocks(p, e);
        if (p == e)
            break;
        const int length = plainCharacterLength(p, e);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

bool isAscii(const char *begin, const char *end)
{
    const std::uint64_t high = 0x8080808080808080ULL;
    const char *p = begin;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & high)
            return false;
    }
    for (; p < end; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80)
            return false;
    }
    return true;
}

// The bytes are plain UTF-8 (checked once for the whole document). ASCII, nearly all of what our
// writers write, is widened straight into the storage `out` already has.
void appendUtf8(QString *out, const char *begin, const char *end)
{
    if (begin == end)
        return;
    if (isAscii(begin, end))
        out->append(QLatin1String(begin, int(end - begin)));
    else if (out->isEmpty())
        *out = QString::fromUtf8(begin, int(end - begin));
    else
        out->append(QString::fromUtf8(begin, int(end - begin)));
}

// "]]>" must not stand in character data.
bool holdsCdataEnd(const char *begin, const char *end)
{
    for (const char *p = begin; (p = static_cast<const char *>(std::memchr(p, ']', size_t(end - p)))); ++p) {
        if (end - p >= 3 && p[1] == ']' && p[2] == '>')
            return true;
    }
    return false;
}

} // namespace

// ---- reader ----

QStringRef PlainXmlReader::Attributes::value(const QString &name) const
{
    const Attribute *a = find(name);
    return a ? QStringRef(&a->value) : QStringRef();
}

bool PlainXmlReader::Attributes::hasAttribute(const QString &name) const
{
    return find(name) != nullptr;
}

const PlainXmlReader::Attributes::Attribute *PlainXmlReader::Attributes::find(const QString &name) const
{
    for (int i = 0; i < m_size; ++i) {
        const Attribute &a = m_list.at(i);
        if (a.name == name)
            return &a;
    }
    return nullptr;
}

PlainXmlReader::PlainXmlReader(const QByteArray &data)
    : m_data(data)
    , m_pos(m_data.constData())
    , m_end(m_data.constData() + m_data.size())
{
    m_open.reserve(16);
    // Every byte, also those after the root element that nothing reads: Qt's reader decodes
    // the whole array before its first token.
    if (!isPlainUtf8(m_pos, m_end))
        fail("not plain UTF-8");
}

bool PlainXmlReader::fail(const char *why)
{
    if (!m_error)
        raiseError(QString::fromLatin1(why));
    return false;
}

void PlainXmlReader::raiseError(const QString &message)
{
    m_error = true;
    m_errorString = message;
    m_type = Invalid;
}

void PlainXmlReader::skipSpace()
{
    while (m_pos < m_end && isSpace(*m_pos))
        ++m_pos;
}

PlainXmlReader::TokenType PlainXmlReader::readNext()
{
    if (m_error)
        return Invalid;
    // A list no caller holds any more is filled again (its entries' storage kept); one a caller
    // still holds stays as it is, without a copy, and a fresh one takes its place.
    if (!m_attributes.m_list.isDetached())
        m_attributes.m_list = QVector<Attributes::Attribute>();
    m_attributes.m_size = 0;
    if (m_emptyPending) {
        m_emptyPending = false;
        m_open.pop_back();
        m_type = EndElement;
        return m_type;
    }
    bool ok;
    if (!m_started) {
        m_started = true;
        if (!readDeclaration())
            return Invalid;
        skipSpace();
        // Comments, processing instructions and a DTD before the root are Qt's to read.
        ok = m_pos + 1 < m_end && *m_pos == '<' && isNameStart(m_pos[1]) ? readStartTag() : fail("no plain root element");
    } else if (m_open.empty()) {
        // The document readers stop at the root's end; what follows it is never looked at.
        ok = fail("read past the root element");
    } else if (m_pos >= m_end) {
        ok = fail("premature end of document");
    } else if (*m_pos != '<') {
        ok = readText();
    } else if (m_pos + 1 < m_end && m_pos[1] == '/') {
        ok = readEndTag();
    } else if (m_pos + 1 < m_end && isNameStart(m_pos[1])) {
        ok = readStartTag();
    } else {
        // Comments, CDATA sections, processing instructions, or no markup at all.
        ok = fail("markup outside the plain form");
    }
    return ok ? m_type : Invalid;
}

bool PlainXmlReader::readDeclaration()
{
    static const char start[] = "<?xml";
    if (m_end - m_pos < 5 || std::memcmp(m_pos, start, 5) != 0)
        return true;
    m_pos += 5;
    // Pseudo-attributes: version first, then at most the encoding, nothing else.
    static const char *const names[] = {"version", "encoding"};
    for (int i = 0; i < 2; ++i) {
        const char *before = m_pos;
        skipSpace();
        if (m_end - m_pos >= 2 && m_pos[0] == '?' && m_pos[1] == '>' && i > 0) {
            m_pos += 2;
            return true;
        }
        QLatin1String name;
        if (m_pos == before || !readName(&name) || name != QLatin1String(names[i]))
            return fail("XML declaration outside the plain form");
        skipSpace();
        if (m_pos >= m_end || *m_pos != '=')
            return fail("XML declaration outside the plain form");
        ++m_pos;
        skipSpace();
        if (m_pos >= m_end || (*m_pos != '"' && *m_pos != '\''))
            return fail("XML declaration outside the plain form");
        const char quote = *m_pos++;
        const char *valueEnd = static_cast<const char *>(std::memchr(m_pos, quote, size_t(m_end - m_pos)));
        if (!valueEnd)
            return fail("XML declaration outside the plain form");
        const QLatin1String value(m_pos, int(valueEnd - m_pos));
        m_pos = valueEnd + 1;
        const bool plain = i == 0 ? value == QLatin1String("1.0")
                                  : value == QLatin1String("UTF-8") || value == QLatin1String("utf-8");
        if (!plain)
            return fail("XML declaration outside the plain form");
    }
    skipSpace();
    if (m_end - m_pos < 2 || m_pos[0] != '?' || m_pos[1] != '>')
        return fail("XML declaration outside the plain form");
    m_pos += 2;
    return true;
}

bool PlainXmlReader::readName(QLatin1String *name)
{
    const char *begin = m_pos;
    if (m_pos >= m_end || !isNameStart(*m_pos))
        return fail("name outside the plain form");
    ++m_pos;
    while (m_pos < m_end && isNameChar(*m_pos))
        ++m_pos;
    // Prefixed names belong to namespaces, other letters to Qt's reader.
    if (m_pos < m_end && (*m_pos == ':' || static_cast<unsigned char>(*m_pos) >= 0x80))
        return fail("name outside the plain form");
    *name = QLatin1String(begin, int(m_pos - begin));
    return true;
}

bool PlainXmlReader::readStartTag()
{
    ++m_pos; // '<'
    QLatin1String name;
    if (!readName(&name))
        return false;
    if (isReserved(name))
        return fail("reserved element name");
    QVector<Attributes::Attribute> &attributes = m_attributes.m_list;
    int &count = m_attributes.m_size;
    for (;;) {
        const char *before = m_pos;
        skipSpace();
        if (m_pos >= m_end)
            return fail("premature end of document");
        if (*m_pos == '>') {
            ++m_pos;
            break;
        }
        if (*m_pos == '/') {
            if (m_pos + 1 >= m_end || m_pos[1] != '>')
                return fail("malformed start tag");
            m_pos += 2;
            m_emptyPending = true;
            break;
        }
        QLatin1String attributeName;
        if (m_pos == before || !readName(&attributeName))
            return fail("malformed start tag");
        if (isReserved(attributeName))
            return fail("reserved attribute name");
        for (int i = 0; i < count; ++i) {
            if (attributes.at(i).name == attributeName)
                return fail("attribute given twice");
        }
        skipSpace();
        if (m_pos >= m_end || *m_pos != '=')
            return fail("malformed attribute");
        ++m_pos;
        skipSpace();
        if (count == attributes.size())
            attributes.append(Attributes::Attribute());
        // The list is detached (readNext saw to it), so the entry is ours to change; its text
        // is kept for its storage unless a caller still shares it.
        Attributes::Attribute &attribute = attributes[count];
        attribute.name = attributeName;
        if (attribute.value.isDetached())
            attribute.value.truncate(0);
        else
            attribute.value = QString();
        if (!readAttributeValue(&attribute.value))
            return false;
        ++count;
    }
    m_open.push_back(name);
    m_name = name;
    m_type = StartElement;
    return true;
}

bool PlainXmlReader::readEndTag()
{
    m_pos += 2; // "</"
    QLatin1String name;
    if (!readName(&name))
        return false;
    skipSpace();
    if (m_pos >= m_end || *m_pos != '>')
        return fail("malformed end tag");
    ++m_pos;
    if (m_open.back() != name)
        return fail("end tag does not match");
    m_open.pop_back();
    m_name = name;
    m_type = EndElement;
    return true;
}

bool PlainXmlReader::readAttributeValue(QString *value)
{
    if (m_pos >= m_end || (*m_pos != '"' && *m_pos != '\''))
        return fail("malformed attribute");
    const char quote = *m_pos++;
    const char stops[] = {quote, '<', '\t', '\n', '\0'};
    if (!readCharacterData(stops, value, true))
        return false;
    // Literal tabs and line feeds are turned into spaces by XML readers, which is left to Qt's;
    // '<' is not allowed.
    if (m_pos >= m_end || *m_pos != quote)
        return fail("attribute value outside the plain form");
    ++m_pos;
    // Present but empty is an empty text, as Qt's reader gives it.
    if (value->isNull())
        *value = QLatin1String("");
    return true;
}

bool PlainXmlReader::readText()
{
    const void *lt = std::memchr(m_pos, '<', size_t(m_end - m_pos));
    const char *runEnd = lt ? static_cast<const char *>(lt) : m_end;
    if (!std::memchr(m_pos, '&', size_t(runEnd - m_pos))) {
        if (holdsCdataEnd(m_pos, runEnd))
            return fail("\"]]>\" in text");
        m_textBegin = m_pos;
        m_textEnd = runEnd;
        m_textDecoded = false;
        m_pos = runEnd;
        m_type = Characters;
        return true;
    }
    m_text.clear();
    if (!readCharacterData("<", &m_text, false))
        return false;
    m_textDecoded = true;
    m_type = Characters;
    return true;
}

void PlainXmlReader::appendText(QString *out) const
{
    if (m_textDecoded)
        out->append(m_text);
    else
        appendUtf8(out, m_textBegin, m_textEnd);
}

bool PlainXmlReader::readCharacterData(const char *stops, QString *out, bool attribute)
{
    const char *runEnd = m_end;
    for (const char *s = stops; *s; ++s) {
        if (const void *hit = std::memchr(m_pos, *s, size_t(runEnd - m_pos)))
            runEnd = static_cast<const char *>(hit);
    }
    // Text holds no other markup.
    if (!attribute && holdsCdataEnd(m_pos, runEnd))
        return fail("\"]]>\" in text");
    const char *piece = m_pos;
    while (const void *hit = std::memchr(piece, '&', size_t(runEnd - piece))) {
        const char *amp = static_cast<const char *>(hit);
        appendUtf8(out, piece, amp);
        m_pos = amp;
        if (!readReference(out))
            return false;
        piece = m_pos;
        if (piece > runEnd)
            return fail("malformed reference");
    }
    appendUtf8(out, piece, runEnd);
    m_pos = runEnd;
    return true;
}

bool PlainXmlReader::readReference(QString *out)
{
    ++m_pos; // '&'
    const char *semicolon = static_cast<const char *>(std::memchr(m_pos, ';', size_t(qMin<qptrdiff>(m_end - m_pos, 12))));
    if (!semicolon || semicolon == m_pos)
        return fail("reference outside the plain form");
    const QLatin1String name(m_pos, int(semicolon - m_pos));
    m_pos = semicolon + 1;
    if (name == QLatin1String("lt")) {
        out->append(QLatin1Char('<'));
    } else if (name == QLatin1String("gt")) {
        out->append(QLatin1Char('>'));
    } else if (name == QLatin1String("amp")) {
        out->append(QLatin1Char('&'));
    } else if (name == QLatin1String("apos")) {
        out->append(QLatin1Char('\''));
    } else if (name == QLatin1String("quot")) {
        out->append(QLatin1Char('"'));
    } else if (name.size() >= 2 && name.at(0) == QLatin1Char('#')) {
        const bool hex = name.at(1) == QLatin1Char('x');
        const int first = hex ? 2 : 1;
        if (name.size() == first || name.size() - first > 7)
            return fail("reference outside the plain form");
        uint code = 0;
        for (int i = first; i < name.size(); ++i) {
            const char c = name.at(i).toLatin1();
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return fail("reference outside the plain form");
            code = code * (hex ? 16 : 10) + uint(digit);
        }
        // The characters XML allows; a referenced tab, line feed or carriage return is kept as
        // it is, in attribute values too.
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF)
            || (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
        if (!allowed)
            return fail("character reference outside the plain form");
        if (code >= 0x10000) {
            out->append(QChar(QChar::highSurrogate(code)));
            out->append(QChar(QChar::lowSurrogate(code)));
        } else {
            out->append(QChar(ushort(code)));
        }
    } else {
        // Entities of a DTD, or undeclared ones: Qt's reader decides.
        return fail("reference outside the plain form");
    }
    return true;
}

bool PlainXmlReader::readNextStartElement()
{
    while (readNext() != Invalid) {
        if (isEndElement())
            return false;
        if (isStartElement())
            return true;
    }
    return false;
}

void PlainXmlReader::skipCurrentElement()
{
    int depth = 1;
    while (depth && readNext() != Invalid) {
        if (isEndElement())
            --depth;
        else if (isStartElement())
            ++depth;
    }
}

QString PlainXmlReader::readElementText()
{
    if (!isStartElement())
        return QString();
    QString result;
    for (;;) {
        switch (readNext()) {
        case Characters:
            appendText(&result);
            break;
        case EndElement:
            return result;
        default:
            if (!m_error)
                raiseError(QStringLiteral("Expected character data."));
            return result;
        }
    }
}

// ---- writer ----

PlainXmlWriter::PlainXmlWriter(QByteArray *out)
    : m_out(out)
{
    // A command answer fits; growing the array step by step costs more than the rest.
    m_out->reserve(m_out->size() + 512);
    m_open.reserve(8);
}

void PlainXmlWriter::setAutoFormattingIndent(int spaces)
{
    m_indentSize = qAbs(spaces);
    m_indentChar = spaces >= 0 ? ' ' : '\t';
}

// The formatting follows QXmlStreamWriter's rules step by step: a line break and indentation
// before a start tag and before an end tag, unless text was written just before or the
// element is still empty.
bool PlainXmlWriter::finishStartElement(bool contents)
{
    const bool hadSomethingWritten = m_wroteSomething;
    m_wroteSomething = contents;
    if (!m_inStartElement)
        return hadSomethingWritten;
    m_out->append('>');
    m_inStartElement = false;
    return hadSomethingWritten;
}

void PlainXmlWriter::indent(int level)
{
    m_out->append('\n');
    m_out->append(level * m_indentSize, m_indentChar);
}

void PlainXmlWriter::writeStartDocument()
{
    finishStartElement(false);
    m_out->append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

void PlainXmlWriter::writeEndDocument()
{
    while (!m_open.empty())
        writeEndElement();
    m_out->append('\n');
}

void PlainXmlWriter::writeStartElement(const QString &name)
{
    if (!finishStartElement(false) && m_autoFormatting)
        indent(int(m_open.size()));
    m_open.push_back(name);
    m_out->append('<');
    writeName(name);
    m_inStartElement = m_lastWasStartElement = true;
}

void PlainXmlWriter::writeAttribute(const QString &name, const QString &value)
{
    if (!m_inStartElement) {
        m_error = true;
        return;
    }
    m_out->append(' ');
    writeName(name);
    m_out->append("=\"");
    writeEscaped(value, true);
    m_out->append('"');
}

void PlainXmlWriter::writeCharacters(const QString &text)
{
    finishStartElement(true);
    writeEscaped(text, false);
}

void PlainXmlWriter::writeEndElement()
{
    if (m_open.empty())
        return;
    if (m_inStartElement) {
        m_out->append("/>");
        m_lastWasStartElement = m_inStartElement = false;
        m_open.pop_back();
        return;
    }
    if (!finishStartElement(false) && !m_lastWasStartElement && m_autoFormatting)
        indent(int(m_open.size()) - 1);
    m_lastWasStartElement = false;
    m_out->append("</");
    writeName(m_open.back());
    m_open.pop_back();
    m_out->append('>');
}

// QXmlStreamWriter writes names as they are given; ours are plain ASCII names, anything else
// is left to it.
void PlainXmlWriter::writeName(const QString &name)
{
    const int before = m_out->size();
    m_out->resize(before + name.size());
    char *out = m_out->data() + before;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool nameChar = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'
            || u == '-' || u == '.' || u == ':';
        if (!nameChar) {
            m_error = true;
            return;
        }
        *out++ = char(u);
    }
}

void PlainXmlWriter::writeEscaped(const QString &text, bool attribute)
{
    const int n = text.size();
    const QChar *chars = text.constData();
    const int before = m_out->size();
    // At most six bytes for one UTF-16 unit ("&quot;"); the array is cut to what was written.
    m_out->resize(before + 6 * n);
    char *out = m_out->data() + before;
    auto put = [&out](const char *s, int size) {
        std::memcpy(out, s, size_t(size));
        out += size;
    };
    for (int i = 0; i < n; ++i) {
        const uint c = chars[i].unicode();
        if (c >= 0x20 && c < 0x80) {
            switch (c) {
            case '<': put("&lt;", 4); break;
            case '>': put("&gt;", 4); break;
            case '&': put("&amp;", 5); break;
            case '"': put("&quot;", 6); break;
            default: *out++ = char(c); break;
            }
        } else if (c < 0x20) {
            // QXmlStreamWriter drops other control characters.
            if (c != '\t' && c != '\n' && c != '\r') {
                m_error = true;
                break;
            }
            if (!attribute)
                *out++ = char(c);
            else if (c == '\t')
                put("&#9;", 4);
            else if (c == '\n')
                put("&#10;", 5);
            else
                put("&#13;", 5);
        } else if (c < 0x800) {
            *out++ = char(0xC0 | (c >> 6));
            *out++ = char(0x80 | (c & 0x3F));
        } else if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= n || !chars[i + 1].isLowSurrogate()) {
                m_error = true;
                break;
            }
            const uint code = QChar::surrogateToUcs4(ushort(c), chars[++i].unicode());
            *out++ = char(0xF0 | (code >> 18));
            *out++ = char(0x80 | ((code >> 12) & 0x3F));
            *out++ = char(0x80 | ((code >> 6) & 0x3F));
            *out++ = char(0x80 | (code & 0x3F));
        } else if (QChar::isLowSurrogate(c) || c == 0xFFFE || c == 0xFFFF) {
            m_error = true;
            break;
        } else {
            *out++ = char(0xE0 | (c >> 12));
            *out++ = char(0x80 | ((c >> 6) & 0x3F));
            *out++ = char(0x80 | (c & 0x3F));
        }
    }
    m_out->resize(int(out - m_out->constData()));
}
