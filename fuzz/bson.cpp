// Outside bytes into the BSON bridge: first byte picks the binary or the JSON form. Whatever
// comes in, parse must return (a value, an invalid value, or a BSonException) and never crash;
// what parses must write back out.
#include "bsonwrapper.h"

#include <QLoggingCategory>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*.warning=false\n*.debug=false"));
        return true;
    }();
    Q_UNUSED(quiet)
    if (size < 1)
        return 0;
    const bool binary = (data[0] & 1) != 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));
    try {
        bool ok = false;
        const QVariant value = BSonWrapper::parse(input, BSonValueFilter(), binary, &ok);
        if (ok && !value.isNull()) {
            BSonWrapper::stringify(value, BSonValueFilter(), true);
            BSonWrapper::stringify(value, BSonValueFilter(), false);
        }
    } catch (const BSonException &) {
    }
    return 0;
}
