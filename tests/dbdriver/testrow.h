#ifndef QUV_TESTROW_H
#define QUV_TESTROW_H

#include "clightlist.h"
#include "cobjectlight.h"

#include <QDateTime>
#include <QSharedData>
#include <QSharedDataPointer>

// A typed row of the table "test_rows", as the system's own row types are written.
class TestRowData : public QSharedData
{
public:
    QString id;
    QString name;
    int amount = 0;
    QByteArray data;
    QDateTime created;
};

class TestRow : public CObjectLight
{
public:
    TestRow() : d(new TestRowData) {}

    QString tableName() const override { return QStringLiteral("test_rows"); }
    QStringList properties() const override
    {
        return {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount"), QStringLiteral("data"),
                QStringLiteral("created")};
    }
    bool setProperty(const char *name, const QVariant &value) override
    {
        const QLatin1String n(name ? name : "");
        if (n == QLatin1String("id")) d->id = value.toString();
        else if (n == QLatin1String("name")) d->name = value.toString();
        else if (n == QLatin1String("amount")) d->amount = value.toInt();
        else if (n == QLatin1String("data")) d->data = value.toByteArray();
        else if (n == QLatin1String("created")) d->created = value.toDateTime();
        else return false;
        return true;
    }
    QVariant property(const char *name) const override
    {
        const QLatin1String n(name ? name : "");
        if (n == QLatin1String("id")) return d->id;
        if (n == QLatin1String("name")) return d->name;
        if (n == QLatin1String("amount")) return d->amount;
        if (n == QLatin1String("data")) return d->data;
        if (n == QLatin1String("created")) return d->created;
        return QVariant();
    }

    QString id() const { return d->id; }
    QString name() const { return d->name; }
    int amount() const { return d->amount; }
    QByteArray data() const { return d->data; }
    QDateTime created() const { return d->created; }

    static TestRow make(const QString &id, const QString &name, int amount, const QByteArray &data = QByteArray(),
                        const QDateTime &created = QDateTime())
    {
        TestRow r;
        r.setProperty("id", id);
        r.setProperty("name", name);
        r.setProperty("amount", amount);
        r.setProperty("data", data);
        r.setProperty("created", created);
        return r;
    }

private:
    QSharedDataPointer<TestRowData> d;
};

class TestRowList : public CLightListOf<TestRow, TestRowList>
{
};

#include "databasetable.h"

inline DatabaseTable testRowsTable()
{
    DatabaseTable t(QStringLiteral("test_rows"));
    t.addDatabaseField(DatabaseField(QStringLiteral("id"), QVariant::String, 64, true));
    t.addDatabaseField(DatabaseField(QStringLiteral("name"), QVariant::String, 255));
    t.addDatabaseField(DatabaseField(QStringLiteral("amount"), QVariant::Int));
    t.addDatabaseField(DatabaseField(QStringLiteral("data"), QVariant::ByteArray));
    t.addDatabaseField(DatabaseField(QStringLiteral("created"), QVariant::DateTime));
    t.addDatabaseIndex(DatabaseIndex(QStringLiteral("test_rows_name_idx"), QStringLiteral("name")));
    return t;
}

#endif
