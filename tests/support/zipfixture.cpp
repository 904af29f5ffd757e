/*
 * Builds zip archives in memory with QuaZip, so tests need no archive files on disk.
 */
#include "zipfixture.h"

#include <QBuffer>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

namespace QuvTest {

QByteArray makeZip(const ZipEntries &entries)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    QuaZip zip(&buffer);
    if (!zip.open(QuaZip::mdCreate))
        return QByteArray();
    for (const auto &entry : entries) {
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(entry.first)))
            return QByteArray();
        file.write(entry.second);
        file.close();
    }
    // Closing writes the central directory into the buffer; without it bytes would not be a
    // readable archive.
    zip.close();
    return bytes;
}

} // namespace QuvTest
