// Document web services at login and their WSDL over HTTP.
//   1. A login that publishes 50 document types with 200-field content forms, against the same
//      login with GenericWsSettings empty (goal: publishing adds less than 1 s).
//   2. Fetching one type's WSDL 1000 times, against fetching a fixed file of the same size from
//      the same script server (goal: within 2 times; descriptions are made once per service).
//      Both sides are one curl over one kept-alive connection.
// usage: bench_docregistration [ROUNDS]
#include "automationapplication.h"
#include "benchcompare.h"
#include "ccertificateentry.h"
#include "clientbasetables.h"
#include "csession.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "documentbuffers.h"
#include "formdatamodel.h"
#include "frameworktables.h"
#include "scriptserviceserver.h"
#include "scriptsoapservice.h"
#include "variant.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

namespace {
// Fills a temporary SQLite database with document types, their forms and schemas, then times
// logins with none or all of the types selected, and finally lets curl fetch one registered
// service's WSDL and a static file. prepare() must run before the first login, because select()
// names types by the ids inserted there. The second half uses the services that the login rounds
// left registered in the same application. A side reports a failed measurement as -1 instead of a
// time.
const int Types = 50;
const int Fields = 200;

// Each type gets one row in three tables, linked by the type's name and not by its id: type T3 is
// called Type3, and both form F3 and schema Type3V1 carry Type3 in doc_type. The first statement
// that fails ends the set-up with false.
bool prepare(CSession *session)
{
    QSqlDatabase db = session->database();
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(QStringLiteral("sqlite")));
    driver->setDatabase(db);
    QList<DatabaseTable> tables = clientBaseTables().values() + documentStoreTables().values();
    tables << CCertificateEntry::tableDefinition() << frameworkTables().value(QStringLiteral("quv_ini_settings"))
           << frameworkTables().value(QStringLiteral("quv_global_settings"));
    for (const DatabaseTable &t : tables)
        if (!driver->updateTable(db, t, false))
            return false;
    // The list has 14 entries, the divisor used in formTypes[f % 14], so the two must change
    // together. With 200 fields the cycle runs 14 times (196 fields) and the first four codes get
    // one field more.
    const int formTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 24};
    // One transaction around all 150 inserts lets SQLite sync to disk once at the commit instead
    // of after every statement.
    db.transaction();
    for (int t = 0; t < Types; ++t) {
        FormDataModel model;
        for (int f = 0; f < Fields; ++f) {
            FormItem item;
            item.setId(QStringLiteral("Field%1").arg(f));
            item.setDataType(formTypes[f % 14]);
            item.setVariantType(5);
            item.setCaption(QStringLiteral("Caption of field %1").arg(f));
            item.setTranslations({QVariantMap{{"locale", "de"}, {"translation", QStringLiteral("Feld %1").arg(f)}}});
            // Code 7 sits at index 6 of the list, so fields 6, 20, 34 and so on up to 188 get the
            // two choices, 14 fields in each form.
            if (item.dataType() == 7)
                item.setTypeSpecifier(QVariantMap{{"A", "Alpha"}, {"B", "Beta"}});
            model.addItem(item);
        }
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO quv_document_types (id, name, owner_id) VALUES (?, ?, 'C1')"));
        q.addBindValue(QStringLiteral("T%1").arg(t));
        q.addBindValue(QStringLiteral("Type%1").arg(t));
        if (!q.exec())
            return false;
        q.prepare(QStringLiteral("INSERT INTO quv_forms (id, name, caption, doc_type, owner_id, supporting, age, definition)"
                                 " VALUES (?, ?, ?, ?, 'C1', 1, 1, ?)"));
        q.addBindValue(QStringLiteral("F%1").arg(t));
        q.addBindValue(QStringLiteral("F%1").arg(t));
        q.addBindValue(QStringLiteral("Form %1").arg(t));
        q.addBindValue(QStringLiteral("Type%1").arg(t));
        q.addBindValue(model.definition());
        if (!q.exec())
            return false;
        q.prepare(QStringLiteral("INSERT INTO quv_schemas (id, doc_type) VALUES (?, ?)"));
        q.addBindValue(QStringLiteral("Type%1V1").arg(t));
        q.addBindValue(QStringLiteral("Type%1").arg(t));
        if (!q.exec())
            return false;
    }
    return db.commit();
}

// The selection maps a type's id to a map with "checked" set, for example T0 to {checked: true}.
// For the other side an empty byte array is stored, not a serialized empty map.
void select(CSession *session, bool all)
{
    QVariantMap selection;
    if (all)
        for (int t = 0; t < Types; ++t)
            selection.insert(QStringLiteral("T%1").arg(t), QVariantMap{{"checked", true}});
    // Written on both sides before every login, so a round never inherits the selection of the
    // side that ran before it.
    session->setGlobalSettingsValue(QStringLiteral("GenericWsSettings"),
                                    all ? Variant::variantToByteArrayStream(selection) : QByteArray());
}

// Only login() is inside the clock: the setting is written before it starts, and the services are
// counted after it has been read.
double timedLogin(AutomationApplication &app, bool all)
{
    select(app.session(), all);
    QElapsedTimer clock;
    clock.start();
    const bool ok = app.login();
    const double ms = clock.nsecsElapsed() / 1e6;
    // A login that registered fewer services would look fast for the wrong reason, so the
    // publishing side counts only with exactly one service per type.
    if (all && app.scriptServiceServer()->soapServices().size() != Types)
        return -1;
    return ok ? ms : -1;
}

// One curl fetching the URL `count` times over one connection, while this loop serves it.
double fetch(const QString &url, int count)
{
    // With --fail an HTTP error status gives a non-zero exit code, so error answers are not timed
    // as good fetches.
    QStringList arguments{QStringLiteral("-s"), QStringLiteral("--fail")};
    // curl pairs each -o with one URL, so the option is repeated for every fetch.
    for (int i = 0; i < count; ++i)
        arguments << QStringLiteral("-o") << QStringLiteral("/dev/null") << url;
    QProcess curl;
    QEventLoop loop;
    // Connected before the start so the end cannot be missed. waitForFinished() would not do here:
    // it blocks without running the event loop that the server needs to answer curl.
    QObject::connect(&curl, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"), arguments);
    loop.exec();
    const double ms = clock.nsecsElapsed() / 1e6;
    return curl.exitCode() == 0 ? ms : -1;
}
} // namespace

int main(int argc, char **argv)
{
    // Must be set before QGuiApplication is constructed, which is when the platform plugin is
    // chosen; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication qapp(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    const int rounds = argc > 1 ? atoi(argv[1]) : 5;
    // Declared before the application, so it is destroyed after it and the directory outlives the
    // application object that uses the database in it.
    QTemporaryDir dir;
    AutomationApplication app;
    if (!app.session()->dbConnect(QUrl(QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("bench.db"))))
        || !prepare(app.session())) {
        std::fprintf(stderr, "docregistration: database set-up failed\n");
        return 1;
    }
    std::printf("login: %d types of %d fields each, SQLite\n", Types, Fields);
    BenchCompare login("ms");
    const int empty = login.addSide("login, GenericWsSettings empty", [&] { return timedLogin(app, false); });
    const int all = login.addSide("login publishing 50 types", [&] { return timedLogin(app, true); });
    if (!login.run(rounds))
        return 1;
    login.printSides();
    login.printRatio(all, empty);
    // This goal is a difference, not a ratio: medians of 700 ms and 100 ms add 600 ms and meet it.
    // A missed goal is only printed and does not change the exit code.
    const double added = login.median(all) - login.median(empty);
    std::printf("publishing adds %.1f ms (goal: < 1000 ms) %s\n", added, added < 1000 ? "met" : "NOT met");

    ScriptServiceServer *server = app.scriptServiceServer();
    // Port 0 lets the system choose a free port; the returned number goes into the URLs, and 0 is
    // treated as failure below.
    const quint16 port = server->listen(QHostAddress::LocalHost, 0);
    ScriptSOAPService *soap = server->soapServices().value(0);
    if (!port || !soap)
        return 1;
    const QByteArray wsdl = soap->wsdl();
    // As many bytes as the WSDL, so the transfer costs the same on both sides and the ratio shows
    // what producing the description adds.
    server->addStaticFile(QStringLiteral("/static.xml"), QByteArray(wsdl.size(), 'x'), "text/xml");
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    std::printf("WSDL: %d bytes, 1000 fetches per round\n", wsdl.size());
    BenchCompare fetches("ms");
    const int file = fetches.addSide("static file of the same size", [&] { return fetch(base + "/static.xml", 1000); });
    const int desc = fetches.addSide("WSDL of " + soap->name().toStdString(),
                                     [&] { return fetch(base + "/" + soap->name() + "?wsdl", 1000); });
    if (!fetches.run(rounds))
        return 1;
    fetches.printSides();
    fetches.printRatio(desc, file, 2.0);
    return 0;
}
