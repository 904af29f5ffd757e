#ifndef QUV_MEMORYUSAGE_H
#define QUV_MEMORYUSAGE_H

#include <QString>

// One debug line: the label and the resident memory of this process, so that steps handling
// large documents can be compared in the debug log.
void printMemoryUsage(const QString &label);

// Resident memory of this process in kB, -1 when the system does not tell.
qint64 residentMemoryKb();

#endif
