#ifndef QUV_ZIPSESSIONSOURCE_H
#define QUV_ZIPSESSIONSOURCE_H

#include "xmlsessionsource.h"

#include <QByteArray>

class ZipSessionSourcePrivate;

// The zip export file: "index.xml" with the header, then one "<table>.xml" per table, each a
// document of the XML export's form, deflated. With a password every entry gets the zip
// format's traditional encryption, which ordinary zip tools open; it keeps the data from casual
// readers only, not from anyone who sets out to break it. The password is never logged.
class ZipSessionSource : public XmlSessionSource
{
    Q_DECLARE_PRIVATE(ZipSessionSource)
public:
    ZipSessionSource(const QString &fileName, const QByteArray &password);
    ZipSessionSource();

    int classType() const override;

    // Write-only creates the archive with its "index.xml" entry, read-only opens it for reading;
    // any other mode fails. A failure leaves the archive's error code, in decimal, as last error.
    bool open(QIODevice::OpenMode mode) override;
    // Ends what is open in the current entry, then the archive and the file; false when any of
    // them refused bytes.
    bool close() override;
    void setTableName(const QString &name) override;

protected:
    explicit ZipSessionSource(ZipSessionSourcePrivate &dd);
};

#endif
