#include "freeports.h"

#include <QHostAddress>
#include <QTcpServer>

namespace QuvTest {

bool isPortFree(int port)
{
    QTcpServer server;
    return server.listen(QHostAddress::Any, quint16(port));
}

int freePortRun(int preferred, int count, int searchFrom, int searchTo)
{
    auto runFree = [count](int first) {
        for (int i = 0; i < count; ++i) {
            if (!isPortFree(first + i))
                return false;
        }
        return true;
    };
    if (runFree(preferred))
        return preferred;
    // A step of 7 skips past a run that another test holds without probing every port of it.
    for (int first = searchFrom; first + count < searchTo; first += 7) {
        if (runFree(first))
            return first;
    }
    return 0;
}

} // namespace QuvTest
