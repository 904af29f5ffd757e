/*
 * Declares a small value class whose fields are set at construction and can afterwards be replaced
 * only by assigning another object.
 */
#ifndef CINCREMENTALDEPENDENCY_H
#define CINCREMENTALDEPENDENCY_H

#include <QDateTime>
#include <QSharedDataPointer>
#include <QString>

class CIncrementalDependencyData;

// One incremental backup file that a backup depends on.
class CIncrementalDependency
{
public:
    CIncrementalDependency(const QString &fileName, int count, qint64 fileSize, const QDateTime &fileCreated);
    CIncrementalDependency(const CIncrementalDependency &other);
    CIncrementalDependency &operator=(const CIncrementalDependency &other);
    ~CIncrementalDependency();

    QString fileName() const;
    int count() const;
    qint64 fileSize() const;
    QDateTime fileCreated() const;

private:
    // Points to a class that is only declared here, so copying and destruction are defined in the
    // .cpp file.
    QSharedDataPointer<CIncrementalDependencyData> d;
};

#endif
