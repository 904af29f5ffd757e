/*
 * Defines the logging category that the header declares for its users.
 */
#include "envelopelog.h"

Q_LOGGING_CATEGORY(lcEnvelope, "quv.envelope")
