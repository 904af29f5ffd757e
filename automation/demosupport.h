#ifndef QUV_DEMOSUPPORT_H
#define QUV_DEMOSUPPORT_H

// What the demonstration programs of scripts/run.sh share: their error line and one bound
// statement.

#include "database.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QString>
#include <QTextStream>
#include <QVariantList>

namespace DemoSupport {

// The database URL of the command line; "-" takes it from the environment (QUV_DATABASE_URL),
// where a password in it is not shown to every user of the host as a command line is.
inline QString databaseUrl(const QString &argument)
{
    return argument == QLatin1String("-") ? qEnvironmentVariable("QUV_DATABASE_URL") : argument;
}

// Writes "<program>: <text>" to standard error; the program's exit status.
inline int fail(const char *program, const QString &text)
{
    QTextStream(stderr) << program << ": " << text << '\n';
    return 1;
}

// Runs the statement with its values bound; false with the error (a missing table named as such).
inline bool exec(QSqlDatabase db, const QString &sql, const QVariantList &values, QString *error)
{
    QSqlQuery q(db);
    if (q.prepare(sql)) {
        for (const QVariant &v : values)
            q.addBindValue(v);
        if (q.exec())
            return true;
    }
    *error = Database::queryError(q).text();
    return false;
}

// Inserts the row unless a row with that key value is there.
// The table and column names are the program's own, never outside input.
inline bool ensureRow(QSqlDatabase db, const QString &table, const QString &key, const QStringList &columns,
                      const QVariantList &values, QString *error)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = ?").arg(table, key));
    q.addBindValue(values.value(columns.indexOf(key)));
    if (!q.exec() || !q.next()) {
        *error = Database::queryError(q).text();
        return false;
    }
    if (q.value(0).toInt() > 0)
        return true;
    QStringList marks;
    for (int i = 0; i < columns.size(); ++i)
        marks << QStringLiteral("?");
    return exec(db,
                QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                    .arg(table, columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))),
                values, error);
}

} // namespace DemoSupport

#endif
