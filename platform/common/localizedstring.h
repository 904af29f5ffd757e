#ifndef QUV_LOCALIZEDSTRING_H
#define QUV_LOCALIZEDSTRING_H

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantList>

// A text with its translations. Each translation is a map with the keys "locale" (a language code
// such as "de" or "sl_SI") and "translation". The parts are readable as gadget properties, so
// code that knows the type only by its meta-type name can still take it apart.
class LocalizedString
{
    Q_GADGET
    Q_PROPERTY(QString source READ source)
    Q_PROPERTY(QVariantList translations READ translations)

public:
    LocalizedString();
    LocalizedString(const QString &source, const QVariantList &translations = QVariantList());

    QString source() const { return m_source; }
    QVariantList translations() const { return m_translations; }

    // The locales that have a translation, in list order.
    QStringList locales() const;
    // The translation stored for exactly that locale, empty when there is none.
    QString translation(const QString &locale) const;

    // The text for a language: the translation of that exact locale, else of its language part
    // ("de" for "de_AT", either way round, ignoring case and "-" or "_"), else the source text.
    // An empty translation counts as missing.
    QString tr(const QString &language) const;

    // The source text.
    QString toString() const { return m_source; }

    bool operator==(const LocalizedString &other) const;
    bool operator!=(const LocalizedString &other) const { return !(*this == other); }

    // Registers the meta-type, its QDataStream form and its XML value form; every constructor
    // does it on first use.
    static int registerType();

private:
    QString m_source;
    QVariantList m_translations;
};

Q_DECLARE_METATYPE(LocalizedString)

QDataStream &operator<<(QDataStream &stream, const LocalizedString &text);
QDataStream &operator>>(QDataStream &stream, LocalizedString &text);

#endif
