#ifndef QUV_TESTSUPPORT_H
#define QUV_TESTSUPPORT_H

#include <QString>

// Small facts about the test run that every test folder needs.
namespace QuvTest {

// Top of the source tree (fixtures live below it).
QString sourceDir();
// Top of the build tree (fakes and programs live below it).
QString binaryDir();
// URL of the throwaway PostgreSQL cluster that scripts/test.sh starts, or empty.
QString pgUrl();
// True when a missing PostgreSQL must fail the test instead of skipping it (CI, or test.sh).
bool pgRequired();

} // namespace QuvTest

#endif
