#include "webtext.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMap>
#include <QRegularExpression>

namespace WebText {

QByteArray scriptString(const QString &text)
{
    QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    json = json.mid(1, json.size() - 2);
    // JSON leaves "</" and the two line separators alone; inside a page they end the script or
    // the line.
    json.replace("</", "<\\/");
    json.replace("\xe2\x80\xa8", "\\u2028");
    json.replace("\xe2\x80\xa9", "\\u2029");
    return json;
}

QString httpDate(const QDateTime &time)
{
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")) + QStringLiteral(" GMT");
}

QVariantList translationLocales(const QString &dir)
{
    static const QMap<QString, QString> builtIn = {{QStringLiteral("sl"), QString::fromUtf8("Slovenščina")},
                                                   {QStringLiteral("en"), QStringLiteral("English")},
                                                   {QStringLiteral("de"), QStringLiteral("Deutsch")},
                                                   {QStringLiteral("hr"), QStringLiteral("Hrvatski")}};
    static const QRegularExpression pattern(QStringLiteral("^quvmobile_([\\D]+)\\.po$"));
    QVariantList locales;
    const QStringList names = QDir(dir).entryList({QStringLiteral("quvmobile_*.po")}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch())
            continue;
        const QString code = match.captured(1);
        QString display = builtIn.value(code);
        if (display.isEmpty()) {
            const QLocale locale(code);
            if (locale.language() != QLocale::C)
                display = locale.nativeLanguageName();
            if (!display.isEmpty())
                display[0] = display.at(0).toUpper();
        }
        if (display.isEmpty())
            display = code;
        locales.append(QVariantMap{{QStringLiteral("locale"), code}, {QStringLiteral("name"), display}});
    }
    return locales;
}

QByteArray translationsScript(const QByteArray &initialLocale, const QString &defaultLanguage,
                              const std::optional<QString> &cookieLocale, const QVariantList &locales)
{
    QByteArray script = "var g_locale = " + initialLocale + ";\n";
    if (!defaultLanguage.isEmpty())
        script += "g_locale = " + scriptString(defaultLanguage) + ";\n";
    if (cookieLocale)
        script += "g_locale = " + scriptString(*cookieLocale) + ";\n";
    script += "var g_locales = " + QJsonDocument(QJsonArray::fromVariantList(locales)).toJson(QJsonDocument::Compact)
        + ";\n";
    return script;
}

} // namespace WebText
