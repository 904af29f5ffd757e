/*
 * Keeps an entry's table name and ids in one reference-counted block, which copies share until a
 * setter, through the non-const d, detaches its own.
 */
#include "bundleentry.h"

class BundleEntry::BundleEntryData : public QSharedData
{
public:
    QString tableName;
    QStringList ids;
};

BundleEntry::BundleEntry()
    : d(new BundleEntryData)
{
}

BundleEntry::BundleEntry(const QString &tableName, const QStringList &ids)
    : d(new BundleEntryData)
{
    d->tableName = tableName;
    d->ids = ids;
}

// Defaulted here because QSharedDataPointer needs the complete BundleEntryData to copy or delete
// it.
BundleEntry::BundleEntry(const BundleEntry &other) = default;
BundleEntry &BundleEntry::operator=(const BundleEntry &other) = default;
BundleEntry::~BundleEntry() = default;

QString BundleEntry::tableName() const { return d->tableName; }
void BundleEntry::setTableName(const QString &name) { d->tableName = name; }
QStringList BundleEntry::ids() const { return d->ids; }
void BundleEntry::setIds(const QStringList &ids) { d->ids = ids; }
