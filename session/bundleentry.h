#ifndef QUV_BUNDLEENTRY_H
#define QUV_BUNDLEENTRY_H

#include <QSharedDataPointer>
#include <QString>
#include <QStringList>

// The rows of one object table that go into one incremental backup file: the table's name and
// the row ids in the order they were collected. Implicitly shared.
class BundleEntry
{
public:
    class BundleEntryData;

    BundleEntry();
    BundleEntry(const QString &tableName, const QStringList &ids);
    BundleEntry(const BundleEntry &other);
    BundleEntry &operator=(const BundleEntry &other);
    ~BundleEntry();

    QString tableName() const;
    void setTableName(const QString &name);
    QStringList ids() const;
    void setIds(const QStringList &ids);

private:
    QSharedDataPointer<BundleEntryData> d;
};

#endif
