#ifndef QUV_SHARDROW_H
#define QUV_SHARDROW_H

#include "clightlist.h"
#include "cobjectlight.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QSharedData>
#include <QSharedDataPointer>

// A row of "shard_rows" that also holds, in memory only, the id of the shard it came from.
class ShardRowData : public QSharedData
{
public:
    QString id;
    QString name;
    QVariant amount;
    QDateTime created;
    QString shardId;
};

class ShardRow : public CObjectLight
{
public:
    ShardRow() : d(new ShardRowData) {}

    QString tableName() const override { return QStringLiteral("shard_rows"); }
    QStringList properties() const override
    {
        return {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount"), QStringLiteral("created")};
    }
    bool setProperty(const char *name, const QVariant &value) override
    {
        const QLatin1String n(name ? name : "");
        if (n == QLatin1String("id")) d->id = value.toString();
        else if (n == QLatin1String("name")) d->name = value.toString();
        else if (n == QLatin1String("amount")) d->amount = value.isNull() ? QVariant() : QVariant(value.toInt());
        else if (n == QLatin1String("created")) d->created = value.toDateTime();
        else if (n == QLatin1String("shard_id__")) d->shardId = value.toString();
        else return false;
        return true;
    }
    QVariant property(const char *name) const override
    {
        const QLatin1String n(name ? name : "");
        if (n == QLatin1String("id")) return d->id;
        if (n == QLatin1String("name")) return d->name;
        if (n == QLatin1String("amount")) return d->amount;
        if (n == QLatin1String("created")) return d->created;
        if (n == QLatin1String("shard_id__")) return d->shardId;
        return QVariant();
    }

    QString id() const { return d->id; }
    QString shardId() const { return d->shardId; }

private:
    QSharedDataPointer<ShardRowData> d;
};

// Counts its live instances, so that a test sees whether the per-shard lists were released.
class ShardRowList : public CLightListOf<ShardRow, ShardRowList>
{
public:
    ShardRowList() { live().ref(); }
    ShardRowList(const ShardRowList &other) : CLightListOf<ShardRow, ShardRowList>(other) { live().ref(); }
    ~ShardRowList() override { live().deref(); }
    static QAtomicInt &live()
    {
        static QAtomicInt count;
        return count;
    }
};

#endif
