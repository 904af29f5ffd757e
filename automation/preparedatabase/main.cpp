// quvpreparedatabase: brings a database up to date for a first start of the programs of this
// system: every table that they read and do not make themselves, from the definitions in
// their code. Rows already there are kept; no column is dropped.
//   usage: quvpreparedatabase DATABASE-URL   (or "-": the URL in QUV_DATABASE_URL)
#include "csession.h"
#include "database.h"
#include "demosupport.h"
#include "installationtables.h"
#include "os.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QUrl>

int main(int argc, char **argv)
{
    OS::prepareDateTimes();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream err(stderr);
    if (args.size() != 2) {
        err << "usage: quvpreparedatabase DATABASE-URL\n";
        return 2;
    }
    const QString url = DemoSupport::databaseUrl(args.at(1));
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
    QTextStream(stdout) << "quvpreparedatabase: " << installationTables().size() << " tables are ready\n";
    return 0;
}
