#ifndef QUV_MEMORYUSAGE_H
#define QUV_MEMORYUSAGE_H

#include <QString>

// One debug line: the label and the resident memory of this process, so that steps handling
// large documents can be compared in the debug log.
void printMemoryUsage(const QString &label);

// Resident memory of this process in kB, -1 when the system does not tell.
qint64 residentMemoryKb();

// The memory used by this process as the process monitor rows record it: resident kB.
qint64 memoryUsage();

// The share of the machine's memory still available (MemAvailable over MemTotal), between 0
// and 1; -1 when the system does not tell.
double freeMemRatio();

#endif
