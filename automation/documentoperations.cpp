// The document operations behind the web-service handlers: insert, update, get, query and delete of
// the stored documents of one document type and owner company, each run for the user accepted
// for its own call.
#include "automationapplication.h"

#include "authorizationmodel.h"
#include "ccertificateentry.h"
#include "ccriteria.h"
#include "cunitnode.h"
#include "formdatamodel.h"
#include "csession.h"
#include "cuserex.h"
#include "documentcontentform.h"
#include "podofohelper.h"
#include "quvenvelopedata.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QUuid>
#include <QSet>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QtDebug>

#include <algorithm>
#include <cmath>

namespace {

const char *const NotAuthorized = "Not authorized!";
// Update and delete answer with this both for an id that does not exist and for one of another
// type or company, so the text does not tell the caller which of the two it was.
const char *const NotFound = "Document not found!";

// For the fixed texts; a message that carries an id or a field name is built with arg() and goes
// to WS::Result::failure directly.
WS::Result failure(const char *text) { return WS::Result::failure(QLatin1String(text)); }

// Leaves the status as a new Result has it. The steps of insertion and update take status 0 as "go
// on", so a check that passes returns ok() and a refusal is whatever comes back with another
// status.
WS::Result ok(const QString &id = QString())
{
    WS::Result r;
    r.id = id;
    return r;
}

// Binds by position, so the list must follow the order of the question marks. Qt starts again at
// the first mark after an exec, which lets insertRows and addAttachments run one prepared query
// row after row. The query keeps its last error, which writeUpdate and webServiceDeleteDocument
// read after a false.
bool exec(QSqlQuery &q, const QVariantList &values)
{
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (q.exec())
        return true;
    qWarning().noquote() << "document store:" << q.lastError().text();
    return false;
}

// The id of a stored document of this type and owner; empty for any other id, so that ids of
// other types and companies answer as missing ones.
bool ownDocument(const QSqlDatabase &db, const QString &docType, const QString &companyId, const QString &id)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id FROM quv_documents WHERE id = ? AND doc_type = ? AND owner_id = ?"));
    // A statement that fails gives false just as an absent row does: webServiceDeleteDocument then
    // answers "not found", and the store's own text is in the log.
    return exec(q, {id, docType, companyId}) && q.next();
}

// The form of the type by name (byId false) or id: its name and age; false when the type has
// none. Asked on every insertion, so the statements stay prepared.
bool findForm(DocumentStatements &statements, const QSqlDatabase &db, const QString &docType, const QString &companyId,
              const QString &key, bool byId, QString *name, int *age)
{
    static const QString byName =
        QStringLiteral("SELECT name, age FROM quv_forms WHERE name = ? AND doc_type = ? AND owner_id = ?");
    static const QString byKey = QStringLiteral("SELECT name, age FROM quv_forms WHERE id = ? AND doc_type = ? AND owner_id = ?");
    bool found = false;
    // The key is the first mark in both statements, so one list of values serves either. The
    // result of run is not looked at: a statement that fails leaves found false, which the caller
    // takes as a missing form.
    statements.run(db, byId ? byKey : byName, {key, docType, companyId}, [&](QSqlQuery &q) {
        if (!q.next())
            return;
        // Name and age are written on a hit alone. The age must stay at the -1
        // webServiceInsertDocument starts with when the store has no such form.
        found = true;
        *name = q.value(0).toString();
        *age = q.value(1).toInt();
    });
    return found;
}

// A value for a LIKE pattern, its wildcards taken literally.
QString likeEscaped(const QString &value)
{
    QString out = value;
    // Backslashes go first: replaced later, they would double the ones the next two lines put in.
    // The text 50%_a becomes 50\%\_a, which likeCondition binds under ESCAPE '\'.
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('%'), QLatin1String("\\%"));
    out.replace(QLatin1Char('_'), QLatin1String("\\_"));
    return out;
}

// Bytes as SOAP decodes them, or as the Base64 text a JSON body carries.
QByteArray bytesOf(const QVariant &value)
{
    // A string is taken as Base64 and decoded; Qt skips characters outside that alphabet, so
    // malformed text gives other or fewer bytes instead of an error. A missing value comes back as
    // an empty array, which the callers test for.
    if (value.type() == QVariant::String)
        return QByteArray::fromBase64(value.toString().toLatin1());
    return value.toByteArray();
}

// The order of a stored content value against a criterion's value: numerically when both are
// numbers, else as text.
int compareContent(const QVariant &stored, const QVariant &wanted)
{
    bool a = false, b = false;
    const double x = stored.toString().toDouble(&a), y = wanted.toString().toDouble(&b);
    // Both sides must parse, or text decides: 10 against 9 is greater as a number, while 10
    // against 9a is less, since the character 1 comes before 9. The text order is case-sensitive,
    // and ISO dates of one format sort in time order by it.
    if (a && b)
        return x < y ? -1 : (x > y ? 1 : 0);
    return QString::compare(stored.toString(), wanted.toString());
}

bool contentIn(const QVariantMap &content, const WS::QueryCriteria &c);

// Whether a document's content values meet one criterion; a complex value is its Value.
bool contentMatches(const QVariantMap &content, const WS::QueryCriteria &c)
{
    // A field the document lacks gives an invalid variant. The value relations below test for that
    // first, as it would otherwise compare like an empty text.
    QVariant v = content.value(c.field);
    if (v.type() == QVariant::Map)
        v = v.toMap().value(QStringLiteral("Value"));
    const QString text = v.toString(), wanted = c.value.toString();
    switch (c.relation) {
    case CCriteria::Equal: return v.isValid() && compareContent(v, c.value) == 0;
    // A document without the field counts as different from the wanted value. A header column
    // behaves otherwise: in SQL a NULL does not satisfy <>, so such a row is not found by
    // headerCondition's condition.
    case CCriteria::NotEqual: return !v.isValid() || compareContent(v, c.value) != 0;
    case CCriteria::Less: return v.isValid() && compareContent(v, c.value) < 0;
    case CCriteria::LessOrEqual: return v.isValid() && compareContent(v, c.value) <= 0;
    case CCriteria::Greater: return v.isValid() && compareContent(v, c.value) > 0;
    case CCriteria::GreaterOrEqual: return v.isValid() && compareContent(v, c.value) >= 0;
    // Both ends belong to the range, as with SQL's BETWEEN: from 5 to 10 takes in 5 and 10.
    case CCriteria::Between: return v.isValid() && compareContent(v, c.value) >= 0 && compareContent(v, c.value2) <= 0;
    case CCriteria::Contains: return text.contains(wanted);
    case CCriteria::StartsWith: return text.startsWith(wanted);
    case CCriteria::EndsWith: return text.endsWith(wanted);
    // A missing field reads as empty text here, so it meets this relation for a wanted text that
    // is not empty.
    case CCriteria::DoesntContain: return !text.contains(wanted);
    case CCriteria::In: return contentIn(content, c);
    case CCriteria::NotIn: return !contentIn(content, c);
    // A relation without a case excludes the document. documentQuery asks contentRelation
    // beforehand, so an unsupported relation is answered with an error text and not with an empty
    // list.
    default: return false;
    }
}

// Tells documentQuery which relations contentMatches can decide. The two range tests lean on the
// order of the constants in CCriteria: a new constant placed between Less and NotEqual, or between
// Contains and DoesntContain, would be let through and then needs a case in contentMatches.
bool contentRelation(int relation)
{
    return (relation >= CCriteria::Less && relation <= CCriteria::NotEqual) || relation == CCriteria::Between
           || relation == CCriteria::In || relation == CCriteria::NotIn || (relation >= CCriteria::Contains && relation <= CCriteria::DoesntContain);
}

// The values of an In or NotIn criterion: a list as given, a text split at its commas.
QVariantList listValues(const QVariant &value)
{
    if (value.type() == QVariant::List || value.type() == QVariant::StringList)
        return value.toList();
    QVariantList out;
    // Empty parts are skipped before the trim: "a, b,,c" gives a, b and c, while a part made of
    // blanks stays in as an empty value.
    for (const QString &part : value.toString().split(QLatin1Char(','), Qt::SkipEmptyParts))
        out << part.trimmed();
    return out;
}

// The value is unwrapped as in contentMatches and compared with the listed ones until one is
// equal. NotIn is the plain negation of this result, so what gives false here meets NotIn.
bool contentIn(const QVariantMap &content, const WS::QueryCriteria &c)
{
    QVariant v = content.value(c.field);
    if (v.type() == QVariant::Map)
        v = v.toMap().value(QStringLiteral("Value"));
    // A missing field is in no list; by the negation a document without the field meets NotIn.
    if (!v.isValid())
        return false;
    // An empty list leaves the loop at once with false, so In finds nothing and NotIn everything,
    // in agreement with the 1 = 0 and 1 = 1 that listCondition writes for header columns.
    for (const QVariant &wanted : listValues(c.value))
        if (compareContent(v, wanted) == 0)
            return true;
    return false;
}

// An item's value as the supporting data keeps it: a value with display text as {Value, Display},
// anything else as it came.
QVariant displayValue(const QVariant &value)
{
    // A plain 5 becomes {Value: 5, Display: ""}. From a map just these two members are taken over,
    // so the items and columns that pass through here share one shape, and contentMatches and
    // contentIn can read their Value.
    if (value.type() != QVariant::Map)
        return QVariantMap{{QStringLiteral("Value"), value}, {QStringLiteral("Display"), QString()}};
    const QVariantMap m = value.toMap();
    return QVariantMap{{QStringLiteral("Value"), m.value(QStringLiteral("Value"))},
                       {QStringLiteral("Display"), m.value(QStringLiteral("Display")).toString()}};
}

// The same two data types for which DocumentContentForm::valueCode gives the text code 4; the two
// places must change together, or a value would be wrapped by one rule and checked by another.
bool hasDisplay(int dataType) { return dataType == 10 || dataType == 11; }

// Maps and lists have no single text that could be converted, so convertContent refuses them
// before it looks at the code.
bool scalar(const QVariant &v)
{
    return v.type() != QVariant::Map && v.type() != QVariant::List && v.type() != QVariant::StringList;
}

// A content value in the kind of its member's SOAP code, so that what is stored is what the
// schema promises; false when it does not convert. A missing (null) value stays as it is.
bool convertContent(int code, QVariant *value)
{
    const QVariant v = *value;
    // Nothing to convert: a member sent as null passes for each code, and the value stays invalid.
    if (!v.isValid())
        return true;
    if (!scalar(v))
        return false;
    // The blanks at the ends are dropped for the tests. The stored value loses them where a branch
    // assigns the converted result; dates and texts keep the form in which they came.
    const QString text = v.toString().trimmed();
    bool ok = false;
    switch (code) {
    case 1:
        if (v.type() == QVariant::Bool)
            return true;
        // The words are compared exactly, so "True" is refused. A JSON number 1 or 0 passes,
        // because its text form is "1" or "0", and becomes a real boolean below.
        ok = text == QLatin1String("true") || text == QLatin1String("false") || text == QLatin1String("1")
             || text == QLatin1String("0");
        if (ok)
            *value = text == QLatin1String("true") || text == QLatin1String("1");
        return ok;
    case 2: {
        // JSON numbers come as doubles: an integral one is an integer.
        if (v.type() == QVariant::Double) {
            const double d = v.toDouble();
            // Below 2^53 in magnitude a double holds each whole number exactly, so the cast loses
            // nothing: 3.0 becomes 3, while 3.5 and numbers from that bound upwards are refused.
            // The finite test comes first, as infinity would pass the comparison with its own
            // truncation.
            ok = std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0;
            if (ok)
                *value = qint64(d);
            return ok;
        }
        // Text must be a whole number from end to end: "42" becomes 42, "3.0" and "42x" fail. A
        // value beyond 64 bits fails too, as toLongLong reports overflow through ok.
        const qint64 n = text.toLongLong(&ok);
        if (ok)
            *value = n;
        return ok;
    }
    case 3:
    case 5: {
        const double d = v.type() == QVariant::Double ? v.toDouble() : text.toDouble(&ok);
        ok = (ok || v.type() == QVariant::Double) && std::isfinite(d);
        if (ok)
            *value = d;
        return ok;
    }
    // Checked but not changed: a text that reads as an ISO date is stored as it came. The same
    // holds for the date-time below.
    case 6: return v.type() == QVariant::Date || QDate::fromString(text, Qt::ISODate).isValid();
    case 7: return v.type() == QVariant::DateTime || QDateTime::fromString(text, Qt::ISODate).isValid();
    // The type alone is tested here; a text is not decoded to see whether it is Base64.
    case 8: return v.type() == QVariant::String || v.type() == QVariant::ByteArray;
    // Code 4 (text) and codes without a case of their own take a single value of whatever type,
    // unchanged.
    default: return true;
    }
}

// Names the codes of convertContent for the error text of checkValue, so a code added there wants
// its word here; until then it is reported as text.
QString kindName(int code)
{
    switch (code) {
    case 1: return QStringLiteral("boolean");
    case 2: return QStringLiteral("integer");
    case 3:
    case 5: return QStringLiteral("number");
    case 6: return QStringLiteral("date");
    case 7: return QStringLiteral("date-time");
    case 8: return QStringLiteral("binary");
    case 0: return QStringLiteral("table");
    default: return QStringLiteral("text");
    }
}

// One item's or column's value checked and converted; a value with display is checked by its
// Value. Empty when it fits, else the error text.
QString checkValue(const FormItem &item, bool column, const QString &name, QVariant *value)
{
    // The column flag chooses between two readings of the form: a column's data type is mapped
    // directly, an item's goes through queryFieldCode, which also resolves data type 8 and gives 0
    // for what has no plain kind.
    const int code = DocumentContentForm::valueCode(item, column);
    bool ok = true;
    if (hasDisplay(item.dataType()) && value->type() == QVariant::Map) {
        // A copy is checked and not written back. Nothing is lost by that: data types 10 and 11
        // have code 4, which accepts or refuses a value without converting it.
        QVariant inner = value->toMap().value(QStringLiteral("Value"));
        ok = convertContent(code, &inner);
    } else if (code != 0 || column) {
        // An item with code 0 is not reached by this branch and passes unchecked. Columns are let
        // in whatever their code, so a map or list inside a cell is refused.
        ok = convertContent(code, value);
    }
    if (ok)
        return QString();
    return QStringLiteral("Value of %1 is not a valid %2!").arg(name, kindName(code));
}

// A table's rows against its columns: cells of columns the form lacks go to *unknown (as
// "<table>.<column>") and leave the rows; the other cells are checked and converted.
QString checkTable(const FormItem &item, const QString &key, QVariant *value, QStringList *unknown)
{
    // A table sent as null is accepted and stays null, as a single value does in convertContent.
    if (!value->isValid())
        return QString();
    const QString notTable = QStringLiteral("Value of %1 is not a valid table!").arg(key);
    if (value->type() != QVariant::List)
        return notTable;
    QHash<QString, FormItem> columns;
    for (const FormItem &c : item.columns())
        columns.insert(c.id(), c);
    QVariantList rows = value->toList();
    for (QVariant &row : rows) {
        // One row that is not a map refuses the whole table. The caller's value is untouched by
        // then, since the changed rows are assigned to it after the loop.
        if (row.type() != QVariant::Map)
            return notTable;
        QVariantMap cells = row.toMap();
        for (auto cell = cells.begin(); cell != cells.end();) {
            const QString name = key + QLatin1Char('.') + cell.key();
            if (!columns.contains(cell.key())) {
                // The same unknown column usually turns up in row after row; it is named once, so
                // a column Qty of the item Lines gives a single "Lines.Qty" however many rows
                // carry it.
                if (!unknown->contains(name))
                    *unknown << name;
                // erase returns the entry after the removed one, so the loop has no step of its
                // own; stepping again here would pass over a cell unchecked.
                cell = cells.erase(cell);
                continue;
            }
            const QString error = checkValue(columns.value(cell.key()), true, name, &cell.value());
            if (!error.isEmpty())
                return error;
            ++cell;
        }
        // cells is a copy of the row, so the conversions and removals reach the table through this
        // assignment.
        row = cells;
    }
    *value = rows;
    return QString();
}

// The request's content values against the type's content form: names the form lacks (items,
// and table columns) go to *unknown and leave the values; the values come back converted to
// their members' kinds. Empty when every known value fits, else the first error text.
QString checkContent(const QList<FormItem> &items, QVariantMap *data, QStringList *unknown)
{
    QHash<QString, FormItem> byId;
    for (const FormItem &item : items)
        byId.insert(item.id(), item);
    // Every name is looked at, so that the unknown ones are all named whatever else is wrong.
    QString first;
    for (auto it = data->begin(); it != data->end();) {
        if (!byId.contains(it.key())) {
            *unknown << it.key();
            // The iterator moves on through erase, and the name is already noted. What the caller
            // does with it differs: an insertion goes on without the member, an update is refused.
            it = data->erase(it);
            continue;
        }
        const FormItem item = byId.value(it.key());
        // Data type 9 is an item with rows and columns and is checked cell by cell. Whatever else
        // the form has is one value.
        const QString error = item.dataType() == 9 ? checkTable(item, it.key(), &it.value(), unknown)
                                                   : checkValue(item, false, it.key(), &it.value());
        // The loop goes on after an error so that later unknown names are still collected. A
        // QVariantMap runs in key order, so the error kept is that of the first failing name by
        // that order, not by the order of the request.
        if (first.isEmpty())
            first = error;
        ++it;
    }
    return first;
}

// "?, ?, ..." with that many marks.
QString marks(int count)
{
    // Gives an empty text for 0, and IN () is not valid everywhere in SQL. Callers that build an
    // IN list therefore deal with the empty case before they come here.
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QStringLiteral("?");
    return out.join(QStringLiteral(", "));
}

// Rows of one link table, in request order.
bool insertRows(QSqlDatabase &db, const char *table, const QStringList &columns, const QList<QVariantList> &rows)
{
    QSqlQuery q(db);
    // Table and column names become part of the statement's text, so they must be literals of the
    // program, as they are at the calls in this code. Two marks are added for id and position: the
    // two columns of quv_doc_access need four marks.
    q.prepare(QStringLiteral("INSERT INTO %1 (id, position, %2) VALUES (%3)")
                  .arg(QLatin1String(table), columns.join(QStringLiteral(", ")), marks(columns.size() + 2)));
    int position = 0;
    for (const QVariantList &row : rows) {
        // The id is a new one per row, and the position counts from 0 in each call. The caller's
        // columns follow in the order of its column list.
        QVariantList values{QUuid::createUuid().toString(QUuid::WithoutBraces), position++};
        values << row;
        // Rows written before a failure stay in the open transaction. Taking them back is left to
        // the caller, which must therefore have one open and roll it back on false.
        if (!exec(q, values))
            return false;
    }
    return true;
}

// Attachments ({name, data, flag}) of a document after the positions it has; the bytes go into
// the objects table under the attachment's id.
bool addAttachments(QSqlDatabase &db, const QString &docId, const QVariantList &attachments, int position)
{
    QSqlQuery row(db), object(db);
    row.prepare(QStringLiteral("INSERT INTO quv_doc_attachments (id, position, doc_id, name, flag) VALUES (?, ?, ?, ?, ?)"));
    object.prepare(QStringLiteral("INSERT INTO quv_doc_attachments_objects (id, attachment) VALUES (?, ?)"));
    for (const QVariant &a : attachments) {
        const QVariantMap m = a.toMap();
        // One id for both tables: documentAttachments finds the bytes by the id of the list row,
        // and a deletion finds the objects through it.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Position is the caller's start value counted up: an insertion begins at 0, an update at
        // the number of attachments already stored. As in insertRows, a false leaves the clean-up
        // to the caller's rollback.
        if (!exec(row, {id, position++, docId, m.value(QStringLiteral("name")).toString(), m.value(QStringLiteral("flag"))})
            || !exec(object, {id, m.value(QStringLiteral("data")).toByteArray()}))
            return false;
    }
    return true;
}

// A criterion's value in its column's kind; false when it has none, so that no engine is handed
// a value its column cannot take (one refuses the statement, the other compares as text).
bool columnValue(const QVariant &value, int type, QVariant *out)
{
    // The type is a QVariant type number from the query mapping. For a number column " 42 " binds
    // the integer 42 and "4x" is refused; for a date-time column the text must be in ISO form; for
    // other columns the value goes on as it came, blanks included.
    const QString text = value.toString().trimmed();
    bool ok = true;
    switch (type) {
    case QVariant::DateTime:
        *out = QDateTime::fromString(text, Qt::ISODate);
        return out->toDateTime().isValid();
    case QVariant::Int:
        *out = text.toInt(&ok);
        return ok;
    default:
        *out = value;
        return true;
    }
}

} // namespace

// Turns the request's list into rows that createClientDocument reads by the names docid and
// user_id. The key is set even for an empty list and left out when the member is absent; both end
// in no connections.
void AutomationApplication::webServiceFillConnections(DocumentHash &hash, const QVariantMap &document, const CUserEx *user)
{
    if (!document.contains(QStringLiteral("Connections")))
        return;
    QVariantList rows;
    for (const QVariant &element : document.value(QStringLiteral("Connections")).toList())
        rows << QVariantMap{{QStringLiteral("docid"), element.toMap().value(QStringLiteral("Id")).toString()},
                            {QStringLiteral("user_id"), user ? user->id() : QString()},
                            {QStringLiteral("conntype"), 0}};
    hash.insert(QStringLiteral("connections"), rows);
}

namespace {
// {docid, user_id} of each element's Id: the form of insertions and cases alike.
QVariantList caseRows(const QVariant &member, const CUserEx *user)
{
    // An element without an Id gives a row with an empty docid rather than being passed over. The
    // user is the one the call was accepted for, noted as the one who made the link.
    QVariantList rows;
    for (const QVariant &element : member.toList())
        rows << QVariantMap{{QStringLiteral("docid"), element.toMap().value(QStringLiteral("Id")).toString()},
                            {QStringLiteral("user_id"), user ? user->id() : QString()}};
    return rows;
}
} // namespace

// The documents named here become links in which the new document stands as the case document,
// with link type 0; webServiceGetDocument reads them back by that type.
void AutomationApplication::webServiceFillInsertions(DocumentHash &hash, const QVariantMap &document, const CUserEx *user)
{
    if (document.contains(QStringLiteral("Insertions")))
        hash.insert(QStringLiteral("insertions"), caseRows(document.value(QStringLiteral("Insertions")), user));
}

// createClientDocument treats the entries by position: the first becomes a link of type 1 from
// that case to the new document, the others become connections. The order of the request therefore
// has to be kept up to there.
void AutomationApplication::webServiceFillCases(DocumentHash &hash, const QVariantMap &document, const CUserEx *user)
{
    // Read like insertions, so that the case link and the further cases reach the store.
    if (document.contains(QStringLiteral("Cases")))
        hash.insert(QStringLiteral("cases"), caseRows(document.value(QStringLiteral("Cases")), user));
}

// Used by insertion and update alike. An absent member leaves the key out, which reads as an empty
// list later, so an update without attachments adds none and leaves the stored ones as they are.
void AutomationApplication::webServiceFillAttachments(DocumentHash &hash, const QVariantMap &document)
{
    qDebug() << "AutomationApplication::webServiceFillAttachments: begin";
    if (document.contains(QStringLiteral("Attachments"))) {
        // Names are data only: they never become paths.
        QVariantList list;
        for (const QVariant &element : document.value(QStringLiteral("Attachments")).toList()) {
            const QVariantMap m = element.toMap();
            // Data arrives either as bytes or as Base64 text and is decoded here, so
            // addAttachments can store it without asking where the request came from.
            list << QVariantMap{{QStringLiteral("name"), m.value(QStringLiteral("Filename")).toString()},
                                {QStringLiteral("data"), bytesOf(m.value(QStringLiteral("Data")))},
                                {QStringLiteral("flag"), 1}};
        }
        hash.insert(QStringLiteral("attachments"), list);
    }
    qDebug() << "AutomationApplication::webServiceFillAttachments: end";
}

// Builds the content JSON from the request's Data member. Owner and doctype must already be in the
// hash, since the form is looked up by them, and the values are expected in the converted form
// that insertContentRefusal writes back into the document.
void AutomationApplication::webServiceFillSupporting(DocumentHash &hash, const QVariantMap &document)
{
    qDebug() << "AutomationApplication::webServiceFillSupporting(): begin";
    if (document.contains(QStringLiteral("Data"))) {
        QHash<QString, FormItem> items;
        for (const FormItem &item : DocumentContentForm::items(hash.value(QStringLiteral("owner")).toString(),
                                                     hash.value(QStringLiteral("doctype")).toString()))
            items.insert(item.id(), item);
        QVariantMap values;
        const QVariantMap data = document.value(QStringLiteral("Data")).toMap();
        for (auto it = data.cbegin(); it != data.cend(); ++it) {
            qDebug().noquote() << "AutomationApplication::webServiceFillSupporting(): id=" + it.key();
            // insertContentRefusal has removed such names already when it ran first; the test
            // keeps names outside the form away from the store for a caller that did not run it.
            if (!items.contains(it.key()))
                continue;
            const FormItem item = items.value(it.key());
            if (item.dataType() == 9) {
                // The columns' data types by id. A cell whose column is not listed gets 0 from
                // value(), which has no display, so the cell is stored as it came.
                QHash<QString, int> columnTypes;
                for (const FormItem &column : item.columns())
                    columnTypes.insert(column.id(), column.dataType());
                QVariantList rows;
                for (const QVariant &element : it.value().toList()) {
                    QVariantMap row;
                    const QVariantMap cells = element.toMap();
                    for (auto cell = cells.cbegin(); cell != cells.cend(); ++cell)
                        row.insert(cell.key(), hasDisplay(columnTypes.value(cell.key())) ? displayValue(cell.value())
                                                                                          : cell.value());
                    rows << row;
                }
                values.insert(it.key(), rows);
            } else if (hasDisplay(item.dataType())) {
                values.insert(it.key(), displayValue(it.value()));
            } else {
                values.insert(it.key(), it.value());
            }
        }
        // This compact JSON is what ends up in the xml_data column unless fillInsertion replaces
        // it; queries, updates and gets parse it back as an object.
        hash.insert(QStringLiteral("supporting_document"),
                    QJsonDocument(QJsonObject::fromVariantMap(values)).toJson(QJsonDocument::Compact));
    }
    qDebug() << "AutomationApplication::webServiceFillSupporting(): end";
}

// Content wins when a request carries both members. With neither, the key stays out of the hash
// and fillInsertion keeps the supporting data's values.
void AutomationApplication::webServiceFillContent(DocumentHash &hash, const QVariantMap &document)
{
    // The content values as the store keeps a content document; XmlData is taken as it comes.
    if (document.contains(QStringLiteral("Content")))
        hash.insert(QStringLiteral("xml_data"),
                    QJsonDocument(QJsonObject::fromVariantMap(document.value(QStringLiteral("Content")).toMap()))
                        .toJson(QJsonDocument::Compact));
    else if (document.contains(QStringLiteral("XmlData")))
        hash.insert(QStringLiteral("xml_data"), bytesOf(document.value(QStringLiteral("XmlData"))));
}

namespace {
// Depth first, a node before its children, and the first hit ends the search. Nodes without a
// group id are skipped, so an empty groupId finds nothing. A null node is allowed, which lets
// accessGroups pass the root unchecked.
CUnitNode *nodeByGroupId(CUnitNode *node, const QString &groupId)
{
    if (!node)
        return nullptr;
    if (!node->groupId.isEmpty() && node->groupId == groupId)
        return node;
    for (CUnitNode *child : node->children)
        if (CUnitNode *found = nodeByGroupId(child, groupId))
            return found;
    return nullptr;
}
} // namespace

namespace {
// Walks the whole tree below the node and goes on under children that do not match, since a
// granting workplace may sit deeper. The start node itself is not tested. A child counts when its
// company is the wanted one and its permissions hold the right for the type.
void collectGranting(const CUnitNode *node, const QString &companyId, const QString &typeId, int right, QStringList *ids)
{
    for (const CUnitNode *child : node->children) {
        const CUnitNode *company = child->ancestorOfType(CUnitNode::Company);
        if (company && company->id == companyId && child->permissions.hasPermission(typeId, right))
            ids->append(child->id);
        collectGranting(child, companyId, typeId, right, ids);
    }
}
} // namespace

QStringList AutomationApplication::grantingWorkplaces(const QString &docType, const QString &companyId, int right) const
{
    // Workplace permissions name the type by its id; the services know it by name and owner.
    QString typeId;
    // The name alone is not enough, as two companies may each have a type of that name. An unknown
    // pair leaves typeId empty, and then no workplace is returned: an unknown type grants nothing.
    for (const CDocType &type : docTypeBuffer()->docTypes())
        if (type.name() == docType && type.owner() == companyId)
            typeId = type.id();
    QStringList ids;
    if (!typeId.isEmpty() && authorizationModel() && authorizationModel()->root())
        collectGranting(authorizationModel()->root(), companyId, typeId, right, &ids);
    // Puts the ids in an order that does not depend on how the tree was walked; they are bound one
    // by one into the IN lists of the two callers.
    ids.sort();
    return ids;
}

// The gate in front of the operations. It first asks the authorization model which workplaces
// grant the right, then the store whether the user holds one of them. A missing user, an empty
// list and a failed statement all end in false, so a fault in the store refuses and does not
// admit.
bool AutomationApplication::webServiceMay(const CUserEx *user, const QString &docType, const QString &companyId, int right)
{
    if (!user)
        return false;
    const QStringList granting = grantingWorkplaces(docType, companyId, right);
    // Returning here also keeps the statement below from being built with an empty IN list.
    if (granting.isEmpty()) {
        qDebug().noquote() << "AutomationApplication::webServiceMay: no workplace of " + companyId + " grants "
                                  + QString::number(right) + " on " + docType;
        return false;
    }
    // The caller's workplaces are read on every call: a workplace taken away counts at once.
    bool granted = false;
    // The user id is bound first and the workplaces after it, as the marks stand in the text. One
    // workplace out of the list is enough, hence the count above 0.
    const bool ran = m_statements.run(
        session()->database(),
        QStringLiteral("SELECT COUNT(*) FROM quv_org_workplaces WHERE user_id = ? AND workplace_id IN (") + marks(granting.size())
            + QLatin1Char(')'),
        QVariantList{user->id()} + QVariant(granting).toList(), [&](QSqlQuery &q) { granted = q.next() && q.value(0).toInt() > 0; });
    if (!ran)
        qWarning().noquote() << "AutomationApplication::webServiceMay:" << m_statements.lastError();
    if (!granted)
        qDebug().noquote() << "AutomationApplication::webServiceMay: " + user->id() + " has no right "
                                  + QString::number(right) + " on " + docType + " of " + companyId;
    return ran && granted;
}

// Each text is tried as a group id, then as a node's id, then as a user id, and the first that
// fits decides. A text that fits none is dropped without a message. The result keeps the order of
// the request and names a group once, so writeUpdate can add its rows without looking for doubles.
QStringList AutomationApplication::accessGroups(const QStringList &access) const
{
    AuthorizationModel *model = authorizationModel();
    QStringList groups;
    const auto add = [&groups](const QString &id) {
        if (!groups.contains(id))
            groups << id;
    };
    for (const QString &text : access) {
        if (text.isEmpty() || !model)
            continue;
        if (CUnitNode *node = nodeByGroupId(model->root(), text))
            add(node->groupId);
        else if (CUnitNode *node = model->findNode(text))
            add(node->groupId);
        else if (CUserEx *found = model->findUserById(text))
            add(found->id()); // a user is the one member of its own group
    }
    return groups;
}

// The texts of the request are replaced by group ids before they reach the store. When none of
// them can be resolved the list is empty, and createClientDocument writes no access rows from it.
void AutomationApplication::webServiceFillAccess(DocumentHash &hash, const QVariantMap &document)
{
    qDebug() << "AutomationApplication::webServiceFillAccess: begin";
    if (document.contains(QStringLiteral("Access"))) {
        const QStringList groups = accessGroups(document.value(QStringLiteral("Access")).toStringList());
        qDebug() << "AutomationApplication::webServiceFillAccess: org_groups=" << groups;
        hash.insert(QStringLiteral("org_groups"), groups);
    }
    qDebug() << "AutomationApplication::webServiceFillAccess: end";
}

// Finds for each user to forward to the group of one workplace in the owner company and collects
// these as receivers. Needs the owner in the hash. Users the model does not know, and users
// without a fitting workplace there, are passed over.
void AutomationApplication::webServiceFillForward(DocumentHash &hash, const WS::InsertRequest &request)
{
    if (request.forward.isEmpty())
        return;
    const QString owner = hash.value(QStringLiteral("owner")).toString();
    qDebug().noquote() << "AutomationApplication::webServiceFillForward: sendNodeForUser, owner=" + owner;
    AuthorizationModel *model = authorizationModel();
    QStringList nodes;
    for (const QString &userId : request.forward) {
        if (userId.isEmpty() || !model || !model->findUserById(userId))
            continue;
        // The user's workplace in the owner company receives for the user.
        QStringList workplaces = model->workplaceIds(userId).values();
        // workplaceIds gives them in no fixed order; sorted, the same user gets the same workplace
        // on each call. With w2 and w1 both in the owner company, w1 is taken.
        workplaces.sort();
        for (const QString &id : workplaces) {
            CUnitNode *node = model->findWorkplaceById(id);
            CUnitNode *company = node ? node->ancestorOfType(CUnitNode::Company) : nullptr;
            if (node && company && company->id == owner && !node->groupId.isEmpty()) {
                qDebug().noquote() << "AutomationApplication::webServiceFillForward: node=" + node->id;
                if (!nodes.contains(node->groupId))
                    nodes << node->groupId;
                // One workplace per user: the search stops at the first that fits, even when its
                // group was already in the list through another user.
                break;
            }
        }
    }
    // The key must stay absent when nobody was found, because fillInsertion takes its absence as
    // the sign to make the caller the receiver.
    if (!nodes.isEmpty())
        hash.insert(QStringLiteral("receiver_nodes"), nodes);
}

// Makes the user the one receiver. The id stands in doc_users and in forwarded_to, so
// createClientDocument writes its row with the forwarded mark 1; receivers is the readable name
// for the document's own row. Without a user the hash stays as it is.
bool AutomationApplication::setDefaultReceivers(DocumentHash &hash, const CUserEx *user)
{
    if (!user)
        return false;
    hash.insert(QStringLiteral("doc_users"), QStringList{user->id()});
    hash.insert(QStringLiteral("forwarded_to"), QStringList{user->id()});
    hash.insert(QStringLiteral("receivers"), QStringList{user->name()}.join(QStringLiteral(", ")));
    return true;
}

QMap<int, QString> AutomationApplication::s_errors;

QString AutomationApplication::insertErrorText(int code)
{
    // Filled on the first call and kept for the life of the program, so the texts stay in the
    // language in use at that moment. Qt gives back the key itself where a translation is lacking,
    // and a code outside the table gives an empty text.
    if (s_errors.isEmpty()) {
        const QMap<int, const char *> keys{{INTERNAL_ERROR, "INTERNAL_ERROR"},
                                           {CONTENT_TYPE_IS_NOT_DEFINED, "CONTENT_TYPE_IS_NOT_DEFINED"},
                                           {CONTENT_VISUALIZATION_IS_NOT_DEFINED, "CONTENT_VISUALIZATION_IS_NOT_DEFINED"},
                                           {NO_EFORM_IN_SYSTEM, "NO_EFORM_IN_SYSTEM"},
                                           {NO_SCHEMA_IN_SYSTEM, "NO_SCHEMA_IN_SYSTEM"},
                                           {CONTENT_IS_NOT_VALID_BY_SCHEMA, "CONTENT_IS_NOT_VALID_BY_SCHEMA"},
                                           {OWNER_NOT_DEFINED, "OWNER_NOT_DEFINED"}};
        for (auto it = keys.cbegin(); it != keys.cend(); ++it)
            s_errors.insert(it.key(), QCoreApplication::translate("CApplicationBase", it.value()));
    }
    return s_errors.value(code);
}

// An Owner in the request is optional, but when given it must exist in the address book and be the
// company of the path. Status 0 means the insertion may go on.
WS::Result AutomationApplication::insertOwnerRefusal(const QVariantMap &doc, const QString &companyId)
{
    if (!doc.contains(QStringLiteral("Owner")))
        return ok();
    const QString ownerId = doc.value(QStringLiteral("Owner")).toMap().value(QStringLiteral("CompanyId")).toString();
    QSqlQuery q(session()->database());
    q.prepare(QStringLiteral("SELECT quvid FROM quv_addressbook WHERE quvid = ?"));
    // Existence is tested before the comparison, so an unknown id is reported as not found and a
    // known but different one as a mismatch. A failed statement is reported as not found too.
    if (!exec(q, {ownerId}) || !q.next()) {
        qWarning() << "AutomationApplication::webServiceInsertDocument(): owner not found!";
        return WS::Result::failure(QStringLiteral("Owner not found %1!").arg(ownerId));
    }
    if (ownerId != companyId) {
        const QString text = QStringLiteral("Received company id %1 doesn't match company id in path %2.").arg(ownerId, companyId);
        qWarning().noquote() << text;
        return WS::Result::failure(text);
    }
    return ok();
}

// Checks form, PDF and values in that order and returns the first refusal. On the way it prepares
// what comes later: it puts form, pdf and schema into the hash, writes the converted values back
// into the document and sets the form's age. Nothing is written to the store here.
WS::Result AutomationApplication::insertContentRefusal(QVariantMap &doc, DocumentHash &hash, int *formAge)
{
    const QString docType = hash.value(QStringLiteral("doctype")).toString();
    const QString companyId = hash.value(QStringLiteral("owner")).toString();
    QSqlDatabase db = session()->database();
    QString form = doc.value(QStringLiteral("FormName")).toString();
    const QByteArray pdf = bytesOf(doc.value(QStringLiteral("Pdf")));
    QString formName;
    // A FormName is a demand: a name the type does not have refuses the insertion. This differs
    // from the Form id below, which may stay unresolved.
    if (!form.isEmpty() && !findForm(m_statements, db, docType, companyId, form, false, &formName, formAge))
        return WS::Result::failure(QStringLiteral("Form not found %1!").arg(form));
    if (form.isEmpty()) {
        // A Form id names the type's form of that id, else it is stored as given: a document may
        // name a form the store does not hold.
        form = doc.value(QStringLiteral("Form")).toString();
        if (!form.isEmpty() && findForm(m_statements, db, docType, companyId, form, true, &formName, formAge))
            form = formName;
    }
    // One of the two is needed to show the document. By now form holds the FormName, the name
    // found for the Form id, or that id as given.
    if (form.isEmpty() && pdf.isEmpty())
        return failure("Request must contain Pdf visualization or FormName property!");
    // A page count of 0 is taken as bytes that are no usable PDF. The empty case is left out, as a
    // document with a form needs none.
    if (!pdf.isEmpty() && PoDoFoHelper::pageCount(pdf) == 0)
        return failure("PDF is not valid!");
    if (doc.contains(QStringLiteral("Data"))) {
        // Items the form lacks are dropped, as the supporting data never held them.
        QVariantMap data = doc.value(QStringLiteral("Data")).toMap();
        QStringList unknown;
        // The names in unknown are not used further: checkContent has already taken them out of
        // data, and that is all an insertion does about them.
        const QString error = checkContent(DocumentContentForm::items(companyId, docType), &data, &unknown);
        if (!error.isEmpty())
            return WS::Result::failure(error);
        // webServiceFillSupporting reads the document again, so without this it would store the
        // values as they were sent, neither converted nor reduced to the form.
        doc.insert(QStringLiteral("Data"), data);
    }
    // A document that has just a PDF gets this fixed form name; the column is not left empty.
    hash.insert(QStringLiteral("form"), form.isEmpty() ? QStringLiteral("extern_form") : form);
    hash.insert(QStringLiteral("pdf"), pdf);
    QString schemaId;
    // The schema matters for XmlData alone and is asked for by its name with a V behind it:
    // "invoice" is looked up as "invoiceV". Without XmlData the id stays empty.
    if (doc.contains(QStringLiteral("XmlData")))
        schemaId = SchemaBuffer::instance()->getLastVersionSchema(doc.value(QStringLiteral("Schema")).toString() + QLatin1Char('V'));
    hash.insert(QStringLiteral("schema"), schemaId);
    return ok();
}

namespace {

// The document hash of an insertion begins with its type, its owner and the header members as
// the request carries them; a missing one is an invalid value.
AutomationApplication::DocumentHash insertionHeader(const QString &docType, const QString &companyId, const QVariantMap &doc)
{
    AutomationApplication::DocumentHash hash{{QStringLiteral("doctype"), docType}, {QStringLiteral("owner"), companyId}};
    static const QList<QPair<const char *, const char *>> header{
        {"ExternId", "extern_id"}, {"ExternId2", "extern_id2"}, {"WorkflowStatus", "extern_status"}, {"Protocol", "protocol"},
        {"ProtocolName", "protocol_name"}, {"ProtocolAddress", "protocol_address"}, {"ProtocolData", "protocol_data"}};
    // Missing members are inserted as invalid values on purpose: createClientDocument can tell by
    // them that no WorkflowStatus was sent and stores NULL instead of 0.
    for (const auto &member : header)
        hash.insert(QLatin1String(member.second), doc.value(QLatin1String(member.first)));
    return hash;
}

} // namespace

// Collects everything createClientDocument reads and returns the content bytes that will be
// stored. The order counts in two places: the forward step must run before the default receivers
// are considered, and the supporting data before the content is chosen.
QByteArray AutomationApplication::fillInsertion(DocumentHash &hash, const QVariantMap &doc, const WS::InsertRequest &request,
                                                const CUserEx *user, int formAge)
{
    webServiceFillConnections(hash, doc, user);
    webServiceFillInsertions(hash, doc, user);
    webServiceFillCases(hash, doc, user);
    webServiceFillAttachments(hash, doc);
    webServiceFillSupporting(hash, doc);
    webServiceFillAccess(hash, doc);
    webServiceFillForward(hash, request);
    // The default applies when forwarding found nobody, including the case that the request named
    // users but none had a workplace in the owner company.
    if (!hash.contains(QStringLiteral("receiver_nodes")))
        setDefaultReceivers(hash, user);
    // The supporting data's values; none gives an empty object. A form of age 1 keeps the
    // request's content instead; without any, the values stay.
    QByteArray content = hash.value(QStringLiteral("supporting_document")).toByteArray();
    // The column then holds a JSON object even without Data, so later readers parse an empty set
    // of values.
    if (content.isEmpty())
        content = "{}";
    // Other ages, and the -1 of a form the store does not hold, skip this, so Content and XmlData
    // in the request have no effect there.
    if (formAge == 1) {
        webServiceFillContent(hash, doc);
        if (!hash.value(QStringLiteral("xml_data")).toByteArray().isEmpty())
            content = hash.value(QStringLiteral("xml_data")).toByteArray();
    }
    // The key under which createClientDocument takes the content for the xml_data column.
    hash.insert(QStringLiteral("quvdoc"), content);
    return content;
}

// Brings the two ways in which storing can fail into one result: a thrown code is translated to
// its text, while a plain false is reported with the id of the document that could not be stored.
WS::Result AutomationApplication::storeInsertion(const DocumentHash &hash, const CUserEx *user, int contentBytes)
{
    int errorCode = 0;
    bool stored = false;
    // Declared outside the try, so that its id can still be logged and returned when saving fails.
    // When createClientDocument itself throws, the id is empty.
    ClientDocument built;
    try {
        built = createClientDocument(hash, user);
        stored = saveClientDocument(built);
    } catch (QUV_DocumentInsertErrors code) {
        qWarning() << "AutomationApplication::webServiceInsertDocument: Failed to create";
        errorCode = code;
    }
    qDebug().noquote() << "AutomationApplication::webServiceInsertDocument: ok=" + QString::number(stored) + ", id=" + built.id
                              + ", content bytes=" + QString::number(contentBytes)
                              + ", pdf bytes=" + QString::number(hash.value(QStringLiteral("pdf")).toByteArray().size());
    if (stored)
        return ok(built.id);
    if (errorCode)
        return WS::Result::failure(insertErrorText(errorCode));
    WS::Result r = WS::Result::failure(QStringLiteral("Document %1 could not be stored!").arg(built.id));
    r.id = built.id;
    return r;
}

// Runs from right to request to store: the caller's right, the owner, form and values, then the
// filling of the hash, and last the one step that writes. A refusal before that step has changed
// nothing in the store.
WS::Result AutomationApplication::webServiceInsertDocument(const QString &docType, const QString &companyId,
                                                           const WS::InsertRequest &request, const QVariant &,
                                                           const CUserEx *user)
{
    qDebug().noquote() << "AutomationApplication::webServiceInsertDocument: begin, qsDocType =" + docType
                              + ", company=" + companyId;
    if (!webServiceMay(user, docType, companyId, CPermissions::Change))
        return failure(NotAuthorized);
    // A copy, because insertContentRefusal replaces the Data member with the checked values and
    // the request itself is const.
    QVariantMap doc = request.document;
    if (doc.isEmpty())
        return failure("Document data is empty!");
    DocumentHash hash = insertionHeader(docType, companyId, doc);
    int formAge = -1;
    WS::Result refusal = insertOwnerRefusal(doc, companyId);
    if (refusal.status == 0)
        refusal = insertContentRefusal(doc, hash, &formAge);
    if (refusal.status != 0)
        return refusal;
    const QByteArray content = fillInsertion(hash, doc, request, user, formAge);
    return storeInsertion(hash, user, content.size());
}

// Turns the hash into rows ready for the store without writing anything. Each list is laid out in
// the column order that saveClientDocument passes to insertRows, so a change in one of the two
// must be made in the other.
AutomationApplication::ClientDocument AutomationApplication::createClientDocument(const DocumentHash &hash,
                                                                                  const CUserEx *user) const
{
    if (!user) {
        qWarning() << "AutomationApplication::createClientDocument(): no current user!!!";
        throw INTERNAL_ERROR;
    }
    const auto text = [&hash](const char *key) { return hash.value(QLatin1String(key)).toString(); };
    ClientDocument d;
    // The text handed over joins the user id and the current time down to the millisecond.
    d.id = QUVEnvelopeData::createDocumentId(user->id() + QDateTime::currentDateTime().toString(QStringLiteral("ddMMyyyyhhmmsszzz")));
    const QDateTime now = QDateTime::currentDateTime();
    const QVariant workflow = hash.value(QStringLiteral("extern_status"));
    const QByteArray pdf = hash.value(QStringLiteral("pdf")).toByteArray();
    // Eighteen values in the order of the INSERT in saveClientDocument. A workflow status that was
    // not sent and an empty PDF become typed nulls, so the columns hold NULL and not 0 or empty
    // bytes; documentQuery's conditions then pass over such a row.
    d.row = {d.id, text("doctype"), text("owner"), text("form"), text("extern_id"), text("extern_id2"), user->id(), 0,
             workflow.isValid() ? QVariant(workflow.toInt()) : QVariant(QVariant::Int), 0, now, now,
             hash.value(QStringLiteral("quvdoc")).toByteArray(), pdf.isEmpty() ? QVariant(QVariant::ByteArray) : QVariant(pdf),
             text("protocol"), text("protocol_address"), text("schema"), text("receivers")};
    for (const QVariant &c : hash.value(QStringLiteral("connections")).toList())
        d.connections << QVariantList{d.id, c.toMap().value(QStringLiteral("docid")), c.toMap().value(QStringLiteral("user_id")), 0};
    // The new document stands first, as case_doc_id, and the document it refers to second. The
    // link type 0 at the end tells these from the case link below.
    for (const QVariant &c : hash.value(QStringLiteral("insertions")).toList())
        d.links << QVariantList{d.id, c.toMap().value(QStringLiteral("docid")), c.toMap().value(QStringLiteral("user_id")), 0};
    // The first case is the document's case link, the further ones are connections.
    const QVariantList cases = hash.value(QStringLiteral("cases")).toList();
    for (int i = 0; i < cases.size(); ++i) {
        const QVariantMap c = cases.at(i).toMap();
        // The order is turned round here: the case is case_doc_id and the new document ref_doc_id,
        // with link type 1. For cases A and B the result is the link (A, new, user, 1) and the
        // connection (new, B, user, 0). The deletion statements depend on both forms.
        if (i == 0)
            d.links << QVariantList{c.value(QStringLiteral("docid")), d.id, c.value(QStringLiteral("user_id")), 1};
        else
            d.connections << QVariantList{d.id, c.value(QStringLiteral("docid")), c.value(QStringLiteral("user_id")), 0};
    }
    for (const QString &group : hash.value(QStringLiteral("org_groups")).toStringList())
        d.access << QVariantList{d.id, group};
    for (const QString &group : hash.value(QStringLiteral("receiver_nodes")).toStringList())
        d.receivers << QVariantList{d.id, group, 0};
    const QStringList forwarded = hash.value(QStringLiteral("forwarded_to")).toStringList();
    // The third value marks receivers that are also in forwarded_to. With the defaults of
    // setDefaultReceivers that is the user itself, with 1; the workplaces above have 0.
    for (const QString &group : hash.value(QStringLiteral("doc_users")).toStringList())
        d.receivers << QVariantList{d.id, group, forwarded.contains(group) ? 1 : 0};
    d.attachments = hash.value(QStringLiteral("attachments")).toList();
    qDebug() << "AutomationApplication::createClientDocument: end";
    return d;
}

// Writes the document's row first and then what hangs on it, in one transaction. A failed row or
// commit returns false, while a transaction that cannot start and a failed link or attachment
// throw INTERNAL_ERROR; storeInsertion handles both ways.
bool AutomationApplication::saveClientDocument(const ClientDocument &d)
{
    // Everything the document links to is stored with it or not at all.
    QSqlDatabase db = session()->database();
    if (!db.transaction())
        throw INTERNAL_ERROR;
    static const QString insert = QStringLiteral(
        "INSERT INTO quv_documents (id, doc_type, owner_id, form, extern_id, extern_id2, creator, status, "
        "extern_status, exchange_status, creation_date, lastchange_date, xml_data, pdf, protocol, protocol_address, "
        "schema_id, receivers) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The values of d.row are bound as they stand, and no callback is needed as there is nothing
    // to read back. This goes first so that the linked rows have a document to belong to.
    if (!m_statements.run(db, insert, d.row, nullptr)) {
        qWarning().noquote() << "document store:" << m_statements.lastError();
        db.rollback();
        return false;
    }
    // The chain stops at the first failure, and what was written up to then is undone by the
    // rollback. The column names must match the value order createClientDocument chose for each
    // list.
    if (!insertRows(db, "quv_doc_connections", {QStringLiteral("doc_id"), QStringLiteral("ref_id"), QStringLiteral("user_id"), QStringLiteral("conntype")}, d.connections)
        || !insertRows(db, "quv_doc_case_links", {QStringLiteral("case_doc_id"), QStringLiteral("ref_doc_id"), QStringLiteral("user_id"), QStringLiteral("link_type")}, d.links)
        || !insertRows(db, "quv_doc_access", {QStringLiteral("doc_id"), QStringLiteral("group_id")}, d.access)
        || !insertRows(db, "quv_doc_receivers", {QStringLiteral("doc_id"), QStringLiteral("group_id"), QStringLiteral("forwarded")}, d.receivers)
        || !addAttachments(db, d.id, d.attachments, 0)) {
        db.rollback();
        throw INTERNAL_ERROR;
    }
    if (!db.commit()) {
        // A commit that fails may leave the transaction open; the rollback ends it so that the
        // next operation on this connection can begin its own.
        db.rollback();
        return false;
    }
    return true;
}

void AutomationApplication::webServiceFillClassification(DocumentHash &, const QVariantMap &)
{
    // The store keeps no classification of its own: there is nothing to fill.
}

namespace {

// The members an update may carry; connections and insertions are accepted and change nothing.
WS::Result unsupportedUpdateFields(const QVariantMap &doc)
{
    static const QSet<QString> supported{QStringLiteral("Id"),          QStringLiteral("ExternId"),
                                         QStringLiteral("ExternId2"),   QStringLiteral("WorkflowStatus"),
                                         QStringLiteral("Data"),        QStringLiteral("Attachments"),
                                         QStringLiteral("Access"),      QStringLiteral("Connections"),
                                         QStringLiteral("Insertions")};
    QStringList unsupported;
    // Collects all unsupported names before answering, so that a caller learns of them in one
    // reply and not one per attempt.
    for (auto it = doc.cbegin(); it != doc.cend(); ++it)
        if (!supported.contains(it.key()))
            unsupported << it.key();
    if (unsupported.isEmpty())
        return ok();
    unsupported.sort();
    return WS::Result::failure(QStringLiteral("Unsupported fields: ") + unsupported.join(QStringLiteral(", ")));
}

// A stored document's header values and content with the update's members laid over them.
struct UpdatedRow
{
    // Variants, so that a stored NULL goes back as NULL when the update does not name the member.
    QVariant externId, externId2, workflow;
    QVariantMap content;
};

UpdatedRow updatedRow(const QSqlQuery &stored, const QVariantMap &doc, const QVariantMap &values)
{
    // The numbers follow the SELECT in webServiceUpdateDocument: 1 and 2 are the external ids, 3
    // the workflow status, 4 the content. The query must already stand on its row.
    UpdatedRow row{stored.value(1), stored.value(2), stored.value(3),
                   QJsonDocument::fromJson(stored.value(4).toByteArray()).object().toVariantMap()};
    // Presence decides, not the value: a member left out keeps what is stored, while one sent
    // empty overwrites it with an empty text.
    if (doc.contains(QStringLiteral("ExternId")))
        row.externId = doc.value(QStringLiteral("ExternId")).toString();
    if (doc.contains(QStringLiteral("ExternId2")))
        row.externId2 = doc.value(QStringLiteral("ExternId2")).toString();
    if (doc.contains(QStringLiteral("WorkflowStatus")))
        row.workflow = doc.value(QStringLiteral("WorkflowStatus")).toInt();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        qDebug().noquote() << "AutomationApplication::webServiceUpdateDocument: content key=" + it.key();
        // Replaces by top-level key: {a: 1, b: 2} updated with {b: 3} becomes {a: 1, b: 3}. A
        // table is one key, so its rows are exchanged as a whole and not merged.
        row.content.insert(it.key(), it.value());
    }
    return row;
}

// A stored document as the operations name it: its id within its type and owner.
struct DocumentKey
{
    QString id, docType, companyId;
};

// The update's writes in the open transaction, committed: the row, the attachments after the
// last one stored, the access groups the document lacks. False with the error.
bool writeUpdate(QSqlDatabase &db, const DocumentKey &key, const UpdatedRow &row, const QVariantList &attachments,
                 const QStringList &access, QString *error)
{
    const QString &id = key.id;
    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE quv_documents SET extern_id = ?, extern_id2 = ?, extern_status = ?, xml_data = ?, "
                                  "lastchange_date = ? WHERE id = ? AND doc_type = ? AND owner_id = ?"));
    // Two reads that go with the write: the number of attachments, and the groups that already
    // have access.
    QSqlQuery last(db), known(db);
    last.prepare(QStringLiteral("SELECT COUNT(*) FROM quv_doc_attachments WHERE doc_id = ?"));
    known.prepare(QStringLiteral("SELECT group_id FROM quv_doc_access WHERE doc_id = ?"));
    // Each step runs when the ones before it succeeded. Afterwards last stands on its single row,
    // from which the count is read further down, and known stands before its first group.
    bool saved = exec(update, {row.externId, row.externId2, row.workflow,
                               QJsonDocument(QJsonObject::fromVariantMap(row.content)).toJson(QJsonDocument::Compact),
                               QDateTime::currentDateTime(), id, key.docType, key.companyId})
                 && exec(last, {id}) && last.next() && exec(known, {id});
    *error = update.lastError().text();
    if (!saved)
        return false;
    // Groups already stored are left out below, so repeating an update does not add a second row
    // for the same group. Access is added to and not taken away here.
    QSet<QString> groups;
    while (known.next())
        groups.insert(known.value(0).toString());
    QList<QVariantList> added;
    for (const QString &group : access)
        if (!groups.contains(group))
            added << QVariantList{id, group};
    // With two attachments stored at positions 0 and 1 the count is 2, which is the first free
    // position. The commit is last in the chain, so it is reached after both kinds of rows are in.
    saved = addAttachments(db, id, attachments, last.value(0).toInt())
            && insertRows(db, "quv_doc_access", {QStringLiteral("doc_id"), QStringLiteral("group_id")}, added) && db.commit();
    if (!saved)
        *error = db.lastError().text();
    return saved;
}

} // namespace

// Note the order of the parameters: the company id comes before the document type, the reverse of
// insert, query, get and delete. Both are strings, so the compiler does not notice a swap.
WS::Result AutomationApplication::webServiceUpdateDocument(const QString &companyId, const QString &docType,
                                                           const WS::UpdateRequest &request, const QVariant &,
                                                           const CUserEx *user)
{
    if (!webServiceMay(user, docType, companyId, CPermissions::Change))
        return failure(NotAuthorized);
    const QVariantMap &doc = request.document;
    const QString id = doc.value(QStringLiteral("Id")).toString();
    if (id.isEmpty())
        return failure("Id is not defined!");
    QSqlDatabase db = session()->database();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT status, extern_id, extern_id2, extern_status, xml_data FROM quv_documents "
                             "WHERE id = ? AND doc_type = ? AND owner_id = ?"));
    // The row is fetched with type and owner, so an id of another company is not found. It stays
    // current in q, from which updatedRow takes the old values.
    if (!exec(q, {id, docType, companyId}) || !q.next())
        return failure(NotFound);
    // In status 3 the content is closed to change, and the mere presence of Data refuses the
    // update, even with equal values. The other supported members can still be updated.
    if (doc.contains(QStringLiteral("Data")) && q.value(0).toInt() == 3)
        return failure("Data can't be changed!");
    const WS::Result unsupported = unsupportedUpdateFields(doc);
    if (unsupported.status != 0)
        return unsupported;
    // Values are kept to the form: what a Get sends must be what the schema describes.
    QVariantMap values = doc.value(QStringLiteral("Data")).toMap();
    QStringList unknownData;
    const QString valueError = checkContent(DocumentContentForm::items(companyId, docType), &values, &unknownData);
    // Unlike an insertion, which drops them, an update refuses names the form lacks. They are
    // reported ahead of a value error, though both come from the one pass of checkContent.
    if (!unknownData.isEmpty()) {
        unknownData.sort();
        return WS::Result::failure(QStringLiteral("Unsupported data fields: ") + unknownData.join(QStringLiteral(", ")));
    }
    if (!valueError.isEmpty())
        return WS::Result::failure(valueError);
    const UpdatedRow row = updatedRow(q, doc, values);
    // Used just to carry the attachments from webServiceFillAttachments to writeUpdate in the form
    // addAttachments expects; the header values travel in row.
    DocumentHash hash;
    webServiceFillAttachments(hash, doc);
    // Resolved before the transaction begins, so it is open for no longer than the writes need.
    const QStringList access = accessGroups(doc.value(QStringLiteral("Access")).toStringList());
    const QString notSaved = QStringLiteral("Document %1 could not be saved!").arg(id);
    if (!db.transaction()) {
        qWarning().noquote() << "AutomationApplication::webServiceUpdateDocument: store error=" + db.lastError().text();
        return WS::Result::failure(notSaved);
    }
    QString error;
    // writeUpdate commits by itself when everything went well; on false the transaction is still
    // to be ended, which the rollback does. The store's text goes to the log and the caller gets
    // the neutral one.
    if (!writeUpdate(db, DocumentKey{id, docType, companyId}, row, hash.value(QStringLiteral("attachments")).toList(), access, &error)) {
        db.rollback();
        qWarning().noquote() << "AutomationApplication::webServiceUpdateDocument: save failed, error=" + error;
        return WS::Result::failure(notSaved);
    }
    return ok();
}

namespace {
// A text relation as a LIKE condition; the pattern to bind, the value's own wildcards escaped.
QVariant likeCondition(const WS::QueryCriteria &c, const QString &name, QStringList *conditions)
{
    const QString v = likeEscaped(c.value.toString());
    // The two flags decide where a wildcard goes: StartsWith binds abc%, EndsWith %abc, Contains
    // and DoesntContain %abc%. These outer signs are added after the escaping, so they work as
    // wildcards while a % inside the value is matched as itself.
    const bool front = c.relation != CCriteria::StartsWith;
    const bool back = c.relation != CCriteria::EndsWith;
    *conditions << name
                       + (c.relation == CCriteria::DoesntContain ? QStringLiteral(" NOT LIKE ? ESCAPE '\\'")
                                                                  : QStringLiteral(" LIKE ? ESCAPE '\\'"));
    return (front ? QStringLiteral("%") : QString()) + v + (back ? QStringLiteral("%") : QString());
}

// In and NotIn with each listed value bound; false for a value the column cannot take.
bool listCondition(const WS::QueryCriteria &c, const QString &name, int type, QStringList *conditions, QVariantList *values)
{
    const QVariantList list = listValues(c.value);
    if (list.isEmpty()) {
        // Nothing is in an empty list, everything is outside it.
        *conditions << (c.relation == CCriteria::In ? QStringLiteral("1 = 0") : QStringLiteral("1 = 1"));
        return true;
    }
    // Values converted before a bad one remain in the caller's list. That does no harm, because a
    // false makes documentQuery give up the whole query.
    for (const QVariant &v : list) {
        QVariant bound;
        if (!columnValue(v, type, &bound))
            return false;
        *values << bound;
    }
    *conditions << name + (c.relation == CCriteria::In ? QStringLiteral(" IN (") : QStringLiteral(" NOT IN ("))
                       + marks(list.size()) + QLatin1Char(')');
    return true;
}

// One criterion on a header column as a condition with its values bound in order; false with the
// refusal for a value the column cannot take or a relation the query does not know.
bool headerCondition(const WS::QueryCriteria &c, const QString &name, int type, QStringList *conditions,
                     QVariantList *values, WS::Result *refusal)
{
    // Sets the refusal and returns false in one go, so that a branch can end with it.
    const auto invalidValue = [&] {
        *refusal = WS::Result::failure(QStringLiteral("Invalid criteria value for field %1!").arg(c.field));
        return false;
    };
    QVariant value;
    // Relies on Contains to DoesntContain being neighbours in CCriteria, as contentRelation does.
    const bool textRelation = c.relation >= CCriteria::Contains && c.relation <= CCriteria::DoesntContain;
    const bool listRelation = c.relation == CCriteria::In || c.relation == CCriteria::NotIn;
    // Text relations work on the value as text, and lists convert their entries one by one, so a
    // single conversion here would wrongly refuse, say, "1,2" on a number column.
    if (!textRelation && !listRelation && !columnValue(c.value, type, &value))
        return invalidValue();
    switch (c.relation) {
    case CCriteria::Equal:
        if (type == QVariant::DateTime) {
            // An Equal on a date-time is the day that begins there.
            *conditions << name + QStringLiteral(" BETWEEN ? AND ?");
            *values << value << value.toDateTime().addDays(1);
            // Leaves directly, as both bounds are bound already: for the 5th at 00:00 these are
            // the 5th and the 6th at 00:00. BETWEEN includes its ends, so a row at exactly the
            // second bound is found too.
            return true;
        }
        *conditions << name + QStringLiteral(" = ?");
        break;
    case CCriteria::NotEqual: *conditions << name + QStringLiteral(" <> ?"); break;
    case CCriteria::Less: *conditions << name + QStringLiteral(" < ?"); break;
    case CCriteria::LessOrEqual: *conditions << name + QStringLiteral(" <= ?"); break;
    case CCriteria::Greater: *conditions << name + QStringLiteral(" > ?"); break;
    case CCriteria::GreaterOrEqual: *conditions << name + QStringLiteral(" >= ?"); break;
    case CCriteria::Between: {
        QVariant second;
        if (!columnValue(c.value2, type, &second))
            return invalidValue();
        *conditions << name + QStringLiteral(" BETWEEN ? AND ?");
        *values << value;
        // The lower bound is bound above and the upper one takes its place in value, so the common
        // line after the switch binds it second, as the condition needs.
        value = second;
        break;
    }
    case CCriteria::Contains:
    case CCriteria::StartsWith:
    case CCriteria::EndsWith:
    case CCriteria::DoesntContain:
        // The pattern replaces the value, and the condition is already written by likeCondition,
        // so just the binding after the switch is left.
        value = likeCondition(c, name, conditions);
        break;
    case CCriteria::In:
    case CCriteria::NotIn:
        // Returns without passing the common binding, since listCondition has bound its own
        // values, or none for an empty list.
        return listCondition(c, name, type, conditions, values) || invalidValue();
    default:
        *refusal = WS::Result::failure(QStringLiteral("Invalid criteria relation for field %1!").arg(c.field));
        return false;
    }
    *values << value;
    return true;
}
} // namespace

// Splits the criteria in two: those on header columns become SQL conditions with bound values,
// those on content fields are kept for DocumentQuery::take. False comes with a refusal for the
// caller; the query is then incomplete and must not be run.
bool AutomationApplication::documentQuery(const QString &docType, const QString &companyId,
                                          const WS::QueryRequest &request, DocumentQuery *query, WS::Result *refusal)
{
    if (request.criteria.isEmpty()) {
        *refusal = failure("Criteria list must not be empty!");
        return false;
    }
    // Column names come from the fixed mapping only; every value is bound.
    QStringList conditions{QStringLiteral("doc_type = ?"), QStringLiteral("owner_id = ?")};
    // These two belong to the marks of the first two conditions. Further values are appended in
    // step with their conditions, as the marks are bound by position.
    query->values = QVariantList{docType, companyId};
    // Content fields are matched against each candidate's stored values after the header
    // conditions have narrowed the rows down.
    const ContentFieldMapping contentFields = contentFieldMappings.value(companyId + QLatin1Char('|') + docType);
    // Conditions, values and limit are assigned anew, while this list and the order are appended
    // to and so have to be emptied first.
    query->contentCriteria.clear();
    for (const WS::QueryCriteria &c : request.criteria) {
        // A name in both mappings is taken as the header column, which the store can filter by
        // itself.
        if (!queryMapping.contains(c.field) && contentFields.contains(c.field)) {
            if (!contentRelation(c.relation)) {
                *refusal = WS::Result::failure(QStringLiteral("Invalid criteria relation for field %1!").arg(c.field));
                return false;
            }
            query->contentCriteria << c;
            continue;
        }
        if (!queryMapping.contains(c.field)) {
            *refusal = WS::Result::failure(QStringLiteral("Invalid criteria field %1!").arg(c.field));
            return false;
        }
        const auto &column = queryMapping.value(c.field);
        // The mapping's first member is the column name and its third the variant type that
        // columnValue converts to.
        if (!headerCondition(c, column.first, column.third, &conditions, &query->values, refusal))
            return false;
    }
    query->order.clear();
    for (const WS::OrderBy &o : request.orderBy) {
        // A sort field the header mapping lacks, such as a content field, is passed over without a
        // refusal; the other sort fields still apply.
        if (!queryMapping.contains(o.field))
            continue;
        // The word "descending" in upper or lower case gives DESC, and anything else, an empty
        // text included, gives ASC. The text of the request itself does not enter the statement.
        query->order << qMakePair(queryMapping.value(o.field).first,
                                  o.order.compare(QLatin1String("descending"), Qt::CaseInsensitive) == 0 ? QStringLiteral(" DESC")
                                                                                                          : QStringLiteral(" ASC"));
    }
    query->conditions = conditions.join(QStringLiteral(" AND "));
    query->limit = request.limit;
    return true;
}

// idColumn is text put behind the id, such as an alias. With sortKeys the sort columns are
// selected too, as k0, k1 and so on, for an enclosing statement that has to sort again. The
// content is placed right behind the id, which take relies on.
QString AutomationApplication::DocumentQuery::select(const QString &idColumn, bool sortKeys) const
{
    QString sql = QStringLiteral("SELECT id") + idColumn + (contentCriteria.isEmpty() ? QString() : QStringLiteral(", xml_data"));
    QStringList keys;
    for (int i = 0; i < order.size(); ++i) {
        if (sortKeys)
            sql += QStringLiteral(", ") + order.at(i).first + QStringLiteral(" AS k") + QString::number(i);
        keys << order.at(i).first + order.at(i).second;
    }
    sql += QStringLiteral(" FROM quv_documents WHERE ") + conditions;
    // The id is the last key, so rows with equal sort values still have a fixed order and a limit
    // cuts off at the same place on each run.
    sql += QStringLiteral(" ORDER BY ") + (keys + QStringList{QStringLiteral("id")}).join(QStringLiteral(", "));
    // With content criteria a LIMIT would count rows that take rejects afterwards: 10 rows fetched
    // might leave 3 although more would fit. take does the counting in that case.
    if (limit > 0 && contentCriteria.isEmpty())
        sql += QStringLiteral(" LIMIT ") + QString::number(limit);
    return sql;
}

// Looks at the current row and returns whether reading should go on. The limit is measured by the
// size of ids, so the list has to be empty when the first row is taken.
bool AutomationApplication::DocumentQuery::take(const QSqlQuery &q, int column, QStringList *ids) const
{
    if (!contentCriteria.isEmpty()) {
        const QVariantMap content = QJsonDocument::fromJson(q.value(column + 1).toByteArray()).object().toVariantMap();
        // All content criteria must hold, as the header conditions do through AND. A row that
        // fails is skipped with true, meaning go on, and does not count towards the limit.
        if (!std::all_of(contentCriteria.cbegin(), contentCriteria.cend(),
                         [&content](const WS::QueryCriteria &c) { return contentMatches(content, c); }))
            return true;
    }
    *ids << q.value(column).toString();
    // Without a positive limit reading goes on to the end. With a limit of 2 the second id makes
    // this false, and the loop stops without fetching another row.
    return limit <= 0 || ids->size() < limit;
}

// The plain way, for a user who has already been identified: right, criteria, one statement, and
// the ids in r.data. The way below with id and password falls back to this one.
WS::Result AutomationApplication::webServiceQueryDocuments(const QString &docType, const QString &companyId,
                                                           const WS::QueryRequest &request, const QVariant &,
                                                           const CUserEx *user)
{
    if (!webServiceMay(user, docType, companyId, CPermissions::Read))
        return failure(NotAuthorized);
    DocumentQuery query;
    WS::Result r;
    if (!documentQuery(docType, companyId, request, &query, &r))
        return r;
    const bool ran = m_statements.run(session()->database(), query.select(QString(), false), query.values, [&](QSqlQuery &q) {
        bool more = true;
        // more is tested first, so once the limit is reached the query is not moved on again.
        while (more && q.next())
            more = query.take(q, 0, &r.data);
    });
    if (!ran) {
        // The store's own text names its statement: the log keeps it, the caller gets ours.
        qWarning().noquote() << "AutomationApplication::webServiceQueryDocuments: store error=" << m_statements.lastError();
        return failure("Documents could not be queried!");
    }
    return r;
}

// Does in one round trip what would otherwise take several: the credentials, the right and the
// document ids come back from one joined statement. Cases that do not fit go through apart(),
// where the caller is identified before the request is looked at.
WS::Result AutomationApplication::webServiceQueryDocuments(const QString &docType, const QString &companyId,
                                                           const WS::QueryRequest &request, const QVariant &context,
                                                           const QString &callerId, const QString &callerPassword)
{
    DocumentQuery query;
    WS::Result r;
    // Whatever cannot run as one statement is checked and queried apart, in the order of the
    // separate check: a refused caller learns nothing about its request.
    const auto apart = [&] {
        return webServiceQueryDocuments(docType, companyId, request, context, webServiceCaller(callerId, callerPassword));
    };
    // Content criteria read every candidate's stored values: a caller is checked before such work.
    // A company whose workplaces grant no reading refuses every caller, which the separate way says.
    const QStringList granting = grantingWorkplaces(docType, companyId, CPermissions::Read);
    // The tests stop at the first that holds. An empty granting list must be caught before marks()
    // writes the IN list, and a refusal left in r by documentQuery is not returned from here, as
    // apart() makes up its own answer after the caller's check.
    if (callerId.isEmpty() || granting.isEmpty() || !documentQuery(docType, companyId, request, &query, &r)
        || !query.contentCriteria.isEmpty() || !session()->checkConnection())
        return apart();
    QString documents = query.select(QStringLiteral(" AS doc_id"), true);
    QString order;
    for (int i = 0; i < query.order.size(); ++i)
        order += QStringLiteral(", d.k") + QString::number(i) + query.order.at(i).second;
    // The caller's right rides along as a count of its granting workplaces, read as they are now.
    const QString sql = credentialStatement(
        QStringLiteral(", (SELECT COUNT(*) FROM quv_org_workplaces w WHERE w.user_id = u.user_id AND w.workplace_id IN (")
            + marks(granting.size()) + QStringLiteral(")), d.doc_id"),
        QStringLiteral(" LEFT JOIN (") + documents + QStringLiteral(") d ON 1 = 1"), order + QStringLiteral(", d.doc_id"));
    // Filled by readCredentialRow inside the callback and handed to the check there.
    QScopedPointer<CUserEx> user(new CUserEx);
    CCertificateEntry entry;
    bool found = false;
    bool hasCert = false;
    bool accepted = false;
    // In the order of the marks: the workplaces in the select list, then the values of the joined
    // query, then the caller's id. A change to the statement's layout must be followed here.
    const QVariantList values = QVariant(granting).toList() + query.values + QVariantList{callerId};
    const bool ran = m_statements.run(session()->database(), sql, values, [&](QSqlQuery &q) {
        // No row means the user is not in the store. The outer join gives a known user a row even
        // when no document fits, so this does not stand for an empty result.
        if (!q.next())
            return;
        found = true;
        readCredentialRow(q, callerId, user.data(), &entry, &hasCert);
        // Decided on the first row, before any document of it is looked at.
        accepted = acceptWebServiceCaller(callerPassword, user, entry, hasCert) && q.value(6).toInt() > 0;
        // Leaves r.data empty and found true, so the refusal is answered below without a second
        // check the separate way.
        if (!accepted)
            return;
        // The check reads the first certificate row; the documents come with each of them.
        const QVariant certificate = q.value(2);
        bool more = true;
        do {
            // Each further certificate of the user would bring the same documents again. Stopping
            // at the change of certificate keeps an id from being listed twice.
            if (q.value(2) != certificate)
                break;
            // The outer join leaves the document id NULL when nothing matched; the caller then
            // gets an empty list and not one empty id. Columns 6 and 7 are the two added to the
            // credential columns above: the workplace count and the document id.
            if (!q.value(7).isNull())
                more = query.take(q, 7, &r.data);
        } while (more && q.next());
    });
    // A user without own row (an authentication plug-in's) and a statement the store refused
    // go the separate way, which answers as before.
    if (!ran || !found)
        return apart();
    // A failed check of the credentials and a missing right give the same answer, so the reply
    // does not tell which it was.
    return accepted ? r : failure(NotAuthorized);
}

namespace {

// The header members of a stored document, from the row of the get's statement; a member with
// nothing stored is left out.
QVariantMap documentHeader(const QSqlQuery &q)
{
    // The numbers follow the SELECT in webServiceGetDocument and must move with it. These six
    // members are there for each document; a workflow status that is NULL in the store reads as 0
    // here.
    QVariantMap doc{{QStringLiteral("Id"), q.value(0).toString()},
                    {QStringLiteral("Status"), q.value(3).toInt()},
                    {QStringLiteral("DataStatus"), q.value(3).toInt()},
                    {QStringLiteral("ExchangeStatus"), q.value(11).toInt()},
                    {QStringLiteral("WorkflowStatus"), q.value(4).toInt()},
                    {QStringLiteral("FormName"), q.value(7).toString()}};
    const auto optional = [&doc, &q](const char *key, int column) {
        // A NULL and an empty text are treated alike, so the answer has no empty members for
        // these.
        if (!q.value(column).isNull() && !q.value(column).toString().isEmpty())
            doc.insert(QLatin1String(key), q.value(column));
    };
    optional("ExternId", 1);
    optional("ExternId2", 2);
    optional("Protocol", 8);
    optional("ProtocolAddress", 12);
    const auto date = [&doc, &q](const char *key, int column) {
        const QDateTime d = q.value(column).toDateTime();
        // A column that holds no readable time leaves the member out; the others are sent as ISO
        // text.
        if (d.isValid())
            doc.insert(QLatin1String(key), d.toString(Qt::ISODate));
    };
    date("CreationDate", 5);
    date("LastChangeDate", 6);
    return doc;
}

// The owner as its address-book entry holds it; the company id alone when it has none.
QVariantMap ownerEntry(const QSqlDatabase &db, const QString &companyId)
{
    // Both members are present whatever the address book says, so a failed or empty lookup still
    // gives a usable owner.
    QVariantMap owner{{QStringLiteral("CompanyId"), companyId}, {QStringLiteral("Name"), QString()}};
    QSqlQuery book(db);
    book.prepare(QStringLiteral("SELECT company_name, street, town, zip_code, country, country_name, tax_num, extern_id "
                                "FROM quv_addressbook WHERE quvid = ?"));
    if (exec(book, {companyId}) && book.next()) {
        owner.insert(QStringLiteral("Name"), book.value(0).toString());
        int column = 1;
        // The keys stand in the order of columns 1 to 7 of the SELECT, street to extern_id, and
        // the counter moves on for empty ones too. A column added in the middle needs its key at
        // the same place.
        for (const char *key : {"Address", "Town", "ZipCode", "CountryCode", "CountryName", "TaxNum", "ExternId"}) {
            const QString text = book.value(column++).toString();
            if (!text.isEmpty())
                owner.insert(QLatin1String(key), text);
        }
    }
    return owner;
}

// Reads the list in stored order and fetches the bytes by the id shared between the two tables. A
// failed list statement gives an empty list.
QVariantList documentAttachments(const QSqlDatabase &db, const QString &id)
{
    QSqlQuery a(db), object(db);
    a.prepare(QStringLiteral("SELECT id, name FROM quv_doc_attachments WHERE doc_id = ? ORDER BY position"));
    // The bytes are read one attachment at a time, not all at once with the list.
    object.prepare(QStringLiteral("SELECT attachment FROM quv_doc_attachments_objects WHERE id = ?"));
    QVariantList attachments;
    if (exec(a, {id}))
        while (a.next()) {
            // Starts empty for each attachment: one whose bytes cannot be read is still listed
            // with its name and empty Data.
            QByteArray bytes;
            if (exec(object, {a.value(0)}) && object.next())
                bytes = object.value(0).toByteArray();
            attachments << QVariantMap{{QStringLiteral("Filename"), a.value(1).toString()}, {QStringLiteral("Data"), bytes}};
        }
    return attachments;
}

// The documents the statement names for the id, each as {"Id": ...}.
QVariantList documentLinks(const QSqlDatabase &db, const QString &sql, const QString &id)
{
    // The statement must have one mark, for the id, and the wanted document id as its first
    // column; the row order is that of the statement. A failure gives an empty list, which the
    // caller leaves out of the answer.
    QSqlQuery l(db);
    l.prepare(sql);
    QVariantList list;
    if (exec(l, {id}))
        while (l.next())
            list << QVariantMap{{QStringLiteral("Id"), l.value(0).toString()}};
    return list;
}

} // namespace

// Puts the document together from its row, the owner, the content and, where the request asks for
// them, the larger parts. Attachments are read from the store just on demand.
QVariant AutomationApplication::webServiceGetDocument(const QString &docType, const QString &companyId,
                                                      const WS::GetRequest &request, const QVariant &, const CUserEx *user)
{
    qDebug().noquote() << "AutomationApplication::webServiceGetDocument: doctype=" + docType;
    qDebug().noquote() << "AutomationApplication::webServiceGetDocument: id=" + request.id;
    // One answer for a missing right, an empty id and an unknown document: a GetResponse without a
    // value. The caller cannot tell from it whether the document exists.
    const QVariantMap missing{{QStringLiteral("GetResponse"), QVariant()}};
    if (!webServiceMay(user, docType, companyId, CPermissions::Read) || request.id.isEmpty())
        return missing;
    QSqlDatabase db = session()->database();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id, extern_id, extern_id2, status, extern_status, creation_date, lastchange_date, "
                             "form, protocol, xml_data, pdf, exchange_status, protocol_address "
                             "FROM quv_documents WHERE id = ? AND doc_type = ? AND owner_id = ?"));
    // Type and owner are part of the condition, so the right checked above for this type and
    // company covers the row that is found.
    if (!exec(q, {request.id, docType, companyId}) || !q.next())
        return missing;
    QVariantMap doc = documentHeader(q);
    doc.insert(QStringLiteral("Owner"), ownerEntry(db, companyId));
    const QByteArray content = q.value(9).toByteArray();
    doc.insert(QStringLiteral("Data"), QJsonDocument::fromJson(content).object().toVariantMap());
    if (request.returnXmlData) {
        QString schemaId = SchemaBuffer::instance()->getLastVersionSchema(request.schema + QLatin1Char('V'));
        if (schemaId.isEmpty())
            schemaId = request.schema;
        qDebug().noquote() << "AutomationApplication::webServiceGetDocument: qsSchemaId=" + schemaId;
        doc.insert(QStringLiteral("XmlData"), content);
    }
    // The store keeps no content catalog, so the content object has no export values.
    if (request.returnContentObject)
        doc.insert(QStringLiteral("Content"), QVariantMap());
    // The flag alone is not enough: a document stored with just a form has no PDF, and then the
    // member is left out.
    if (request.returnVisualisation && !q.value(10).toByteArray().isEmpty())
        doc.insert(QStringLiteral("Pdf"), q.value(10).toByteArray());
    if (request.returnAttachments)
        doc.insert(QStringLiteral("Attachments"), documentAttachments(db, request.id));
    const QVariantList connections =
        documentLinks(db, QStringLiteral("SELECT ref_id FROM quv_doc_connections WHERE doc_id = ? ORDER BY position"), request.id);
    // Further cases given at the insertion were stored as connections, so they appear here as
    // well.
    if (!connections.isEmpty())
        doc.insert(QStringLiteral("Connections"), connections);
    // Type 0 with this document as case_doc_id is how createClientDocument stores insertions. The
    // type 1 links of cases do not appear in the answer.
    const QVariantList insertions = documentLinks(
        db, QStringLiteral("SELECT ref_doc_id FROM quv_doc_case_links WHERE case_doc_id = ? AND link_type = 0 ORDER BY position"),
        request.id);
    if (!insertions.isEmpty())
        doc.insert(QStringLiteral("Insertions"), insertions);
    return QVariantMap{{QStringLiteral("GetResponse"), QVariantMap{{QStringLiteral("Document"), doc}}}};
}

// Removes the dependent rows first and the document last, in one transaction. done carries the
// state through: once it is false no further statement runs, and the end rolls back and logs.
WS::Result AutomationApplication::webServiceDeleteDocument(const QString &docType, const QString &companyId,
                                                           const WS::DeleteRequest &request, const QVariant &,
                                                           const CUserEx *user)
{
    if (!webServiceMay(user, docType, companyId, CPermissions::Change))
        return failure(NotAuthorized);
    QSqlDatabase db = session()->database();
    // The statements for the dependent rows go by the document id alone, so type and owner have to
    // be settled here before they run.
    if (request.id.isEmpty() || !ownDocument(db, docType, companyId, request.id))
        return failure(NotFound);
    // The document goes with everything it alone holds; links other documents hold to it stay.
    const QStringList statements{
        QStringLiteral("DELETE FROM quv_doc_attachments_objects WHERE id IN (SELECT id FROM quv_doc_attachments WHERE doc_id = ?)"),
        QStringLiteral("DELETE FROM quv_doc_attachments WHERE doc_id = ?"),
        QStringLiteral("DELETE FROM quv_doc_connections WHERE doc_id = ?"),
        QStringLiteral("DELETE FROM quv_doc_case_links WHERE case_doc_id = ? AND link_type = 0"),
        QStringLiteral("DELETE FROM quv_doc_case_links WHERE ref_doc_id = ? AND link_type = 1"),
        QStringLiteral("DELETE FROM quv_doc_access WHERE doc_id = ?"),
        QStringLiteral("DELETE FROM quv_doc_receivers WHERE doc_id = ?")};
    QString error;
    bool done = db.transaction();
    // The order of the list counts: the attachment bytes are found through quv_doc_attachments and
    // must go before those rows do. Each statement has one mark, for the document id. When the
    // transaction could not start, the loop ends at once.
    for (const QString &sql : statements) {
        if (!done)
            break;
        QSqlQuery q(db);
        q.prepare(sql);
        done = exec(q, {request.id});
        if (!done)
            error = q.lastError().text();
    }
    if (done) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM quv_documents WHERE id = ? AND doc_type = ? AND owner_id = ?"));
        // The commit is tried after the document's own row is gone, so a failure up to here leaves
        // the document complete after the rollback.
        done = exec(q, {request.id, docType, companyId}) && db.commit();
        // If the statement itself went through, it was the commit that failed, and its error is
        // kept by the connection and not by the query.
        if (!done)
            error = q.lastError().isValid() ? q.lastError().text() : db.lastError().text();
    } else if (error.isEmpty()) {
        // done is false without a statement having reported an error, which is the case of a
        // transaction that did not start.
        error = db.lastError().text();
    }
    if (!done) {
        db.rollback();
        qWarning().noquote() << "AutomationApplication::webServiceDeleteDocument: error=" + error;
        return WS::Result::failure(QStringLiteral("Document %1 could not be deleted!").arg(request.id));
    }
    return ok();
}
