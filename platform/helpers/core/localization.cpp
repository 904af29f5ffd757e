/*
 * Keeps the language code as given and derives Qt's default locale from it, which locale() reads
 * back through QLocale().
 */
#include "localization.h"

namespace {
QString &currentLanguage()
{
    static QString language;
    return language;
}
} // namespace

void Localization::setLocale(const QString &language)
{
    currentLanguage() = language;
    QLocale::setDefault(language.isEmpty() ? QLocale::system() : QLocale(language));
}

QString Localization::language()
{
    return currentLanguage();
}

QLocale Localization::locale()
{
    return QLocale();
}
