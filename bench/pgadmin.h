#ifndef PGADMIN_H
#define PGADMIN_H

#include <QProcessEnvironment>
#include <QStringList>
#include <QUrl>

// The benchmark cluster as the PostgreSQL tools and our sessions reach it: the tools get the
// password in their environment, never on their command line.
struct PgAdmin
{
    QUrl admin;

    QString url(const QString &db) const
    {
        QUrl u(admin);
        u.setPath(QLatin1Char('/') + db);
        return u.toString();
    }
    QStringList args(const QString &db) const
    {
        return {QStringLiteral("-h"), admin.host(), QStringLiteral("-p"), QString::number(admin.port(5432)),
                QStringLiteral("-U"), admin.userName(), QStringLiteral("-d"), db};
    }
    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("PGPASSWORD"), admin.password());
        return e;
    }
};

#endif
