// The settings loader: the file first, rows of quv_ini_settings for the keys it lacks, on both
// engines, and never a command line from the table.
#include "automationfixture.h"
#include "automationini.h"
#include "inisettings.h"
#include "logcapture.h"

#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

// Writes a settings file into a temporary folder, loads it with AutomationIni::load() and reads
// the outcome from the shared IniSettings instance. The file names the database that holds the
// additional rows, so the table has to be filled before the load. A database out of reach still
// leaves a successful load with the file's own values, whereas a missing file makes the load fail.
class tst_AutomationIni : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fileAndRows_data() { QuvTest::addEngineRows(); }
    void fileAndRows();
    void unreachableDatabase();
    void missingFile();
};

void tst_AutomationIni::fileAndRows()
{
    QUV_TEST_DATABASE(db);
    QSqlDatabase check = db.checkConnection();
    QString error;
    QVERIFY2(AutomationTest::createTables(check, engine, {"quv_ini_settings"}, &error), qPrintable(error));
    // Each row has its part: logLevel and it's are also in the file, which wins; indir is only
    // here and is taken; the three command keys must be dropped; outdir belongs to another
    // ini_name and must not leak in.
    const QList<QStringList> rows{
        {"quvautomation", "logLevel", "Release"},
        {"quvautomation", "indir", "/from/table"},
        {"quvautomation", "it's", "table"},
        {"quvautomation", "preProcessCommandCount", "1"},
        {"quvautomation", "preProcessCommand1", "/bin/sh -c id"},
        {"quvautomation", "postProcessCommand2", "/bin/false"},
        {"quvmessengerservice", "outdir", "/not/ours"},
    };
    // The values are bound to placeholders, so the quote in it's needs no escaping here.
    for (const QStringList &row : rows)
        QVERIFY(AutomationTest::exec(check, "insert into quv_ini_settings (ini_name, key_name, value) values (?, ?, ?)",
                                     {row.at(0), row.at(1), row.at(2)}));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("quvautomation.ini"));
    QVERIFY(AutomationTest::writeFile(file, AutomationTest::settingsText(db.url(), "logLevel = Debug\nit's = file\n")));

    QuvTest::LogCapture log;
    QVERIFY(AutomationIni::load(file, false));
    IniSettings *settings = IniSettings::instance();
    QCOMPARE(settings->value(QStringLiteral("logLevel")), QStringLiteral("Debug"));
    QCOMPARE(settings->value(QStringLiteral("it's")), QStringLiteral("file"));
    QCOMPARE(settings->value(QStringLiteral("indir")), QStringLiteral("/from/table"));
    // The only outdir row is filed under quvmessengerservice, so the key stays empty.
    QCOMPARE(settings->value(QStringLiteral("outdir")), QString());
    for (const char *key : {"preProcessCommandCount", "preProcessCommand1", "postProcessCommand2"})
        QVERIFY2(!settings->contains(QLatin1String(key)), key);
    // A key with a quote in it must not break the loader's query; a failed select would leave this
    // text in the log.
    QVERIFY(!log.contains(QStringLiteral("select failed")));
    // The file stays as it was: rows never reach it.
    QVERIFY(!settings->toByteArray().contains("indir"));
}

void tst_AutomationIni::unreachableDatabase()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("quvautomation.ini"));
    QVERIFY(AutomationTest::writeFile(
        file, AutomationTest::settingsText(AutomationTest::closedPortUrl(), "indir = in\n")));
    QuvTest::LogCapture log;
    // The load still succeeds: the values of the file are enough, and the connection error goes to
    // the log only.
    QVERIFY(AutomationIni::load(file, false));
    QCOMPARE(IniSettings::instance()->value(QStringLiteral("indir")), QStringLiteral("in"));
    QVERIFY(log.contains(QStringLiteral("AutomationIni::load: failed to connect to db, error=")));
}

void tst_AutomationIni::missingFile()
{
    QVERIFY(!AutomationIni::load(QStringLiteral("/nonexistent/quvautomation.ini"), false));
}

QTEST_GUILESS_MAIN(tst_AutomationIni)
#include "tst_automationini.moc"
