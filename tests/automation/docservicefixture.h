/*
 * Builds a test's database in layers: createTables makes the tables, the add functions insert one
 * record each, and setSelection stores the settings through a session. The insert helpers create
 * no tables, so createTables runs first on a new database. A form goes from translation and item
 * through definition to the bytes that addForm stores. The functions share no state beyond the
 * connection or session passed in, and the database helpers report failure by returning false, so
 * callers check each result.
 */
#ifndef QUV_DOCSERVICEFIXTURE_H
#define QUV_DOCSERVICEFIXTURE_H

// The stored state that the document web services are built from: the login tables with one
// named user whose certificate password is "s3cret", document types with their owners, the
// content forms and schemas of the client base's store, and GenericWsSettings, written as the
// product writes them.

#include "automationfixture.h"
#include "ccertificateentry.h"
#include "certificate.h"
#include "csession.h"
#include "databaseentry.h"
#include "documentbuffers.h"
#include "formdatamodel.h"
#include "testpki.h"
#include "variant.h"

#include <QSqlQuery>

namespace DocServiceTest {

// An empty caption falls back to the id, so item("total", 2) is captioned "total".
inline FormItem item(const QString &id, int dataType, const QString &caption = QString(),
                     const QVariantList &translations = QVariantList())
{
    FormItem i;
    i.setId(id);
    i.setDataType(dataType);
    i.setCaption(caption.isEmpty() ? id : caption);
    i.setTranslations(translations);
    return i;
}

// One language's text under the keys "locale" and "translation"; a list of such maps fits the
// translations argument of item().
inline QVariantMap translation(const QString &locale, const QString &text)
{
    return QVariantMap{{QStringLiteral("locale"), locale}, {QStringLiteral("translation"), text}};
}

// Items enter the model in list order; the resulting bytes are what addForm takes as its
// definition.
inline QByteArray definition(const QList<FormItem> &items)
{
    FormDataModel model;
    for (const FormItem &i : items)
        model.addItem(i);
    return model.definition();
}

// Stops at the first table that fails, logs the reason and returns false; tables already made are
// not removed here.
inline bool createTables(QSqlDatabase db, const QString &engine)
{
    if (!AutomationTest::createLoginTables(db, engine))
        return false;
    QString error;
    if (!AutomationTest::createTables(db, engine, {QStringLiteral("quv_global_settings")}, &error)) {
        qWarning() << error;
        return false;
    }
    // The helpers called above keep their drivers to themselves, so the document store tables need
    // one created here.
    QScopedPointer<DatabaseDriver> driver(DatabaseDriverFactory::createDriver(engine));
    driver->setDatabase(db);
    for (const DatabaseTable &table : documentStoreTables().values())
        if (!driver->updateTable(db, table, false)) {
            qWarning() << table.tableName() << driver->lastError().text();
            return false;
        }
    return true;
}

// The user id doubles as the user name, the company is fixed to "C1", and the identity's own
// certificate is what gets stored.
inline bool addUser(QSqlDatabase db, const QString &userId, const TestPki::Identity &id)
{
    return AutomationTest::addCertificateUser(db, userId, userId, QStringLiteral("C1"), id.certPem);
}

// The user's workplace below the company node (made when missing) with these permissions
// ({"type id": [codes]}, empty for none).
inline bool addWorkplace(QSqlDatabase db, const QString &userId, const QString &workplaceId, const QString &companyId,
                         const QString &permissions)
{
    QSqlQuery q(db);
    // Counting first lets several workplaces share one company node: only the first call for a
    // company inserts it.
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM quv_org_units WHERE id = ?"));
    q.addBindValue(companyId);
    if (!q.exec() || !q.next())
        return false;
    // The && chain writes parent before child and stops at the first failure, leaving earlier rows
    // in place. For user "u1", workplace "w1" and a new company "C1" it adds unit C1 (group
    // "g-C1", type 5), unit w1 below it (group "g-w1", type 3) and the link u1 to w1. A later "w2"
    // adds only two rows.
    return (q.value(0).toInt() > 0
            || AutomationTest::exec(db, "INSERT INTO quv_org_units (id, parent_id, group_id, unit_type, headquarters) "
                                        "VALUES (?, '', ?, 5, 0)",
                                    {companyId, "g-" + companyId}))
           && AutomationTest::exec(db, "INSERT INTO quv_org_units (id, parent_id, group_id, unit_type, headquarters, permissions) "
                                       "VALUES (?, ?, ?, 3, 0, ?)",
                                   {workplaceId, companyId, "g-" + workplaceId, permissions})
           && AutomationTest::exec(db, "INSERT INTO quv_org_workplaces (user_id, workplace_id) VALUES (?, ?)",
                                   {userId, workplaceId});
}

inline bool addDocType(QSqlDatabase db, const QString &id, const QString &name, const QString &owner)
{
    return AutomationTest::exec(db, "INSERT INTO quv_document_types (id, name, owner_id) VALUES (?, ?, ?)", {id, name, owner});
}

// The id also serves as name and caption, and supporting is fixed at 1; only age has a default.
inline bool addForm(QSqlDatabase db, const QString &id, const QString &docType, const QString &owner,
                    const QByteArray &definition, int age = 1)
{
    return AutomationTest::exec(db,
                                "INSERT INTO quv_forms (id, name, caption, doc_type, owner_id, supporting, age, definition) "
                                "VALUES (?, ?, ?, ?, ?, 1, ?, ?)",
                                {id, id, id, docType, owner, age, definition});
}

// Every schema gets the same minimal definition, so tests can tell them apart only by id and
// document type.
inline bool addSchema(QSqlDatabase db, const QString &id, const QString &docType)
{
    return AutomationTest::exec(db, "INSERT INTO quv_schemas (id, doc_type, definition) VALUES (?, ?, ?)",
                                {id, docType, QByteArray("<xsd:schema/>")});
}

// GenericWsSettings as the settings editor stores it: one serialised QVariant.
inline bool setSelection(CSession *session, const QVariant &value)
{
    return session->setGlobalSettingsValue(QStringLiteral("GenericWsSettings"), Variant::variantToByteArrayStream(value));
}

inline QVariantMap checked(bool on)
{
    return QVariantMap{{QStringLiteral("checked"), on}};
}

// A well-formed PDF of that many empty pages, its cross-reference table at the right offsets.
inline QByteArray pdf(int pages)
{
    // Position in the list gives the object number: index 0 is object 1 (catalog), index 1 is
    // object 2 (page tree), and pages start at 3.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    QByteArray kids;
    // Two pages give "3 0 R 4 0 R ", matching the page objects appended below.
    for (int i = 0; i < pages; ++i)
        kids += QByteArray::number(3 + i) + " 0 R ";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    for (int i = 0; i < pages; ++i)
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";
    QByteArray out = "%PDF-1.4\n";
    QList<int> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the byte where "N 0 obj" begins; the first
        // is 9, the length of the header line.
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // Must be read before the table is appended, since startxref has to point at the word "xref".
    const int xref = out.size();
    // The table also counts the free entry 0, hence size plus one: two pages make 4 objects and 5
    // entries.
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    // PDF requires entries of exactly 20 bytes, so offsets are padded to ten digits (9 becomes
    // 0000000009) and the space before the newline must stay.
    for (int offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

} // namespace DocServiceTest

#endif
