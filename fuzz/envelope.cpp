// Outside bytes read as a plain envelope. Reading must end with an envelope, valid or not, never
// a crash; what it accepts must survive writing and reading again, and the decompressed bodies
// stay under the shared output cap.
#include "qtcompress.h"
#include "quvenvelopedata.h"
#include "quvsigner.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
        return true;
    }();
    Q_UNUSED(quiet)
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QUVEnvelopeData envelope(bytes, QUVData::NotSigned);
    if (!envelope.isValid())
        return 0;
    if (envelope.document().size() > QuvInflateOutputLimit || envelope.emailBody().size() > QuvInflateOutputLimit)
        abort();
    for (int i = 0; i < envelope.countAttachments(); ++i)
        envelope.getAttachment(i);
    envelope.getAttachment(envelope.countAttachments());

    // What was read, written in the base64 form, reads back with the same bodies (a signed
    // document travels as Latin-1 text, so only its presence is compared; header texts lose the
    // characters XML cannot carry).
    const int packaged = envelope.countEnvelopesInPackage();
    QUVEnvelopeData again(envelope.serialize(), QUVData::NotSigned);
    if (!again.isValid() || again.document().isEmpty() != envelope.document().isEmpty()
        || (!QUVSigner::isSignedBuffer(envelope.document()) && again.document() != envelope.document())
        || again.emailBody() != envelope.emailBody() || again.countEnvelopesInPackage() != packaged
        || again.countAttachments() != envelope.countAttachments())
        abort();
    return 0;
}
