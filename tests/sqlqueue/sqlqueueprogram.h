#ifndef QUV_SQLQUEUEPROGRAM_H
#define QUV_SQLQUEUEPROGRAM_H

// Runs the real SQL queue program in the foreground ("-e -home <folder>") inside the private
// system folders of the service fixture, on a database of the test database fixture, and talks
// to its internal channel over loopback.

#include "cplugincommand.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "dbfixture.h"
#include "quvservices.h"
#include "serviceprogram.h"

#include <QDataStream>
#include <QSqlError>
#include <QSqlQuery>

class SqlQueueFixture : public ProgramFixture
{
public:
    bool init(QString *error)
    {
        return ProgramFixture::init(error, QStringLiteral("quvsqlqueueservice"), QStringLiteral(QUV_SQLQUEUE_TEST_DIR),
                                    {{QStringLiteral(QUV_SQLQUEUE_PROGRAM), QStringLiteral("quvsqlqueueservice")}});
    }

    // Common settings naming the database and the per-service file with a free internal port.
    void configure(const QuvTest::DbFixture &db, const QByteArray &special = QByteArray())
    {
        writeSettings(commonSettings(db.url()),
                      "logLevel = Debug\ninternalPort = " + QByteArray::number(freePort()) + "\n" + special);
    }

    // The companies of the global setting "dependent_companies", in the table the catalogue
    // defines and in the form the product stores.
    static bool setDependentCompanies(QuvTest::DbFixture &db, const QVariantList &companies)
    {
        DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.engine());
        if (!driver || !driver->updateTable(db.checkConnection(), QUVServices::table(QStringLiteral("quv_global_settings")), false))
            return false;
        QByteArray value;
        QDataStream stream(&value, QIODevice::WriteOnly);
        stream << QVariant(companies);
        QSqlQuery query(db.checkConnection());
        query.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value) values ('dependent_companies', ?)"));
        query.addBindValue(value);
        return query.exec();
    }

    // The table the statements of most tests write.
    static bool makeTable(QuvTest::DbFixture &db)
    {
        QSqlQuery query(db.checkConnection());
        return query.exec(QStringLiteral("create table t1(a int)"));
    }

    // The values of the first column, in order; empty when the table is missing.
    static QStringList column(QSqlDatabase db, const QString &sql)
    {
        QStringList values;
        QSqlQuery query(db);
        if (!query.exec(sql))
            return values;
        while (query.next())
            values << query.value(0).toString();
        return values;
    }
};

class SqlQueueProgram : public ServiceProgram
{
public:
    explicit SqlQueueProgram(SqlQueueFixture &fixture)
        : ServiceProgram(fixture, "SqlQueueService")
    {
    }

    static QByteArray post(const QByteArray &body, const QByteArray &extraHeaders = QByteArray())
    {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Content-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
    }
    // A command document of statements for a company, as senders write it.
    static QByteArray document(const QVariant &queries, const QString &companyId = QString(), const QVariant &dependent = QVariant(),
                              const QVariant &expires = QVariant())
    {
        CPluginCommand c;
        c.setCommand(QStringLiteral("SqlQueue"));
        c.addParameter(QStringLiteral("queries"), queries);
        if (!companyId.isNull())
            c.addParameter(QStringLiteral("companyId"), companyId);
        if (dependent.isValid())
            c.addParameter(QStringLiteral("dependent"), dependent);
        if (expires.isValid())
            c.addParameter(QStringLiteral("expires"), expires);
        return c.serialize();
    }
};

#endif
