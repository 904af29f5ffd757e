#ifndef MESSAGETRANSLATIONS_H
#define MESSAGETRANSLATIONS_H

#include <QMap>
#include <QSet>
#include <QString>

class QObject;
class QTranslator;

// The processor's texts in the receivers' languages: one translator per language, loaded from
// "quv4_" + language beside the program in "../translations" when first asked for, and the
// service's own language where a language has none.
class MessageTranslations
{
public:
    // Languages whose translator is kept; a client naming ever new languages must not make the
    // process load file after file and keep them all.
    static constexpr int maxTranslators = 64;
    // Languages remembered as having no translation file, so that it is looked for once.
    static constexpr int maxMissingTranslations = 1024;

    // The translators are children of `owner`.
    explicit MessageTranslations(QObject *owner);

    void load(const QString &lang);
    QString translate(const QString &lang, const char *context, const char *sourceText, const char *disambiguation,
                      int n);

private:
    void rememberMissing(const QString &lang);

    QObject *m_owner;
    QMap<QString, QTranslator *> m_translators;
    QSet<QString> m_missing;
    bool m_limitReported = false;
};

#endif
