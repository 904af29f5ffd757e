/*
 * Opens a zip archive, finds its descriptor entry and builds from it the project, the signer
 * record and the lists of code, web code and translation files. Loading from a path or a stored
 * row goes on to the overload taking a device, which calls readArchive(): descriptor first, then
 * signer, project and file digests. The archive stays open afterwards, because single files are
 * unpacked from it on request. m_zip reads from m_source, which for a stored row reads from
 * m_archive, so they are torn down in that order. A failed digest check, at load or on a later
 * read, clears the validity flag in the signature record.
 */
#include "scriptprojectziploader.h"

#include "ccrllist.h"
#include "certificate.h"
#include "databaseentry.h"
#include "quvexception.h"
#include "quvsigner.h"
#include "quvsymetriccrypt.h"
#include "scriptprojectentry.h"

#include <QAtomicInteger>
#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

namespace {
// One value for all loaders of the process, atomic so that it can be set while loaders in other
// threads read it. The initial value is 67,108,864 bytes.
QAtomicInteger<qint64> g_maxEntrySize(64 * 1024 * 1024);
}

// Opens nothing: until one of the loadCodeFiles() overloads is called, m_zip is null and
// loadFile() answers with empty bytes.
ScriptProjectZipFileLoader::ScriptProjectZipFileLoader(QObject *parent) : ScriptProjectLoader(parent) {}

ScriptProjectZipFileLoader::ScriptProjectZipFileLoader(const QString &fileName, QObject *parent)
    : ScriptProjectLoader(parent)
{
    // A default-constructed QSqlDatabase is not valid, which makes readSigner() leave the
    // certificate unjudged.
    loadCodeFiles(fileName, QSqlDatabase());
}

ScriptProjectZipFileLoader::ScriptProjectZipFileLoader(const QString &fileName, QSqlDatabase db, QObject *parent)
    : ScriptProjectLoader(parent)
{
    loadCodeFiles(fileName, db);
}

ScriptProjectZipFileLoader::ScriptProjectZipFileLoader(const ScriptProjectEntry &row, QSqlDatabase db,
                                                       QObject *parent)
    : ScriptProjectLoader(parent)
{
    loadCodeFiles(row, db);
}

ScriptProjectZipFileLoader::~ScriptProjectZipFileLoader()
{
    qDebug("ScriptProjectZipFileLoader::~ScriptProjectZipFileLoader: begin");
    // The zip goes first because it still refers to the device; the device goes before m_archive
    // because a QBuffer works directly on that byte array.
    closeArchive();
    qDebug("ScriptProjectZipFileLoader::~ScriptProjectZipFileLoader: begin");
    delete m_source;
    delete m_archive;
}

qint64 ScriptProjectZipFileLoader::maxEntrySize()
{
    return g_maxEntrySize.loadAcquire();
}

void ScriptProjectZipFileLoader::setMaxEntrySize(qint64 bytes)
{
    g_maxEntrySize.storeRelease(bytes);
}

QString ScriptProjectZipFileLoader::fileBaseName(const QString &fileName)
{
    return QFileInfo(fileName).baseName();
}

// Name crm with version 1.2.3 gives "crm_1.2.3" and is cut to "crm_1", so the descriptor entry is
// crm_1.xml. A dot in the name itself cuts there already, and the version is then lost.
QString ScriptProjectZipFileLoader::rowBaseName(const QString &name, const QString &version)
{
    const QString text = name + QLatin1Char('_') + version;
    const int dot = text.indexOf(QLatin1Char('.'));
    return dot < 0 ? text : text.left(dot);
}

void ScriptProjectZipFileLoader::closeArchive()
{
    if (m_zip) {
        m_zip->close();
        delete m_zip;
        m_zip = nullptr;
    }
}

void ScriptProjectZipFileLoader::loadCodeFiles(const QString &fileName, QSqlDatabase db)
{
    qDebug().noquote() << "ScriptProjectZipFileLoader::loadCodeFiles: begin, filename=" << fileName;
    auto *file = new QFile(fileName);
    if (!file->open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "ScriptProjectZipFileLoader::loadCodeFiles: failed to open project zip file="
                             << fileName << "for reading; error=" << file->errorString();
        // The device has not been handed over yet, so this branch frees it itself, after the error
        // text has been taken from it.
        setError(ScriptProject::NotAProject, file->errorString());
        delete file;
        return;
    }
    loadCodeFiles(file, fileBaseName(fileName), db);
    qDebug("ScriptProjectZipFileLoader::loadCodeFiles: end");
}

void ScriptProjectZipFileLoader::loadCodeFiles(const ScriptProjectEntry &row, QSqlDatabase db)
{
    qDebug().noquote() << "ScriptProjectZipFileLoader::loadCodeFiles: begin, project name=" << row.name();
    // The old zip and device must be gone before the byte array they read from is replaced.
    // Setting m_source to null keeps the device overload from deleting the old device a second
    // time.
    closeArchive();
    delete m_source;
    m_source = nullptr;
    delete m_archive;
    m_archive = new QByteArray(row.project());
    auto *buffer = new QBuffer(m_archive);
    if (!buffer->open(QIODevice::ReadOnly)) {
        qWarning().noquote()
            << "ScriptProjectZipFileLoader::loadCodeFiles: failed to open project zip mem buffer for reading; error="
            << buffer->errorString();
        delete buffer;
        return;
    }
    loadCodeFiles(buffer, rowBaseName(row.name(), row.project_version()), db);
    qDebug("ScriptProjectZipFileLoader::loadCodeFiles: end");
}

void ScriptProjectZipFileLoader::loadCodeFiles(QIODevice *source, const QString &baseName, QSqlDatabase db)
{
    qDebug().noquote() << "ScriptProjectZipFileLoader::loadCodeFiles: begin, base project name=" << baseName;
    closeArchive();
    // Passing the device already held keeps it open for another read; a different one replaces and
    // frees the old, whose zip was closed just above.
    if (m_source != source) {
        delete m_source;
        m_source = source;
    }
    // Must be set before readArchive(), since projectFile() builds the descriptor's entry name
    // from it.
    m_baseName = baseName;
    try {
        readArchive(baseName, db);
    } catch (const QUVException &e) {
        qWarning().noquote() << "ScriptProjectZipFileLoader::loadCodeFiles(): " << e.getInfoLines().join(QLatin1Char('\n'));
        // With the zip gone, later loadFile() calls return empty bytes instead of reading from a
        // half-read archive.
        closeArchive();
    }
    qDebug("ScriptProjectZipFileLoader::loadCodeFiles: end");
}

void ScriptProjectZipFileLoader::readArchive(const QString &baseName, QSqlDatabase db)
{
    m_zip = new QuaZip(m_source);
    if (!m_zip->open(QuaZip::mdUnzip)) {
        qWarning() << "ScriptQuaZIP::loadCodeFiles: failed to open zip file from io device; error="
                   << m_zip->getZipError();
        setError(ScriptProject::NotAProject, QStringLiteral("not a zip archive"));
        return;
    }

    const QByteArray descriptor = projectFile();
    // loadFile() returns empty for a missing, oversized or damaged entry alike, so each of these
    // ends here; the log tells them apart.
    if (descriptor.isEmpty()) {
        setError(ScriptProject::NotAProject, QStringLiteral("no project descriptor ") + baseName
                                                 + QStringLiteral(".xml in the archive"));
        return;
    }
    // Has to come before checkFileDigests(), which does nothing unless a valid signature is
    // already on record.
    readSigner(descriptor, db);

    ScriptProject project(ScriptProject::ClientScript);
    if (!project.load(descriptor)) {
        // The loader keeps an empty project, carrying why the descriptor was refused.
        setError(project.error(), project.errorString());
        return;
    }
    m_projectName = project.name();
    // Taken over before the digests are checked, because that check reads the files through
    // m_encrypted and compares deciphered content.
    m_encrypted = project.encrypted();
    setProject(project);
    checkFileDigests(project);
    m_codeFiles.clear();
    m_webCodeFiles.clear();
    m_translationFiles.clear();
    for (const ScriptProjectFile &file : project.filesRef()) {
        switch (file.type()) {
        case ScriptProjectFile::Code:
            // Preprocess files go in front of all others, and among themselves they end up in
            // reverse order. A descriptor listing A, P1, B, P2, with P1 and P2 marked preprocess,
            // gives P2, P1, A, B.
            if (file.preprocess())
                m_codeFiles.prepend(qMakePair(file.path(), file.loadFlags()));
            else
                m_codeFiles.append(qMakePair(file.path(), file.loadFlags()));
            break;
        case ScriptProjectFile::WebCode:
            m_webCodeFiles.append(file.path());
            break;
        case ScriptProjectFile::TranslationQm:
            m_translationFiles.append(file.path());
            break;
        default:
            break;
        }
    }
}

void ScriptProjectZipFileLoader::readSigner(const QByteArray &descriptor, QSqlDatabase db)
{
    if (!QUVSigner::isSignedXml(descriptor))
        return;
    QUVSigner signer;
    if (!signer.xmlVerify(descriptor)) {
        qWarning("ScriptProjectZipFileLoader::loadCodeFiles: signed descriptor does not verify");
        return;
    }
    const Certificate cert(signer.getCertificate(0));
    const QString issuer = cert.issuer();
    // 0 means not judged, which also remains when the lookup fails or finds no row for the issuer;
    // 1 means validity() returned 1 for the authority's data and the signing time, and -1 stands
    // for any other result.
    int certState = 0;
    if (db.isValid()) {
        CCrlList rows;
        // The identifier travels as a bound value.
        const bool found = DatabaseEntry::findEntries(db, QStringLiteral("quv_crlcalist"),
                                                      CCriteria(QStringLiteral("id"), CCriteria::Equal, issuer),
                                                      &rows);
        if (!found)
            qWarning().noquote() << "ScriptProjectZipFileLoader::loadCodeFiles: authority lookup failed;"
                                 << DatabaseEntry::lastError();
        if (found && !rows.isEmpty()) {
            const CCrl &authority = rows.first();
            certState = cert.validity(authority.crl(), authority.caCert(), signer.getSigningTime(0)) == 1 ? 1 : -1;
        }
    }
    qDebug() << "ScriptProjectZipFileLoader::loadCodeFiles: signer" << cert.subjectName() << "certificate state"
             << certState;
    setSignature(ScriptProject::signerRecord(signer, certState));
}

bool ScriptProjectZipFileLoader::signatureStillValid() const
{
    const CSignature sig = signature();
    return !sig.isEmpty() && sig.validSig();
}

void ScriptProjectZipFileLoader::markNotValidlySigned()
{
    // signature() returns a copy, so the changed record has to be stored again. Everything but the
    // flag is kept, so the signer can still be read.
    CSignature sig = signature();
    sig.setValidSig(false);
    setSignature(sig);
}

// A signature over the descriptor says nothing about the entries beside it unless each file
// carries the digest that signing wrote; a file without one, or whose bytes differ, makes
// the project count as not validly signed.
void ScriptProjectZipFileLoader::checkFileDigests(const ScriptProject &project)
{
    if (!signatureStillValid())
        return;
    for (const ScriptProjectFile &file : project.filesRef()) {
        // One bad file settles the matter: fileMatchesDigest() has already logged it and cleared
        // the flag, so the remaining files need not be unpacked.
        if (!fileMatchesDigest(file, loadFile(file.path(), m_encrypted)))
            return;
    }
}

bool ScriptProjectZipFileLoader::fileMatchesDigest(const ScriptProjectFile &file, const QByteArray &content)
{
    const char *reason = nullptr;
    if (file.hash().isEmpty())
        reason = "carries no digest";
    else if (ScriptProjectFile::contentDigest(content) != file.hash())
        reason = "differs from its signed digest";
    if (!reason)
        return true;
    qWarning().noquote() << "ScriptProjectZipFileLoader::loadCodeFiles: file" << file.path() << reason
                         << "; the project is not validly signed";
    markNotValidlySigned();
    return false;
}

QByteArray ScriptProjectZipFileLoader::projectFile()
{
    // The descriptor is what says whether the project is encrypted, so it has to be readable
    // before m_encrypted is known.
    return loadFile(m_baseName + QStringLiteral(".xml"), false);
}

QByteArray ScriptProjectZipFileLoader::loadFile(const QString &path, bool decipher)
{
    if (!m_zip || !m_zip->isOpen()) {
        qWarning("ScriptProjectZipFileLoader::loadFile: zip not open");
        return QByteArray();
    }
    if (!m_zip->setCurrentFile(path)) {
        qWarning().noquote() << "ScriptProjectZipFileLoader::loadFile: current file not set for" << path
                             << m_zip->getZipError();
        return QByteArray();
    }
    // Read once, so that a change of the setting during the call cannot give the two size checks
    // different limits.
    const qint64 limit = maxEntrySize();
    QuaZipFileInfo64 info;
    if (m_zip->getCurrentFileInfo(&info) && info.uncompressedSize > quint64(limit)) {
        qWarning().noquote() << "ScriptProjectZipFileLoader::loadFile: entry" << path << "too large:"
                             << info.uncompressedSize << "bytes, limit" << limit;
        return QByteArray();
    }
    QuaZipFile entry(m_zip);
    if (!entry.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "ScriptProjectZipFileLoader::loadFile: failed to open file for reading " << path
                             << m_zip->getZipError() << entry.getZipError();
        return QByteArray();
    }
    // The recorded size is the archive's own word; the read is bounded as well.
    QByteArray bytes;
    char chunk[65536];
    bool tooLarge = false;
    for (;;) {
        const qint64 n = entry.read(chunk, sizeof(chunk));
        if (n <= 0)
            break;
        // Checked before appending, so the result never grows past the limit. At 64 MiB, 1024 full
        // chunks of 65,536 bytes just fit, and one more byte stops the loop.
        if (bytes.size() + n > limit) {
            tooLarge = true;
            break;
        }
        bytes.append(chunk, int(n));
    }
    entry.close();
    if (tooLarge) {
        qWarning().noquote() << "ScriptProjectZipFileLoader::loadFile: entry" << path << "unpacks past the limit"
                             << limit;
        return QByteArray();
    }
    // read() ends the loop on an error as well as at the end of the entry, so only this test tells
    // the two apart. It follows close() because the checksum of a fully read entry is verified
    // there.
    if (entry.getZipError() != UNZ_OK) {
        qWarning().noquote() << "ScriptProjectZipFileLoader::loadFile: damaged entry" << path
                             << entry.getZipError();
        return QByteArray();
    }
    if (decipher) {
        const QByteArray plain = QUVSymetricCrypt::decrypt(bytes, QByteArray());
        // An empty entry has nothing to decipher and is not reported. In the other case the caller
        // gets the null result, the same as for an unreadable file.
        if (plain.isNull() && !bytes.isEmpty())
            qWarning().noquote() << "ScriptProjectZipFileLoader::loadFile: entry" << path << "does not decipher";
        bytes = plain;
    }
    return bytes;
}

QString ScriptProjectZipFileLoader::projectName() const
{
    return m_projectName;
}

QStringList ScriptProjectZipFileLoader::codeFiles(int loadFlags) const
{
    QStringList list;
    for (const auto &file : m_codeFiles) {
        // One shared bit is enough. For loadFlags 6, a file with flags 4 is taken (6 & 4 = 4) and
        // one with flags 1 is skipped; loadFlags 0 takes every file, and a file with flags 0 is
        // taken only then.
        if (loadFlags != 0 && (file.second & loadFlags) == 0)
            continue;
        // Filter entries are compared with the whole path; an empty filter lets all files through.
        if (!m_filter.isEmpty() && !m_filter.contains(file.first))
            continue;
        list.append(file.first);
    }
    return list;
}

QStringList ScriptProjectZipFileLoader::webCodeFiles() const
{
    return m_webCodeFiles;
}

QStringList ScriptProjectZipFileLoader::translatorQmFiles() const
{
    return m_translationFiles;
}

QByteArray ScriptProjectZipFileLoader::loadFile(const QString &path)
{
    const QByteArray bytes = loadFile(path, m_encrypted);
    // A caller may already have admitted the project for its signature: it gets only bytes
    // that the signature covers, never an entry beside the listed files or a changed one.
    if (!signatureStillValid() || path == m_baseName + QStringLiteral(".xml"))
        return bytes;
    bool listed = false;
    // listed tells a path missing from the descriptor apart from a listed file, as findFile()
    // returns a ScriptProjectFile either way.
    const ScriptProjectFile file = project().findFile(path, &listed);
    if (!listed) {
        qWarning().noquote() << "ScriptProjectZipFileLoader::loadFile: entry" << path
                             << "is not a file of the signed project; refused";
        markNotValidlySigned();
        return QByteArray();
    }
    return fileMatchesDigest(file, bytes) ? bytes : QByteArray();
}
