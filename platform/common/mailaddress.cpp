/*
 * Turns mail addresses into text and back, and tests whether an address may go into an SMTP
 * command. listFromString cuts a text at its separators and hands the pieces to fromString, which
 * splits the name from the address and lets unquote clean a name that stands before angle
 * brackets. toString does the reverse with the help of needsQuotes, so quoting and unquoting must
 * stay in step. Parsing refuses nothing; isValid is the separate check.
 */
#include "mailaddress.h"

namespace {

// RFC 5322 specials that force a display name into quotes.
bool needsQuotes(const QString &name)
{
    static const QString specials = QStringLiteral("()<>[]:;@\\,.\"");
    for (const QChar c : name) {
        if (specials.contains(c))
            return true;
    }
    // Outer blanks need quotes too, since fromString would trim them from a bare name.
    return name != name.trimmed();
}

QString unquote(QString text)
{
    text = text.trimmed();
    if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"'))) {
        const QString inner = text.mid(1, text.size() - 2);
        QString out;
        out.reserve(inner.size());
        for (int i = 0; i < inner.size(); ++i) {
            // A backslash gives way to the character after it; one at the very end is kept.
            if (inner.at(i) == QLatin1Char('\\') && i + 1 < inner.size())
                ++i;
            out += inner.at(i);
        }
        return out;
    }
    return text;
}

} // namespace

MailAddress::MailAddress(QObject *)
{
}

MailAddress::MailAddress(const QString &name, const QString &address, QObject *)
    : m_name(name), m_address(address)
{
}

MailAddress MailAddress::fromString(const QString &text)
{
    const QString t = text.trimmed();
    // The last "<" opens the address, so a quoted name may hold one itself. In "Al <a@b>" open is
    // 3 and the size is 8, so mid(4, 3) gives "a@b".
    const int open = t.lastIndexOf(QLatin1Char('<'));
    if (open >= 0 && t.endsWith(QLatin1Char('>')))
        return MailAddress(unquote(t.left(open)), t.mid(open + 1, t.size() - open - 2).trimmed());
    const int paren = t.indexOf(QLatin1Char('('));
    // Something has to stand before the parenthesis; a text that starts with one is taken whole as
    // the address.
    if (paren > 0 && t.endsWith(QLatin1Char(')')))
        return MailAddress(t.mid(paren + 1, t.size() - paren - 2).trimmed(), t.left(paren).trimmed());
    return MailAddress(QString(), t);
}

QList<MailAddress> MailAddress::listFromString(const QString &text)
{
    QList<MailAddress> list;
    QString current;
    bool quoted = false;
    int angle = 0;
    auto flush = [&] {
        if (!current.trimmed().isEmpty())
            list << fromString(current);
        current.clear();
    };
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Inside quotes a backslash and its follower are copied together, so that an escaped quote
        // does not end the quoting; fromString removes the escapes later.
        if (quoted && c == QLatin1Char('\\') && i + 1 < text.size()) {
            current += c;
            current += text.at(++i);
            continue;
        }
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (!quoted && c == QLatin1Char('<'))
            ++angle;
        else if (!quoted && c == QLatin1Char('>') && angle > 0)
            --angle;
        else if (!quoted && angle == 0 && (c == QLatin1Char(',') || c == QLatin1Char(';'))) {
            // Comma and semicolon both separate, and the separator itself is dropped.
            flush();
            continue;
        }
        current += c;
    }
    flush();
    return list;
}

QString MailAddress::listToString(const QList<MailAddress> &addresses)
{
    QStringList parts;
    for (const MailAddress &a : addresses)
        parts << a.toString();
    return parts.join(QStringLiteral(", "));
}

bool MailAddress::isValid() const
{
    // 254 is the longest path an SMTP server has to take.
    if (m_address.size() > 254)
        return false;
    const int at = m_address.lastIndexOf(QLatin1Char('@'));
    // A missing "@" gives -1 and fails the same test as one in first place.
    if (at <= 0 || at == m_address.size() - 1)
        return false;
    for (const QChar c : m_address) {
        const ushort u = c.unicode();
        if (u <= 0x20 || u == 0x7f || c.isSpace() || c == QLatin1Char('<') || c == QLatin1Char('>')
            || c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char('"')
            || c == QLatin1Char('\\') || c == QLatin1Char('(') || c == QLatin1Char(')'))
            return false;
    }
    return true;
}

QString MailAddress::toString() const
{
    if (m_name.isEmpty())
        return m_address;
    QString name = m_name;
    if (needsQuotes(name)) {
        // Backslashes go first; the other way round, those put before the quotes would be doubled
        // as well.
        name.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        name = QLatin1Char('"') + name + QLatin1Char('"');
    }
    return name + QStringLiteral(" <") + m_address + QLatin1Char('>');
}

bool MailAddress::operator==(const MailAddress &other) const
{
    return m_name == other.m_name && m_address == other.m_address;
}
