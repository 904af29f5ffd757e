/*
 * Gives each SqlThread a worker thread that owns its database connections and runs requests one at
 * a time, in the order they were posted. A request becomes a task in the worker's queue, and its
 * caller gets a future whose shared state the worker fills and then finishes. Connections open on
 * first use from a process-wide table of URLs, so a URL has to be registered before a task for its
 * id runs. The worker counts transactions per connection. Statement lists run outside a
 * transaction record where a lost connection stopped them, so that a later call can resume there.
 */
#include "sqlthread.h"

#include "clightlist.h"
#include "cobjectlight.h"
#include "database.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databaseentry.h"
#include "pgconnection.h"
#include "pgpipeline_p.h"
#include "sqlfuture_p.h"
#include "statementcache_p.h"

#include <QDebug>
#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QQueue>
#include <QScopedPointer>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

namespace {

// Process-wide tables shared by callers and SQL threads: a worker looks up a URL while another
// thread may be registering one, so each access holds the mutex.
struct Registry
{
    std::mutex mutex;
    QHash<QString, QString> urls;
    QMap<int, QList<ConnectionDesc>> domains;
    QHash<QPair<int, QString>, SqlThread *> instances;
};

// Never destroyed: the SQL threads live as long as the process and may still be working while
// static objects are destroyed at exit.
Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

// The work behind the three transaction requests.
enum TaskKind {
    // Runs the task's own work function; the other kinds leave that function unused.
    PlainTask,
    BeginTask,
    CommitTask,
    RollbackTask,
    CloseTask,
    ForceCloseTask
};

} // namespace

// The thread behind one SqlThread. Callers touch only the queue and the stop flag, both under
// m_mutex; the connections belong to the worker thread and need no lock.
class SqlWorker : public QThread
{
public:
    struct Task
    {
        QString connectionId;
        int kind = PlainTask;
        SqlThread::Work work;
        QSharedPointer<SqlFutureState> state;
    };

    // The future is made before the task is queued, because the worker may finish the task before
    // post returns. Once stopping has begun the future comes back already finished with an error,
    // so that nobody waits for a task that will not run.
    SqlFuture post(Task task)
    {
        task.state = QSharedPointer<SqlFutureState>::create();
        SqlFuture future(task.state);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            task.state->data.setErrorString(QStringLiteral("the SQL thread is stopping"));
            task.state->finish();
            return future;
        }
        m_queue.enqueue(task);
        m_cond.notify_one();
        return future;
    }

    // Lets the worker finish what is already queued, then blocks until the thread has ended.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_cond.notify_one();
        }
        // Waits with the mutex released; otherwise the worker could not take it to see the flag,
        // and both threads would hang.
        wait();
    }

protected:
    void run() override
    {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // The condition is tested under the lock, so a task posted before the wait began
                // is not missed and a spurious wake-up does no harm.
                m_cond.wait(lock, [this] { return !m_queue.isEmpty() || m_stopping; });
                // An empty queue here means stopping; while tasks remain they are run first, even
                // after stop().
                if (m_queue.isEmpty())
                    break;
                task = m_queue.dequeue();
            }
            // Runs without the lock, so callers can go on posting during a long statement.
            execute(task);
        }
        // Qt wants a connection used only on the thread that created it, so the connections are
        // closed here and not in the destructor.
        closeAll(true);
    }

private:
    // One connection and its count of nested begins. Only the outermost pair reaches the database:
    // begin, begin, commit, commit takes depth through 1, 2, 1, 0, with one real begin and one
    // real commit.
    struct Conn
    {
        QSqlDatabase db;
        int depth = 0;
        // The server connection went away inside a transaction: every request fails until the
        // owner rolls back, so that no later statement runs outside the transaction it belongs to.
        bool lostInTransaction = false;
    };

    static bool fail(SqlQueryData &data, const QString &text)
    {
        data.setOk(false);
        data.setErrorString(text);
        return false;
    }

    // Without force a connection at depth above 0 is kept, since closing it would drop the work of
    // an open transaction. With force that work is rolled back first.
    void closeAll(bool force)
    {
        for (auto it = m_conns.begin(); it != m_conns.end();) {
            Conn &c = it.value();
            if (!force && c.depth > 0) {
                ++it;
                continue;
            }
            if (c.depth > 0 && c.db.isOpen())
                c.db.rollback();
            Database::close(c.db);
            // erase returns the next entry, which is why the loop header does not advance the
            // iterator.
            it = m_conns.erase(it);
        }
    }

    // Reuses a live connection and replaces a closed or broken one. The URL is read from the
    // registry only when opening, so a changed URL takes effect at the next open.
    bool openConnection(const QString &id, Conn &c, SqlQueryData &data)
    {
        if (c.db.isOpen() && !PgConnection::isBroken(c.db))
            return true;
        if (c.depth > 0) {
            c.depth = 0;
            c.lostInTransaction = true;
        }
        const QString url = SqlThread::databaseParameters(id);
        if (url.isEmpty())
            return fail(data, QStringLiteral("no database is registered for the connection \"%1\"").arg(id));
        if (c.db.isValid())
            Database::close(c.db); // drop the dead handle before its name is used again
        bool ok = false;
        c.db = Database::open(url, SqlThread::connectionNamePrefix(id), &ok);
        if (!ok) {
            // Read before the failed handle is closed, so that closing cannot change the text.
            const QString error = Database::lastError();
            Database::close(c.db);
            return fail(data, QStringLiteral("cannot open the connection \"%1\": %2").arg(id, error));
        }
        return true;
    }

    // Moves the transaction count by one request. It runs with the connection already open, and
    // the count changes in step with what the database was told.
    bool transactionStep(const Task &task, Conn &c, SqlQueryData &data)
    {
        const QString &id = task.connectionId;
        switch (task.kind) {
        case BeginTask:
            // An inner begin only counts. A failed outermost begin leaves the depth at 0, so there
            // is nothing to roll back.
            if (c.depth == 0 && !c.db.transaction())
                return fail(data, QStringLiteral("cannot begin a transaction on \"%1\": %2")
                                      .arg(id, c.db.lastError().text()));
            ++c.depth;
            return true;
        case CommitTask:
            if (c.depth == 0)
                return fail(data, QStringLiteral("no transaction is open on \"%1\"").arg(id));
            // An inner commit only counts down, and its changes become permanent with the
            // outermost one. When that one fails, the transaction is rolled back here and the
            // depth is 0, so a rollback request after it fails with "no transaction is open".
            if (c.depth == 1 && !c.db.commit()) {
                // Taken before the rollback, which can replace the connection's last error.
                const QString error = c.db.lastError().text();
                c.db.rollback();
                c.depth = 0;
                return fail(data, QStringLiteral("cannot commit on \"%1\": %2").arg(id, error));
            }
            --c.depth;
            return true;
        case RollbackTask:
            if (c.depth == 0)
                return fail(data, QStringLiteral("no transaction is open on \"%1\"").arg(id));
            // One rollback ends the whole nest: from depth 3 the count goes straight to 0, and
            // commits still to come from outer levels fail. It is cleared before the call so that
            // a failed rollback does not leave a stale count.
            c.depth = 0;
            if (!c.db.rollback())
                return fail(data, QStringLiteral("cannot roll back on \"%1\": %2").arg(id, c.db.lastError().text()));
            return true;
        default:
            return false;
        }
    }

    // Runs one task and finishes its state on every path. Exceptions are turned into errors,
    // because one leaving the thread would end the process, and the caller would never get its
    // answer.
    void execute(Task &task)
    {
        // Handled before the lookup below: a close task carries no connection id, and the lookup
        // would add an entry for the empty one.
        if (task.kind == CloseTask || task.kind == ForceCloseTask) {
            closeAll(task.kind == ForceCloseTask);
            task.state->data.setOk(true);
            task.state->finish();
            return;
        }
        SqlQueryData &data = task.state->data;
        data.setConnectionId(task.connectionId);
        // Adds an unopened entry for an id seen for the first time. The reference stays good for
        // the whole task, as nothing else changes the table meanwhile.
        Conn &c = m_conns[task.connectionId];
        bool ok = false;
        try {
            // Example: the connection breaks at depth 2. The next insert fails here and sets the
            // flag, a commit after it fails too, and a rollback succeeds and clears the flag. The
            // request after that opens a new connection at depth 0.
            if (c.lostInTransaction || (c.depth > 0 && (!c.db.isOpen() || PgConnection::isBroken(c.db)))) {
                c.depth = 0;
                c.lostInTransaction = task.kind != RollbackTask;
                if (task.kind == RollbackTask)
                    ok = true; // the server ended the transaction with the connection
                else
                    fail(data, QStringLiteral("the connection \"%1\" was lost inside a transaction, which the "
                                              "server rolled back; roll back before using it again")
                                   .arg(task.connectionId));
            } else if (openConnection(task.connectionId, c, data)) {
                // Set only once the connection is open: a caller tells a task that never
                // reached its database (and ran nothing) by the empty name.
                data.setDriverName(c.db.driverName());
                // Taken before the task runs, so an outermost begin reports false here. The
                // statement list code relies on it to decide whether it may start a transaction of
                // its own.
                data.setInTransaction(c.depth > 0);
                ok = task.kind == PlainTask ? task.work(c.db, data) : transactionStep(task, c, data);
            }
        } catch (const std::bad_alloc &) {
            ok = fail(data, QStringLiteral("out of memory on the connection \"%1\"").arg(task.connectionId));
        } catch (const std::exception &e) {
            ok = fail(data, QStringLiteral("exception on the connection \"%1\": %2")
                                .arg(task.connectionId, QString::fromLocal8Bit(e.what())));
        } catch (...) {
            ok = fail(data, QStringLiteral("exception on the connection \"%1\"").arg(task.connectionId));
        }
        data.setOk(ok);
        // A task that succeeded carries no error text, whatever its work wrote on the way.
        if (ok)
            data.setErrorString(QString());
        // Must come last: a waiting caller may read the data as soon as the state is finished.
        task.state->finish();
    }

    // The standard library's, so that a thread sanitizer sees the hand-over of each task (Qt's
    // wait happens inside a library it does not see into).
    std::mutex m_mutex;
    // Used together with m_mutex; one worker waits on it, so notifying one thread is enough.
    std::condition_variable m_cond;
    QQueue<Task> m_queue;
    bool m_stopping = false;
    QHash<QString, Conn> m_conns; // touched on the worker thread only
};

// Starts the thread at once but opens no connection; that happens with the first task that needs
// one.
SqlThread::SqlThread(const QString &threadName, const QString &defaultConnection, QObject *parent)
    : QObject(parent)
    , m_worker(new SqlWorker)
    , m_threadName(threadName)
    , m_defaultConnection(defaultConnection)
{
    m_worker->setObjectName(threadName);
    m_worker->start();
}

// Blocks until the queued tasks have run. The worker may be deleted only after its thread has
// ended, as Qt aborts when a running QThread is destroyed.
SqlThread::~SqlThread()
{
    m_worker->stop();
    delete m_worker;
}

QString SqlThread::connectionNamePrefix(const QString &connectionId)
{
    return QStringLiteral("sqlthread.") + connectionId;
}

// An empty URL removes the registration. A connection that is already open keeps working, because
// the URL is not looked at again until the next open.
void SqlThread::setDatabaseParameters(const QString &url, const QString &connectionName)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (url.isEmpty())
        r.urls.remove(connectionName);
    else
        r.urls.insert(connectionName, url);
}

// Gives an empty text for an unknown name, which openConnection reports as not registered.
QString SqlThread::databaseParameters(const QString &connectionName)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.urls.value(connectionName);
}

// A known id is replaced in place, so the order of first registration is kept: adding A, B and
// then A again leaves A first with its new description.
void SqlThread::addQueryDomainConnection(int domain, const ConnectionDesc &desc)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    QList<ConnectionDesc> &list = r.domains[domain];
    for (ConnectionDesc &d : list) {
        if (d.id() == desc.id()) {
            d = desc;
            return;
        }
    }
    list.append(desc);
}

QList<ConnectionDesc> SqlThread::queryDomainConnections(int domain)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // value() returns a copy and adds no entry for an unknown domain, so the caller can walk the
    // list without the lock.
    return r.domains.value(domain);
}

void SqlThread::removeQueryDomainConnection(int domain, const QString &connectionId)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    QList<ConnectionDesc> &list = r.domains[domain];
    // Goes backwards so that a removal does not shift entries still to be visited.
    for (int i = list.size() - 1; i >= 0; --i) {
        if (list.at(i).id() == connectionId)
            list.removeAt(i);
    }
}

// The same domain and name give the same thread each time. The lock is held across the creation so
// that two callers cannot make two threads. For that reason the SqlThread constructor must not use
// the registry: the mutex is not recursive and would lock up.
SqlThread *SqlThread::instance(int domain, const QString &connectionName)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    SqlThread *&thread = r.instances[qMakePair(domain, connectionName)];
    // Kept for the life of the process: callers hold the pointer without owning it.
    if (!thread)
        thread = new SqlThread(QStringLiteral("SqlThread-%1-%2").arg(domain).arg(connectionName), connectionName);
    return thread;
}

QString SqlThread::threadName() const
{
    return m_threadName;
}

QString SqlThread::defaultConnection() const
{
    return m_defaultConnection;
}

// Returns without waiting. The work runs later on the worker thread, so whatever it captures by
// pointer has to live until the future is finished.
SqlFuture SqlThread::run(const QString &connectionId, const Work &work)
{
    SqlWorker::Task task;
    task.connectionId = connectionId.isEmpty() ? m_defaultConnection : connectionId;
    task.work = work;
    return m_worker->post(task);
}

SqlFuture SqlThread::findEntries(const QVariant &user, const QString &connectionId, const CObjectLight *filter,
                                 const QStringList &keys, const CSortOrder &order, CLightList *list,
                                 const QString &idField)
{
    // The filter is the caller's: its values are taken here, on the caller's thread.
    QList<CCriteria> tests;
    QString table;
    if (filter) {
        table = filter->tableName();
        // Each key column has to equal the filter's own value, so keys a and b give two tests.
        for (const QString &k : keys)
            tests << CCriteria(k, CCriteria::Equal, filter->property(k.toLatin1().constData()));
    }
    const CCriteria where = tests.size() == 1 ? tests.first() : CCriteria::allOf(tests);
    // Refused through a future like other failures, so the caller has one way to learn of an
    // error.
    if (!filter || keys.isEmpty()) {
        return run(connectionId, [](QSqlDatabase &, SqlQueryData &data) {
            data.setErrorString(QStringLiteral("a find by filter needs a filter row and key columns"));
            return false;
        });
    }
    return findEntries(user, connectionId, table, where, order, list, idField);
}

// Criteria and order are copied into the work, but the list is held by plain pointer: it must stay
// alive, and the caller must leave it alone, until the future is finished.
SqlFuture SqlThread::findEntries(const QVariant &user, const QString &connectionId, const QString &table,
                                 const CCriteria &where, const CSortOrder &order, CLightList *list,
                                 const QString &idField)
{
    return run(connectionId, [=](QSqlDatabase &db, SqlQueryData &data) {
        data.setUserValue(user);
        data.setLightList(list);
        if (!list) {
            data.setErrorString(QStringLiteral("no row list"));
            return false;
        }
        // The list may already hold rows, and only those from here on are tagged with the
        // connection id. With 3 rows before and 2 found, rows 3 and 4 are tagged.
        const int first = list->getCount();
        if (!DatabaseEntry::findEntries(db, table, where, list, order)) {
            data.setErrorString(DatabaseEntry::lastError());
            return false;
        }
        const QStringList columns = list->properties();
        QList<int> types;
        // Column types are read from the first new row; when nothing was found they are all
        // reported as Invalid.
        const CObjectLight *sample = list->getCount() > first ? list->getObject(first) : nullptr;
        for (const QString &c : columns)
            types << (sample ? int(sample->property(c.toLatin1().constData()).userType()) : int(QVariant::Invalid));
        data.setHeaders(columns);
        data.setHeaderTypes(types);
        if (!idField.isEmpty()) {
            const QByteArray field = idField.toLatin1();
            const QString id = data.connectionId();
            for (int i = first; i < list->getCount(); ++i)
                list->getObject(i)->setProperty(field.constData(), id);
        }
        return true;
    });
}

namespace {

// The statement ready for its values: the connection's cached one when asked for, else `local`
// prepared. Null, with data's error (and `failure` when given), when it cannot be prepared.
QSqlQuery *prepareStatement(QSqlDatabase &db, QSqlQuery &local, SqlQueryData &data, const QString &sql,
                            SqlThread::QueryFlags flags, QSqlError *failure)
{
    if (flags & SqlThread::CachedStatement) {
        QString error;
        bool fresh = false;
        QSqlQuery *query = StatementCache::acquire(db, sql, &error, &fresh);
        if (!query) {
            data.setErrorString(error);
            DatabaseDriver::handleDatabaseError(db, error);
        }
        return query;
    }
    // Has to be set before the statement is executed; it lets the driver hand over rows without
    // keeping the earlier ones.
    local.setForwardOnly(true);
    if (!local.prepare(sql)) {
        if (failure)
            *failure = local.lastError();
        data.setErrorString(local.lastError().text());
        DatabaseDriver::handleDatabaseError(db, local.lastError());
        return nullptr;
    }
    // Points into the caller's own query object, so the result is usable only as long as that
    // object lives.
    return &local;
}

// The headers and rows of a statement that ran; with a non-empty idColumn each row ends with
// the connection id.
void readRows(QSqlQuery &query, SqlQueryData &data, const QString &idColumn)
{
    // Headers are set even when no row follows, so an empty result still tells its columns.
    const QSqlRecord rec = query.record();
    const int n = rec.count();
    QStringList headers;
    QList<int> types;
    for (int i = 0; i < n; ++i) {
        headers << rec.fieldName(i);
        types << int(rec.field(i).type());
    }
    if (!idColumn.isEmpty()) {
        headers << idColumn;
        types << int(QVariant::String);
    }
    data.setHeaders(headers);
    data.setHeaderTypes(types);
    const QVariant id = data.connectionId();
    QList<QVariantList> &rows = data.rowsRef();
    while (query.next()) {
        QVariantList row;
        // One place more than the columns, for the connection id that may follow.
        row.reserve(n + 1);
        for (int i = 0; i < n; ++i)
            row << query.value(i);
        if (!idColumn.isEmpty())
            row << id;
        rows << row;
    }
}

// Runs one statement with bound values; fills data's headers and rows, and on failure `failure`
// when given.
bool runStatement(QSqlDatabase &db, SqlQueryData &data, const QString &sql, const QVariantList &values,
                  SqlThread::QueryFlags flags, const QString &idColumn, QSqlError *failure = nullptr)
{
    DatabaseDriver *driver = DatabaseDriverFactory::driverByName(db.driverName());
    QSqlQuery local(db);
    QSqlQuery *query = prepareStatement(db, local, data, sql, flags, failure);
    if (!query)
        return false;
    // Values are bound by position, the first to placeholder 0. Where no driver object is found
    // for the connection they are bound unchanged.
    for (int i = 0; i < values.size(); ++i)
        query->bindValue(i, driver ? driver->bindValue(values.at(i)) : values.at(i));
    if (!query->exec()) {
        // Copied now, because the query is finished below and a cached one is discarded; the
        // pointer must not be used after that.
        const QSqlError error = query->lastError();
        if (failure)
            *failure = error;
        data.setErrorString(error.text());
        query->finish();
        // A statement that failed leaves the cache, so the next call with the same text prepares
        // it anew.
        if (flags & SqlThread::CachedStatement)
            StatementCache::discard(db, sql);
        DatabaseDriver::handleDatabaseError(db, error);
        return false;
    }
    // Qt gives -1 when the number cannot be told and leaves it undefined for a select, so it is
    // meaningful for writes only.
    data.setAffected(query->numRowsAffected());
    if (query->isSelect())
        readRows(*query, data, idColumn);
    // Releases the result while keeping the statement prepared, so that a cached query does not
    // hold its rows or read locks until its next use.
    query->finish();
    return true;
}

} // namespace

SqlFuture SqlThread::executeQuery(const QVariant &user, const QString &connectionId, const QString &sql,
                                  const QVariantList &values, QueryFlags flags, const QString &idColumn)
{
    return run(connectionId, [=](QSqlDatabase &db, SqlQueryData &data) {
        data.setUserValue(user);
        return runStatement(db, data, sql, values, flags, idColumn);
    });
}

namespace {

// An SQLite file that another writer held locked past the busy wait: the statement did nothing,
// and runs once the lock is gone.
bool lockedOut(const QSqlDatabase &db, const QSqlError &error)
{
    // The driver is checked first, since a native error code has meaning only within its own
    // database. Qt hands these codes out as texts.
    return db.driverName() == QLatin1String("QSQLITE")
        && (error.nativeErrorCode() == QLatin1String("5") || error.nativeErrorCode() == QLatin1String("6"));
}

// Statements one by one; with `stopAtFailure` (a transaction of their own) false at the first
// failure. Otherwise a failure does not stop the others, unless the connection is gone or the
// file locked: outside a transaction the statements from there did not run.
bool runEach(QSqlDatabase &db, SqlQueryData &data, const QStringList &statements, bool stopAtFailure,
             SqlThread::QueryFlags flags, QStringList *errors)
{
    bool failed = false;
    for (int i = 0; i < statements.size(); ++i) {
        // Each statement fills a result of its own, which is dropped: rows and counts of a list
        // are not passed on, only error texts and the place of a loss.
        SqlQueryData one;
        QSqlError failure;
        if (runStatement(db, one, statements.at(i), QVariantList(), flags, QString(), &failure))
            continue;
        errors->append(QStringLiteral("statement %1: %2").arg(i + 1).arg(one.errorString()));
        if (stopAtFailure)
            return false;
        failed = true;
        // Example: with 5 statements and the loss at index 2, the list is marked lost at 2 and the
        // rest is not tried. The transaction number 0 says there is no commit to look up before
        // resuming.
        if (!data.inTransaction() && (PgConnection::isBroken(db) || lockedOut(db, failure))) {
            data.setLost(i, 0);
            // A closed connection makes openConnection open a new one for the next task.
            db.close();
            break;
        }
    }
    return !failed;
}

// The work of executeQueries: in one transaction of its own when asked for and the connection is
// not in one already, else pipelined where the connection allows it, else one by one.
bool runList(QSqlDatabase &db, SqlQueryData &data, const QStringList &statements, bool inTransaction,
             SqlThread::QueryFlags flags, QStringList *errors)
{
    if (inTransaction) {
        // Inside a counted transaction the statements already land together.
        const bool own = !data.inTransaction();
        // When the transaction belongs to someone else, nothing is begun, committed or rolled back
        // here; after a failure its owner has to roll back.
        if (own && !db.transaction()) {
            errors->append(db.lastError().text());
            return false;
        }
        bool ok = runEach(db, data, statements, true, flags, errors);
        // A connection closed in the meantime has no transaction left to end. A failed commit
        // falls through to the rollback as well.
        if (own && db.isOpen()) {
            if (ok && !db.commit()) {
                ok = false;
                errors->append(db.lastError().text());
            }
            if (!ok)
                db.rollback();
        }
        return ok;
    }
    // On PostgreSQL the statements go out without a round trip each, and statements that cannot
    // be prepared (DDL) run as well.
    PgPipeline::Lost lost;
    // False means the pipeline did not take the list, which then runs one by one below. When it
    // did take it, the outcome is judged by the error list, which is empty on entry.
    if (!data.inTransaction() && PgPipeline::run(db, statements, errors, &lost)) {
        if (lost.at >= 0)
            data.setLost(lost.at, lost.transaction, lost.count);
        return errors->isEmpty();
    }
    return runEach(db, data, statements, false, flags, errors);
}

// The first statements of a list whose earlier run lost its connection after the server had
// begun them in one transaction: left out when that transaction committed. False when that
// cannot be told yet; the list is then reported lost from its start, with the same transaction.
bool resolveFirst(QSqlDatabase &db, SqlQueryData &data, qint64 transaction, int count, QStringList *errors, bool *skip)
{
    QString error;
    // 1 means committed, another value from 0 up means not committed, and a negative one means it
    // cannot be told.
    const int answer = PgPipeline::committed(db, transaction, &error);
    *skip = answer == 1;
    if (answer >= 0) {
        qInfo().noquote() << QStringLiteral("SqlThread::executeQueries: the %1 statement(s) whose answer was lost with "
                                            "transaction %2 %3")
                                 .arg(count)
                                 .arg(transaction)
                                 .arg(answer == 1 ? QStringLiteral("were committed; they are not run again")
                                                  : QStringLiteral("were not committed; they run again"));
        return true;
    }
    errors->append(QStringLiteral("statement 1: cannot tell whether transaction %1 committed: %2").arg(transaction).arg(error));
    // Keeps transaction and count, so the caller can resume later and ask the same question again;
    // until then no statement of the list runs.
    data.setLost(0, transaction, count);
    return false;
}

} // namespace

SqlFuture SqlThread::executeQueries(const QStringList &statements, QObject *receiver, const QVariant &user,
                                    bool inTransaction, QueryFlags flags)
{
    return runQueries(statements, receiver, user, inTransaction, flags, 0, 0);
}

// Continues a list after a loss: the caller passes the statements from the lost place on, with the
// recorded transaction and count. Say 10 statements were lost at index 4 with a count of 3. The
// caller passes statements 4 to 9, and if the transaction committed, the run starts at the
// original index 7.
SqlFuture SqlThread::resumeQueries(const QStringList &statements, qint64 firstTransaction, int firstCount)
{
    // The count is held between 0 and the list's length, so skipping cannot go past the end.
    return runQueries(statements, nullptr, QVariant(), false, NoQueryFlags, firstTransaction,
                      qBound(0, firstCount, int(statements.size())));
}

SqlFuture SqlThread::runQueries(const QStringList &statements, QObject *receiver, const QVariant &user,
                                bool inTransaction, QueryFlags flags, qint64 firstTransaction, int firstCount)
{
    // Guarded, because the receiver may be deleted while the task still waits in the queue.
    QPointer<QObject> target(receiver);
    return run(QString(), [=](QSqlDatabase &db, SqlQueryData &data) {
        data.setUserValue(user);
        QStringList errors;
        bool ok = true;
        bool skip = false;
        if (firstTransaction != 0 && firstCount > 0)
            ok = resolveFirst(db, data, firstTransaction, firstCount, &errors, &skip);
        if (ok) {
            const int offset = skip ? firstCount : 0;
            ok = runList(db, data, statements.mid(offset), inTransaction, flags, &errors);
            // Turns the place within the shortened list back into one in the list passed in: with
            // 3 statements skipped, a loss at index 2 is reported as 5.
            if (data.lostAt() >= 0)
                data.setLost(data.lostAt() + offset, data.lostTransaction(), data.lostCount());
        }
        data.setErrorString(errors.join(QStringLiteral("; ")));
        if (!ok)
            qWarning().noquote() << "SqlThread::executeQueries:" << data.errorString();
        if (target) {
            // Called by name and queued, so the receiver needs an invokable
            // queriesExecuted(QVariant, bool, QString), which runs in the receiver's own thread.
            QMetaObject::invokeMethod(target.data(), "queriesExecuted", Qt::QueuedConnection, Q_ARG(QVariant, user),
                                      Q_ARG(bool, ok), Q_ARG(QString, data.errorString()));
        }
        return ok;
    });
}

// Uses the same queue as run(), so the order of posting decides what falls inside the transaction.
// That includes statements other callers post for this connection before the commit.
SqlFuture SqlThread::beginTransaction(const QString &connectionId)
{
    SqlWorker::Task task;
    task.connectionId = connectionId.isEmpty() ? m_defaultConnection : connectionId;
    task.kind = BeginTask;
    return m_worker->post(task);
}

// Needs one call for each begin; the changes are permanent only when the future of the last one
// reports success.
SqlFuture SqlThread::commitTransaction(const QString &connectionId)
{
    SqlWorker::Task task;
    task.connectionId = connectionId.isEmpty() ? m_defaultConnection : connectionId;
    task.kind = CommitTask;
    return m_worker->post(task);
}

// One call undoes all nested levels, and it is also the request that frees a connection lost
// inside a transaction.
SqlFuture SqlThread::rollbackTransaction(const QString &connectionId)
{
    SqlWorker::Task task;
    task.connectionId = connectionId.isEmpty() ? m_defaultConnection : connectionId;
    task.kind = RollbackTask;
    return m_worker->post(task);
}

// Returns at once and drops the future, so the closing happens after the tasks already queued. It
// covers all connections of this thread, which is why no id is set.
void SqlThread::closeConnections(bool force)
{
    SqlWorker::Task task;
    task.kind = force ? ForceCloseTask : CloseTask;
    m_worker->post(task);
}
