#ifndef QUVATTACHMENT_H
#define QUVATTACHMENT_H

#include <QString>
#include <QVariant>

// One attachment of an envelope. data holds a string for "quoted-printable" and a byte array
// for "base64"; a default attachment has no data (an invalid variant).
class QUVAttachment
{
public:
    QString contentType;
    QString fileName;
    QString transferEncoding;
    QVariant data;
};

#endif
