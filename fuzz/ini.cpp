// Fuzz target over the ini text reader: whatever it reads must come back unchanged when written
// and read again, and a key and value that setValue accepts must survive the file form.
#include "inisettings.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool sameContent(const IniSettings &a, const IniSettings &b)
{
    const QStringList keys = a.keys();
    if (keys != b.keys())
        return false;
    for (const QString &key : keys) {
        if (a.value(key) != b.value(key))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    IniSettings read;
    read.readFromMemory(bytes);
    IniSettings again;
    again.readFromMemory(read.toByteArray());
    if (!sameContent(read, again))
        std::abort();

    // The input up to its first zero byte is a key, the rest a value.
    const int zero = bytes.indexOf('\0');
    if (zero >= 0) {
        const QString key = QString::fromUtf8(bytes.left(zero));
        const QString value = QString::fromUtf8(bytes.mid(zero + 1));
        IniSettings written;
        if (written.setValue(key, value)) {
            IniSettings back;
            back.readFromMemory(written.toByteArray());
            if (back.keys() != QStringList{key} || back.value(key) != value)
                std::abort();
        }
    }
    return 0;
}
