// quvpreparedatabase: brings a database up to date for a first start of the programs of this
// system: every table that they read and do not make themselves, from the definitions in
// their code. Rows already there are kept; no column is dropped.
//   usage: quvpreparedatabase DATABASE-URL   (or "-": the URL in QUV_DATABASE_URL)
//          quvpreparedatabase DATABASE-URL -mailaccount ACCOUNT SERVER FROM
//              also stores the mail account ACCOUNT (the built-in e-mail plug-in, SMTP server
//              SERVER as host:port, without login) as the messenger reads it
//          quvpreparedatabase -mailcommand ACCOUNT TO SUBJECT TEXT
//              prints the messenger's command "sendMail" for that mail through ACCOUNT
// The two mail forms exist for the README's walk through the messenger: both values are
// serialized forms that a shell cannot write.
#include "cplugincommand.h"
#include "csession.h"
#include "database.h"
#include "databaseconnectionparams.h"
#include "demosupport.h"
#include "emailmessagingplugin.h"
#include "installationtables.h"
#include "message.h"
#include "os.h"
#include "variant.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <QUrl>

namespace {

int printMailCommand(const QStringList &args)
{
    const Message message(QString(), args.at(3), args.at(4), args.at(5), QStringList(), args.at(2));
    QString error;
    const QByteArray bytes = message.toByteArray(&error);
    if (bytes.isEmpty()) {
        QTextStream(stderr) << "quvpreparedatabase: the mail does not serialize: " << error << '\n';
        return 1;
    }
    CPluginCommand command;
    command.setCommandId(1);
    command.setCommand(QStringLiteral("sendMail"));
    command.addParameter(QStringLiteral("mailMessage"), bytes);
    QTextStream(stdout) << QString::fromUtf8(command.serialize());
    return 0;
}

// The row the messenger's sender reads; a row of the same account is replaced.
bool storeMailAccount(const QSqlDatabase &db, const QString &account, const QString &server, const QString &from,
                      QString *error)
{
    const QVariantMap settings{{QStringLiteral("__plugin_name__"), EmailMessagingPlugin::pluginName()},
                               {QStringLiteral("host"), server},
                               {QStringLiteral("from"), from}};
    const QString key = QStringLiteral("messaging|") + account;
    QSqlQuery remove(db);
    QSqlQuery insert(db);
    const bool ok = remove.prepare(QStringLiteral("delete from quv_global_settings where settings_key = ?"))
                    && (remove.addBindValue(key), remove.exec())
                    && insert.prepare(QStringLiteral("insert into quv_global_settings (settings_key, settings_value, owner)"
                                                     " values (?, ?, ?)"))
                    && (insert.addBindValue(key), insert.addBindValue(Variant::variantToByteArrayStream(settings)),
                        insert.addBindValue(QString(QLatin1String(""))), insert.exec());
    if (!ok)
        *error = (insert.lastError().isValid() ? insert.lastError() : remove.lastError()).text();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    OS::prepareDateTimes();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream err(stderr);
    if (args.size() == 6 && args.at(1) == QLatin1String("-mailcommand"))
        return printMailCommand(args);
    const bool account = args.size() == 6 && args.at(2) == QLatin1String("-mailaccount");
    if (args.size() != 2 && !account) {
        err << "usage: quvpreparedatabase DATABASE-URL [-mailaccount ACCOUNT SERVER FROM]\n"
               "       quvpreparedatabase -mailcommand ACCOUNT TO SUBJECT TEXT\n";
        return 2;
    }
    const QString url = DemoSupport::databaseUrl(args.at(1));
    if (url.isEmpty()) {
        err << "quvpreparedatabase: no database URL given\n";
        return 1;
    }
    // Opened anyway, a URL without a database gives tables that no program will ever see.
    const QString missing = DatabaseConnectionParams::missingDatabase(QUrl(url));
    if (!missing.isEmpty()) {
        err << "quvpreparedatabase: " << missing << '\n';
        return 1;
    }
    CSession session;
    if (!session.dbConnect(QUrl(url))) {
        err << "quvpreparedatabase: cannot open the database " << Database::urlHidePassword(url) << '\n';
        return 1;
    }
    QString error;
    if (!prepareInstallationTables(session.database(), session.databaseType(), &error)) {
        err << "quvpreparedatabase: " << error << '\n';
        return 1;
    }
    QTextStream out(stdout);
    out << "quvpreparedatabase: " << installationTables().size() << " tables are ready\n";
    if (account) {
        if (!storeMailAccount(session.database(), args.at(3), args.at(4), args.at(5), &error)) {
            err << "quvpreparedatabase: the mail account is not stored: " << error << '\n';
            return 1;
        }
        out << "quvpreparedatabase: mail account " << args.at(3) << " stored\n";
    }
    return 0;
}
