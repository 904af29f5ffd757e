// quvexchangedemo: stores the demonstration exchange script project for scripts/run.sh
// exchange: the project "demoexchange" made of the folder's init.js, as an active exchange
// plug-in of the company "DEMO", which it adds to the organisation when it is missing. A
// project of that name stored before is replaced.
//   usage: quvexchangedemo DATABASE-URL PROJECT-FOLDER
//   DATABASE-URL "-": the URL in QUV_DATABASE_URL
#include "cscriptmanager.h"
#include "csession.h"
#include "demosupport.h"
#include "database.h"
#include "installationtables.h"
#include "os.h"
#include "scriptproject.h"
#include "scriptprojectentry.h"
#include "scriptprojectfile.h"
#include "scriptprojectziploader.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <QUrl>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

namespace {

// Used both as the id of the organisation unit and as the owner of the project's row, so the two
// stay equal.
const char *const Company = "DEMO";
const char *const ProjectName = "demoexchange";
const char *const Version = "1";

int fail(const QString &text)
{
    return DemoSupport::fail("quvexchangedemo", text);
}

using DemoSupport::exec;

// The project's archive: its descriptor and init.js, which runs in every context.
QByteArray archive(const QByteArray &code)
{
    ScriptProject project(ScriptProject::ClientScript);
    project.setName(QLatin1String(ProjectName));
    ScriptProjectFile init(QStringLiteral("init.js"), 2, true);
    init.setLoadFlags(0xffff);
    project.addFile(init);
    // The descriptor's entry name is built from the same name and version that storeProject()
    // writes to the row, so the constants must serve both places.
    const QList<QPair<QString, QByteArray>> entries{
        {ScriptProjectZipFileLoader::rowBaseName(QLatin1String(ProjectName), QLatin1String(Version)) + QStringLiteral(".xml"),
         project.serialize()},
        {QStringLiteral("init.js"), code}};
    // The archive is written through the buffer into these bytes, so they are declared first and
    // outlive both objects. A failed open returns an empty array, which main() takes as failure.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    QuaZip zip(&buffer);
    if (!zip.open(QuaZip::mdCreate))
        return QByteArray();
    for (const auto &entry : entries) {
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(entry.first)))
            return QByteArray();
        file.write(entry.second);
        file.close();
    }
    // Closing writes the ZIP's central directory; bytes returned before this would not form a
    // readable archive.
    zip.close();
    return bytes;
}

bool storeProject(QSqlDatabase db, const QByteArray &zip, QString *error)
{
    ScriptProjectEntry row;
    // This object is not saved itself; it only converts the archive into the form that
    // projectEncrypted() returns for the project column.
    row.set_project(zip);
    QSqlQuery next(db);
    // With 7 as the highest id the new row gets 8; an empty table gives 1, because MAX() is null
    // there. The id is taken before the DELETE, so a replaced project gets a new id even when its
    // old row held the highest one.
    if (!next.exec(QStringLiteral("SELECT COALESCE(MAX(id), 0) + 1 FROM quv_script_projects")) || !next.next()) {
        *error = next.lastError().text();
        return false;
    }
    const int id = next.value(0).toInt();
    // Ends the SELECT, so that its open result does not stand in the way of the writes on the same
    // connection.
    next.finish();
    // The INSERT runs only when the DELETE succeeded. The DELETE goes by name alone, so a project
    // of this name is removed whatever its owner.
    return exec(db, QStringLiteral("DELETE FROM quv_script_projects WHERE name = ?"), {QLatin1String(ProjectName)}, error)
        && exec(db,
                QStringLiteral("INSERT INTO quv_script_projects (id, name, flags, load_flags, project, project_version, owner)"
                               " VALUES (?, ?, ?, ?, ?, ?, ?)"),
                {id, QLatin1String(ProjectName), int(CScriptManager::RowActive | CScriptManager::RowExchangePlugin), 2,
                 row.projectEncrypted(), QLatin1String(Version), QLatin1String(Company)},
                error);
}

// The plug-ins of a company load for the companies of the organisation (unit type 5).
bool ensureCompany(QSqlDatabase db, QString *error)
{
    // Column names and values pair up by position: unit_type gets 5 and headquarters 0. A column
    // added to one list needs its value at the same place in the other.
    return DemoSupport::ensureRow(db, QStringLiteral("quv_org_units"), QStringLiteral("id"),
                                  {QStringLiteral("id"), QStringLiteral("parent_id"), QStringLiteral("group_id"),
                                   QStringLiteral("unit_type"), QStringLiteral("headquarters"), QStringLiteral("permissions")},
                                  {QLatin1String(Company), QString(), QStringLiteral("g-demo"), 5, 0, QString()}, error);
}

} // namespace

int main(int argc, char **argv)
{
    OS::prepareDateTimes();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return fail(QStringLiteral("usage: quvexchangedemo DATABASE-URL PROJECT-FOLDER"));
    // The script is read and packed before the database is opened, so a wrong folder ends the run
    // with the database untouched.
    QFile code(args.at(2) + QStringLiteral("/init.js"));
    if (!code.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read ") + code.fileName());
    const QByteArray zip = archive(code.readAll());
    if (zip.isEmpty())
        return fail(QStringLiteral("cannot build the project's archive"));
    const QString url = DemoSupport::databaseUrl(args.at(1));
    CSession session;
    if (!session.dbConnect(QUrl(url)))
        return fail(QStringLiteral("cannot open the database ") + Database::urlHidePassword(url));
    QSqlDatabase db = session.database();
    QString error;
    // The order matters: the tables must exist before the company's row and the project's row go
    // in. The first step that fails ends the chain and leaves its text in error.
    if (!prepareInstallationTables(db, session.databaseType(), &error) || !ensureCompany(db, &error)
        || !storeProject(db, zip, &error))
        return fail(error);
    QTextStream(stdout) << "quvexchangedemo: the exchange project \"" << ProjectName << "\" of company \"" << Company
                        << "\" is ready\n";
    return 0;
}
