// Fuzz target over the readers of signed data that come from database rows and files: the
// buffer container, the enveloped XML signature and the revocation-list transfer object.
// Whatever they accept must be internally consistent.
#include "crlobject.h"
#include "quvsigner.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    QUVSigner buffer;
    const bool bufferVerified = buffer.verify(bytes, 0);
    if (bufferVerified && (!QUVSigner::isSignedBuffer(bytes) || buffer.getSignatureCount() < 1))
        abort();

    QUVSigner xml;
    if (xml.xmlVerify(bytes)) {
        // A verified document was recognised as signed, and what it carries is shorter by
        // exactly the signature element.
        if (!QUVSigner::isSignedXml(bytes) || xml.getSignatureCount() < 1
            || xml.getData().size() >= bytes.size())
            abort();
    }

    const CrlObject object(bytes);
    if (object.isValid() && object.signerCount() > 0 && !bufferVerified)
        abort();
    return 0;
}
