#ifndef QUV_DATABASESESSIONSOURCE_P_H
#define QUV_DATABASESESSIONSOURCE_P_H

#include "databasesessionsource.h"
#include "sessionsource_p.h"

#include "copyrows.h"

#include <QDateTime>
#include <QSqlQuery>

#include <memory>

// What binding a value depends on besides the value, taken once from the sink: rows can then be
// spelled with it on other threads than the sink's, the same as on its own.
struct BindRules
{
    bool server = false;      // the connection is PostgreSQL's
    bool ranged = false;      // the target accepts time stamps between low and high only
    QDateTime low;
    QDateTime high;
    QVariant fallback;        // what stands for a time stamp outside them
    // The sink's driver, or one of the connection's kind that the rules own: the layer's shared
    // drivers are per thread, and rules outlive the thread that took them.
    const DatabaseDriver *dialect = nullptr;
    std::shared_ptr<const DatabaseDriver> ownDialect;

    QVariant bound(const QVariant &value) const;
};

class DatabaseSessionSourcePrivate : public SessionSourcePrivate
{
public:
    DatabaseSessionSourcePrivate();
    ~DatabaseSessionSourcePrivate() override;

    // Reads the accepted date range and the default date from the driver.
    void readDateRange(const char *where);
    // The dialect that binds values: the sink's driver, else the layer's for the connection.
    DatabaseDriver *dialect() const;
    // The quoted identifier; empty, with the last error naming it, when it is not a plain one.
    QString quotedName(const QString &name, const char *what);
    // Binds the values by position after the changes every target needs (see the .cpp).
    void bindValues(QSqlQuery &query, const QVariantList &values) const;
    QVariant boundValue(const QVariant &value) const;
    // The rules boundValue follows now: the date range, the default date, the dialect. Taken
    // once and kept until the connection or the range changes (open, readDateRange).
    const BindRules &bindRules() const;
    // The last error for a failed statement: its text, the database's error, then the row's
    // number, the column names and the type and size of each value; the values stay out.
    void setLastError(const QSqlQuery &query, const QStringList &columns, const QVariantList &values,
                      const char *function);
    bool tryReconnect(const QSqlQuery &query);
    // The rows the table and entry filters let through, with the default values added; counts
    // every row given.
    QList<QVariantList> acceptedRows(const QList<QVariantList> &rows);
    bool open();

    QString m_qsConnectionUrl;
    QSqlDatabase m_db;
    bool m_bOwnsConnection = false;
    QSqlQuery m_queryInsert;
    QHash<QString, bool> m_hashAllowedEntries;
    int m_iIdColumn = -1;
    QStringList m_qslAllowedTables;
    bool m_bInsertBlocked = false;
    DatabaseDriver *m_pDriver = nullptr;
    bool m_bUpdateTable = false;
    QVariantList m_lstDateRange;
    QVariant m_defaultDate;

    // The quoted table name, empty when the name was refused.
    QString m_qsQuotedTable;
    QString m_qsInsertText;
    bool m_bInsertPrepared = false;
    // The multi-row insert and the number of rows it was prepared for.
    QSqlQuery m_queryBatch;
    int m_iBatchPreparedRows = -1;
    // Rows given for the current table, so a rejected one can be named.
    int m_iRowNumber = 0;
    mutable BindRules m_rules;
    mutable bool m_bRulesKnown = false;
    bool m_bBinaryCopy = false;
    // The binary form of each column of the current table in the target; empty when the table
    // goes as text.
    QVector<CopyRows::Column> m_binaryForms;

    void readBinaryForms();
    // The tuples of the rows for the binary bulk load, the first spelledRows given spelled;
    // false when the rows go as text.
    bool binaryTuples(const QList<QVariantList> &rows, const QByteArray &spelled, int spelledRows, bool binary,
                      QByteArray *tuples) const;
};

#endif
