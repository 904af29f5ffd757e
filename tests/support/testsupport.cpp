/*
 * Reads the test run's settings from the environment on each call.
 */
#include "testsupport.h"

#include <QtGlobal>

namespace QuvTest {

QString sourceDir()
{
    return qEnvironmentVariable("QUV_TEST_SOURCE_DIR");
}

QString binaryDir()
{
    return qEnvironmentVariable("QUV_TEST_BINARY_DIR");
}

QString pgUrl()
{
    return qEnvironmentVariable("QUV_TEST_PG_URL");
}

bool pgRequired()
{
    // Any non-empty value counts, so CI=false requires PostgreSQL too.
    return !qEnvironmentVariableIsEmpty("CI") || !qEnvironmentVariableIsEmpty("QUV_TEST_PG_REQUIRED");
}

} // namespace QuvTest
