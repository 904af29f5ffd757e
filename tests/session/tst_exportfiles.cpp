/*
 * Writes small backups through XmlSessionSource and ZipSessionSource into temporary directories,
 * then checks the results with command-line tools and QDomDocument. The free functions are shared:
 * writeHeader and writeTable feed either source, run starts a tool, and wellFormed and
 * readDocument inspect what came out. A backup is written in a fixed order: open, header, tables
 * one after another, close, and its content is read only after close has succeeded. Two tests
 * cover refusals instead: a write that fails midway and an open mode that the zip source rejects.
 */
#include "filesizelimit.h"
#include "xmlsessionsource.h"
#include "zipsessionsource.h"

#include <quazip/unzip.h>

#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The XML and zip export files, read by the outside tools that their users have: xmllint and
// unzip.
class tst_ExportFiles : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs the private slots as test functions, and a slot ending in _data supplies the
    // rows for the one it is named after, so the two names have to change together.
    void xmlDocument();
    void valueTexts_data();
    void valueTexts();
    void emptyBackup();
    void blockedTable();
    void xmlWriteFailure();
    void zipArchive_data();
    void zipArchive();
    void zipCloseWithTableOpen();
    void zipEmptyBackup();
    void zipReadWrite();
};

namespace {

// Result of one tool run. The -1 stays when the program could not start, crashed or ran out of
// time, so a comparison with 0 succeeds only after a normal, successful exit.
struct Run
{
    int exitCode = -1;
    QByteArray out;
};

Run run(const QString &program, const QStringList &args)
{
    QProcess p;
    // Error messages land in the same buffer as normal output, which lets a failed assertion print
    // what the tool complained about.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // No terminal and no input: a tool that would ask for a password has to fail.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    Run r;
    // False after 30 seconds and also when the program is not installed; the caller then gets -1
    // and no output.
    if (!p.waitForFinished(30000))
        return r;
    // exitCode() means something only after a normal exit, so a crash is mapped to -1.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAll();
    return r;
}

// The tool's output goes into *why on success too, so the pointer must not be null. --noout
// suppresses the document itself and leaves just the diagnostics.
bool wellFormed(const QString &path, QByteArray *why)
{
    const Run r = run(QStringLiteral("xmllint"), {QStringLiteral("--noout"), path});
    *why = r.out;
    return r.exitCode == 0;
}

// Definition used for each table that writeTable produces. xmlDocument checks its details one by
// one (length 40, initial value 3, index on n), so a change here needs a matching change there.
DatabaseTable table()
{
    DatabaseTable t(QStringLiteral("quv_t"));
    DatabaseField id(QStringLiteral("id"), QVariant::String, 40, true, false, false);
    t.addDatabaseField(id);
    DatabaseField n(QStringLiteral("n"), QVariant::Int);
    n.setInitValue(3);
    t.addDatabaseField(n);
    t.addDatabaseIndex(DatabaseIndex(QStringLiteral("quv_t_n"), QStringLiteral("n")));
    return t;
}

// Each row must hold four values, in the order of the columns set below. Nothing here ends the
// table: the next setTableName or the final close does that. Return values are not looked at, so
// callers rely on close and on the file's content.
void writeTable(XmlSessionSource &out, const QString &name, const QList<QVariantList> &rows)
{
    out.setTableName(name);
    out.setDatabaseTable(table());
    out.setRecordsCount(rows.size());
    out.setColumns({QStringLiteral("id"), QStringLiteral("b"), QStringLiteral("i"), QStringLiteral("z")});
    for (const QVariantList &row : rows)
        out.addEntry(row);
}

void writeHeader(XmlSessionSource &out, const QStringList &tables)
{
    out.writeBackupType(QStringLiteral("QUV_client_database_backup"));
    out.writeDatabaseVersion(133042);
    out.writeTables(tables);
}

// A parse error is not reported from here. The XML tests call wellFormed first, so that a broken
// file fails with xmllint's message and not with a puzzling mismatch of elements.
QDomDocument readDocument(const QByteArray &bytes)
{
    QDomDocument doc;
    doc.setContent(bytes);
    return doc;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

void tst_ExportFiles::xmlDocument()
{
    // Declared before the source, hence destroyed after it: the source is gone by the time the
    // directory and its files are removed.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db.xml"));
    XmlSessionSource out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    writeHeader(out, {QStringLiteral("quv_t"), QStringLiteral("quv_u")});
    // The explicit length 2 is needed because the array starts with a zero byte, where a plain C
    // string would end.
    writeTable(out, QStringLiteral("quv_t"), {{QStringLiteral("1"), true, 7, QByteArray("\x00\xff", 2)}});
    writeTable(out, QStringLiteral("quv_u"), {});
    QVERIFY(out.close());
    QByteArray why;
    QVERIFY2(wellFormed(path, &why), why.constData());

    // The declaration is compared in the raw bytes, the rest through the parsed tree.
    const QByteArray bytes = readFile(path);
    QVERIFY(bytes.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    const QDomElement root = readDocument(bytes).documentElement();
    QCOMPARE(root.tagName(), QStringLiteral("QUVDatabaseBackup"));
    QCOMPARE(root.attribute(QStringLiteral("version")), QStringLiteral("1.0"));
    QCOMPARE(root.attribute(QStringLiteral("type")), QStringLiteral("QUV_client_database_backup"));
    QCOMPARE(root.attribute(QStringLiteral("db_version")), QStringLiteral("133042"));
    QCOMPARE(root.firstChildElement(QStringLiteral("tables")).text(), QStringLiteral("quv_t|quv_u"));
    const QDomElement t = root.firstChildElement(QStringLiteral("table"));
    QCOMPARE(t.attribute(QStringLiteral("name")), QStringLiteral("quv_t"));
    const QDomElement def = t.firstChildElement(QStringLiteral("definition"));
    const QDomElement id = def.firstChildElement(QStringLiteral("field"));
    QCOMPARE(id.attribute(QStringLiteral("type")), QStringLiteral("QString"));
    QCOMPARE(id.attribute(QStringLiteral("maxLen")), QStringLiteral("40"));
    QCOMPARE(id.attribute(QStringLiteral("primary")), QStringLiteral("true"));
    QCOMPARE(id.attribute(QStringLiteral("nilable")), QStringLiteral("false"));
    const QDomElement n = id.nextSiblingElement(QStringLiteral("field"));
    // A field defined without a length has no maxLen attribute at all, rather than one with a
    // filler number.
    QVERIFY(!n.hasAttribute(QStringLiteral("maxLen")));
    QCOMPARE(n.firstChildElement(QStringLiteral("value")).text(), QStringLiteral("3"));
    QCOMPARE(def.firstChildElement(QStringLiteral("index")).attribute(QStringLiteral("fields")), QStringLiteral("n"));
    QCOMPARE(t.firstChildElement(QStringLiteral("count")).text(), QStringLiteral("1"));
    QCOMPARE(t.firstChildElement(QStringLiteral("columns")).text(), QStringLiteral("id|b|i|z"));
    const QDomElement e = t.firstChildElement(QStringLiteral("e"));
    // Flattens the row into "tag=text" strings, so one comparison covers the type tags, the values
    // and their order. The tags name types, not columns; a reader matches values to columns by
    // position.
    QStringList children;
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        children << c.tagName() + QLatin1Char('=') + c.text();
    // Bytes 00 FF become AP8 plus one Base64 padding sign, so the last "=" belongs to the text and
    // not to the separator.
    QCOMPARE(children, (QStringList{QStringLiteral("s=1"), QStringLiteral("b=t"), QStringLiteral("i=7"), QStringLiteral("z=AP8=")}));
    QCOMPARE(t.nextSiblingElement(QStringLiteral("table")).attribute(QStringLiteral("name")), QStringLiteral("quv_u"));
}

void tst_ExportFiles::valueTexts_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoding");
    // Doubles are expected in their shortest decimal form and, as the next two rows show, without
    // an exponent: 1.5e-7 turns into 0.00000015.
    QTest::newRow("double 0.1") << QVariant(0.1) << "c" << "0.1" << "";
    QTest::newRow("large double") << QVariant(1e20) << "c" << "100000000000000000000" << "";
    QTest::newRow("small double") << QVariant(1.5e-7) << "c" << "0.00000015" << "";
    // The text carries no zone mark although the value is UTC, and milliseconds are padded to
    // three digits, 6 giving 006.
    QTest::newRow("date-time") << QVariant(QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 6), Qt::UTC)) << "e"
                               << "2020-01-02T03:04:05.006" << "";
    QTest::newRow("date") << QVariant(QDate(2020, 1, 2)) << "d" << "2020-01-02" << "";
    QTest::newRow("time") << QVariant(QTime(3, 4, 5, 6)) << "t" << "03:04:05.006" << "";
    QTest::newRow("false") << QVariant(false) << "b" << "f" << "";
    // Above 2147483647, the largest signed 32-bit value, so a conversion through int would show up
    // as a wrong number.
    QTest::newRow("uint") << QVariant(4000000000u) << "k" << "4000000000" << "";
    QTest::newRow("long long") << QVariant(qlonglong(-5)) << "l" << "-5" << "";
    QTest::newRow("text") << QVariant(QStringLiteral("a < b & c")) << "s" << "a < b & c" << "";
    // Characters XML 1.0 cannot hold travel as Base64 of the UTF-8 bytes.
    QTest::newRow("control character") << QVariant(QStringLiteral("a\x01" "b")) << "s" << "YQFi" << "base64";
    // A parser turns a literal CR LF into a single LF, which would lose the carriage return. The
    // bytes 61 0D 0A 62 encode to YQ0KYg==.
    QTest::newRow("carriage return") << QVariant(QStringLiteral("a\r\nb")) << "s" << "YQ0KYg==" << "base64";
    QTest::newRow("non-character") << QVariant(QString(QChar(0xFFFF))) << "s" << "77+/" << "base64";
    // A type that has no tag is written as an empty "x", just like an invalid variant: the 5 does
    // not reach the file.
    QTest::newRow("type without tag") << QVariant(qulonglong(5)) << "x" << "" << "";
    QTest::newRow("invalid") << QVariant() << "x" << "" << "";
}

// Each value as one child of "e", named by its type, in a document xmllint accepts.
void tst_ExportFiles::valueTexts()
{
    QFETCH(QVariant, value);
    QFETCH(QString, tag);
    QFETCH(QString, text);
    QFETCH(QString, encoding);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("v.xml"));
    XmlSessionSource out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    writeHeader(out, {QStringLiteral("quv_t")});
    // Neither setDatabaseTable nor setRecordsCount is called, so this also shows that rows are
    // accepted without a definition or a count.
    out.setTableName(QStringLiteral("quv_t"));
    QVERIFY(out.setColumns({QStringLiteral("v")}));
    QVERIFY(out.addEntry({value}));
    QVERIFY(out.close());
    QByteArray why;
    QVERIFY2(wellFormed(path, &why), why.constData());
    const QDomElement v = readDocument(readFile(path)).documentElement().firstChildElement(QStringLiteral("table"))
                              .firstChildElement(QStringLiteral("e")).firstChildElement();
    QCOMPARE(v.tagName(), tag);
    QCOMPARE(v.text(), text);
    QCOMPARE(v.attribute(QStringLiteral("encoding")), encoding);
}

void tst_ExportFiles::emptyBackup()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db.xml"));
    XmlSessionSource out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    writeHeader(out, {});
    QVERIFY(out.close());
    QByteArray why;
    QVERIFY2(wellFormed(path, &why), why.constData());
    const QDomElement root = readDocument(readFile(path)).documentElement();
    // childNodes also counts nodes that are not elements, so stray text beside "tables" would fail
    // here.
    QCOMPARE(root.childNodes().count(), 1);
    QCOMPARE(root.firstChildElement().tagName(), QStringLiteral("tables"));
    QCOMPARE(root.firstChildElement().text(), QString());
}

// A table outside the allowed list writes nothing, yet reports success; rows of ids outside
// the allowed entries are left out.
void tst_ExportFiles::blockedTable()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db.xml"));
    XmlSessionSource out(path);
    // Upper case on purpose: the table is written as quv_t below and must still match, so the
    // comparison ignores case.
    out.setAllowedTables({QStringLiteral("QUV_T")});
    // Being a key of the map is what admits an id; the value false does not exclude row 1.
    out.setAllowedEntries({{QStringLiteral("1"), false}});
    QVERIFY(out.open(QIODevice::WriteOnly));
    writeHeader(out, {QStringLiteral("quv_t"), QStringLiteral("quv_x")});
    // The row added to this table has the allowed id 1, so only the table filter can keep it out.
    out.setTableName(QStringLiteral("quv_x"));
    QVERIFY(out.setColumns({QStringLiteral("id")}));
    QVERIFY(out.addEntry({QStringLiteral("1")}));
    writeTable(out, QStringLiteral("quv_t"), {{QStringLiteral("1"), true, 1, QByteArray()}, {QStringLiteral("2"), true, 2, QByteArray()}});
    QVERIFY(out.close());
    QByteArray why;
    QVERIFY2(wellFormed(path, &why), why.constData());
    const QDomElement root = readDocument(readFile(path)).documentElement();
    const QDomNodeList tables = root.elementsByTagName(QStringLiteral("table"));
    QCOMPARE(tables.count(), 1);
    QCOMPARE(tables.at(0).toElement().attribute(QStringLiteral("name")), QStringLiteral("quv_t"));
    // Two rows were offered, and the one with id 2 was dropped.
    QCOMPARE(tables.at(0).toElement().elementsByTagName(QStringLiteral("e")).count(), 1);
}

void tst_ExportFiles::xmlWriteFailure()
{
    QTemporaryDir dir;
    XmlSessionSource out(dir.filePath(QStringLiteral("db.xml")));
    QVERIFY(out.open(QIODevice::WriteOnly));
    bool rowsOk = true;
    {
        // Created after open, which has to succeed, and alive until close has been checked, so
        // both the row writes and the closing run under the limit.
        QuvTest::FileSizeLimit full(4096);
        writeHeader(out, {QStringLiteral("quv_t")});
        out.setTableName(QStringLiteral("quv_t"));
        QVERIFY(out.setColumns({QStringLiteral("z")}));
        // Each row is about 26,700 characters of Base64, far more than fits. Buffering may delay
        // the error, so up to 50 rows are tried and the loop stops at the first refusal.
        for (int i = 0; i < 50 && rowsOk; ++i)
            rowsOk = out.addEntry({QByteArray(20000, 'x')});
        // An earlier failed write must make close fail as well, and the message has to be still
        // available afterwards.
        QVERIFY(!out.close());
    }
    QVERIFY(!rowsOk);
    QVERIFY2(out.lastError().startsWith(QStringLiteral("write failed: ")), qPrintable(out.lastError()));
}

void tst_ExportFiles::zipArchive_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("encrypted") << QByteArray("s3cret pass");
    QTest::newRow("plain") << QByteArray();
}

// "index.xml" and one entry per table; with a password unzip needs it for every entry.
void tst_ExportFiles::zipArchive()
{
    QFETCH(QByteArray, password);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db.zip"));
    ZipSessionSource out(path, password);
    QVERIFY(out.open(QIODevice::WriteOnly));
    writeHeader(out, {QStringLiteral("quv_t"), QStringLiteral("quv_u")});
    writeTable(out, QStringLiteral("quv_t"), {{QStringLiteral("1"), true, 7, QByteArray("ab")}});
    writeTable(out, QStringLiteral("quv_u"), {});
    QVERIFY(out.close());

    // -Z1 prints bare entry names, one per line, in archive order, so the comparison also fixes
    // index.xml as the first entry.
    const Run list = run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), path});
    QCOMPARE(list.exitCode, 0);
    QCOMPARE(QString::fromUtf8(list.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             (QStringList{QStringLiteral("index.xml"), QStringLiteral("quv_t.xml"), QStringLiteral("quv_u.xml")}));
    const Run plainTest = run(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
    if (password.isEmpty()) {
        QVERIFY2(plainTest.exitCode == 0, plainTest.out.constData());
    } else {
        // Without a password, and with standard input empty, the integrity test cannot get through
        // encrypted entries.
        QVERIFY(plainTest.exitCode != 0);
        const Run wrong = run(QStringLiteral("unzip"), {QStringLiteral("-P"), QStringLiteral("wrong"), QStringLiteral("-t"), path});
        QVERIFY(wrong.exitCode != 0);
        const Run right = run(QStringLiteral("unzip"), {QStringLiteral("-P"), QString::fromUtf8(password), QStringLiteral("-t"), path});
        QVERIFY2(right.exitCode == 0, right.out.constData());
        const Run info = run(QStringLiteral("unzip"), {QStringLiteral("-Z"), QStringLiteral("-v"), path});
        // The verbose listing has this line once per encrypted entry: index.xml and two tables
        // make 3. The spaces are part of the match.
        QCOMPARE(info.out.count("file security status:                           encrypted"), 3);
    }
    QStringList pw;
    if (!password.isEmpty())
        pw << QStringLiteral("-P") << QString::fromUtf8(password);
    // -p sends only the entry's data to standard output, without file names or progress messages,
    // so the output can be parsed directly.
    const Run index = run(QStringLiteral("unzip"), pw + QStringList{QStringLiteral("-p"), path, QStringLiteral("index.xml")});
    const QDomElement root = readDocument(index.out).documentElement();
    QCOMPARE(root.attribute(QStringLiteral("type")), QStringLiteral("QUV_client_database_backup"));
    QCOMPARE(root.firstChildElement(QStringLiteral("tables")).text(), QStringLiteral("quv_t|quv_u"));
    // The index holds the header alone; table content lives in the separate entries.
    QVERIFY(root.firstChildElement(QStringLiteral("table")).isNull());
    const Run entry = run(QStringLiteral("unzip"), pw + QStringList{QStringLiteral("-p"), path, QStringLiteral("quv_t.xml")});
    const QDomElement t = readDocument(entry.out).documentElement();
    QVERIFY(!t.hasAttribute(QStringLiteral("type")));
    QCOMPARE(t.firstChildElement(QStringLiteral("table")).attribute(QStringLiteral("name")), QStringLiteral("quv_t"));
    QCOMPARE(t.firstChildElement(QStringLiteral("table")).firstChildElement(QStringLiteral("e")).firstChildElement(QStringLiteral("z")).text(),
             QStringLiteral("YWI="));
}

// Closing in the middle of a table ends the table and the root element of its entry.
void tst_ExportFiles::zipCloseWithTableOpen()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db.zip"));
    ZipSessionSource out(path, QByteArray());
    QVERIFY(out.open(QIODevice::WriteOnly));
    writeHeader(out, {QStringLiteral("quv_t")});
    writeTable(out, QStringLiteral("quv_t"), {{QStringLiteral("1"), true, 7, QByteArray()}});
    QVERIFY(out.close());
    // Unpacks next to the archive, in the temporary directory, so the entry can be checked as an
    // ordinary file.
    QVERIFY(run(QStringLiteral("unzip"), {QStringLiteral("-q"), path, QStringLiteral("-d"), dir.path()}).exitCode == 0);
    QByteArray why;
    QVERIFY2(wellFormed(dir.filePath(QStringLiteral("quv_t.xml")), &why), why.constData());
    QVERIFY(readFile(dir.filePath(QStringLiteral("quv_t.xml"))).trimmed().endsWith("</table>\n</QUVDatabaseBackup>"));
}

void tst_ExportFiles::zipEmptyBackup()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db.zip"));
    ZipSessionSource out(path, QByteArray("pw"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    writeHeader(out, {});
    QVERIFY(out.close());
    // No password is passed although the archive has one: entry names can be listed without it.
    const Run list = run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), path});
    QCOMPARE(list.out.trimmed(), QByteArray("index.xml"));
}

void tst_ExportFiles::zipReadWrite()
{
    QTemporaryDir dir;
    ZipSessionSource out(dir.filePath(QStringLiteral("db.zip")), QByteArray());
    QVERIFY(!out.open(QIODevice::ReadWrite));
    // The error text is the bare number of the unzip constant, which is why quazip/unzip.h is
    // included.
    QCOMPARE(out.lastError(), QString::number(UNZ_PARAMERROR));
    QVERIFY(!out.isOpen());
}

// Runs without a GUI application object, so the tests need no display. The .moc include after it
// is required because a class with Q_OBJECT is defined in this .cpp.
QTEST_GUILESS_MAIN(tst_ExportFiles)
#include "tst_exportfiles.moc"
