#ifndef QUV_SESSIONTEST_H
#define QUV_SESSIONTEST_H

#include "csessionbase.h"
#include "quvservices.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

namespace SessionTest {

// Connects the session to the fixture's database; false with the session's last error.
inline bool connect(CSessionBase &session, const QString &url)
{
    session.setConnectionUrl(url);
    return session.dbConnect();
}

// Rows of a table as another connection sees them; -1 when the count fails.
inline int rowCount(QSqlDatabase db, const QString &table)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("select count(*) from ") + table) || !q.next())
        return -1;
    return q.value(0).toInt();
}

// quv_global_settings as databases made before it had owner and is_gui_editable hold it.
inline DatabaseTable olderGlobalSettingsTable()
{
    const DatabaseTable current = QUVServices::table(QStringLiteral("quv_global_settings"));
    DatabaseTable older(current.tableName());
    older.addDatabaseField(current.find(QStringLiteral("settings_key")));
    older.addDatabaseField(current.find(QStringLiteral("settings_value")));
    return older;
}

} // namespace SessionTest

#endif
