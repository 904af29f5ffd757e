// Fuzz target over the readers of a document's stored audit trail: the stored form (compressed,
// plain or damaged), the signature check and the trail document in both of its forms. What a
// trail reads must survive being written and read again, or re-signing it would lose actions.
#include "cdocumentactions.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Texts compare as they are stored: a lone surrogate has no UTF-8 form and becomes U+FFFD in
// every store, so it may do so between two readings as well.
bool sameText(const QString &a, const QString &b)
{
    return a.toUtf8() == b.toUtf8();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qSetMessagePattern(QString());
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return true;
    }();
    (void)quiet;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    QByteArray unpacked;
    if (PrpObjectByteArraySigned::unpackStored(bytes, &unpacked)) {
        if (unpacked.size() > PrpObjectByteArraySigned::MaxStoredSize)
            abort();
    } else if (!unpacked.isEmpty()) {
        abort();
    }

    CDocumentActions stored;
    stored.setFlag(PrpBase::AcceptUnsigned);
    const auto result = stored.setStoredVal(bytes);
    const bool taken = result == PrpObjectByteArraySigned::SetSigned || result == PrpObjectByteArraySigned::SetUnsigned;
    if (taken == stored.isRefused())
        abort();

    const CDocumentActions first = CDocumentActions::fromXml(bytes);
    const CDocumentActions second = CDocumentActions::fromXml(first.toXml());
    if (second.size() != first.size())
        abort();
    for (int i = 0; i < first.size(); ++i) {
        const CDocumentAction &a = first.at(i);
        const CDocumentAction &b = second.at(i);
        if (a.type() != b.type() || !sameText(a.id(), b.id()) || !sameText(a.docId(), b.docId())
            || !sameText(a.data(), b.data()) || a.actionTime() != b.actionTime()
            || a.detailsCount() != b.detailsCount() || b.state() != 0)
            abort();
    }
    return 0;
}
