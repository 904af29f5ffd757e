#ifndef QUV_LOCALIZATION_H
#define QUV_LOCALIZATION_H

#include <QLocale>
#include <QString>

// The process's language for formatting numbers and dates. Call it on the main thread before
// other threads format anything (QLocale::setDefault is not guarded).
class Localization
{
public:
    // A language code such as "en" or "sl"; empty means the system's locale.
    static void setLocale(const QString &language);
    static QString language();
    static QLocale locale();
};

#endif
