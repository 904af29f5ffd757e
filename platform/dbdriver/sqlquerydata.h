#ifndef QUV_SQLQUERYDATA_H
#define QUV_SQLQUERYDATA_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

class CLightList;

// What one piece of work on an SQL thread produced: success and error text, the column names
// and types of its result, its rows (each with the connection's id appended when the caller
// asked for it), the number of rows a write touched, and the record list a find filled.
// Written by the worker thread until the work is finished, read by the waiting thread after.
class SqlQueryData
{
public:
    bool isOk() const { return m_ok; }
    void setOk(bool ok) { m_ok = ok; }
    QString errorString() const { return m_error; }
    void setErrorString(const QString &error) { m_error = error; }

    // Id of the connection the work ran on.
    QString connectionId() const { return m_connectionId; }
    void setConnectionId(const QString &id) { m_connectionId = id; }
    // Qt driver of that connection ("QSQLITE", "QPSQL"); the merge takes its null order from it.
    QString driverName() const { return m_driverName; }
    void setDriverName(const QString &name) { m_driverName = name; }

    QStringList headers() const { return m_headers; }
    void setHeaders(const QStringList &headers) { m_headers = headers; }
    // QVariant::Type of each column, QVariant::Invalid where it is not known.
    QList<int> headerTypes() const { return m_headerTypes; }
    void setHeaderTypes(const QList<int> &types) { m_headerTypes = types; }

    const QList<QVariantList> &rows() const { return m_rows; }
    QList<QVariantList> &rowsRef() { return m_rows; }

    int affected() const { return m_affected; }
    void setAffected(int affected) { m_affected = affected; }

    // The list a find filled; not owned: whoever started the find releases it.
    CLightList *lightList() const { return m_lightList; }
    void setLightList(CLightList *list) { m_lightList = list; }

    // Whether the connection was inside a transaction when the work began; work that needs
    // several statements to land together opens its own transaction only when it was not.
    bool inTransaction() const { return m_inTransaction; }
    void setInTransaction(bool on) { m_inTransaction = on; }

    QVariant userValue() const { return m_user; }
    void setUserValue(const QVariant &value) { m_user = value; }

    // A list of statements whose connection broke under it: the index of the first statement
    // that is not known to have run (-1 while the connection held), and, when the statements
    // from there may have been committed before the answer was lost, the id of their transaction
    // (0 when they surely did not run) and how many it holds (all or none of them ran). The
    // statements before it ran, successfully or not.
    int lostAt() const { return m_lostAt; }
    qint64 lostTransaction() const { return m_lostTransaction; }
    int lostCount() const { return m_lostCount; }
    void setLost(int index, qint64 transaction, int count = 1)
    {
        m_lostAt = index;
        m_lostTransaction = transaction;
        m_lostCount = transaction != 0 ? count : 0;
    }

private:
    bool m_ok = false;
    QString m_error;
    QString m_connectionId;
    QString m_driverName;
    QStringList m_headers;
    QList<int> m_headerTypes;
    QList<QVariantList> m_rows;
    int m_affected = 0;
    CLightList *m_lightList = nullptr;
    bool m_inTransaction = false;
    QVariant m_user;
    int m_lostAt = -1;
    qint64 m_lostTransaction = 0;
    int m_lostCount = 0;
};

#endif
