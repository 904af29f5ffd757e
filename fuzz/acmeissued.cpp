// Fuzz target over what an ACME server issues, as the gateway takes it from the ACME client
// (whose protocol work is done by the client program it runs): the new key followed by the
// certificate and its chain, read as the server identity (PEM, certificate with its key) and
// as any format. A certificate read must carry its key when one was asked for, match it, and
// read back from its own DER as itself.
#include "certificate.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

void read(const QByteArray &bytes, int format)
{
    const Certificate cert = Certificate::loadFromMemory(bytes, format);
    if (cert.isNull())
        return;
    if (format & Certificate::ContentPrivateKey)
        check(cert.hasPrivateKey());
    const QByteArray der = cert.certEncoded();
    check(!der.isEmpty() && cert.id().size() == 40 && cert.certHash().size() == 64);
    const Certificate again(der);
    check(!again.isNull() && again == cert && again.id() == cert.id());
    check(again.subjectName() == cert.subjectName() && again.issuerName() == cert.issuerName()
          && again.serialNumber() == cert.serialNumber() && again.validTo() == cert.validTo());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    read(bytes, Certificate::FormatPem | Certificate::ContentCertificate | Certificate::ContentPrivateKey);
    read(bytes, Certificate::FormatAny | Certificate::ContentCertificate);
    return 0;
}
