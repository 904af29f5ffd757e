// The automation program hands the exchange partners' responses on as files in its input
// folder, which other programs poll: a file is either the whole new response or not there, and
// a response leaves the session only once its file is in place.
#include "automationapplication.h"
#include "automationfixture.h"
#include "automationresponse.h"
#include "cdocument.h"
#include "clientbasetables.h"
#include "csession.h"
#include "dbfixture.h"
#include "inisettings.h"
#include "logcapture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Checks what a dump or a single write leaves behind: the files in a scratch folder, the responses
// still pending in the session, and stray temporaries. dump() and withoutIndirNothingHappens()
// first go through prepare(), which connects the session and queues two responses, and then call
// dumpAutomationResponses(). writeToFile() and renameAcrossFileSystems() drive the write step
// alone and need no database. The tests share the process-wide IniSettings, so a test must set the
// folders it relies on after init() has cleared them.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class tst_ResponsesDump : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this before every data row, not just once per test function. The writeToFile()
    // row without a temporary folder relies on that: the rows before it set "tempdir", and a
    // leftover value would hide the case it is meant to cover.
    void init() { IniSettings::instance()->clear(); }
    void cleanupTestCase() { IniSettings::instance()->clear(); }
    void dump_data();
    void dump();
    void withoutIndirNothingHappens_data() { QuvTest::addEngineRows(); }
    void withoutIndirNothingHappens();
    void writeToFile_data();
    void writeToFile();
    void renameAcrossFileSystems();

private:
    bool prepare(const QuvTest::DbFixture &fixture, AutomationApplication &app, const QString &docType);
};

// Returns false at the first step that fails, so callers wrap it in QVERIFY. The response table
// must exist before addAutomationResponse() is called. D1 has a document row with status 4, while
// GONE has none, which gives the dump one response to deliver and one whose document is missing.
// The type is bound as a parameter, so odd texts such as "a\b" reach the column unchanged.
bool tst_ResponsesDump::prepare(const QuvTest::DbFixture &fixture, AutomationApplication &app, const QString &docType)
{
    if (!app.session()->dbConnect(QUrl(fixture.url())))
        return false;
    QSqlDatabase db = app.session()->database();
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(fixture.engine()));
    driver->setDatabase(db);
    if (!driver->updateTable(db, clientBaseTables().value("quv_automation_responses"), false))
        return false;
    // The documents table is the document layer's; the columns read here are enough.
    return AutomationTest::exec(db, "CREATE TABLE quv_documents (id VARCHAR(255), doc_type VARCHAR(255), data_status INTEGER)")
        && AutomationTest::exec(db, "INSERT INTO quv_documents VALUES ('D1', ?, 4)", {docType})
        && app.session()->addAutomationResponse("D1", "failed")
        && app.session()->addAutomationResponse("GONE", "x-1");
}

void tst_ResponsesDump::dump_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("docType");
    QTest::addColumn<bool>("targetIsFolder");   // the target name is taken by a folder: cannot be written
    QTest::addColumn<bool>("written");
    struct Row { const char *name; const char *type; bool folder; bool written; };
    const Row rows[] = {
        {"written", "invoice", false, true},
        {"name with blanks and dots kept", "a b.c", false, true},
        {"cannot be written", "invoice", true, false},
        {"slash refused", "../up", false, false},
        {"backslash refused", "a\\b", false, false},
        {"dot-dot refused", "..", false, false},
        {"empty refused", "", false, false},
        {"control character refused", "a\nb", false, false},
    };
    for (const char *engine : {"sqlite", "postgresql"})
        for (const Row &r : rows)
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(engine, r.name))) << engine << r.type << r.folder << r.written;
}

void tst_ResponsesDump::dump()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, docType);
    QFETCH(bool, targetIsFolder);
    QFETCH(bool, written);
    QTemporaryDir dir;
    const QString indir = dir.filePath("in");
    QVERIFY(QDir().mkpath(indir));
    // "tempdir" is the parent of "indir", so both lie on one file system and a temporary left
    // behind can be told from a file in the input folder.
    IniSettings::instance()->setValue("indir", indir);
    IniSettings::instance()->setValue("tempdir", dir.path());
    AutomationApplication app;
    QVERIFY(prepare(fixture, app, docType));
    const QString target = indir + "/" + docType + "_custom_tax_D1.res";
    if (targetIsFolder)
        QVERIFY(QDir().mkpath(target));
    else if (written)
        QVERIFY(AutomationTest::writeFile(target, "old response"));   // an earlier file is replaced

    app.dumpAutomationResponses();

    QList<QPair<QString, QString>> pending;
    QVERIFY(app.session()->getAutomationResponses(pending));
    // The response of a document that is gone is dropped whatever happens to the other.
    const QList<QPair<QString, QString>> expected = written ? QList<QPair<QString, QString>>()
                                                            : QList<QPair<QString, QString>>{{"D1", "failed"}};
    QCOMPARE(pending, expected);
    QStringList files = QDir(indir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // The single entry is either the replaced file or the folder that blocks the name. A count of
    // 2 would mean that GONE also got a file or that a hidden partial file stayed. Refused types
    // such as "../up" must leave the folder empty.
    QCOMPARE(files.size(), (written || targetIsFolder) ? 1 : 0);
    QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());   // no temporary left behind
    if (written) {
        AutomationResponse response(readAll(target));
        QVERIFY(response.isValid());
        QCOMPARE(response.status(), QString("delivered"));
        QCOMPARE(response.quvDocId(), QString("D1"));
        // The queued text "failed" has to come back as the external id, with "delivered" as the
        // status, so a text that looks like a status must not be taken for one.
        QCOMPARE(response.externalId(), QString("failed"));
        QCOMPARE(response.description(), CDocument::dataStatusString(4));
        // A file created with owner-only rights, as QTemporaryFile does it, keeps them through a
        // rename. Pollers running under another user could then not open it.
        QCOMPARE(QFileInfo(target).permissions() & QFile::ReadOther, QFile::ReadOther);
    }
}

void tst_ResponsesDump::withoutIndirNothingHappens()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app, "invoice"));
    QuvTest::LogCapture log;
    app.dumpAutomationResponses();
    QVERIFY(log.contains("AutomationApplication::dumpAutomationResponses(): no indir in ini file!"));
    QList<QPair<QString, QString>> pending;
    QVERIFY(app.session()->getAutomationResponses(pending));
    // Both responses stay, even GONE's, which dump() expects to be dropped. Without an input
    // folder the queue must not be touched at all.
    QCOMPARE(pending.size(), 2);
}

void tst_ResponsesDump::writeToFile_data()
{
    QTest::addColumn<QVariant>("data");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("tempSetting");
    QTest::newRow("text as UTF-8") << QVariant(QString("Zöll")) << QByteArray("Z\xc3\xb6ll") << true;
    // The explicit length 3 keeps the zero byte and the "b" after it; without it the array would
    // end at "a".
    QTest::newRow("bytes as they are") << QVariant(QByteArray("a\0b", 3)) << QByteArray("a\0b", 3) << true;
    QTest::newRow("integer gives an empty file") << QVariant(7) << QByteArray() << true;
    QTest::newRow("no temporary folder: the target's own") << QVariant(QByteArray("x")) << QByteArray("x") << false;
}

void tst_ResponsesDump::writeToFile()
{
    QFETCH(QVariant, data);
    QFETCH(QByteArray, content);
    QFETCH(bool, tempSetting);
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("t")));
    if (tempSetting)
        IniSettings::instance()->setValue("tempdir", dir.filePath("t"));
    const QString target = dir.filePath("out.res");
    QVERIFY(AutomationTest::writeFile(target, "old"));
    AutomationApplication app;
    // The empty third argument names no temporary folder, which leaves the choice to the "tempdir"
    // setting or, without one, to the target's own folder.
    QVERIFY(app.writeToFile(data, target, QString()));
    QCOMPARE(readAll(target), content);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 1);
    QVERIFY(QDir(dir.filePath("t")).entryList(QDir::Files).isEmpty());
}

// The temporary folder on one file system and the input folder on another (a tmpfs of a private
// mount namespace): a rename between them fails, and the file must arrive all the same.
void tst_ResponsesDump::renameAcrossFileSystems()
{
    if (::geteuid() != 0)
        QSKIP("a private mount namespace needs root");
    QVERIFY(::unshare(CLONE_NEWNS) == 0);
    // A new mount namespace can still share mount events with the one it came from. Making the
    // whole tree private first keeps the tmpfs below from showing up outside this process.
    QVERIFY(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    QTemporaryDir dir;
    const QString indir = dir.filePath("in");
    QVERIFY(QDir().mkpath(indir));
    QVERIFY(::mount("tmpfs", QFile::encodeName(indir).constData(), "tmpfs", 0, "size=1m") == 0);
    const QString target = indir + "/a.res";
    QVERIFY(AutomationTest::writeFile(target, "old"));
    AutomationApplication app;
    QuvTest::LogCapture log;
    QVERIFY(app.writeToFile(QVariant(QByteArray("new")), target, dir.path()));
    // This is the Linux text for EXDEV. Finding it in the log proves that the rename was tried and
    // failed, so the checks below really cover the other way of getting the file there.
    QVERIFY(log.contains("Invalid cross-device link"));
    QCOMPARE(readAll(target), QByteArray("new"));
    QCOMPARE(QDir(indir).entryList(QDir::Files | QDir::Hidden), QStringList{"a.res"});
    QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    ::umount(QFile::encodeName(indir).constData());
}

QTEST_MAIN(tst_ResponsesDump)
#include "tst_responsesdump.moc"
