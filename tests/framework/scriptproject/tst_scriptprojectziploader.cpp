/*
 * Checks the loader that serves a script project from a zip archive, taken from a file or from a
 * database row. The helpers build a descriptor, optionally sign it, and pack it with its files;
 * the loader then finds the descriptor by a name derived from the archive or row, and hands out
 * file lists, contents and the signature. Signature tests cover the state of the signer against an
 * authority row and files changed after signing. The entry size limit is a static setting shared
 * by loaders, so cleanup() sets it again after each test.
 */
#include "ccrl.h"
#include "certificate.h"
#include "database.h"
#include "databaseentry.h"
#include "dbfixture.h"
#include "quvsigner.h"
#include "quvsymetriccrypt.h"
#include "scriptprojectentry.h"
#include "scriptprojectentrylist.h"
#include "scriptprojectziploader.h"
#include "zipfixture.h"
#include "testpki.h"

#include <QBuffer>
#include <QDir>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>


namespace {

using Entries = QuvTest::ZipEntries;
using QuvTest::makeZip;

// Descriptor of a project whose code files A (preprocess, flags 1), B (flags 2),
// C (preprocess, flags 3) and lib/a.js (flags 2), one web code and one translation file.
ScriptProject descriptor(const QString &name = "crm", bool encrypted = false)
{
    // Only the descriptor is built here; which of the files exist as entries is up to the caller.
    ScriptProject project(ScriptProject::ClientScript);
    project.setName(name);
    project.setEncrypted(encrypted);
    struct F { const char *path; int type; bool pre; int flags; };
    // A.js comes before C.js on purpose: both are preprocess files, so the loader has to turn them
    // round. The web and translation files stand between the code files to show that lists are
    // picked by type.
    const F files[] = {{"A.js", 2, true, 1}, {"B.js", 2, false, 2}, {"web/w.js", 13, false, 0},
                       {"C.js", 2, true, 3}, {"lib/a.js", 2, false, 2}, {"tr/de.qm", 9, false, 0}};
    for (const F &f : files) {
        ScriptProjectFile file(f.path, f.type, f.pre);
        file.setLoadFlags(f.flags);
        project.addFile(file);
    }
    return project;
}

// The base has to equal the name the loader derives, or the descriptor is not found. Just two of
// the six listed files are packed, and lib/a.js stays plain even in an enciphered project, which
// encryptedEntriesAreDeciphered() relies on.
Entries projectEntries(const QString &base, const QByteArray &xml, bool encrypted = false)
{
    const QByteArray code = "function main() {}";
    return {{base + ".xml", xml},
            {"A.js", encrypted ? QUVSymetricCrypt::encrypt(code) : code},
            {"lib/a.js", "lib"}};
}

// The archive of the descriptor signed as the system signs it: every listed file is an entry
// whose digest the descriptor carries; A.js holds the main function.
Entries signedEntries(const QString &base, ScriptProject project, const Certificate &cert)
{
    Entries files;
    // The digests are written into the project itself, so they must be in place before sign() puts
    // them in the descriptor.
    for (ScriptProjectFile &file : project.filesRef()) {
        const QByteArray content =
            file.path() == "A.js" ? QByteArray("function main() {}") : "// " + file.path().toUtf8();
        // The digest covers the plain content, while the entry may hold it enciphered. A check
        // therefore has to decipher first.
        file.setHash(ScriptProjectFile::contentDigest(content));
        files.append({file.path(), project.encrypted() ? QUVSymetricCrypt::encrypt(content) : content});
    }
    int status = -1;
    const QByteArray xml = project.sign(cert, &status);
    // An empty list tells the caller that signing failed.
    if (status != 0)
        return Entries();
    // The descriptor is the first entry; tests take it with first() and start at index 1 for the
    // project files.
    return Entries{{base + ".xml", xml}} + files;
}

// A short write counts as a failure. The file is closed when the function returns, so the loader
// can read it at once.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class tst_ScriptProjectZipLoader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void baseNames_data();
    void baseNames();
    void descriptorEntryFollowsFileName_data();
    void descriptorEntryFollowsFileName();
    void codeFileOrder_data();
    void codeFileOrder();
    void filterSetLater();
    void encryptedEntriesAreDeciphered();
    void unreadableInputs_data();
    void unreadableInputs();
    void oversizedEntriesAreRefused_data();
    void oversizedEntriesAreRefused();
    void signerWithoutDatabase();
    void signerAgainstAuthorityRow_data();
    void signerAgainstAuthorityRow();
    void signedFromFolderRoundTrip();
    void filesChangedAfterSigning_data();
    void filesChangedAfterSigning();

private:
    // Holds the archives and is removed with the test object. It is shared, so a test reusing a
    // file name overwrites the earlier file.
    QTemporaryDir m_dir;
    TestPki::Identity m_ca;
    TestPki::Identity m_signerId;
    Certificate m_signer;
};

void tst_ScriptProjectZipLoader::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_ca = TestPki::makeCa("Project CA");
    // 31 is the number that the revoked case puts into the revocation list.
    m_signerId = TestPki::issue(m_ca, "Project Signer", 31);
    m_signer = Certificate::loadFromMemory(m_signerId.pem(), 100);
    QVERIFY(m_signer.hasPrivateKey());
}

void tst_ScriptProjectZipLoader::cleanup()
{
    // QtTest calls this after each test function and data row, so a lowered limit does not reach
    // the next one, even if the test failed halfway.
    ScriptProjectZipFileLoader::setMaxEntrySize(64 * 1024 * 1024);
}

void tst_ScriptProjectZipLoader::baseNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("base");
    // Name and version are joined to crm_2.4.1 and cut at the first dot, which leaves crm_2.
    QTest::newRow("version with dots") << "crm" << "2.4.1" << "crm_2";
    // a.b_3 is cut at its first dot too, so the version is lost and only a remains.
    QTest::newRow("dot in the name") << "a.b" << "3" << "a";
    QTest::newRow("no dot") << "crm" << "7" << "crm_7";
}

void tst_ScriptProjectZipLoader::baseNames()
{
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(QString, base);
    QCOMPARE(ScriptProjectZipFileLoader::rowBaseName(name, version), base);
    // The folder is dropped, and the rest is cut at the first dot, not the last.
    QCOMPARE(ScriptProjectZipFileLoader::fileBaseName("/p/crm.beta.zip"), QString("crm"));
}

void tst_ScriptProjectZipLoader::descriptorEntryFollowsFileName_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("loads");
    QTest::newRow("proj.zip") << "proj.zip" << true;
    // The archive holds proj.xml. proj.beta.zip is cut to proj and finds it, while other.zip looks
    // for other.xml and finds nothing.
    QTest::newRow("proj.beta.zip") << "proj.beta.zip" << true;
    QTest::newRow("other.zip") << "other.zip" << false;
}

void tst_ScriptProjectZipLoader::descriptorEntryFollowsFileName()
{
    QFETCH(QString, fileName);
    QFETCH(bool, loads);
    const QString path = m_dir.filePath(fileName);
    QVERIFY(writeFile(path, makeZip(projectEntries("proj", descriptor().serialize()))));

    ScriptProjectZipFileLoader loader(path);
    QCOMPARE(loader.projectName(), loads ? QString("crm") : QString());
    // The list comes from the descriptor, so it has six files although the archive holds only two
    // of them.
    QCOMPARE(loader.project().files().size(), loads ? 6 : 0);
    QCOMPARE(loader.project().error() == ScriptProject::NoError, loads);
    // An unsigned project has an empty signature even when it loads well.
    QVERIFY(loader.signature().isEmpty());
    if (loads)
        QCOMPARE(loader.getFile("lib/a.js"), QByteArray("lib"));
}

void tst_ScriptProjectZipLoader::codeFileOrder_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QStringList>("files");
    // C.js is put in front after A.js and so comes first; the two ordinary files keep their order.
    QTest::newRow("0") << 0 << QStringList({"C.js", "A.js", "B.js", "lib/a.js"});
    QTest::newRow("1") << 1 << QStringList({"C.js", "A.js"});
    // C.js has flags 3, which shares a bit with 1 and with 2, so it appears in both rows.
    QTest::newRow("2") << 2 << QStringList({"C.js", "B.js", "lib/a.js"});
    QTest::newRow("4") << 4 << QStringList();
}

void tst_ScriptProjectZipLoader::codeFileOrder()
{
    QFETCH(int, flags);
    QFETCH(QStringList, files);
    ScriptProjectEntry row;
    row.set_name("crm");
    row.set_project_version("2.4.1");
    // The entry is named crm_2.xml because the row name crm and version 2.4.1 give that base name.
    row.set_project(makeZip(projectEntries("crm_2", descriptor().serialize())));

    // A default QSqlDatabase is invalid and stands for a loader without a database.
    ScriptProjectZipFileLoader loader(row, QSqlDatabase());
    QCOMPARE(loader.codeFiles(flags), files);
    QCOMPARE(loader.webCodeFiles(), QStringList("web/w.js"));
    QCOMPARE(loader.translatorQmFiles(), QStringList("tr/de.qm"));
}

void tst_ScriptProjectZipLoader::filterSetLater()
{
    const QString path = m_dir.filePath("crm.zip");
    QVERIFY(writeFile(path, makeZip(projectEntries("crm", descriptor().serialize()))));
    ScriptProjectZipFileLoader loader(path);
    // The filter is set after the archive has been opened and takes effect on the next codeFiles()
    // call.
    loader.setFilter({"lib/a.js"});
    QCOMPARE(loader.codeFiles(0), QStringList("lib/a.js"));
    loader.setFilter({"a.js"});
    // Here the filter needs the whole path in the right case: a.js matches neither lib/a.js nor
    // A.js.
    QCOMPARE(loader.codeFiles(0), QStringList());
}

void tst_ScriptProjectZipLoader::encryptedEntriesAreDeciphered()
{
    const QByteArray xml = descriptor("crm", true).serialize();
    ScriptProjectEntry row;
    row.set_name("crm");
    row.set_project_version("1");
    row.set_project(makeZip(projectEntries("crm_1", xml, true)));

    ScriptProjectZipFileLoader loader(row, QSqlDatabase());
    QVERIFY(loader.project().encrypted());
    // The descriptor itself is stored and returned plain, byte for byte.
    QCOMPARE(loader.projectFile(), xml);
    QCOMPARE(loader.getFile("A.js"), QByteArray("function main() {}"));
    // An entry stored plain in an enciphered project does not pass as deciphered text.
    QCOMPARE(loader.getFile("lib/a.js"), QByteArray());
    // With false as second argument the stored bytes come back without deciphering.
    QCOMPARE(loader.loadFile("lib/a.js", false), QByteArray("lib"));
}

void tst_ScriptProjectZipLoader::unreadableInputs_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("descriptorEntry");
    QTest::newRow("not a zip") << QByteArray("plain text, no archive") << "";
    QTest::newRow("empty") << QByteArray() << "";
    // A zip keeps its central directory at the end, so the first 60 bytes alone have no list of
    // entries.
    QTest::newRow("truncated zip") << makeZip(projectEntries("crm_1", descriptor().serialize())).left(60) << "";
    QTest::newRow("broken descriptor") << makeZip({{"crm_1.xml", "<Project generation=\"zarn\""}}) << "crm_1.xml";
    // The descriptor is well formed, but the loader looks for crm_1.xml.
    QTest::newRow("no descriptor") << makeZip({{"other.xml", descriptor().serialize()}}) << "";
}

void tst_ScriptProjectZipLoader::unreadableInputs()
{
    QFETCH(QByteArray, archive);
    ScriptProjectEntry row;
    row.set_name("crm");
    row.set_project_version("1");
    row.set_project(archive);
    ScriptProjectZipFileLoader loader(row, QSqlDatabase());
    // Each broken archive ends in an empty project with an error code, and the calls that follow
    // return empty results.
    QVERIFY(loader.projectName().isEmpty());
    QVERIFY(loader.codeFiles(0).isEmpty());
    QCOMPARE(loader.project().error(), ScriptProject::NotAProject);
    QVERIFY(loader.getFile("A.js").isEmpty());

    // An archive path that does not exist gives the same error as unreadable bytes.
    ScriptProjectZipFileLoader missing(m_dir.filePath("no-such.zip"));
    QCOMPARE(missing.project().error(), ScriptProject::NotAProject);
    QVERIFY(missing.loadFile("no-such.xml").isEmpty());
}

void tst_ScriptProjectZipLoader::oversizedEntriesAreRefused_data()
{
    QTest::addColumn<QByteArray>("archive");
    // 4 MiB of zeros pack into very few bytes, so the size of the archive says nothing about what
    // it unpacks to.
    const QByteArray zeros(4 * 1024 * 1024, '\0');
    QTest::newRow("large entry") << makeZip({{"crm_1.xml", descriptor().serialize()}, {"A.js", zeros}});

    // An entry whose recorded size is small while its data unpacks to megabytes.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    QuaZip zip(&buffer);
    // A failed check in this function ends it early, and the rows after it are not added.
    QVERIFY(zip.open(QuaZip::mdCreate));
    QuaZipFile plain(&zip);
    QVERIFY(plain.open(QIODevice::WriteOnly, QuaZipNewInfo("crm_1.xml")));
    plain.write(descriptor().serialize());
    plain.close();
    QByteArray deflated = qCompress(zeros, 9);
    // Six bytes go in front (4 of size, 2 of header) and four at the end, 10 in all. Zip entries
    // hold the bare deflate stream that remains.
    deflated = deflated.mid(6, deflated.size() - 10);   // size prefix, zlib header and check sum off
    QuaZipNewInfo info("A.js");
    // The entry claims 100 bytes, while its data unpacks to 4194304.
    info.uncompressedSize = 100;
    QuaZipFile bomb(&zip);
    // The last argument turns on raw mode: the bytes are stored as already deflated, and the
    // recorded size is taken from info instead of being counted.
    QVERIFY(bomb.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, 9, true));
    bomb.write(deflated);
    bomb.close();
    // Closing writes the central directory, so bytes is a complete archive only from here on.
    zip.close();
    QTest::newRow("recorded size lies") << bytes;
}

void tst_ScriptProjectZipLoader::oversizedEntriesAreRefused()
{
    QFETCH(QByteArray, archive);
    // A limit of 1 MiB lies between the small descriptor and the 4 MiB of zeros.
    ScriptProjectZipFileLoader::setMaxEntrySize(1024 * 1024);
    ScriptProjectEntry row;
    row.set_name("crm");
    row.set_project_version("1");
    row.set_project(archive);
    ScriptProjectZipFileLoader loader(row, QSqlDatabase());
    // The limit applies to single entries: the descriptor still loads and only A.js is refused.
    QCOMPARE(loader.projectName(), QString("crm"));
    QCOMPARE(loader.getFile("A.js"), QByteArray());
}

void tst_ScriptProjectZipLoader::signerWithoutDatabase()
{
    const Entries entries = signedEntries("signed", descriptor(), m_signer);
    // The descriptor is the first entry, and it has to be really signed for the checks below to
    // mean anything.
    QVERIFY(!entries.isEmpty() && QUVSigner::isSignedXml(entries.first().second));
    const QString path = m_dir.filePath("signed.zip");
    QVERIFY(writeFile(path, makeZip(entries)));

    // An authority row sits in the default connection; a loader without database must not look.
    QSqlDatabase def = QSqlDatabase::addDatabase("QSQLITE");
    def.setDatabaseName(m_dir.filePath("default.db"));
    QVERIFY(def.open());
    QSqlQuery q(def);
    QVERIFY(q.exec("create table quv_crlcalist (id varchar(64), crl blob, \"caCert\" blob)"));
    q.prepare("insert into quv_crlcalist values (?, ?, ?)");
    // The authority row is keyed by the issuer of the signer's certificate, so a lookup through
    // this connection would find it.
    q.addBindValue(m_signer.issuer());
    q.addBindValue(TestPki::makeCrl(m_ca));
    q.addBindValue(m_ca.certDer);
    QVERIFY(q.exec());

    ScriptProjectZipFileLoader loader(path);
    QCOMPARE(loader.projectName(), QString("crm"));
    const CSignature sig = loader.signature();
    QVERIFY(!sig.isEmpty());
    QVERIFY(sig.validSig());
    // The signature itself holds, but 0 says that the certificate was judged neither good nor
    // revoked. A result of 1 would mean that the default connection had been used.
    QCOMPARE(sig.validCert(), 0);
    QCOMPARE(sig.cert(), m_signerId.certDer);
    QCOMPARE(sig.name(), m_signer.subjectName());
    def.close();
    // The handle is let go before the removal, because Qt warns when a QSqlDatabase still refers
    // to the connection. Removing it keeps the default connection out of later tests.
    def = QSqlDatabase();
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

void tst_ScriptProjectZipLoader::signerAgainstAuthorityRow_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("authority");   // "clean", "revoked" or "none"
    QTest::addColumn<int>("certState");
    // Two engines with three authority states give six rows. The expected state is 1 for a clean
    // list, -1 for a revoked signer and 0 when no authority is known.
    for (const QString engine : {"sqlite", "postgresql"}) {
        QTest::newRow(qPrintable(engine + " clean")) << engine << "clean" << 1;
        QTest::newRow(qPrintable(engine + " revoked")) << engine << "revoked" << -1;
        QTest::newRow(qPrintable(engine + " no row")) << engine << "none" << 0;
    }
}

void tst_ScriptProjectZipLoader::signerAgainstAuthorityRow()
{
    QFETCH(QString, authority);
    QFETCH(int, certState);
    QUV_TEST_DATABASE(fixture);
    // The engines name their binary column type differently, so it is filled into the statements.
    const QString blob = QuvTest::blobType(fixture.engine());
    QSqlDatabase check = fixture.checkConnection();
    // The quotes around caCert in the statements matter on PostgreSQL, which folds unquoted names
    // to lower case.
    QSqlQuery q(check);
    QVERIFY2(q.exec(QString("create table quv_crlcalist (id varchar(64) primary key, ca varchar(255),"
                            " crl %1, \"caCert\" %1)").arg(blob)),
             qPrintable(q.lastError().text()));
    QVERIFY2(q.exec(QString("create table quv_script_projects (id integer primary key, name varchar(255),"
                            " flags integer, load_flags integer, project %1, project_version varchar(64),"
                            " owner varchar(64))").arg(blob)),
             qPrintable(q.lastError().text()));
    if (authority != "none") {
        q.prepare("insert into quv_crlcalist (id, ca, crl, \"caCert\") values (?, ?, ?, ?)");
        q.addBindValue(m_signer.issuer());
        q.addBindValue("Project CA");
        // Both lists are signed by the same authority; they differ only in whether they name 31,
        // the signer's number.
        q.addBindValue(TestPki::makeCrl(m_ca, authority == "revoked" ? QList<long>{31} : QList<long>{}));
        q.addBindValue(m_ca.certDer);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }
    ScriptProjectEntry source;
    // Name crm and version 2.4.1 in the row below lead to the base name crm_2, so the descriptor
    // must be packed under it.
    source.set_project(makeZip(signedEntries("crm_2", descriptor("crm", true), m_signer)));
    q.prepare("insert into quv_script_projects (id, name, flags, load_flags, project, project_version, owner)"
              " values (1, 'crm', 9, 3, ?, '2.4.1', 'c1')");
    // The row gets the archive in the form projectEncrypted() returns, not the plain zip given to
    // set_project().
    q.addBindValue(source.projectEncrypted());
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));

    bool opened = false;
    QSqlDatabase db = Database::open(fixture.url(), &opened);
    QVERIFY2(opened, qPrintable(Database::lastError()));
    ScriptProjectEntryList rows;
    // Empty criteria select the whole table, which holds one row.
    QVERIFY2(DatabaseEntry::findEntries(db, "quv_script_projects", CCriteria(), &rows),
             qPrintable(DatabaseEntry::lastError()));
    QCOMPARE(rows.getCount(), 1);
    {
        // The inner block ends the life of the loader before the database it was given is closed.
        ScriptProjectZipFileLoader loader(rows.at(0), db);
        QCOMPARE(loader.projectName(), QString("crm"));
        QCOMPARE(loader.signature().validCert(), certState);
        // The signature stays valid even for a revoked signer: validSig() is about the content and
        // validCert() about the certificate.
        QVERIFY(loader.signature().validSig());
        QCOMPARE(loader.codeFiles(1), QStringList({"C.js", "A.js"}));
        // The content comes back readable although both the project entries and the row column
        // were stored in enciphered form.
        QCOMPARE(loader.getFile("A.js"), QByteArray("function main() {}"));
    }
    Database::close(db);
}

// A project folder as a developer keeps it, signed through the descriptor file, then packed
// with the signed descriptor: it loads as validly signed and serves its files.
void tst_ScriptProjectZipLoader::signedFromFolderRoundTrip()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkpath("lib"));
    const Entries files{{"main.js", "function main() { return 1; }"}, {"lib/util.js", "var util = 2;"}};
    ScriptProject project(ScriptProject::ClientScript);
    project.setName("round");
    for (const auto &file : files) {
        project.addFile(ScriptProjectFile(file.first, ScriptProjectFile::Code, false));
        QVERIFY(writeFile(folder.filePath(file.first), file.second));
    }
    QVERIFY(writeFile(folder.filePath("round.xml"), project.serialize()));
    // Loading from the file gives the project its folder, and sign() reads the listed files from
    // there. The project built in memory has no such folder.
    ScriptProject fromDisk(ScriptProject::ClientScript);
    QVERIFY(fromDisk.loadFromFile(folder.filePath("round.xml")));
    int status = -1;
    const QByteArray signedDescriptor = fromDisk.sign(m_signer, &status);
    QCOMPARE(status, 0);

    const QString path = m_dir.filePath("round.zip");
    // The signed descriptor takes the place of the plain one, and the files are packed unchanged,
    // so their digests match.
    QVERIFY(writeFile(path, makeZip(Entries{{"round.xml", signedDescriptor}} + files)));
    ScriptProjectZipFileLoader loader(path);
    QCOMPARE(loader.projectName(), QString("round"));
    QVERIFY(!loader.signature().isEmpty());
    QVERIFY(loader.signature().validSig());
    QCOMPARE(loader.getFile("lib/util.js"), QByteArray("var util = 2;"));
    QCOMPARE(loader.getFile("main.js"), files.first().second);
    // Asked again after the reads, since reading an entry can take the validity away, as
    // filesChangedAfterSigning() shows.
    QVERIFY(loader.signature().validSig());

    // A listed file the folder lacks signs nothing.
    QVERIFY(QFile::remove(folder.filePath("lib/util.js")));
    // The expected message must be announced before the call that writes it; QtTest fails the test
    // if it does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ScriptProject::sign: project file lib/util.js cannot be read"));
    QVERIFY(fromDisk.sign(m_signer, &status).isEmpty());
    // The status held 0 from the first signing, so this value was written by the failed call.
    QCOMPARE(status, int(QUVSigner::NoContent));
}

void tst_ScriptProjectZipLoader::filesChangedAfterSigning_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("file");      // the file the warning names
    // Two kinds of project with four changes each give eight rows.
    for (const bool encrypted : {false, true}) {
        const char *kind = encrypted ? "encrypted" : "plain";
        QTest::addRow("%s: code replaced", kind) << encrypted << "replace" << "A.js";
        QTest::addRow("%s: listed file taken out", kind) << encrypted << "remove" << "B.js";
        QTest::addRow("%s: digest missing", kind) << encrypted << "no digest" << "lib/a.js";
        QTest::addRow("%s: unlisted entry read", kind) << encrypted << "extra" << "evil.js";
    }
}

void tst_ScriptProjectZipLoader::filesChangedAfterSigning()
{
    QFETCH(bool, encrypted);
    QFETCH(QString, change);
    QFETCH(QString, file);
    ScriptProject project = descriptor("crm", encrypted);
    Entries entries = signedEntries("crm", project, m_signer);
    QVERIFY(!entries.isEmpty());
    const QByteArray forged = "function main() { steal(); }";
    // The replaced code is enciphered where the project asks for it, so it deciphers well and only
    // its digest gives it away.
    const QByteArray stored = encrypted ? QUVSymetricCrypt::encrypt(forged) : forged;
    // Going backwards keeps the remaining indexes right when an entry is removed. Index 0 is the
    // descriptor and is left out.
    for (int i = entries.size() - 1; i > 0; --i) {
        if (entries.at(i).first != file)
            continue;
        if (change == "replace")
            entries[i].second = stored;
        else if (change == "remove")
            entries.removeAt(i);
    }
    // The digests were set on the project inside signedEntries(), so all of them are computed
    // again here from the same contents, except the one that is to be absent.
    if (change == "no digest") {
        // Signed by a tool that writes no digest for one file.
        for (ScriptProjectFile &f : project.filesRef())
            f.setHash(f.path() == file ? QString() : ScriptProjectFile::contentDigest(
                          f.path() == "A.js" ? QByteArray("function main() {}") : "// " + f.path().toUtf8()));
        // Only the descriptor is exchanged; the packed files stay as they were.
        entries.first().second = project.sign(m_signer);
    }
    // The entry is added after signing, so the signed descriptor does not list it.
    if (change == "extra")
        entries.append({file, stored});
    // crm.forged.zip is cut at the first dot to crm, which matches the packed crm.xml.
    const QString path = m_dir.filePath("crm.forged.zip");
    QVERIFY(writeFile(path, makeZip(entries)));

    // The path is escaped because the dot in a name such as A.js would otherwise match any
    // character.
    const QRegularExpression warning(QStringLiteral("file %1 .*not validly signed|entry %1 is not a file of the signed project")
                                         .arg(QRegularExpression::escape(file)));
    // For a listed file the warning is announced before the loader exists. An unlisted entry is
    // reported only when it is read, further down.
    if (change != "extra")
        QTest::ignoreMessage(QtWarningMsg, warning);
    // Taking B.js out causes a second message, from the attempt to open an entry that is not
    // there.
    if (change == "remove")
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("current file not set for B.js"));
    ScriptProjectZipFileLoader loader(path);
    // The project still loads; only its signature no longer counts.
    QCOMPARE(loader.projectName(), QString("crm"));
    QVERIFY(!loader.signature().isEmpty());
    if (change == "extra") {
        // An extra entry alone does no harm to the signature; asking for it returns nothing and
        // makes the signature invalid from then on.
        QVERIFY(loader.signature().validSig());
        QTest::ignoreMessage(QtWarningMsg, warning);
        QVERIFY(loader.getFile(file).isEmpty());
    } else if (change == "replace") {
        // A load that asks for no signature still reads the file; only the signature no longer counts.
        QCOMPARE(loader.getFile(file), forged);
    }
    // Whatever the change was, the signature is present but no longer valid at the end.
    QVERIFY(!loader.signature().validSig());
}

// Needs no display either; the SQL drivers work with a QCoreApplication.
QTEST_GUILESS_MAIN(tst_ScriptProjectZipLoader)
#include "tst_scriptprojectziploader.moc"
