#include "messagetranslations.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTranslator>
#include <QtDebug>

namespace {

// A language becomes part of a file name: only a code such as "de", "sl_SI" or "zh-Hant-TW".
bool isLanguageCode(const QString &lang)
{
    static const QRegularExpression code(QStringLiteral("^[A-Za-z]{2,3}([_-][A-Za-z0-9]{1,8})*$"));
    return lang.size() <= 16 && code.match(lang).hasMatch();
}

} // namespace

MessageTranslations::MessageTranslations(QObject *owner)
    : m_owner(owner)
{
}

// A language without a file is remembered apart, in a bounded set: it must not take one of
// the translator slots for good, nor be looked for at every text.
void MessageTranslations::rememberMissing(const QString &lang)
{
    if (m_missing.size() >= maxMissingTranslations)
        m_missing.clear();
    m_missing.insert(lang);
}

void MessageTranslations::load(const QString &lang)
{
    if (!isLanguageCode(lang)) {
        qWarning() << "MessagingProcessor::loadTranslations(): language is no language code, no translation file used";
        rememberMissing(lang);
        return;
    }
    if (m_translators.size() >= maxTranslators && !m_translators.contains(lang)) {
        if (!m_limitReported)
            qWarning() << "MessagingProcessor::loadTranslations(): no more than" << maxTranslators
                       << "languages are kept; further languages use the service language";
        m_limitReported = true;
        return;
    }
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../translations");
    const QString fileName = QStringLiteral("quv4_") + lang;
    auto *translator = new QTranslator(m_owner);
    if (!translator->load(fileName, dir)) {
        qWarning().noquote() << "MessagingProcessor::loadTranslations(): " + fileName + " could not be loaded";
        delete translator;
        rememberMissing(lang);
        return;
    }
    delete m_translators.value(lang);
    m_translators.insert(lang, translator);
}

QString MessageTranslations::translate(const QString &lang, const char *context, const char *sourceText,
                                       const char *disambiguation, int n)
{
    if (lang.isEmpty())
        return QCoreApplication::translate(context, sourceText, disambiguation, n);
    if (!m_translators.contains(lang) && !m_missing.contains(lang))
        load(lang);
    const QTranslator *translator = m_translators.value(lang);
    if (!translator || translator->isEmpty())
        return QCoreApplication::translate(context, sourceText, disambiguation, n);
    QString answer = translator->translate(context, sourceText, disambiguation, n);
    if (answer.isEmpty())
        return QCoreApplication::translate(context, sourceText, disambiguation, n);
    // The application's translate puts the count in; a translator asked directly leaves "%n".
    if (n >= 0)
        answer.replace(QLatin1String("%n"), QString::number(n));
    return answer;
}
