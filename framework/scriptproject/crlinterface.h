#ifndef QUV_CRLINTERFACE_H
#define QUV_CRLINTERFACE_H

#include <QByteArray>

// What a holder of an authority's revocation list offers: the list and the authority's
// certificate.
class CrlInterface
{
public:
    virtual ~CrlInterface() = default;
    virtual QByteArray crl() const = 0;
    virtual QByteArray caCert() const = 0;
};

#endif
