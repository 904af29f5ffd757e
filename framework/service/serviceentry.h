#ifndef QUV_SERVICEENTRY_H
#define QUV_SERVICEENTRY_H

#include "cobjectlight.h"

#include <QMap>
#include <QString>
#include <QVariant>

// A row of any table, named at construction, whose columns are exactly the values set on it.
// The service base uses it for its row in quv_cc_service_monitor.
class ServiceEntry : public CObjectLight
{
public:
    explicit ServiceEntry(const QString &tableName);
    ~ServiceEntry() override;

    QString tableName() const override;
    // The columns that hold a value, in ascending order of name.
    QStringList properties() const override;
    QVariantMap toMap() const override;
    // Any name is accepted (as Latin-1 text); a second value of a name replaces the first.
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

private:
    QString m_tableName;
    QMap<QString, QVariant> m_values;
};

#endif
