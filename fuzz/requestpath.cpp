// Fuzz target over the gateway's one form of a request path: whatever a client writes as its
// target, the canonical path has no empty, "." or ".." segment, is reached again from its own
// rebuilt target (one form only), and the routed parts taken from it are parts of it.
#include "mobilerequestpath.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void checkAt(bool condition, int line)
{
    if (!condition) {
        fprintf(stderr, "requestpath: check on line %d failed\n", line);
        abort();
    }
}
#define check(condition) checkAt((condition), __LINE__)

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString target = QString::fromLatin1(reinterpret_cast<const char *>(data), int(size));
    if (!target.startsWith(QLatin1Char('/')))
        target.prepend(QLatin1Char('/'));
    QString canonical;
    if (!MobileRequestPath::canonicalPath(MobileRequestPath::decodedPath(target), &canonical))
        return 0;
    check(canonical.startsWith(QLatin1Char('/')));
    check(!canonical.contains(QLatin1String("//")));
    check(!canonical.contains(QChar(0)));
    const QVector<QStringRef> segments = canonical.splitRef(QLatin1Char('/'));
    for (int i = 1; i < segments.size(); ++i) {
        check(segments.at(i) != QLatin1String(".") && segments.at(i) != QLatin1String(".."));
        check(!segments.at(i).isEmpty() || i == segments.size() - 1);
    }
    // The target the handlers see leads to the same canonical path.
    const QString rebuilt = MobileRequestPath::canonicalTarget(canonical, target);
    QString again;
    check(MobileRequestPath::canonicalPath(MobileRequestPath::decodedPath(rebuilt), &again));
    check(again == canonical);
    const MobileRequestPath path(canonical, nullptr, rebuilt);
    check(canonical.endsWith(path.effectivePath()));
    return 0;
}
