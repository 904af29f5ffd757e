/*
 * Owns one optional file and carries it through opening, write checks and closing. The file object
 * is made from the name at construction; without a name there is none, so open gives false and
 * position and size give 0. A failed write sets a flag that nothing here clears, so close keeps
 * giving false from then on, even after the file was opened again.
 */
#include "filesessionsource.h"
#include "filesessionsource_p.h"

#include <QDebug>

FileSessionSourcePrivate::FileSessionSourcePrivate(const QString &fileName)
{
    if (!fileName.isEmpty())
        m_pDevice.reset(new QFile(fileName));
}

FileSessionSourcePrivate::~FileSessionSourcePrivate() = default;

bool FileSessionSourcePrivate::writeFailed(const QString &deviceText)
{
    if (!m_bWriteFailed) {
        m_bWriteFailed = true;
        // A short write sets no system error, so the device knows no reason of its own.
        const bool vague = deviceText.isEmpty() || deviceText == QLatin1String("Unknown error");
        // A text such as "No space left on device" is kept behind the prefix; an empty or unknown
        // one is replaced by the likely cause.
        m_qsLastError = QStringLiteral("write failed: ")
            + (vague ? QStringLiteral("the file system took fewer bytes than were written (disk full or file too large)")
                     : deviceText);
        qWarning().noquote() << "FileSessionSource: " + m_qsLastError
                                    + (m_pDevice ? QStringLiteral(" (") + m_pDevice->fileName() + QLatin1Char(')') : QString());
    }
    return false;
}

FileSessionSource::FileSessionSource(const QString &fileName)
    : SessionSource(*new FileSessionSourcePrivate(fileName))
{
}

FileSessionSource::FileSessionSource()
    : SessionSource(*new FileSessionSourcePrivate)
{
}

FileSessionSource::FileSessionSource(FileSessionSourcePrivate &dd)
    : SessionSource(dd)
{
}

int FileSessionSource::classType() const
{
    return FileSource;
}

qint64 FileSessionSource::position() const
{
    Q_D(const FileSessionSource);
    return d->m_pDevice ? d->m_pDevice->pos() : 0;
}

bool FileSessionSource::open(QIODevice::OpenMode mode)
{
    Q_D(FileSessionSource);
    if (!d->m_pDevice)
        return false;
    const bool opened = d->m_pDevice->isOpen();
    qDebug() << "FileSessionSource::open: opened=" << (opened ? "true" : "false");
    // The mode asked for is not compared with the one the file was opened in.
    if (opened)
        return true;
    if (d->m_pDevice->open(mode))
        return true;
    d->m_qsLastError = d->m_pDevice->errorString();
    return false;
}

bool FileSessionSource::isOpen() const
{
    Q_D(const FileSessionSource);
    return d->m_pDevice && d->m_pDevice->isOpen();
}

bool FileSessionSource::close()
{
    Q_D(FileSessionSource);
    qDebug() << "FileSessionSource::close";
    // With nothing open there is nothing to write out, but an earlier write failure is still
    // reported.
    if (!d->m_pDevice || !d->m_pDevice->isOpen())
        return !d->hasWriteFailed();
    // Asked before closing, because a closed device no longer counts as writable.
    const bool writing = d->m_pDevice->isWritable();
    // Buffered bytes go out here; a failure of this last write is the one a full disk gives most
    // often.
    if (writing && !d->m_pDevice->flush())
        d->writeFailed(d->m_pDevice->errorString());
    d->m_pDevice->close();
    // Closing can fail by itself after a good flush. If the flush failed already, writeFailed
    // keeps that first reason.
    if (writing && d->m_pDevice->error() != QFileDevice::NoError)
        d->writeFailed(d->m_pDevice->errorString());
    return !d->hasWriteFailed();
}

QString FileSessionSource::fileName() const
{
    Q_D(const FileSessionSource);
    return d->m_pDevice ? d->m_pDevice->fileName() : QString();
}

qint64 FileSessionSource::fileSize() const
{
    Q_D(const FileSessionSource);
    return d->m_pDevice ? d->m_pDevice->size() : 0;
}
