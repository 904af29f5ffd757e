// Outside bytes read as an automation wrapper and as an automation response in both forms.
// Reading must end, never crash; a wrapper that was read writes and reads again with the same
// type and attribute keys.
#include "automationresponse.h"
#include "automationwrapper.h"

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
    const AutomationResponse fromBytes(bytes);
    const AutomationResponse fromText(QString::fromUtf8(bytes));
    fromBytes.serializeToXml();
    fromText.serializeToCatalog(QString());

    AutomationWrapper wrapper;
    if (!wrapper.process(bytes))
        return 0;
    AutomationWrapper again;
    if (!again.process(wrapper.serialize()) || again.type() != wrapper.type()
        || again.attributes().keys() != wrapper.attributes().keys())
        abort();
    return 0;
}
