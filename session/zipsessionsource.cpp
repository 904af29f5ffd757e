/*
 * Writes the backup as a zip archive in which index.xml and each table are separate XML documents.
 * open starts index.xml, which takes the backup type, version and table list; setTableName ends
 * the current entry and opens one named after the table. The inherited methods do the writing,
 * since openEntry points their writer at the entry instead of the file. One entry is open at a
 * time, and close ends it before the archive and the file.
 */
#include "zipsessionsource.h"
#include "zipsessionsource_p.h"

#include <quazip/quazipnewinfo.h>
#include <quazip/unzip.h>

#include <QDebug>

ZipSessionSourcePrivate::ZipSessionSourcePrivate(const QString &fileName, const QByteArray &password)
    : XmlSessionSourcePrivate(fileName)
    , m_baPassword(password)
{
}

// Entry, then archive, then the writers on them, before the file they all work on.
ZipSessionSourcePrivate::~ZipSessionSourcePrivate()
{
    m_pReader.reset();
    m_pWriter.reset();
    m_pCurrentFile.reset();
    m_pZip.reset();
}

bool ZipSessionSourcePrivate::openEntry(const QString &name)
{
    m_pCurrentFile.reset(new QuaZipFile(m_pZip.get()));
    // QuaZipNewInfo stamps the entry with the current time.
    const QuaZipNewInfo info(name);
    // A null pointer means an entry without encryption, so an empty password is not passed on as
    // one.
    const char *password = m_baPassword.isEmpty() ? nullptr : m_baPassword.constData();
    if (!m_pCurrentFile->open(QIODevice::WriteOnly, info, password, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION)) {
        // The message takes its code from the entry object, so it is built before the reset.
        writeFailed(QStringLiteral("zip entry %1: code %2").arg(name).arg(m_pCurrentFile->getZipError()));
        m_pCurrentFile.reset();
        return false;
    }
    startDocument(m_pCurrentFile.get());
    return true;
}

bool ZipSessionSourcePrivate::endEntry()
{
    endTable();
    // Without an open entry, as in read mode, there is nothing to end, and the result just tells
    // whether an earlier write failed.
    if (!m_pCurrentFile)
        return !m_bWriteFailed;
    if (m_pWriter) {
        m_pWriter->writeEndElement();
        m_pWriter->writeEndDocument();
        writerIntact(m_pCurrentFile.get());
    }
    // The writer points to the entry, so it is dropped before the entry is closed and deleted.
    m_pWriter.reset();
    m_pReader.reset();
    m_pCurrentFile->close();
    // Closing flushes the last compressed data, so its error can be read only afterwards.
    if (m_pCurrentFile->getZipError() != UNZ_OK)
        writeFailed(QStringLiteral("zip entry: code %1").arg(m_pCurrentFile->getZipError()));
    m_pCurrentFile.reset();
    return !m_bWriteFailed;
}

ZipSessionSource::ZipSessionSource(const QString &fileName, const QByteArray &password)
    : XmlSessionSource(*new ZipSessionSourcePrivate(fileName, password))
{
}

ZipSessionSource::ZipSessionSource()
    : XmlSessionSource(*new ZipSessionSourcePrivate(QString(), QByteArray()))
{
}

ZipSessionSource::ZipSessionSource(ZipSessionSourcePrivate &dd)
    : XmlSessionSource(dd)
{
}

int ZipSessionSource::classType() const
{
    return ZipSource;
}

bool ZipSessionSource::open(QIODevice::OpenMode mode)
{
    Q_D(ZipSessionSource);
    // Calls the file class directly: XmlSessionSource::open would start an XML document on the
    // bare file, outside the archive.
    if (!FileSessionSource::open(mode))
        return false;
    d->m_pZip.reset(new QuaZip(d->m_pDevice.get()));
    int code = UNZ_OK;
    if (mode == QIODevice::ReadOnly) {
        if (!d->m_pZip->open(QuaZip::mdUnzip))
            code = d->m_pZip->getZipError();
    } else if (mode == QIODevice::WriteOnly) {
        // If the entry fails while the archive itself reports no error, an internal error code
        // stands in, so that the failure is not taken for success below.
        if (!d->m_pZip->open(QuaZip::mdCreate))
            code = d->m_pZip->getZipError();
        else if (!d->openEntry(QStringLiteral("index.xml")))
            code = d->m_pZip->getZipError() != UNZ_OK ? d->m_pZip->getZipError() : UNZ_INTERNALERROR;
    } else {
        // The archive is either written or read, never both.
        code = UNZ_PARAMERROR;
    }
    if (code == UNZ_OK && d->m_pZip->isOpen())
        return true;
    // The archive is not open though no step gave a code; the last error must still not read as
    // UNZ_OK.
    if (code == UNZ_OK)
        code = UNZ_INTERNALERROR;
    d->m_qsLastError = QString::number(code);
    qWarning().noquote() << "ZipSessionSource::open: failed with code=" + d->m_qsLastError;
    d->m_pCurrentFile.reset();
    d->m_pWriter.reset();
    d->m_pZip.reset();
    d->m_pDevice->close();
    return false;
}

bool ZipSessionSource::close()
{
    Q_D(ZipSessionSource);
    if (isOpen()) {
        // The entry must be complete before the archive closes, because closing writes the
        // directory that lists the entries. The file comes last, as the archive writes to it.
        d->endEntry();
        d->m_pReader.reset();
        if (d->m_pZip && d->m_pZip->isOpen()) {
            d->m_pZip->close();
            if (d->m_pZip->getZipError() != UNZ_OK)
                d->writeFailed(QStringLiteral("zip archive: code %1").arg(d->m_pZip->getZipError()));
        }
    }
    return FileSessionSource::close();
}

void ZipSessionSource::setTableName(const QString &name)
{
    Q_D(ZipSessionSource);
    d->endEntry();
    SessionSource::setTableName(name);
    if (!d->m_pZip || !d->m_pZip->isOpen() || d->m_pZip->getMode() != QuaZip::mdCreate)
        return;
    // A blocked table still gets its entry, holding the root element only.
    if (d->openEntry(name + QStringLiteral(".xml")))
        d->startTable();
}
