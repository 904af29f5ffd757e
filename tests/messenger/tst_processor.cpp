/*
 * Tests what a MessagingProcessor sets up when constructed, when its first runs happen, and how it
 * picks the language and wording of notices. Behaviour without a return value is checked by
 * counting captured log lines, and loaded languages by counting the QTranslator children of the
 * processor. Each test builds its own processor, so none depends on translators or warnings left
 * by another. The language tests need the quv4_*.qm files in the translations folder beside the
 * executable's folder.
 */
#include "cplugincommand.h"
#include "csessionbase.h"
#include "logcapture.h"
#include "messagingprocessor.h"
#include "servicelanguage.h"

#include <QCoreApplication>
#include <QTimer>
#include <QTranslator>
#include <QScopeGuard>
#include <QtTest>

namespace {

const char *const context = "MessagingProcessor";

// Counts lines that contain the text, not occurrences, so a line holding it twice still counts
// once.
int linesWith(const QuvTest::LogCapture &log, const QString &text)
{
    int n = 0;
    for (const QString &line : log.lines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

CPluginCommand command(const QVariantMap &parameters)
{
    CPluginCommand c;
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        c.addParameter(it.key(), it.value());
    return c;
}

// Builds a translation list with a single entry, so that any other locale finds nothing in it and
// the plain text has to be used.
QVariantList translations(const QString &locale, const QString &text)
{
    return {QVariantMap{{"locale", locale}, {"translation", text}}};
}

} // namespace

class TestProcessor : public QObject
{
    Q_OBJECT

private slots:
    void construction();
    void firstRunsWaitForTheLoop();
    void outboxChangeRunsInsideTheEmit();
    void translate_data();
    void translate();
    void missingFileWarnsOnce();
    void translatorsAreBounded();
    void texts_data();
    void texts();
};

void TestProcessor::construction()
{
    QObject service;
    // Created with new and a parent, so a check that fails early still leaves it to be deleted by
    // service; deleting it below first takes it out of service's children.
    auto *processor = new MessagingProcessor(&service);
    QCOMPARE(processor->parent(), &service);

    QVERIFY(!processor->periodTimer()->isSingleShot());
    QVERIFY(processor->timetableTimer()->isSingleShot());
    QVERIFY(processor->cleanUpTimer()->isSingleShot());
    // The fourth waits for the plug-in's answer to the mail with the sender.
    QVERIFY(processor->answerTimer()->isSingleShot());
    QCOMPARE(processor->answerTimeout(), 300);
    // Direct children only, so that timers owned by the session or other children do not disturb
    // the count of 4.
    const QList<QTimer *> timers = processor->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(timers.size(), 4);
    for (QTimer *timer : timers) {
        QVERIFY(!timer->isActive());
        QCOMPARE(timer->parent(), processor);
    }

    CSessionBase *session = processor->session();
    QVERIFY(session);
    QCOMPARE(session->parent(), processor);
    QVERIFY(!session->isConnected());

    QCOMPARE(processor->userRemindersDeleteDays(), 7);
    QCOMPARE(processor->backupFilesDeleteDays(), 30);
    QVERIFY(processor->messagingFolder().isEmpty());
    QVERIFY(processor->schedule().isEmpty());
    QVERIFY(!processor->isPaused());
    QVERIFY(processor->findChildren<QTranslator *>().isEmpty());

    // The children go with the processor.
    QPointer<CSessionBase> guard(session);
    // The QPointer turns null only when the session is really destroyed, which shows that the
    // processor owns it.
    delete processor;
    QVERIFY(guard.isNull());
}

void TestProcessor::firstRunsWaitForTheLoop()
{
    // Capturing starts before the constructor runs, so the two zero counts prove that construction
    // itself starts neither run.
    QuvTest::LogCapture log;
    MessagingProcessor processor;
    QCOMPARE(linesWith(log, "MessagingProcessor::sendInboxMessages(): begin"), 0);
    QCOMPARE(linesWith(log, "MessagingProcessor::deleteBackupFiles(): begin"), 0);
    // QTRY_COMPARE runs the event loop while it waits, which is what lets the postponed runs
    // start.
    QTRY_COMPARE(linesWith(log, "MessagingProcessor::sendInboxMessages(): begin"), 1);
    QTRY_COMPARE(linesWith(log, "MessagingProcessor::deleteBackupFiles(): begin"), 1);
    // Gives a wrongly repeated run the time to show up; the counts must still be 1 afterwards.
    QTest::qWait(20);
    QCOMPARE(linesWith(log, "MessagingProcessor::sendInboxMessages(): begin"), 1);
    QCOMPARE(linesWith(log, "MessagingProcessor::deleteBackupFiles(): begin"), 1);
}

void TestProcessor::outboxChangeRunsInsideTheEmit()
{
    MessagingProcessor processor;
    QuvTest::LogCapture log;
    // No event loop runs between the emit and the check, so a queued connection would leave the
    // count at 0.
    emit processor.outboxChanged(QStringLiteral("u-42"));
    QCOMPARE(linesWith(log, "MessagingProcessor::processOutbox(): begin; u-42"), 1);
}

void TestProcessor::translate_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("expected");
    // Number of translators the processor holds after the calls. A language that was refused or
    // has no file must leave 0, while a loaded one counts even if it lacks the text.
    QTest::addColumn<int>("translators");

    // The texts in the code are themselves the last resort: the user's language is tried first,
    // then the service language, then the source text is returned as it is. "Samo v jeziku
    // storitve" is missing from the German file, so with "de" it gives "Only in the service
    // language" if a service language is set, and otherwise itself.
    const QString notice = QStringLiteral("Obvestilo Quv Zarn");
    const QString serviceOnly = QStringLiteral("Samo v jeziku storitve");
    QTest::newRow("no language, no service language") << false << "" << notice << notice << 0;
    QTest::newRow("no language") << true << "" << notice << "Quv Zarn notice" << 0;
    QTest::newRow("user language") << true << "de" << notice << "Quv-Zarn-Benachrichtigung" << 1;
    QTest::newRow("regional falls to its language file") << false << "de_AT" << notice << "Quv-Zarn-Benachrichtigung"
                                                          << 1;
    QTest::newRow("text missing in the user file") << true << "de" << serviceOnly << "Only in the service language"
                                                   << 1;
    QTest::newRow("text missing everywhere") << false << "de" << serviceOnly << serviceOnly << 1;
    QTest::newRow("language without file") << true << "fr" << notice << "Quv Zarn notice" << 0;
    // Codes that could lead out of the translations folder, or are too long or too short, end up
    // with the service language and load nothing.
    QTest::newRow("path in the language") << true << "../translations/quv4_de" << notice << "Quv Zarn notice" << 0;
    QTest::newRow("slash in the language") << true << "de/x" << notice << "Quv Zarn notice" << 0;
    QTest::newRow("too long") << true << "de_AAAAAAAA_BBBBBBBB" << notice << "Quv Zarn notice" << 0;
    QTest::newRow("one letter") << true << "d" << notice << "Quv Zarn notice" << 0;
}

void TestProcessor::translate()
{
    QFETCH(bool, service);
    QFETCH(QString, lang);
    QFETCH(QString, source);
    QFETCH(QString, expected);
    QFETCH(int, translators);
    ServiceLanguage language(service);
    MessagingProcessor processor;
    const QByteArray text = source.toUtf8();
    QCOMPARE(processor.translate(lang, context, text.constData()), expected);
    // A count of 1 must not change a text that has no %n. As the same language is asked for twice,
    // the check below also shows that its translator is loaded once and reused.
    QCOMPARE(processor.translate(lang, context, text.constData(), nullptr, 1), expected);
    QCOMPARE(processor.findChildren<QTranslator *>().size(), translators);
}

void TestProcessor::missingFileWarnsOnce()
{
    ServiceLanguage language(true);
    MessagingProcessor processor;
    QuvTest::LogCapture log;
    // Two different failures, three times each: "fr" looks like a language but has no file, ".."
    // is turned down as a code. Each must be logged once, not three times.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(processor.translate("fr", context, "Obvestilo Quv Zarn"), QStringLiteral("Quv Zarn notice"));
        QCOMPARE(processor.translate("..", context, "Obvestilo Quv Zarn"), QStringLiteral("Quv Zarn notice"));
    }
    QCOMPARE(linesWith(log, "MessagingProcessor::loadTranslations(): quv4_fr could not be loaded"), 1);
    QCOMPARE(linesWith(log, "MessagingProcessor::loadTranslations(): language is no language code"), 1);
    // The plural form reaches the user's file.
    QCOMPARE(processor.translate("de", context, "%n new notices", nullptr, 3), QStringLiteral("3 neue Meldungen"));
}

// Only languages with a file take one of the bounded translator slots: any number of codes
// without one leaves them free for the languages that have one.
void TestProcessor::translatorsAreBounded()
{
    ServiceLanguage language(true);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../translations");
    QStringList langs;
    // Gives 3 * 26 = 78 codes, "xaa" to "xcz".
    for (char a = 'a'; a <= 'c'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            langs << QStringLiteral("x%1%2").arg(QLatin1Char(a)).arg(QLatin1Char(b));
    QVERIFY(langs.size() > MessagingProcessor::maxTranslators);
    QStringList copies;
    // Removes the copies even when a failing check returns early. The list is captured by
    // reference, so files added later are included. The processor is declared after the guard and
    // therefore destroyed before it, so its translators are gone when their files are deleted.
    const auto removeCopies = qScopeGuard([&copies] {
        for (const QString &copy : qAsConst(copies))
            QFile::remove(copy);
    });
    MessagingProcessor processor;
    QuvTest::LogCapture log;
    // Codes without a file first, more of them than there are slots.
    for (const QString &lang : langs)
        QCOMPARE(processor.translate(lang, context, "Obvestilo Quv Zarn"), QStringLiteral("Quv Zarn notice"));
    QCOMPARE(processor.findChildren<QTranslator *>().size(), 0);
    QCOMPARE(processor.translate("de", context, "Obvestilo Quv Zarn"), QStringLiteral("Quv-Zarn-Benachrichtigung"));

    // Languages with files, more of them than there are slots.
    for (const QString &lang : qAsConst(langs)) {
        // "xaa" becomes quv4_yaa.qm. The new first letter gives codes that were not asked for
        // above, so the earlier failures cannot affect them.
        const QString copy = folder + QStringLiteral("/quv4_y") + lang.mid(1) + QStringLiteral(".qm");
        // QFile::copy() does not overwrite, so no file of that name may exist beforehand. The name
        // is noted only after success, which keeps the guard to files made here.
        QVERIFY(QFile::copy(folder + QStringLiteral("/quv4_de.qm"), copy));
        copies << copy;
    }
    // The results are not compared, because they depend on whether a language still got a slot.
    // "de" already holds one, so at least two of the 78 are turned away, yet the log line below
    // may appear only once.
    for (const QString &lang : qAsConst(langs))
        processor.translate(QLatin1Char('y') + lang.mid(1), context, "Obvestilo Quv Zarn");
    QCOMPARE(processor.findChildren<QTranslator *>().size(), MessagingProcessor::maxTranslators);
    QCOMPARE(linesWith(log, "languages are kept"), 1);
}

void TestProcessor::texts_data()
{
    QTest::addColumn<QVariantMap>("parameters");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");

    // The lengths are given because the literals contain a zero byte: 8 characters of markup, the
    // zero and "y" make 10. Only the part before the zero may come out.
    QTest::newRow("bytes cut at the zero byte")
        << QVariantMap{{"emailSubject", QByteArray("ab\0cd", 5)}, {"emailMessage", QByteArray("<p>x</p>\0y", 10)}}
        << "" << "ab" << "<p>x</p>";
    QTest::newRow("utf-8 bytes") << QVariantMap{{"emailSubject", QByteArray("Šola")}} << "" << "Šola" << "";
    // Without a subject the default notice is used, translated if there is a language; a missing
    // body simply stays empty.
    QTest::newRow("nothing, no language") << QVariantMap{} << "" << "Obvestilo Quv Zarn" << "";
    QTest::newRow("nothing, user language") << QVariantMap{} << "de" << "Quv-Zarn-Benachrichtigung" << "";
    QTest::newRow("empty subject, user language") << QVariantMap{{"emailSubject", ""}} << "de"
                                                  << "Quv-Zarn-Benachrichtigung" << "";
    QTest::newRow("null bytes") << QVariantMap{{"emailSubject", QByteArray()}} << "de"
                                << "Quv-Zarn-Benachrichtigung" << "";
    QTest::newRow("zero byte first") << QVariantMap{{"emailSubject", QByteArray("\0x", 2)}} << ""
                                     << "Obvestilo Quv Zarn" << "";
    // The subject has only a German translation and the body only a Slovene one, so each language
    // shows one translated text beside one plain text.
    const QVariantMap localized{{"emailSubject", "Hello"},
                                {"emailSubjectTranslations", translations("de", "Hallo")},
                                {"emailMessage", "Body"},
                                {"emailMessageTranslations", translations("sl", "Telo")}};
    QTest::newRow("translated subject") << localized << "de" << "Hallo" << "Body";
    QTest::newRow("translated body") << localized << "sl" << "Hello" << "Telo";
    QTest::newRow("translations unused without language") << localized << "" << "Hello" << "Body";
    QTest::newRow("translations not a list")
        << QVariantMap{{"emailSubject", "Hello"}, {"emailSubjectTranslations", "Hallo"}} << "de" << "Hello" << "";
    QTest::newRow("number subject") << QVariantMap{{"emailSubject", 42}} << "" << "42" << "";
    // A translation list that leaves the language empty falls to the translated default.
    QTest::newRow("empty translation") << QVariantMap{{"emailSubject", ""},
                                                      {"emailSubjectTranslations", translations("de", "")}}
                                       << "de" << "Quv-Zarn-Benachrichtigung" << "";
}

void TestProcessor::texts()
{
    QFETCH(QVariantMap, parameters);
    QFETCH(QString, lang);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    MessagingProcessor processor;
    const CPluginCommand c = command(parameters);
    QCOMPARE(processor.subject(c, lang), subject);
    QCOMPARE(processor.body(c, lang), body);
    // Through the document, as a stored command comes back.
    const CPluginCommand stored(c.serialize());
    // The expected texts are the same as before storing, so zero bytes, numbers and translation
    // lists must have the same effect after the round trip.
    QCOMPARE(processor.subject(stored, lang), subject);
    QCOMPARE(processor.body(stored, lang), body);
}

// Provides the QCoreApplication that the event loop, the timers and applicationDirPath() need,
// without a display.
QTEST_GUILESS_MAIN(TestProcessor)
#include "tst_processor.moc"
