#ifndef ENVELOPELOG_H
#define ENVELOPELOG_H

#include <QLoggingCategory>

// Debug lines of the envelope helpers. A category lets a disabled debug level cost nothing on
// hot paths such as id making; the lines read the same as plain qDebug output.
Q_DECLARE_LOGGING_CATEGORY(lcEnvelope)

#endif
