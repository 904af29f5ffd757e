#ifndef QUV_ZIPSESSIONSOURCE_P_H
#define QUV_ZIPSESSIONSOURCE_P_H

#include "xmlsessionsource_p.h"
#include "zipsessionsource.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

class ZipSessionSourcePrivate : public XmlSessionSourcePrivate
{
public:
    ZipSessionSourcePrivate(const QString &fileName, const QByteArray &password);
    ~ZipSessionSourcePrivate() override;

    // A new entry of that name with its document start; false (last error set) when the archive
    // refused it.
    bool openEntry(const QString &name);
    // Ends the open elements of the current entry and closes it; false when the entry refused
    // bytes.
    bool endEntry();

    QByteArray m_baPassword;
    std::unique_ptr<QuaZip> m_pZip;
    std::unique_ptr<QuaZipFile> m_pCurrentFile;
};

#endif
