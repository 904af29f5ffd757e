#ifndef QUV_TEST_FREEPORTS_H
#define QUV_TEST_FREEPORTS_H

#include <QRandomGenerator>

// Loopback ports for tests that must start servers on given ports.
namespace QuvTest {

// True when nothing listens on the port on any address right now.
bool isPortFree(int port);

// The first of `count` consecutive free ports: `preferred` when it can be, else the first free
// run found from `searchFrom` upwards, below `searchTo` (so that parallel test runs holding some
// ports do not fail this one); 0 if there is none.
int freePortRun(int preferred, int count, int searchFrom, int searchTo);

// A port free now, from a random start between 30000 and 50000 (parallel runs seldom meet);
// 0 if there is none.
inline int freePort()
{
    return freePortRun(30000 + QRandomGenerator::global()->bounded(20000), 1, 30000, 60000);
}

// Up to five free ports from a random start between 30000 and 50000, each handed to `listen`
// until it accepts one (another test may take a port between the check and the listen); the
// port, or 0 when none was accepted.
template <typename Listen>
quint16 listenOnFreePort(Listen listen)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int candidate = freePort();
        if (candidate && listen(candidate))
            return quint16(candidate);
    }
    return 0;
}

} // namespace QuvTest

#endif
