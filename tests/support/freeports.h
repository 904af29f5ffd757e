#ifndef QUV_TEST_FREEPORTS_H
#define QUV_TEST_FREEPORTS_H

// Loopback ports for tests that must start servers on given ports.
namespace QuvTest {

// True when nothing listens on the port on any address right now.
bool isPortFree(int port);

// The first of `count` consecutive free ports: `preferred` when it can be, else the first free
// run found from `searchFrom` upwards, below `searchTo` (so that parallel test runs holding some
// ports do not fail this one); 0 if there is none.
int freePortRun(int preferred, int count, int searchFrom, int searchTo);

} // namespace QuvTest

#endif
