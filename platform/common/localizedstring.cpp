/*
 * Holds a source text with a list of translation maps and picks the text for a language. The
 * constructors call registerType, so the meta-type system, QDataStream and the XML value form know
 * the type once a first object exists. The XML functions and the stream operators carry the same
 * two parts, source and translations, and rebuild the object from them. Lookup through translation
 * compares the locale as stored, while tr compares normalised forms.
 */
#include "localizedstring.h"

#include "variant.h"

#include <QDataStream>
#include <QVariantMap>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

const QString kLocale = QStringLiteral("locale");
const QString kTranslation = QStringLiteral("translation");
const QString kSource = QStringLiteral("source");
const QString kTranslations = QStringLiteral("translations");

// Brings the spellings of a locale to one form for comparing: " de-AT " gives "de_at".
QString normalizedLocale(const QString &locale)
{
    return locale.trimmed().toLower().replace(QLatin1Char('-'), QLatin1Char('_'));
}

// The part before the first underscore: "de_at" gives "de", and a text without an underscore comes
// back whole.
QString languagePart(const QString &normalized)
{
    return normalized.section(QLatin1Char('_'), 0, 0);
}

void writeStream(QXmlStreamWriter &writer, const QVariant &value)
{
    const LocalizedString text = value.value<LocalizedString>();
    Variant::writeVariant(writer, QVariant(text.source()), kSource);
    Variant::writeVariant(writer, QVariant(text.translations()), kTranslations);
}

// Takes the two elements in either order and skips any other; a part whose element is missing
// stays empty.
QVariant readStream(QXmlStreamReader &reader)
{
    QString source;
    QVariantList translations;
    while (reader.readNextStartElement()) {
        if (reader.name() == kSource)
            source = Variant::readVariant(reader, kSource).toString();
        else if (reader.name() == kTranslations)
            translations = Variant::readVariant(reader, kTranslations).toList();
        else
            reader.skipCurrentElement();
    }
    return QVariant::fromValue(LocalizedString(source, translations));
}

} // namespace

LocalizedString::LocalizedString()
{
    registerType();
}

LocalizedString::LocalizedString(const QString &source, const QVariantList &translations)
    : m_source(source)
    , m_translations(translations)
{
    registerType();
}

int LocalizedString::registerType()
{
    // Thread-safe static initialisation does the registration once per process.
    static const int type = [] {
        const int id = qRegisterMetaType<LocalizedString>("LocalizedString");
        qRegisterMetaTypeStreamOperators<LocalizedString>("LocalizedString");
        // Without a comparator, two QVariants holding this type would not be compared by their
        // contents.
        QMetaType::registerEqualsComparator<LocalizedString>();
        QMetaType::registerConverter<LocalizedString, QString>(&LocalizedString::toString);
        Variant::registerStreamOperators("LocalizedString", writeStream, readStream);
        return id;
    }();
    return type;
}

QStringList LocalizedString::locales() const
{
    QStringList result;
    for (const QVariant &entry : m_translations)
        result.append(entry.toMap().value(kLocale).toString());
    return result;
}

QString LocalizedString::translation(const QString &locale) const
{
    for (const QVariant &entry : m_translations) {
        const QVariantMap map = entry.toMap();
        if (map.value(kLocale).toString() == locale)
            return map.value(kTranslation).toString();
    }
    return QString();
}

QString LocalizedString::tr(const QString &language) const
{
    const QString wanted = normalizedLocale(language);
    if (wanted.isEmpty())
        return m_source;
    // The first same-language text is only remembered, because an exact match may still follow.
    // For "de_AT" with the filled entries "de_CH", "de" and "de-at" in that order, the "de_CH"
    // text is remembered but the "de-at" text is returned; without the last entry the result is
    // the "de_CH" text.
    QString sameLanguage;
    for (const QVariant &entry : m_translations) {
        const QVariantMap map = entry.toMap();
        const QString text = map.value(kTranslation).toString();
        if (text.isEmpty())
            continue;
        const QString locale = normalizedLocale(map.value(kLocale).toString());
        if (locale == wanted)
            return text;
        if (sameLanguage.isEmpty() && !locale.isEmpty() && languagePart(locale) == languagePart(wanted))
            sameLanguage = text;
    }
    return sameLanguage.isEmpty() ? m_source : sameLanguage;
}

bool LocalizedString::operator==(const LocalizedString &other) const
{
    return m_source == other.m_source && m_translations == other.m_translations;
}

QDataStream &operator<<(QDataStream &stream, const LocalizedString &text)
{
    return stream << text.source() << text.translations();
}

QDataStream &operator>>(QDataStream &stream, LocalizedString &text)
{
    QString source;
    QVariantList translations;
    // The order must stay that of operator<<. The text is replaced even when the stream fails, so
    // a caller has to look at the stream's status.
    stream >> source >> translations;
    text = LocalizedString(source, translations);
    return stream;
}
