// Document web services on PostgreSQL, each side in turns with the same rows (see docservices.sh).
// usage: bench_docservices [ROUNDS]   (QUV_TEST_PG_URL names the cluster)
#include "automationapplication.h"
#include "benchcompare.h"
#include "ccertificateentry.h"
#include "certificate.h"
#include "clientbasetables.h"
#include "csession.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "documentbuffers.h"
#include "formdatamodel.h"
#include "frameworktables.h"
#include "scriptserviceserver.h"
#include "variant.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

namespace {
// Measures the REST interface of one published document type against psql running equivalent SQL
// on the same database, first for inserts and then for lookups by external id. prepare() builds
// the tables, the calling user with its rights, and the selection that the following login
// publishes; only then does the server listen. curl() and psql() both go through timed(), which
// runs an event loop while the child works, so that the server in this process can answer. The
// lookups come last because they need the bulk load that follows the insert rounds.
const int Fields = 20;
const int Calls = 1000;
const int Stored = 100000;
// Used twice: prepare() stores its hash with the certificate entry, and curl() sends it with every
// request.
const char *const Password = "bench-password";

// Reports a failure itself, with the first 80 characters of the statement, so callers can chain
// calls with && and only pass the result on.
bool exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::fprintf(stderr, "docservices: %s: %s\n", qPrintable(sql.left(80)), qPrintable(q.lastError().text()));
    return false;
}

// The two-digit keys equal the item ids of the form built in prepare(). Odd fields hold text and
// even ones numbers: Field03 is "text value 3" and Field04 is 40.
QVariantMap content()
{
    QVariantMap data;
    for (int f = 0; f < Fields; ++f)
        data.insert(QStringLiteral("Field%1").arg(f, 2, 10, QLatin1Char('0')),
                    f % 2 ? QVariant(QStringLiteral("text value %1").arg(f)) : QVariant(f * 10));
    return data;
}

// Clears what an earlier run left in the cluster, so the database named by the URL loses data: the
// document store tables are dropped and created again, and the certificate, user and organisation
// tables are emptied.
bool prepare(CSession *session)
{
    QSqlDatabase db = session->database();
    // The drop comes before updateTable(), so the tables start without old rows or columns; IF
    // EXISTS lets the first run on an empty database pass.
    for (const QString &table : documentStoreTables().keys())
        exec(db, QStringLiteral("DROP TABLE IF EXISTS ") + table);
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(QStringLiteral("postgresql")));
    driver->setDatabase(db);
    QList<DatabaseTable> tables = clientBaseTables().values() + documentStoreTables().values();
    tables << CCertificateEntry::tableDefinition() << frameworkTables().value(QStringLiteral("quv_ini_settings"))
           << frameworkTables().value(QStringLiteral("quv_global_settings"));
    for (const DatabaseTable &t : tables)
        if (!driver->updateTable(db, t, false)) {
            std::fprintf(stderr, "docservices: %s: %s\n", qPrintable(t.tableName()), qPrintable(driver->lastError().text()));
            return false;
        }
    FormDataModel model;
    for (int f = 0; f < Fields; ++f) {
        FormItem item;
        item.setId(QStringLiteral("Field%1").arg(f, 2, 10, QLatin1Char('0')));
        // Follows the same odd and even split as content(), so the form's types and the values
        // sent must change together.
        item.setDataType(f % 2 ? 1 : 5);
        item.setCaption(item.id());
        model.addItem(item);
    }
    // Shared by the stored entry and by the Certificate object that computes the password hash, so
    // both describe the same certificate.
    const QString issuer = QStringLiteral("CN=Bench CA"), serial = QStringLiteral("02");
    CCertificateEntry entry;
    entry.setId(QStringLiteral("benchcert"));
    entry.setType(4);
    entry.setIssuerName(issuer);
    entry.setSerial(serial);
    // Relative to the current time, so the entry is in date whenever the benchmark runs.
    entry.setValidTo(QDateTime::currentDateTime().addYears(1));
    // The same text stands in cert_hash of the quv_users_ex row below and ties the user to this
    // entry.
    entry.setCertHash(QStringLiteral("benchhash"));
    entry.setPasswordHashHex(Certificate(QString(), issuer, QDateTime(), QString(), serial).passwordHash(QLatin1String(Password)));
    QSqlQuery form(db);
    // Only prepared here, because the definition has to be bound; it is executed near the end of
    // the chain below.
    form.prepare(QStringLiteral("INSERT INTO quv_forms (id, name, caption, doc_type, owner_id, supporting, age, definition) "
                                "VALUES ('F1', 'F1', 'F1', 'Bench', 'C1', 1, 1, ?)"));
    form.addBindValue(model.definition());
    // The chain stops at the first failure, and each DELETE precedes the inserts into its table,
    // so rows of an earlier run cannot collide. The id T1 appears in the type row, in the
    // workplace's permissions and in the selection, and has to be the same in all three.
    return exec(db, QStringLiteral("DELETE FROM quv_certificate_store")) && exec(db, QStringLiteral("DELETE FROM quv_users_ex"))
           && exec(db, QStringLiteral("DELETE FROM quv_document_types")) && DatabaseEntry::addEntry(db, &entry)
           && exec(db, QStringLiteral("INSERT INTO quv_users_ex (user_id, user_name, company_id, cert_hash) "
                                      "VALUES ('bench', 'bench', 'C1', 'benchhash')"))
           && exec(db, QStringLiteral("INSERT INTO quv_document_types (id, name, owner_id) VALUES ('T1', 'Bench', 'C1')"))
           // The caller's workplace in C1, which may read and change the type's documents.
           && exec(db, QStringLiteral("DELETE FROM quv_org_units")) && exec(db, QStringLiteral("DELETE FROM quv_org_workplaces"))
           && exec(db, QStringLiteral("INSERT INTO quv_org_units (id, parent_id, group_id, unit_type, headquarters, permissions) "
                                      "VALUES ('C1', '', 'g-c1', 5, 0, ''), ('W', 'C1', 'g-w', 3, 0, '{\"T1\": [2, 3]}')"))
           && exec(db, QStringLiteral("INSERT INTO quv_org_workplaces (user_id, workplace_id) VALUES ('bench', 'W')"))
           && form.exec()
           && session->setGlobalSettingsValue(QStringLiteral("GenericWsSettings"),
                                              Variant::variantToByteArrayStream(QVariantMap{
                                                  {QStringLiteral("T1"), QVariantMap{{QStringLiteral("checked"), true}}}}));
}

// One child to its end while this loop serves it; its time in ms, negative when it failed.
double timed(const QString &program, const QStringList &arguments)
{
    QProcess child;
    // The child's error text goes to this program's own stderr, so a failed round shows its cause;
    // its standard output is discarded, which leaves no pipe to drain while timing.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    QEventLoop loop;
    // Connected before the start, so the loop is sure to be told of the end.
    QObject::connect(&child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    child.start(program, arguments);
    loop.exec();
    const double ms = clock.nsecsElapsed() / 1e6;
    // The exit code means something only after a normal exit, so a crashed child is ruled out
    // first.
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 ? ms : -1;
}

// One curl calling each URL over one kept-alive connection.
double curl(const QStringList &urls, const QString &bodyFile)
{
    QStringList arguments{QStringLiteral("-s"), QStringLiteral("--fail"), QStringLiteral("-u"),
                          QStringLiteral("bench:") + QLatin1String(Password)};
    // --data-binary sends the file unchanged and turns the requests into POSTs. With an empty
    // bodyFile the same function sends GETs, which is how the lookups use it.
    if (!bodyFile.isEmpty())
        arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json") << QStringLiteral("--data-binary")
                  << QLatin1Char('@') + bodyFile;
    for (const QString &url : urls)
        arguments << QStringLiteral("-o") << QStringLiteral("/dev/null") << url;
    return timed(QStringLiteral("curl"), arguments);
}

// -X ignores the user's psqlrc, which could alter the run. With ON_ERROR_STOP a failing statement
// ends the script with a non-zero code, which timed() reports as a failure; without it psql would
// carry on and exit with 0.
double psql(const QString &url, const QString &scriptFile)
{
    return timed(QStringLiteral("psql"), {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                                          QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-d"), url,
                                          QStringLiteral("-f"), scriptFile});
}

// True only if every byte was accepted. The file is closed on return, so a child started later
// reads it complete.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'.
QString quoted(const QByteArray &text) { return QLatin1Char('\'') + QString::fromUtf8(text).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\''); }
} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication qapp(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    const int rounds = argc > 1 ? atoi(argv[1]) : 5;
    const QString pgUrl = qEnvironmentVariable("QUV_TEST_PG_URL");
    if (pgUrl.isEmpty()) {
        std::fprintf(stderr, "docservices: QUV_TEST_PG_URL is not set\n");
        return 1;
    }
    QTemporaryDir dir;
    AutomationApplication app;
    // The order matters: login() comes after prepare() because it publishes the types that the
    // stored selection names.
    if (!app.session()->dbConnect(QUrl(pgUrl)) || !prepare(app.session()) || !app.login()) {
        std::fprintf(stderr, "docservices: set-up failed\n");
        return 1;
    }
    const quint16 port = app.scriptServiceServer()->listen(QHostAddress::LocalHost, 0);
    if (!port)
        return 1;
    // The path ends in the type name and owner id that prepare() inserted, so it has to follow
    // them if they change.
    const QString base = QStringLiteral("http://127.0.0.1:%1/QUV_ZARN_Bench_C1").arg(port);
    // One JSON text feeds the REST body, the prepared INSERT and the bulk load, so all rows hold
    // the same content.
    const QByteArray data = QJsonDocument(QJsonObject::fromVariantMap(content())).toJson(QJsonDocument::Compact);
    const QString body = dir.filePath(QStringLiteral("insert.json"));
    // data is already a JSON object and is inserted without quotes. The external id B never
    // matches the E- ids looked up later.
    writeFile(body, "{\"Document\": {\"FormName\": \"F1\", \"ExternId\": \"B\", \"Data\": " + data + "}}");
    // The same row as the REST insertion writes, through one prepared statement.
    QByteArray script = "PREPARE ins(text, bytea) AS INSERT INTO quv_documents (id, doc_type, owner_id, form, extern_id, "
                        "extern_id2, creator, status, extern_status, exchange_status, creation_date, lastchange_date, "
                        "xml_data, pdf, protocol, protocol_address, schema_id, receivers) VALUES ($1, 'Bench', 'C1', 'F1', "
                        "'B', '', 'bench', 0, NULL, 0, now(), now(), $2, NULL, '', '', '', 'bench');\n";
    // The ids are computed on the server at run time, because the same script runs again in every
    // round and fixed ids would repeat. The script opens no transaction, so psql commits each
    // EXECUTE separately.
    for (int i = 0; i < Calls; ++i)
        script += "EXECUTE ins(md5(random()::text || clock_timestamp()::text), convert_to(" + quoted(data).toUtf8() + ", 'UTF8'));\n";
    const QString insertScript = dir.filePath(QStringLiteral("insert.sql"));
    writeFile(insertScript, script);

    std::printf("inserts: %d per round of a %d-field document, PostgreSQL\n", Calls, Fields);
    BenchCompare inserts("ms");
    const int rest = inserts.addSide("REST POST /documents (curl, one connection)",
                                     [&] { return curl(QVector<QString>(Calls, base + "/documents").toList(), body); });
    const int direct = inserts.addSide("psql, prepared INSERT", [&] { return psql(pgUrl, insertScript); });
    if (!inserts.run(rounds))
        return 1;
    inserts.printSides();
    inserts.printRatio(rest, direct, 15.0);

    // 100,000 stored documents, each with its own external id.
    QSqlDatabase db = app.session()->database();
    // generate_series builds the rows inside the server in one statement, with external ids E-1 to
    // E-100000. ANALYZE then refreshes the planner's statistics, which a bulk load leaves out of
    // date.
    if (!exec(db, QStringLiteral("INSERT INTO quv_documents (id, doc_type, owner_id, form, extern_id, extern_id2, creator, "
                                 "status, exchange_status, creation_date, lastchange_date, xml_data) "
                                 "SELECT md5('stored' || g), 'Bench', 'C1', 'F1', 'E-' || g, '', 'bench', 0, 0, now(), now(), ")
                  + "convert_to(" + quoted(data) + ", 'UTF8') FROM generate_series(1, " + QString::number(Stored) + ") g")
        || !exec(db, QStringLiteral("ANALYZE quv_documents")))
        return 1;
    QSqlQuery count(db);
    // Counted instead of printing Stored, because the insert rounds left their rows in the table
    // too, 1000 for each completed run of a side.
    count.exec(QStringLiteral("SELECT COUNT(*) FROM quv_documents"));
    count.next();
    QStringList queryUrls;
    // Steps of 97 spread the lookups over the table: E-1, E-98, E-195 and so on up to E-96904. As
    // 999 * 97 = 96903 is below Stored, the remainder never wraps and no id repeats.
    for (int i = 0; i < Calls; ++i)
        queryUrls << base + QStringLiteral("/documents?ExternId=E-%1").arg(1 + (i * 97) % Stored);
    QByteArray select = "PREPARE q(text, text, text) AS SELECT id FROM quv_documents WHERE doc_type = $1 AND owner_id = $2 "
                        "AND extern_id = $3 ORDER BY id;\n";
    // The same formula as for the URLs, so both sides look up the same ids in the same order;
    // change them together.
    for (int i = 0; i < Calls; ++i)
        select += "EXECUTE q('Bench', 'C1', 'E-" + QByteArray::number(1 + (i * 97) % Stored) + "');\n";
    const QString selectScript = dir.filePath(QStringLiteral("select.sql"));
    writeFile(selectScript, select);
    std::printf("queries: %d per round by ExternId among %d documents, index on extern_id\n", Calls,
                count.value(0).toInt());
    BenchCompare queries("ms");
    const int restQuery = queries.addSide("REST GET /documents?ExternId= (curl, one connection)", [&] {
        return curl(queryUrls, QString());
    });
    // A prepared statement lives as long as its session, and each psql run opens a new one, so the
    // script can prepare q again every round.
    const int directQuery = queries.addSide("psql, prepared indexed SELECT", [&] { return psql(pgUrl, selectScript); });
    if (!queries.run(rounds))
        return 1;
    queries.printSides();
    queries.printRatio(restQuery, directQuery, 3.0);
    // Reached whether or not the goals were met; the exit code reports only failed set-up or
    // rounds.
    return 0;
}
