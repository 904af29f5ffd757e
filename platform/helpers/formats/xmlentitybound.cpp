/*
 * Decides whether the entities declared in an XML document's DTD stay within a character limit
 * once expanded, without building the expanded text. A stream reader collects the declared values
 * up to the DTD or the first element, then the raw bytes are scanned for references and their
 * expanded lengths added up. Lengths are worked out recursively and remembered, so a repeated
 * reference costs one look-up. Recursive entities and parameter entity declarations are refused.
 */
#include "xmlentitybound.h"

#include <QHash>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace {

bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char(':') || c == QLatin1Char('-')
           || c == QLatin1Char('.');
}

class Expansion
{
public:
    Expansion(const QHash<QString, QString> &values, qint64 limit) : m_values(values), m_limit(limit) {}

    // Expanded length of the entity, capped just above the limit; -1 for a recursive entity.
    qint64 length(const QString &name)
    {
        const auto known = m_lengths.constFind(name);
        if (known != m_lengths.constEnd())
            return known.value();
        // Meeting a name whose length is still being worked out means a cycle. The -1 passes up
        // through the callers without clearing m_active, so the object is not to be used after it.
        if (m_active.contains(name))
            return -1;
        m_active.insert(name, true);
        const QString value = m_values.value(name);
        qint64 total = 0;
        for (int i = 0; i < value.size() && total <= m_limit; ++i) {
            const QString ref = referenceAt(value, i);
            if (ref.isEmpty() || !m_values.contains(ref)) {
                // An undeclared reference counts as plain text, one character at a time.
                ++total;
                continue;
            }
            const qint64 inner = length(ref);
            if (inner < 0)
                return -1;
            total += inner;
            // Together with the loop's ++i this steps over "&name;". With a = "xxxx" and b =
            // "&a;&a;", i goes 0, 3, 6 and b's length is 8.
            i += ref.size() + 1;
        }
        m_active.remove(name);
        // The cap still reads as over the limit, yet keeps sums of nested lengths from
        // overflowing.
        total = qMin(total, m_limit + 1);
        m_lengths.insert(name, total);
        return total;
    }

    // The entity name of a reference "&name;" starting at i, else empty.
    static QString referenceAt(const QString &text, int i)
    {
        if (text.at(i) != QLatin1Char('&'))
            return QString();
        int end = i + 1;
        // A name longer than 256 characters fails the semicolon test below and is taken as plain
        // text.
        while (end < text.size() && end - i <= 256 && isNameChar(text.at(end)))
            ++end;
        if (end == i + 1 || end >= text.size() || text.at(end) != QLatin1Char(';'))
            return QString();
        return text.mid(i + 1, end - i - 1);
    }

private:
    // Held by reference, so the hash must outlive this object.
    const QHash<QString, QString> &m_values;
    qint64 m_limit;
    QHash<QString, qint64> m_lengths;
    QHash<QString, bool> m_active;
};

bool refuse(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
    return false;
}

} // namespace

bool xmlEntityExpansionWithin(const QByteArray &xml, qint64 limit, QString *reason)
{
    if (!xml.contains("<!ENTITY"))
        return true;
    QXmlStreamReader reader(xml);
    QHash<QString, QString> values;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::DTD) {
            static const QRegularExpression parameterEntity(QStringLiteral("<!ENTITY\\s+%"));
            if (reader.text().toString().contains(parameterEntity))
                return refuse(reason, QStringLiteral("parameter entities"));
            for (const QXmlStreamEntityDeclaration &declaration : reader.entityDeclarations())
                values.insert(declaration.name().toString(), declaration.value().toString());
            break;
        }
        if (token == QXmlStreamReader::StartElement)
            break;
    }
    if (reader.hasError())
        return refuse(reason, QStringLiteral("unreadable document type"));

    Expansion expansion(values, limit);
    // Names are ASCII in practice; a reference with other name characters is looked up as the
    // Latin-1 text and, when unknown, costs nothing, as the DOM reader refuses it anyway.
    qint64 total = 0;
    // Runs over the DTD's own bytes too, so references inside declared values also add to the
    // total.
    for (int at = xml.indexOf('&'); at >= 0; at = xml.indexOf('&', at + 1)) {
        int end = at + 1;
        while (end < xml.size() && end - at <= 256 && xml.at(end) != ';' && xml.at(end) != '&'
               && xml.at(end) != '<' && !QChar(xml.at(end)).isSpace())
            ++end;
        if (end >= xml.size() || xml.at(end) != ';' || end == at + 1)
            continue;
        const QString name = QString::fromLatin1(xml.constData() + at + 1, end - at - 1);
        if (!values.contains(name))
            continue;
        const qint64 length = expansion.length(name);
        if (length < 0)
            return refuse(reason, QStringLiteral("recursive entity ") + name);
        total += length;
        // A total equal to the limit still passes.
        if (total > limit)
            return refuse(reason, QStringLiteral("entities expand beyond %1 characters").arg(limit));
    }
    return true;
}
