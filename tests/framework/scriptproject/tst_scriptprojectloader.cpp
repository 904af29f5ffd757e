/*
 * Checks how project loaders pick and read the files of a script project. Most tests build a
 * ScriptProjectFileLoader over a ScriptProject and compare its file lists and contents with
 * fixtures or with files written on the spot. The cache and web page tests use CountingLoader
 * instead, which supplies loadFile() itself, so what getFile() and generateWebCodeIndex() do in
 * the base class can be seen without a disk. The project read in initTestCase() is shared by the
 * list and content tests, so it has to load before them.
 */
#include "scriptprojectfileloader.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The path starts at the source tree, so the fixtures are found whatever the working directory is.
QString fixture(const QString &name)
{
    return QuvTest::sourceDir() + QStringLiteral("/tests/framework/data/projects/") + name;
}

// A loader whose files are made up and whose reads are counted.
class CountingLoader : public ScriptProjectLoader
{
public:
    QString projectName() const override { return m_name; }
    QStringList codeFiles(int) const override { return QStringList(); }
    QStringList webCodeFiles() const override { return m_webFiles; }
    QStringList translatorQmFiles() const override { return QStringList(); }
    QByteArray loadFile(const QString &path) override
    {
        // The read is counted before the outcome is known, so a read that finds nothing counts
        // too.
        ++reads[path];
        // The content is the path itself, which lets a test tell which file it got. A path
        // starting with "missing" yields a null array, as a failed read would.
        return path.startsWith(QLatin1String("missing")) ? QByteArray() : path.toUtf8();
    }

    // Keyed by the exact path, so "a" and "A" are counted apart.
    QHash<QString, int> reads;
    QString m_name;
    QStringList m_webFiles;
};

} // namespace

class tst_ScriptProjectLoader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void codeFiles_data();
    void codeFiles();
    void otherFileLists();
    void loadFile_data();
    void loadFile();
    void linkOutOfTheFolderIsRefused();
    void descriptorWithoutFileReadsListedPaths();
    void cacheReadsOnceAndDropsOldest();
    void webCodeIndex();
    void webCodeIndexEscapesNamesAndPaths();

private:
    // Filled once by initTestCase(); the tests that use it only hand it to loaders.
    ScriptProject m_project;
};

void tst_ScriptProjectLoader::initTestCase()
{
    // A failure here makes QtTest skip the test functions, which would otherwise run on an empty
    // project.
    QVERIFY(m_project.loadFromFile(fixture("folder/project.xml")));
}

void tst_ScriptProjectLoader::codeFiles_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QStringList>("filter");
    QTest::addColumn<QStringList>("expected");

    // Flags 0 selects by no flag. Preprocess files go to the front one by one, so the later
    // js/c.js ends up before js/a.js, while the other files follow in their own order.
    QTest::newRow("all, preprocess first in reverse")
        << 0 << QStringList() << QStringList{"js/c.js", "js/a.js", "js/b.js", "lib/a.js", "other/a.js"};
    QTest::newRow("flags 1") << 1 << QStringList() << QStringList{"js/c.js", "js/a.js"};
    // js/c.js is expected for flags 1 and for flags 2, as a file needs just one of the wanted
    // bits.
    QTest::newRow("flags 2") << 2 << QStringList() << QStringList{"js/c.js", "js/b.js"};
    QTest::newRow("filter by path") << 4 << QStringList{"lib/a.js"} << QStringList{"lib/a.js"};
    // A filter entry without a folder matches the file name in different folders. js/a.js has that
    // name too but is not expected, so the filter narrows the choice by flags and does not replace
    // it.
    QTest::newRow("filter by file name") << 4 << QStringList{"a.js"} << QStringList{"lib/a.js", "other/a.js"};
    // d.js is the file name of web/d.js, which otherFileLists() expects among the web code; naming
    // it in the filter does not turn it into a code file.
    QTest::newRow("filter never lists other types") << 0 << QStringList{"d.js", "res/a.js"} << QStringList();
}

void tst_ScriptProjectLoader::codeFiles()
{
    QFETCH(int, flags);
    QFETCH(QStringList, filter);
    QFETCH(QStringList, expected);
    ScriptProjectFileLoader loader(m_project);
    loader.setFilter(filter);
    QCOMPARE(loader.codeFiles(flags), expected);
}

void tst_ScriptProjectLoader::otherFileLists()
{
    ScriptProjectFileLoader loader(m_project);
    QCOMPARE(loader.projectName(), QString("folderproject"));
    QCOMPARE(loader.webCodeFiles(), QStringList{"web/d.js"});
    QCOMPARE(loader.translatorQmFiles(), QStringList{"tr/e_de.qm"});
    // This project gives an empty signature, not an invalid one.
    QVERIFY(loader.signature().isEmpty());
}

void tst_ScriptProjectLoader::loadFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("expected");

    // The path is resolved against the folder of project.xml, not against the working directory.
    QTest::newRow("relative to the descriptor") << "js/b.js" << QByteArray("var b = 2;\n");
    QTest::newRow("not in the descriptor") << "js/unlisted.js" << QByteArray();
    QTest::newRow("listed but missing") << "missing.js" << QByteArray();
    QTest::newRow("dot-dot out of the folder") << "../outside.txt" << QByteArray();
    // js/ goes down one level and the two dot-dots go up two, so this is the same place as
    // ../outside.txt. A check of the leading characters alone would let it through.
    QTest::newRow("dot-dot through a subfolder") << "js/../../outside.txt" << QByteArray();
    QTest::newRow("absolute path elsewhere") << "/etc/passwd" << QByteArray();
}

void tst_ScriptProjectLoader::loadFile()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, expected);
    ScriptProjectFileLoader loader(m_project);
    // A null and an empty QByteArray compare equal, so the refused rows check only that no content
    // comes back.
    QCOMPARE(loader.getFile(path), expected);
}

void tst_ScriptProjectLoader::linkOutOfTheFolderIsRefused()
{
    // The project folder is p, and secret.txt lies beside it, one level above what the project may
    // read.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("p/js"));
    QFile secret(dir.filePath("secret.txt"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    QFile code(dir.filePath("p/js/in.js"));
    QVERIFY(code.open(QIODevice::WriteOnly));
    code.write("inside");
    code.close();
    // The first argument is the target and the second the link. One link leads out of p, the other
    // stays inside it.
    QVERIFY(QFile::link(dir.filePath("secret.txt"), dir.filePath("p/js/link.js")));
    QVERIFY(QFile::link(dir.filePath("p/js/in.js"), dir.filePath("p/inner-link.js")));

    ScriptProject p;
    // The name alone gives the project its folder p; no project.xml is written.
    p.setFileName(dir.filePath("p/project.xml"));
    p.addFile(ScriptProjectFile("js/link.js", ScriptProjectFile::Code, false));
    p.addFile(ScriptProjectFile("inner-link.js", ScriptProjectFile::Code, false));
    p.addFile(ScriptProjectFile(dir.filePath("p/js/in.js"), ScriptProjectFile::Code, false));
    ScriptProjectFileLoader loader(p);
    // The path is listed and looks as if it were inside p, so only the resolved target shows that
    // it leads outside.
    QCOMPARE(loader.getFile("js/link.js"), QByteArray());
    // Links as such are allowed: this one resolves to p/js/in.js, within the folder.
    QCOMPARE(loader.getFile("inner-link.js"), QByteArray("inside"));
    // An absolute path is accepted when it lies inside the project folder.
    QCOMPARE(loader.getFile(dir.filePath("p/js/in.js")), QByteArray("inside"));
}

void tst_ScriptProjectLoader::descriptorWithoutFileReadsListedPaths()
{
    // Projects assembled from a list of files (no descriptor file) have no folder to keep to.
    ScriptProject p;
    const QString path = fixture("folder/js/a.js");
    p.addFile(ScriptProjectFile(path, ScriptProjectFile::Code, false));
    ScriptProjectFileLoader loader(p);
    QCOMPARE(loader.codeFiles(0), QStringList{path});
    QCOMPARE(loader.getFile(path), QByteArray("var a = 1;\n"));
}

void tst_ScriptProjectLoader::cacheReadsOnceAndDropsOldest()
{
    CountingLoader loader;
    QCOMPARE(loader.getFile("a"), QByteArray("a"));
    QCOMPARE(loader.getFile("a"), QByteArray("a"));
    // The second request was answered from the cache.
    QCOMPARE(loader.reads.value("a"), 1);
    QCOMPARE(loader.getFile("A"), QByteArray("A"));
    // Cache keys are case sensitive; folding the case would have returned the content of "a" here.
    QCOMPARE(loader.reads.value("A"), 1);

    QCOMPARE(loader.getFile("missing"), QByteArray());
    QCOMPARE(loader.getFile("missing"), QByteArray());
    // An empty result is cached as well, so a file that cannot be read is not tried again on each
    // request.
    QCOMPARE(loader.reads.value("missing"), 1);

    CountingLoader fresh;
    // One name more than the cache holds pushes out the first. With a size of 100 the loop asks
    // for 0 to 100, which is 101 files, and 0 is dropped.
    for (int i = 0; i < ScriptProjectLoader::cacheSize() + 1; ++i)
        fresh.getFile(QString::number(i));
    fresh.getFile("100");
    QCOMPARE(fresh.reads.value("100"), 1);
    // The entry for 0 is gone, so this request reads it a second time.
    fresh.getFile("0");
    QCOMPARE(fresh.reads.value("0"), 2);
}

void tst_ScriptProjectLoader::webCodeIndex()
{
    CountingLoader loader;
    loader.m_name = "crm";
    loader.m_webFiles = QStringList{"web/app.js", "web/more.js"};
    const QList<QByteArray> lines = loader.generateWebCodeIndex().split('\n');
    // 29 fixed lines, one line for each of the two web files, 8 closing lines, and the empty piece
    // that split() leaves after the last newline: 40 in all, at indexes 0 to 39.
    QCOMPARE(lines.size(), 29 + 2 + 8 + 1);
    QCOMPARE(lines.at(0), QByteArray("<!DOCTYPE html>"));
    QCOMPARE(lines.at(7), QByteArray("<meta name=\"apple-mobile-web-app-title\" content=\"crm\">"));
    QCOMPARE(lines.at(8), QByteArray("<title>crm</title>"));
    QCOMPARE(lines.at(9), QByteArray("<link href=\"theme/admin/bootstrap/dist/css/bootstrap.min.css\" rel=\"stylesheet\">"));
    // The bracketed placeholder is expected in the page just as it stands.
    QCOMPARE(lines.at(27), QByteArray("<script type=\"text/javascript\" src=\"WebComponents[QUVCLIENT_VERSION_STRING].js\"></script>"));
    // The fixed lines take indexes 0 to 28, so the first web file is at 29 and the closing part
    // starts at 29 + 2 = 31.
    QCOMPARE(lines.at(29), QByteArray("<script type=\"text/javascript\" src=\"web/app.js?scriptproject=crm\"></script>"));
    QCOMPARE(lines.at(30), QByteArray("<script type=\"text/javascript\" src=\"web/more.js?scriptproject=crm\"></script>"));
    QCOMPARE(lines.at(31), QByteArray("<script type=\"text/javascript\">"));
    QCOMPARE(lines.at(38), QByteArray("</html>"));
    QCOMPARE(lines.at(39), QByteArray());

    // The file list is asked for again on the next call; without web files the page has 38 pieces.
    loader.m_webFiles.clear();
    QCOMPARE(loader.generateWebCodeIndex().split('\n').size(), 29 + 8 + 1);
}

void tst_ScriptProjectLoader::webCodeIndexEscapesNamesAndPaths()
{
    CountingLoader loader;
    // The name would close an attribute and open a script element if it were written out raw.
    loader.m_name = "a\"><script>x&y";
    loader.m_webFiles = QStringList{"web/my app\".js?x=<y>"};
    const QByteArray page = loader.generateWebCodeIndex();
    QVERIFY(!page.contains("<script>x"));
    QVERIFY(!page.contains("a\">"));
    const QList<QByteArray> lines = page.split('\n');
    // In text and attribute values the name is escaped as HTML.
    QCOMPARE(lines.at(7), QByteArray("<meta name=\"apple-mobile-web-app-title\" content=\"a&quot;&gt;&lt;script&gt;x&amp;y\">"));
    QCOMPARE(lines.at(8), QByteArray("<title>a&quot;&gt;&lt;script&gt;x&amp;y</title>"));
    // In the address, path and name are percent-encoded and the slash is kept. A raw ? in the path
    // would start the query too early, and a raw & in the name would begin another parameter.
    QCOMPARE(lines.at(29), QByteArray("<script type=\"text/javascript\" src=\"web/my%20app%22.js%3Fx%3D%3Cy%3E"
                                      "?scriptproject=a%22%3E%3Cscript%3Ex%26y\"></script>"));
}

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_ScriptProjectLoader)
#include "tst_scriptprojectloader.moc"
