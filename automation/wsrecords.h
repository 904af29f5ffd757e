#ifndef QUV_WSRECORDS_H
#define QUV_WSRECORDS_H

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

// Request and result records of the document web services, read from the decoded SOAP and
// REST request maps.
namespace WS {

struct Result
{
    int status = 0; // 0 OK, 1 ERROR
    QStringList data;
    QString error;
    QString id;

    static Result failure(const QString &error)
    {
        Result r;
        r.status = 1;
        r.error = error;
        return r;
    }
    QVariantMap toMap(bool wrap) const;
    operator QVariant() const { return toMap(true); }
};

struct GetRequest
{
    QString id;
    bool returnXmlData = false;
    QString schema;
    bool returnContentObject = false;
    bool returnVisualisation = false;
    bool returnAttachments = false;

    void readFromSOAP(const QVariantMap &map);
    void readFromREST(const QVariantMap &map);

private:
    void read(const QVariantMap &map, const QString &idKey);
};

struct QueryCriteria
{
    QString field;
    int relation = 0;
    QVariant value;
    QVariant value2;
};

struct OrderBy
{
    QString field;
    QString order;
};

struct QueryRequest
{
    QList<QueryCriteria> criteria;
    QList<OrderBy> orderBy;
    int limit = 0;

    // Throws a Result on a criterion without valid relation or a sort key without field or order.
    void readFromSOAP(const QVariantMap &map);
};

struct InsertRequest
{
    QVariantMap document;
    QStringList forward;
};

struct UpdateRequest
{
    QVariantMap document;
};

struct DeleteRequest
{
    QString id;
};

} // namespace WS

template <typename T>
QSet<T> toSet(const QList<T> &list)
{
    QSet<T> set;
    set.reserve(list.size());
    for (const T &item : list)
        set.insert(item);
    return set;
}

#endif
