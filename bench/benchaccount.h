#ifndef QUV_BENCHACCOUNT_H
#define QUV_BENCHACCOUNT_H

#include "variant.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariantMap>

// Stores a messaging account as the account editor does: one "messaging|<id>" row of
// quv_global_settings holding the settings as a variant stream. False with the reason in `error`.
inline bool storeBenchAccount(QSqlDatabase db, const QString &account, const QVariantMap &settings, QString *error)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("create table quv_global_settings (settings_key varchar(255) primary key, settings_value blob)"))
        || !q.prepare(QStringLiteral("insert into quv_global_settings values (?, ?)"))) {
        *error = q.lastError().text();
        return false;
    }
    q.addBindValue(QStringLiteral("messaging|") + account);
    q.addBindValue(Variant::variantToByteArrayStream(settings));
    if (!q.exec()) {
        *error = q.lastError().text();
        return false;
    }
    return true;
}

#endif
