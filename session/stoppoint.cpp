/*
 * Stops the process at one chosen point; the static reads the environment once.
 */
#include "stoppoint.h"

#include <QByteArray>
#include <QtGlobal>

#include <csignal>

void StopPoint::reach(const char *name)
{
    static const QByteArray wanted = qgetenv("QUV_STOP_AT");
    if (!wanted.isEmpty() && wanted == name)
        ::raise(SIGSTOP);
}
