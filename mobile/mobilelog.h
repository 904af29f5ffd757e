#ifndef MOBILELOG_H
#define MOBILELOG_H

#include <QLoggingCategory>

// Debug lines of the gateway. Several are written per request; through a category they cost
// nothing while debug output is switched off.
Q_DECLARE_LOGGING_CATEGORY(lcGateway)

#endif
