#ifndef FAKEWORKERS_H
#define FAKEWORKERS_H

#include "testsupport.h"

#include <QString>

// The fake workers built under tests/support/fakes.
inline QString fakeProgram(const QString &name)
{
    return QuvTest::binaryDir() + QStringLiteral("/tests/support/fakes/bin/") + name;
}

#endif
