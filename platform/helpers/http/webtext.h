#ifndef QUV_WEBTEXT_H
#define QUV_WEBTEXT_H

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariantList>

#include <optional>

// Texts the programs' built-in web pages are served with.
namespace WebText {

// text as a JavaScript string literal that cannot end the string or the script element.
QByteArray scriptString(const QString &text);
// An HTTP date (RFC 1123, two-digit day, GMT).
QString httpDate(const QDateTime &time);
// The languages of the "quvmobile_<code>.po" files in dir, by file name: {"locale": code,
// "name": the language's own name}, the product's four languages with fixed names.
QVariantList translationLocales(const QString &dir);
// The "/translations.js" script: g_locale starts as initialLocale (a script literal), then the
// default language and the browser's locale cookie (when it sent one) each win over what came
// before; g_locales lists the languages.
QByteArray translationsScript(const QByteArray &initialLocale, const QString &defaultLanguage,
                              const std::optional<QString> &cookieLocale, const QVariantList &locales);

} // namespace WebText

#endif
