#ifndef QUV_DOCUMENTSTATEMENTS_H
#define QUV_DOCUMENTSTATEMENTS_H

#include <QHash>
#include <QPointer>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>

// Statements of the web-service calls, prepared once per connection and run again with new
// values: preparing and dropping a statement on every call costs the server two round trips
// more than the call itself. Used on the thread that owns the connection only.
class DocumentStatements
{
public:
    // At most this many statements stay prepared; the least recently used one goes first.
    static const int MaxStatements = 64;

    // Runs sql with the values bound by position and hands the rows to read; the statement is
    // finished afterwards (an open cursor would keep a reader's lock on SQLite). False with
    // lastError() when it cannot be prepared or run, also after one fresh preparation.
    bool run(const QSqlDatabase &db, const QString &sql, const QVariantList &values,
             const std::function<void(QSqlQuery &)> &read);
    QString lastError() const { return m_lastError; }
    // Drops every prepared statement; needed before the connection goes away.
    void clear();
    int size() const { return m_statements.size(); }

private:
    QSqlQuery *statement(const QSqlDatabase &db, const QString &sql, bool fresh);
    bool execute(QSqlQuery &q, const QVariantList &values);

    QPointer<QSqlDriver> m_driver;
    QString m_connection;
    QHash<QString, std::shared_ptr<QSqlQuery>> m_statements;
    QStringList m_recent;
    QString m_lastError;
};

#endif
