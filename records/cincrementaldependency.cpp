/*
 * Stores the name, count, size and creation time of a file in a shared data block that is filled
 * once by the constructor and then read through the getters.
 */
#include "cincrementaldependency.h"

#include <QSharedData>

class CIncrementalDependencyData : public QSharedData
{
public:
    QString fileName;
    int count = 0;
    qint64 fileSize = 0;
    QDateTime fileCreated;
};

CIncrementalDependency::CIncrementalDependency(const QString &fileName, int count, qint64 fileSize,
                                               const QDateTime &fileCreated)
    : d(new CIncrementalDependencyData)
{
    d->fileName = fileName;
    d->count = count;
    d->fileSize = fileSize;
    d->fileCreated = fileCreated;
}

// Copies share one block; as no method changes it after construction, it need not be detached.
CIncrementalDependency::CIncrementalDependency(const CIncrementalDependency &other) = default;
CIncrementalDependency &CIncrementalDependency::operator=(const CIncrementalDependency &other) = default;
// The data class is complete here, as the shared pointer's destructor requires.
CIncrementalDependency::~CIncrementalDependency() = default;

QString CIncrementalDependency::fileName() const { return d->fileName; }
int CIncrementalDependency::count() const { return d->count; }
qint64 CIncrementalDependency::fileSize() const { return d->fileSize; }
QDateTime CIncrementalDependency::fileCreated() const { return d->fileCreated; }
