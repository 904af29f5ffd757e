// Fuzz target over the command and result document readers: whatever a reader accepts must be
// written again as a document that reads back to the same document.
#include "cplugincommand.h"
#include "cpluginresult.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

template<typename Document>
void checkRewrite(const QByteArray &bytes)
{
    Document first;
    if (!first.deserialize(bytes))
        return;
    const QByteArray written = first.serialize();
    Document second;
    if (!second.deserialize(written) || second.serialize() != written) {
        std::fprintf(stderr, "rewritten document does not read back:\n%s\n", written.constData());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    checkRewrite<CPluginCommand>(bytes);
    checkRewrite<CPluginResult>(bytes);
    return 0;
}
