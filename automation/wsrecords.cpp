/*
 * Turns decoded request maps into typed records and a result back into a map. Absent keys become
 * empty strings, false or 0, except where a query cannot work without them: there a failed Result
 * is thrown, which converts to the same wrapped map as a returned one.
 */
#include "wsrecords.h"

#include "ccriteria.h"

#include <QtDebug>

namespace WS {

// Empty fields are left out. Wrapped, failure("x") gives {Result: {Status: ERROR, Error: x}};
// unwrapped, just the inner map.
QVariantMap Result::toMap(bool wrap) const
{
    QVariantMap map;
    // A status other than 0 or 1 leaves the map without a Status entry.
    if (status == 0)
        map.insert(QStringLiteral("Status"), QStringLiteral("OK"));
    else if (status == 1)
        map.insert(QStringLiteral("Status"), QStringLiteral("ERROR"));
    if (!data.isEmpty())
        map.insert(QStringLiteral("Data"), data);
    if (!error.isEmpty())
        map.insert(QStringLiteral("Error"), error);
    if (!id.isEmpty())
        map.insert(QStringLiteral("Id"), id);
    if (wrap)
        return QVariantMap{{QStringLiteral("Result"), map}};
    return map;
}

// SOAP and REST requests differ only in the key that holds the id, so both readers pass theirs in.
void GetRequest::read(const QVariantMap &map, const QString &idKey)
{
    id = map.value(idKey).toString();
    qDebug().noquote() << "WS::GetRequest::readFromSOAP: Id=" + id;
    schema = map.value(QStringLiteral("Schema")).toString();
    returnXmlData = map.value(QStringLiteral("ReturnXmlData")).toBool();
    returnContentObject = map.value(QStringLiteral("ReturnContentObject")).toBool();
    returnVisualisation = map.value(QStringLiteral("ReturnVisualisation")).toBool();
    returnAttachments = map.value(QStringLiteral("ReturnAttachments")).toBool();
}

void GetRequest::readFromSOAP(const QVariantMap &map) { read(map, QStringLiteral("Id")); }
void GetRequest::readFromREST(const QVariantMap &map) { read(map, QStringLiteral("DocId")); }

// Appends to the lists without clearing them, and a throw keeps the entries read before it, so
// start from a fresh record.
void QueryRequest::readFromSOAP(const QVariantMap &map)
{
    const QVariantList criteriaList = map.value(QStringLiteral("CriteriaList")).toList();
    qDebug().noquote() << "WS::QueryRequest::QueryRequest: lstCriteria.count=" + QString::number(criteriaList.size());
    for (const QVariant &entry : criteriaList) {
        const QVariantMap m = entry.toMap();
        QueryCriteria c;
        c.field = m.value(QStringLiteral("Field")).toString();
        const QString relation = m.value(QStringLiteral("Relation")).toString();
        if (relation.isEmpty())
            throw Result::failure(QStringLiteral("Missing criteria relation!"));
        // 0 means that the key names no relation, the same value a new QueryCriteria starts with.
        c.relation = CCriteria::relationFromKey(relation);
        if (c.relation == 0)
            throw Result::failure(QStringLiteral("Invalid criteria relation %1!").arg(relation));
        c.value = m.value(QStringLiteral("Value"));
        c.value2 = m.value(QStringLiteral("Value2"));
        criteria.append(c);
    }
    for (const QVariant &entry : map.value(QStringLiteral("OrderByList")).toList()) {
        const QVariantMap m = entry.toMap();
        OrderBy o;
        o.field = m.value(QStringLiteral("Field")).toString();
        if (o.field.isEmpty())
            throw Result::failure(QStringLiteral("Missing order by field!"));
        o.order = m.value(QStringLiteral("Order")).toString();
        if (o.order.isEmpty())
            throw Result::failure(QStringLiteral("Missing sort order!"));
        orderBy.append(o);
    }
    // A missing or non-numeric limit becomes 0. It is read last, so a throw above leaves it as it
    // was.
    limit = map.value(QStringLiteral("Limit")).toInt();
}

} // namespace WS
