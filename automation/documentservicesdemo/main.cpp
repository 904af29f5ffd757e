// quvdocservicesdemo: prepares a database for a demonstration of the document web services.
// It brings the tables that the programs read up to date, stores the user "demo"
// with the password read from the first line of standard input (never from the command line,
// where other users could read it), the company "DEMO" in the address book, its document type
// "Invoice" with a content form, the user's workplace in that company, and selects that type in
// GenericWsSettings. Rows already there are kept; only the demo user's password is written anew.
//   usage: printf '%s\n' PASSWORD | quvdocservicesdemo DATABASE-URL
//   DATABASE-URL "-": the URL in QUV_DATABASE_URL
#include "ccertificateentry.h"
#include "demosupport.h"
#include "certificate.h"
#include "csession.h"
#include "databaseentry.h"
#include "formdatamodel.h"
#include "installationtables.h"
#include "os.h"
#include "variant.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <QUrl>


namespace {

const char *const TypeId = "DEMO-INVOICE";
const char *const Company = "DEMO";
const char *const UserId = "demo";

int fail(const QString &text)
{
    return DemoSupport::fail("quvdocservicesdemo", text);
}

using DemoSupport::exec;

using DemoSupport::ensureRow;

FormItem item(const QString &id, int dataType, const QString &caption)
{
    FormItem i;
    i.setId(id);
    i.setDataType(dataType);
    i.setCaption(caption);
    return i;
}

QByteArray formDefinition()
{
    FormItem lines = item(QStringLiteral("Lines"), 9, QStringLiteral("Invoice lines"));
    lines.setColumns({item(QStringLiteral("Item"), 1, QStringLiteral("Item")), item(QStringLiteral("Qty"), 5, QStringLiteral("Quantity"))});
    FormDataModel model;
    model.addItem(item(QStringLiteral("Amount"), 5, QStringLiteral("Amount")));
    model.addItem(item(QStringLiteral("Customer"), 1, QStringLiteral("Customer")));
    model.addItem(lines);
    return model.definition();
}

// The demo user's certificate-store row: no certificate bytes, only what the password check
// salts with (issuer name and serial), so no key pair is needed for a demonstration.
bool storeUser(QSqlDatabase db, const QString &password, QString *error)
{
    const QString issuer = QStringLiteral("CN=Demo CA");
    const QString serial = QStringLiteral("01");
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(QByteArray("quv demo user ") + UserId,
                                                                      QCryptographicHash::Sha256).toHex());
    if (!exec(db, QStringLiteral("DELETE FROM quv_certificate_store WHERE cert_hash = ?"), {hash}, error)
        || !exec(db, QStringLiteral("DELETE FROM quv_users_ex WHERE user_id = ?"), {QLatin1String(UserId)}, error))
        return false;
    CCertificateEntry entry;
    entry.setId(hash.left(40));
    entry.setType(4);
    entry.setIssuerName(issuer);
    entry.setSubjectName(QStringLiteral("CN=demo"));
    entry.setSerial(serial);
    entry.setValidTo(QDateTime::currentDateTime().addYears(10));
    entry.setCertHash(hash);
    entry.setPasswordHashHex(Certificate(QString(), issuer, QDateTime(), QString(), serial).passwordHash(password));
    if (!DatabaseEntry::addEntry(db, &entry)) {
        *error = DatabaseEntry::lastError();
        return false;
    }
    return exec(db, QStringLiteral("INSERT INTO quv_users_ex (user_id, user_name, company_id, cert_hash) VALUES (?, ?, ?, ?)"),
                {QLatin1String(UserId), QStringLiteral("Demo User"), QLatin1String(Company), hash}, error);
}

// The company's node and the demo user's workplace below it, which may read (2) and change (3)
// the demo type's documents: the services act only for a caller with such a workplace.
bool storeWorkplace(QSqlDatabase db, QString *error)
{
    const QString workplace = QStringLiteral("DEMO-W");
    const QStringList columns{QStringLiteral("id"), QStringLiteral("parent_id"), QStringLiteral("group_id"),
                              QStringLiteral("unit_type"), QStringLiteral("headquarters"), QStringLiteral("permissions")};
    return ensureRow(db, QStringLiteral("quv_org_units"), QStringLiteral("id"), columns,
                     {QLatin1String(Company), QString(), QStringLiteral("g-demo"), 5, 0, QString()}, error)
           && ensureRow(db, QStringLiteral("quv_org_units"), QStringLiteral("id"), columns,
                        {workplace, QLatin1String(Company), QStringLiteral("g-demo-w"), 3, 0,
                         QStringLiteral("{\"%1\": [2, 3]}").arg(QLatin1String(TypeId))},
                        error)
           && exec(db, QStringLiteral("DELETE FROM quv_org_workplaces WHERE user_id = ? AND workplace_id = ?"),
                   {QLatin1String(UserId), workplace}, error)
           && exec(db, QStringLiteral("INSERT INTO quv_org_workplaces (user_id, workplace_id) VALUES (?, ?)"),
                   {QLatin1String(UserId), workplace}, error);
}

} // namespace

int main(int argc, char **argv)
{
    OS::prepareDateTimes();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2)
        return fail(QStringLiteral("usage: printf '%s\\n' PASSWORD | quvdocservicesdemo DATABASE-URL"));
    const QString password = QTextStream(stdin).readLine();
    if (password.isEmpty())
        return fail(QStringLiteral("no password on standard input"));
    CSession session;
    if (!session.dbConnect(QUrl(DemoSupport::databaseUrl(args.at(1)))))
        return fail(QStringLiteral("cannot open the database"));
    QSqlDatabase db = session.database();
    QString error;
    if (!prepareInstallationTables(db, session.databaseType(), &error))
        return fail(error);

    const QString form = QStringLiteral("InvoiceForm");
    if (!storeUser(db, password, &error)
        || !ensureRow(db, QStringLiteral("quv_addressbook"), QStringLiteral("quvid"),
                      {QStringLiteral("quvid"), QStringLiteral("company_name"), QStringLiteral("town")},
                      {QLatin1String(Company), QStringLiteral("Demo Company"), QStringLiteral("Demo Town")}, &error)
        || !ensureRow(db, QStringLiteral("quv_document_types"), QStringLiteral("id"),
                      {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("owner_id")},
                      {QLatin1String(TypeId), QStringLiteral("Invoice"), QLatin1String(Company)}, &error)
        || !ensureRow(db, QStringLiteral("quv_forms"), QStringLiteral("id"),
                      {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("caption"), QStringLiteral("doc_type"),
                       QStringLiteral("owner_id"), QStringLiteral("supporting"), QStringLiteral("age"), QStringLiteral("definition")},
                      {form, form, QStringLiteral("Invoice"), QStringLiteral("Invoice"), QLatin1String(Company), 1, 1,
                       formDefinition()},
                      &error)
        || !storeWorkplace(db, &error))
        return fail(error);
    // The selection keeps every other type's entry.
    const QByteArray stored = session.getGlobalSettingsValue(QStringLiteral("GenericWsSettings"));
    QVariantMap selection = stored.isEmpty() ? QVariantMap() : Variant::byteArrayToVariantStream(stored).toMap();
    selection.insert(QLatin1String(TypeId), QVariantMap{{QStringLiteral("checked"), true}});
    if (!session.setGlobalSettingsValue(QStringLiteral("GenericWsSettings"), Variant::variantToByteArrayStream(selection)))
        return fail(QStringLiteral("cannot store GenericWsSettings"));
    QTextStream(stdout) << "quvdocservicesdemo: user \"" << UserId << "\", document type \"Invoice\" of company \""
                        << Company << "\" with form \"" << form << "\" are ready\n";
    return 0;
}
