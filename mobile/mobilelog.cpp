/*
 * Defines the category behind lcGateway, which logging rules switch as "quv.mobile".
 */
#include "mobilelog.h"

Q_LOGGING_CATEGORY(lcGateway, "quv.mobile")
