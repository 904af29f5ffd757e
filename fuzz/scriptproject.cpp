// Outside bytes into the script project descriptor reader (descriptors arrive in project
// archives from the database). Whatever comes in, load must return; a descriptor it accepts
// must write out as a descriptor that loads again with the same content.
#include "scriptproject.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*.warning=false\n*.debug=false"));
        return true;
    }();
    Q_UNUSED(quiet)
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    ScriptProject project;
    if (!project.load(input))
        return 0;
    const QByteArray written = project.serialize();
    ScriptProject again;
    if (!again.load(written) || again.serialize() != written)
        abort();
    project.authorizationsSerialized();
    return 0;
}
