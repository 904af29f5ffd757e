#ifndef QUV_SCHEMATEST_H
#define QUV_SCHEMATEST_H

#include "csessionbase.h"
#include "databasedriver.h"
#include "databasetable.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace SchemaTest {

// The statements that changed the schema or filled columns while it was installed: the session
// and the driver write each one to the debug log under these prefixes.
class StatementLog
{
public:
    StatementLog()
    {
        QMutexLocker lock(&mutex());
        current() = this;
        previous() = qInstallMessageHandler(&StatementLog::handler);
    }
    ~StatementLog()
    {
        QMutexLocker lock(&mutex());
        qInstallMessageHandler(previous());
        current() = nullptr;
    }
    QStringList statements() const
    {
        QMutexLocker lock(&mutex());
        return m_statements;
    }
    // Every logged message, for checks that something never reached the log.
    QStringList messages() const
    {
        QMutexLocker lock(&mutex());
        return m_messages;
    }
    void clear()
    {
        QMutexLocker lock(&mutex());
        m_statements.clear();
        m_messages.clear();
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
    {
        {
            QMutexLocker lock(&mutex());
            if (StatementLog *log = current()) {
                log->m_messages << msg;
                for (const char *prefix : {"CSessionBase::runStatement(): ", "DatabaseDriver::exec: "}) {
                    const QString p = QLatin1String(prefix);
                    if (msg.startsWith(p))
                        log->m_statements << msg.mid(p.size());
                }
            }
        }
        // Traces of the statement runner would drown the test output; everything else goes on.
        if (type == QtDebugMsg)
            return;
        if (QtMessageHandler prev = previous())
            prev(type, context, msg);
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static StatementLog *&current()
    {
        static StatementLog *log = nullptr;
        return log;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
    QStringList m_statements;
    QStringList m_messages;
};

// A description of the schema that two databases of one engine share when their tables,
// columns, keys, indexes and sequences agree (names, types and lengths, not object ids).
inline QStringList schemaDump(CSessionBase &session)
{
    QStringList lines;
    for (const DatabaseTable &t : session.readDatabaseTables()) {
        for (const DatabaseField &f : t) {
            lines << QStringLiteral("%1.%2 type=%3 len=%4 primary=%5 nilable=%6 sequence=%7")
                         .arg(t.tableName().toLower(), f.fieldName().toLower())
                         .arg(f.fieldType())
                         .arg(f.maxLen())
                         .arg(f.primary())
                         .arg(f.nilable())
                         .arg(f.sequence());
        }
        for (const DatabaseIndex &i : t.indexes())
            lines << QStringLiteral("%1 index %2 (%3) type=%4")
                         .arg(t.tableName().toLower(), i.indexName().toLower(), i.fields().join(QLatin1Char(',')).toLower())
                         .arg(i.indexType());
    }
    if (session.driver()) {
        for (const QString &s : session.driver()->sequenceList(session.database()))
            lines << QStringLiteral("sequence ") + s;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

inline bool exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        qWarning() << "SchemaTest::exec: failed:" << sql << q.lastError().text();
        return false;
    }
    return true;
}

inline QVariant scalar(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql) || !q.next())
        return QVariant();
    return q.value(0);
}

inline DatabaseField field(const char *name, QVariant::Type type, int len = 0, bool primary = false)
{
    return DatabaseField(QLatin1String(name), type, len, primary);
}

// Drops a server role (and what it owns) at the end of a test; roles outlive the test database.
struct RoleGuard
{
    QSqlDatabase db;
    QString name;
    ~RoleGuard()
    {
        QSqlQuery q(db);
        q.exec(QStringLiteral("drop owned by \"%1\"").arg(name));
        q.exec(QStringLiteral("drop role if exists \"%1\"").arg(name));
    }
};

// The fixture's URL with another user and password.
inline QString urlAs(const QString &url, const QString &user, const QString &password)
{
    QUrl u(url);
    u.setUserName(user);
    u.setPassword(password);
    return u.toString(QUrl::FullyEncoded);
}

} // namespace SchemaTest

#endif
