// The automation wrapper and the file system: attachments kept in files beside the wrapper,
// wrapper files, and the drop into the output folder.
#include "automationwrapper.h"
#include "inisettings.h"
#include "logcapture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Reports success only if every byte was accepted. The QFile is local, so it is closed and flushed
// on return, before the code under test opens the file.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The name goes into the XML unescaped, so rows must avoid characters such as & and the double
// quote. The element has no content of its own; its bytes must come from the named file.
QByteArray fileAttachmentWrapper(const QString &fileName)
{
    return "<?xml version=\"1.0\"?><AutomationWrapper type=\"document\"><Attributes/>"
           "<Attachment name=\"a\" encoding=\"file\" filename=\"" + fileName.toUtf8() + "\"/></AutomationWrapper>";
}

} // namespace

// The wrapper's folder "in" sits one level below the temporary root, which lets the tests tell a
// file beside the wrapper from one that escaped. init() rebuilds this tree before every test
// function and every data row.
class tst_WrapperFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void readAttachment_data();
    void readAttachment();
    void writeAttachment_data();
    void writeAttachment();
    void files();
    void dropNamed_data();
    void dropNamed();
    void dropTwice();
    void dropStamped();
    void dropWithoutFolder();

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QString folder() const { return m_dir->filePath(QStringLiteral("in")); }
};

void tst_WrapperFiles::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(QDir().mkpath(folder() + QStringLiteral("/sub")));
    // The explicit length 14 covers the zero byte: 4 bytes up to and including it, 10 after.
    // Without it the QByteArray would stop at 3 bytes.
    QVERIFY(writeFile(folder() + QStringLiteral("/scan.tif"), QByteArray("II*\x00 in folder", 14)));
    QVERIFY(writeFile(folder() + QStringLiteral("/sub/deep.tif"), "deep"));
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("secret.txt")), "outside"));
    // Both links sit inside the folder but lead out of it: link.tif to secret.txt, and up to the
    // temporary root, so in/up/secret.txt reaches the same outside file.
    QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("secret.txt")), folder() + QStringLiteral("/link.tif")));
    QVERIFY(QFile::link(m_dir->path(), folder() + QStringLiteral("/up")));
}

void tst_WrapperFiles::readAttachment_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");       // empty: refused
    QTest::addColumn<QString>("resolved");       // below the folder
    QTest::newRow("relative") << "scan.tif" << QByteArray("II*\x00 in folder", 14) << "scan.tif";
    QTest::newRow("relative path") << "sub/deep.tif" << QByteArray("deep") << "sub/deep.tif";
    // elsewhere/ does not exist, so the last part of the path, scan.tif, is looked up in the
    // wrapper's folder instead.
    QTest::newRow("bare name of a missing path") << "elsewhere/scan.tif" << QByteArray("II*\x00 in folder", 14) << "scan.tif";
    QTest::newRow("missing") << "none.tif" << QByteArray() << "";
    QTest::newRow("absolute") << "<dir>/secret.txt" << QByteArray() << "";
    QTest::newRow("absolute inside") << "<dir>/in/scan.tif" << QByteArray() << "";
    QTest::newRow("parent") << "../secret.txt" << QByteArray() << "";
    // This would resolve to the existing in/scan.tif, so the refusal is due to the parent step
    // itself, and the bare-name lookup does not rescue it.
    QTest::newRow("parent inside") << "sub/../scan.tif" << QByteArray() << "";
    QTest::newRow("link out") << "link.tif" << QByteArray() << "";
    QTest::newRow("folder link out") << "up/secret.txt" << QByteArray() << "";
}

void tst_WrapperFiles::readAttachment()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, resolved);
    // The _data function runs before init() has made the directory, so rows carry a placeholder
    // that is replaced here.
    name.replace(QLatin1String("<dir>"), m_dir->path());
    const QString wrapperFile = folder() + QStringLiteral("/w.xml");
    QVERIFY(writeFile(wrapperFile, fileAttachmentWrapper(name)));
    QuvTest::LogCapture log;
    AutomationWrapper w;
    // A refused attachment does not fail the read: the call still returns true, and the loss shows
    // in the count and the log.
    QVERIFY(w.readFromFile(wrapperFile));
    if (bytes.isEmpty()) {
        QCOMPARE(w.attachmentCount(), 0);
        QVERIFY(log.contains(QStringLiteral("AutomationWrapper::process(): failed to read from file ") + name));
        return;
    }
    QCOMPARE(w.attachmentCount(), 1);
    QCOMPARE(w.attachment(0).attachment(), bytes);
    // The stored name is the canonical path of the file found, not the text from the XML:
    // elsewhere/scan.tif becomes the full path of in/scan.tif.
    QCOMPARE(w.attachment(0).filename(), QFileInfo(folder() + QLatin1Char('/') + resolved).canonicalFilePath());
}

void tst_WrapperFiles::writeAttachment_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("written");   // below the test folder, empty: nothing written
    QTest::newRow("beside the wrapper") << "out.bin" << "in/out.bin";
    QTest::newRow("sub-folder") << "sub/out.bin" << "in/sub/out.bin";
    QTest::newRow("parent") << "../out.bin" << "";
    QTest::newRow("absolute") << "<dir>/out.bin" << "";
    // Following the link would create out.bin in the temporary root, the last of the candidates
    // checked below.
    QTest::newRow("through a link") << "up/out.bin" << "";
}

void tst_WrapperFiles::writeAttachment()
{
    QFETCH(QString, name);
    QFETCH(QString, written);
    name.replace(QLatin1String("<dir>"), m_dir->path());
    AutomationWrapper w(AutomationWrapper::Document);
    WrapperAttachment a;
    a.setName(QStringLiteral("a"));
    a.setEncoding(QStringLiteral("file"));
    a.setFilename(name);
    a.setAttachment("payload");
    w.addAttachment(a);
    QuvTest::LogCapture log;
    QVERIFY(w.serializeToFile(folder() + QStringLiteral("/w.xml")));
    // These are the places where the rows' names could land. A file must exist at the expected one
    // and at no other; an empty expectation matches none, so all three must be absent.
    const QStringList candidates{"in/out.bin", "in/sub/out.bin", "out.bin"};
    for (const QString &candidate : candidates)
        QCOMPARE(QFile::exists(m_dir->filePath(candidate)), candidate == written);
    if (written.isEmpty())
        QVERIFY(log.contains(QStringLiteral("is outside the wrapper's folder; not written")));
}

void tst_WrapperFiles::files()
{
    AutomationWrapper w(QByteArray("<doc>1</doc>"), AutomationWrapper::Document);
    w.setAttribute(QStringLiteral("extern_id"), QStringLiteral("E1"));
    const QString file = folder() + QStringLiteral("/w.xml");
    QVERIFY(w.serializeToFile(file));
    QCOMPARE(w.fileName(), file);
    QProcess lint;
    // xmllint must be on the PATH, or waitForFinished() returns false and the test fails. Exit
    // code 0 means the file is well-formed.
    lint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), file});
    QVERIFY(lint.waitForFinished(20000));
    QCOMPARE(lint.exitCode(), 0);
    AutomationWrapper back;
    QVERIFY(back.readFromFile(file));
    QCOMPARE(back.attribute(QStringLiteral("extern_id")).toString(), QStringLiteral("E1"));
    QVERIFY(back.isValid());
    AutomationWrapper missing;
    QVERIFY(!missing.readFromFile(folder() + QStringLiteral("/none.xml")));
    QVERIFY(!missing.isValid());
    // Read whole, unparsed, without keeping the name.
    const AutomationWrapper raw(file, AutomationWrapper::Status);
    // The wrapped document is here the complete wrapper XML, not the inner doc element. The
    // comparison also needs serialize() to give the same bytes on a second call.
    QCOMPARE(raw.wrappedXmlDocument(), QByteArray(w.serialize()));
    QCOMPARE(raw.fileName(), QString());
}

// A name is document_type, content_type, receiver and extern_id joined by underscores. A missing
// part keeps its separator, so no attributes at all give three underscores. For the receiver,
// receiver_gln wins over receiver_tax.
void tst_WrapperFiles::dropNamed_data()
{
    QTest::addColumn<QVariantMap>("attributes");
    QTest::addColumn<QString>("name");
    QTest::newRow("gln") << QVariantMap{{"document_type", "invoice"}, {"content_type", "xml"}, {"receiver_gln", "3830"},
                                        {"receiver_tax", "SI1"}, {"extern_id", "E7"}} << "invoice_xml_3830_E7.xml";
    QTest::newRow("tax when no gln") << QVariantMap{{"document_type", "invoice"}, {"content_type", "xml"},
                                                    {"receiver_tax", "SI1"}, {"extern_id", 7}} << "invoice_xml_SI1_7.xml";
    QTest::newRow("empty parts") << QVariantMap() << "___.xml";
    QTest::newRow("parent") << QVariantMap{{"document_type", "../x"}} << "___x___.xml";
    QTest::newRow("separator") << QVariantMap{{"content_type", "a/b"}, {"extern_id", "c\\d"}} << "_a_b__c_d.xml";
    // The two dots give two underscores, the separators three and the leading dot of .hidden one,
    // six in all. The result is neither a parent path nor a hidden file.
    QTest::newRow("dots") << QVariantMap{{"document_type", ".."}, {"extern_id", ".hidden"}} << "______hidden.xml";
}

void tst_WrapperFiles::dropNamed()
{
    QFETCH(QVariantMap, attributes);
    QFETCH(QString, name);
    const QString out = m_dir->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    AutomationWrapper w(AutomationWrapper::Document);
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
        w.setAttribute(it.key(), it.value());
    QVERIFY(w.writeToAutomation(out, false));
    QCOMPARE(QDir(out).entryList(QDir::Files), QStringList{name});
    // A separator that survived in the name, as in ../x, would have put the file here in the root.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{"secret.txt"});
}

void tst_WrapperFiles::dropTwice()
{
    const QString out = m_dir->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    AutomationWrapper w(AutomationWrapper::Document);
    w.setAttribute(QStringLiteral("extern_id"), QStringLiteral("E1"));
    QVERIFY(w.writeToAutomation(out, false));
    QuvTest::LogCapture log;
    // The target name is already taken, so the final rename fails. The list below shows that the
    // temporary file then stays beside the first drop.
    QVERIFY(!w.writeToAutomation(out, false));
    QVERIFY(log.contains(QStringLiteral("AutomationWrapper::writeToAutomation: Couldn't rename tmp file name=")));
    QCOMPARE(QDir(out).entryList(QDir::Files), (QStringList{"___E1.xml", "___E1.xml.tmp"}));
}

// Two drops in one millisecond: the second takes the next counter. Tried until two calls meet
// in one millisecond.
void tst_WrapperFiles::dropStamped()
{
    const QString out = m_dir->filePath(QStringLiteral("out"));
    AutomationWrapper w(AutomationWrapper::Document);
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Drops left from an earlier attempt would break the count of 2 below.
        QVERIFY(QDir(out).removeRecursively() || !QFileInfo::exists(out));
        QVERIFY(QDir().mkpath(out));
        QVERIFY(w.writeToAutomation(out, true));
        QVERIFY(w.writeToAutomation(out, true));
        // Sorting by name puts the earlier stamp first and, for equal stamps, _1 before _2.
        const QStringList names = QDir(out).entryList(QDir::Files, QDir::Name);
        QCOMPARE(names.size(), 2);
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{17}_1\\.xml$")).match(names.first()).hasMatch());
        if (names.first().left(17) == names.last().left(17)) {
            QCOMPARE(names.last().mid(17), QStringLiteral("_2.xml"));
            return;
        }
    }
    // Missing the same millisecond 200 times is a matter of timing, not an error, so the test is
    // skipped rather than failed.
    QSKIP("no two drops within one millisecond");
}

void tst_WrapperFiles::dropWithoutFolder()
{
    // The settings object is shared by the whole process. It is cleared so that no outdir can
    // stand in for the empty argument; once outdir is set below, the same call succeeds.
    IniSettings::instance()->clear();
    AutomationWrapper w(AutomationWrapper::Document);
    QuvTest::LogCapture log;
    QVERIFY(!w.writeToAutomation(QString(), false));
    QVERIFY(log.contains(QStringLiteral("AutomationWrapper::writeToAutomation: empty output directory")));
    const QString out = m_dir->filePath(QStringLiteral("fromsettings"));
    QVERIFY(QDir().mkpath(out));
    QVERIFY(IniSettings::instance()->setValue(QStringLiteral("outdir"), out));
    QVERIFY(w.writeToAutomation(QString(), false));
    QCOMPARE(QDir(out).entryList(QDir::Files), QStringList{"___.xml"});
}

QTEST_GUILESS_MAIN(tst_WrapperFiles)
#include "tst_wrapperfiles.moc"
