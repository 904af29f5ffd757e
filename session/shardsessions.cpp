/*
 * Spreads the database work of one session over its shards. init() reads the connection list into
 * m_model and registers the usable rows with SqlThread and m_mapReduce; until then no shard is
 * registered. The operations are thin wrappers: they hand the call to m_mapReduce and manage the
 * idle timer, whose timeout closes the shard connections. Wrappers that go through report() also
 * copy a failure into the session's last error. On top of them, updateSearchIndex() strings
 * several writes into one transaction, and queryContents() turns criteria and a sort order into a
 * joined select over all shards.
 */
#include "shardsessions.h"

#include "csessionbase.h"
#include "databasedriver.h"
#include "inisettings.h"
#include "sharddatabasesettingsmodel.h"
#include "sqlquerymapreduce.h"
#include "sqlresultsinkstringpairlist.h"
#include "sqlresultsinkvariantlistlist.h"

#include <QDebug>
#include <QTimer>

#include <exception>
#include <new>

namespace {

const int DefaultTimeout = 15000;
const int BatchSize = 1000;
// init() adds connections to this query domain and clear() removes them from it, so both must use
// the same number.
const int ShardDomain = 7;
const QString MainTable = QStringLiteral("quv_documents");
const QString MainId = QStringLiteral("quv_documents.id");

// Values of the search index can be whole documents: a warning shows their start.
QString logValue(const QString &value)
{
    // A value of 250 characters is logged as its first 200 followed by "... (250 characters)".
    // arg() applies to the suffix alone, so a "%1" inside the value is left as it is.
    const int max = 200;
    return value.size() <= max ? value
                               : value.left(max) + QStringLiteral("... (%1 characters)").arg(value.size());
}

QString quoted(const QString &name)
{
    // Quotation marks inside the name are not doubled, so a caller has to check the name first, as
    // joinCriteria() does with isValidIdentifier().
    return QLatin1Char('"') + name + QLatin1Char('"');
}

CCriteria currentVersion()
{
    // In SQL a comparison with NULL is never true, so "= 0" alone would drop the documents whose
    // is_old_version was never set. The second test keeps them as current versions.
    const QString field = QStringLiteral("quv_documents.is_old_version");
    return CCriteria::anyOf({CCriteria(field, CCriteria::Equal, 0), CCriteria(field, CCriteria::IsNull)});
}

void collectTables(const CCriteria &criteria, QSet<QString> *tables)
{
    // Groups contribute nothing themselves; the recursion walks down to the single tests and
    // gathers all tables in the one set, which also removes duplicates.
    if (criteria.kind() == CCriteria::And || criteria.kind() == CCriteria::Or) {
        for (const CCriteria &child : criteria.children())
            collectTables(child, tables);
        return;
    }
    // A raw condition is the program's own text; its tables are its business.
    if (criteria.kind() != CCriteria::Test || criteria.relation() == CCriteria::Raw)
        return;
    const QString field = criteria.field();
    const int dot = field.indexOf(QLatin1Char('.'));
    // The text before the first dot is the table: "quv_fts.meta" has its dot at 7 and gives
    // "quv_fts". A bare "meta" gives -1 and a leading dot gives 0, and neither adds a table.
    if (dot > 0)
        tables->insert(field.left(dot));
}

// Called inside a catch block: writes the caught exception's line.
void reportQueryException()
{
    const QString function = QStringLiteral("ShardSessions::queryContents");
    // Rethrowing the current exception lets one function sort out the type for all callers. With
    // no exception being handled, "throw;" would end the program through std::terminate.
    try {
        // The order of the handlers matters: std::bad_alloc derives from std::exception and would
        // be caught by the general handler if that came first.
        throw;
    } catch (const std::bad_alloc &e) {
        qCritical().noquote() << QStringLiteral("***** Bad Allocation Exception %1 - %2")
                                     .arg(function, QString::fromLocal8Bit(e.what()));
    } catch (const std::exception &e) {
        qCritical().noquote() << QStringLiteral("***** Standard Exception %1 - %2")
                                     .arg(function, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        qCritical().noquote() << QStringLiteral("***** Generic Exception %1").arg(function);
    }
}

} // namespace

const char *const ShardSessions::ConnectionIdField = "shard_id__";

QSet<QString> orderByTables(const CSortOrder &order)
{
    // Uses the same dot rule as collectTables(). runContentQuery() joins these tables too, because
    // a sort by "quv_fts.meta" needs quv_fts in the from clause even when no condition mentions
    // it.
    QSet<QString> tables;
    for (const auto &o : order) {
        const int dot = o.first.indexOf(QLatin1Char('.'));
        if (dot > 0)
            tables.insert(o.first.left(dot));
    }
    return tables;
}

ShardSessions::ShardSessions(CSessionBase *session)
    : QObject(session)
    , m_session(session)
    , m_ini(new IniSettings)
    , m_mapReduce(new SqlQueryMapReduce(6, QStringLiteral("ShardSessionThread"), this, this))
    , m_timer(new QTimer(this))
{
    // Makes the map-reduce layer label results with the shard they came from. getContentIds() and
    // queryContents() depend on that extra value.
    m_mapReduce->setConnectionIdField(QLatin1String(ConnectionIdField));
    // Single shot, so the connections are closed once per idle period; the next operation arms the
    // timer again.
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &ShardSessions::closeConnections);
}

ShardSessions::~ShardSessions()
{
    // The model is created without a QObject parent, so nothing else deletes it.
    delete m_model;
}

void ShardSessions::init(bool proxify)
{
    // Each call builds a new model, so a pointer obtained earlier from databaseSettingsModel()
    // dangles after this line.
    delete m_model;
    m_model = new ShardDatabaseSettingsModel(m_ini, nullptr);
    QByteArray text;
    // m_session is a QPointer and turns null when the session is destroyed. Without a session the
    // text stays empty and is still read in below, replacing the old settings.
    if (m_session)
        m_session->readGlobalSetting(QStringLiteral("SE_ShardDatabaseConnections"), text);
    qDebug() << "ShardSessions::init: SE_ShardDatabaseConnections=\n";
    // The store replaces what an earlier reading left: a key that the new text lacks must not
    // live on from the old one (a stale status would revive a shard).
    m_ini->readFromMemory(text, false);
    // Has to follow readFromMemory(): the model shares m_ini and would otherwise load the settings
    // of the earlier reading.
    m_model->load();
    const int n = m_model->connectionsCount();
    qDebug() << "ShardSessions::init: connections count=" << n;

    // Has to come before the registration loop. The parameters are changed in place, and
    // connectionItemUrl() below then gives the rewritten URL. Disabled rows are passed along as
    // well; a row with the id "a" goes under the name "__SHARD__.a".
    if (proxify && m_session && m_session->isUsingProxy()) {
        for (int i = 0; i < n; ++i)
            m_session->proxifyConnection(m_model->connectionItem(i),
                                         QStringLiteral("__SHARD__.") + m_model->connectionId(i));
    }
    // Drops the registrations and the active shard of an earlier init(). It has to run before the
    // loop, which would otherwise add to the old set, and a leftover m_activeShardId would make
    // the new active shard look like a second one.
    clear();

    for (int i = 0; i < n; ++i) {
        const QString id = m_model->connectionId(i);
        const int status = m_model->connectionStatus(i);
        qDebug().noquote() << "ShardSessions::init: next i=" << i << "name=" << m_model->connectionName(i)
                           << "id=" << id << "status=" << status;
        // With the statuses 0, 3, 2, 3 and non-empty ids, row 0 is skipped, row 1 is registered
        // and becomes the active shard, row 2 is registered, and row 3 is registered too but only
        // causes the warning, so row 1 stays active.
        if (status == 0) {
            qDebug() << "ShardSessions::init: disabled - skip";
            continue;
        }
        // An empty id means "all shards" or "the active shard" in the operations, so a connection
        // without an id could not be addressed.
        if (id.isEmpty()) {
            qDebug() << "ShardSessions::init: empty connection id - skip";
            continue;
        }
        const ConnectionDesc desc(ConnectionDesc::ShardConnection, id, status == 1);
        SqlThread::addQueryDomainConnection(ShardDomain, desc);
        SqlThread::setDatabaseParameters(m_model->connectionItemUrl(i), id);
        m_mapReduce->addConnection(desc);
        if (status == 3) {
            if (m_activeShardId.isEmpty())
                m_activeShardId = id;
            else
                qWarning() << "ShardSessions::init: more than one active session";
        }
    }
}

ShardDatabaseSettingsModel *ShardSessions::databaseSettingsModel() const
{
    // Null until the first init(), and valid only until the next one.
    return m_model;
}

void ShardSessions::clear()
{
    qDebug() << "ShardSessions::clear: begin";
    m_activeShardId.clear();
    // The ids come from the map-reduce layer's own list, so this loop has to run before
    // m_mapReduce->clear(). The domain is kept by static functions of SqlThread, outside this
    // object, and has to be cleaned up separately.
    for (const ConnectionDesc &desc : m_mapReduce->connections())
        SqlThread::removeQueryDomainConnection(ShardDomain, desc.id());
    m_mapReduce->clear();
    qDebug() << "ShardSessions::clear: end";
}

void ShardSessions::closeConnections()
{
    qDebug() << "ShardSessions::closeConnections: begin";
    m_mapReduce->closeConnections(false);
    qDebug() << "ShardSessions::closeConnections: end";
}

int ShardSessions::connectionTimeout()
{
    // The variable is read at every restart of the timer, so a changed value takes effect with the
    // next operation.
    const QByteArray raw = qgetenv("QUV_SHARD_SESSIONS_TIMEOUT");
    qDebug().noquote() << "ShardSessions::restartConnectionTimer: QUV_SHARD_SESSIONS_TIMEOUT=" + QString::fromLocal8Bit(raw);
    int timeout = DefaultTimeout;
    if (!raw.isEmpty()) {
        bool ok = false;
        const int value = raw.trimmed().toInt(&ok, 10);
        // " 500 " is trimmed and gives 500. "0", "-5", "2s" and numbers too large for an int all
        // fall back to 15000.
        timeout = ok && value >= 1 ? value : DefaultTimeout;
    }
    return timeout;
}

void ShardSessions::restartConnectionTimer()
{
    const int timeout = connectionTimeout();
    qDebug() << "ShardSessions::restartConnectionTimer: iTimeout=" << timeout;
    // Starting a running timer restarts it, so the idle time counts from the end of the latest
    // operation.
    m_timer->start(timeout);
}

void ShardSessions::stopConnectionTimer()
{
    m_timer->stop();
}

QString ShardSessions::lastError() const
{
    return m_mapReduce->lastError();
}

QString ShardSessions::activeShardId() const
{
    return m_activeShardId;
}

int ShardSessions::connectionsCount() const
{
    // Counts the registered connections. This can be less than the model's connectionsCount(),
    // which includes disabled rows and rows without an id.
    return m_mapReduce->connectionsCount();
}

bool ShardSessions::hasEnabledConnection(const QString &connectionId) const
{
    // False for a shard that is in the settings but was skipped by init().
    return m_mapReduce->hasConnection(connectionId);
}

QString ShardSessions::targetShard(const QString &shardId) const
{
    // Used where a row must land on exactly one shard. The result is still empty when no id is
    // given and no connection has status 3, so a caller that depends on one shard has to check it,
    // as updateSearchIndex() does.
    return shardId.isEmpty() ? m_activeShardId : shardId;
}

bool ShardSessions::report(bool ok, const char *function) const
{
    // Reads the map-reduce layer's last error, so it has to be called straight after the
    // operation, before another one can change that text. A success leaves the session's earlier
    // error in place.
    if (!ok && m_session)
        m_session->setLastError(lastError(), QStringLiteral("ShardSessions::") + QLatin1String(function));
    return ok;
}

int ShardSessions::report(int code, const char *function) const
{
    // An update or delete that matched no row is not an error for the session, but the code is
    // returned unchanged, so the caller can still tell it from Success. The comparison yields a
    // bool and so picks the other overload.
    report(code == SqlQueryMapReduce::Success || code == SqlQueryMapReduce::NoRowAffected, function);
    return code;
}

// Every delegating operation keeps the idle timer off while the shards work, reports a
// failure to the session and starts the timer again.
#define QUV_SHARD_CALL(function, call)                                                       \
    stopConnectionTimer();                                                                   \
    const auto result = report(call, function);                                              \
    restartConnectionTimer();                                                                \
    return result

bool ShardSessions::beginTransaction(const QString &shardId)
{
    qDebug() << "ShardSessions::beginTransaction: begin" << shardId;
    // Written out instead of using the macro because the macro returns at once, and here the
    // result is logged after the timer has been started again.
    stopConnectionTimer();
    const bool ok = report(m_mapReduce->beginTransaction(shardId, 0), "beginTransaction");
    restartConnectionTimer();
    qDebug() << "ShardSessions::beginTransaction: end" << ok;
    return ok;
}

bool ShardSessions::commitTransaction(const QString &shardId)
{
    // The macro expands to several statements ending in a return, so it must be the last thing in
    // a function and never the body of an if without braces. The type that the call returns
    // selects the bool or the int version of report().
    QUV_SHARD_CALL("commitTransaction", m_mapReduce->commitTransaction(shardId, 0));
}

bool ShardSessions::rollbackTransaction(const QString &shardId)
{
    QUV_SHARD_CALL("rollbackTransaction", m_mapReduce->rollbackTransaction(shardId, 0));
}

bool ShardSessions::executeQuery(const QString &sql, QList<QVariantList> &rows, SqlThread::QueryFlags flags,
                                 const QString &shardId)
{
    QUV_SHARD_CALL("executeQuery", m_mapReduce->executeQuery(sql, rows, flags, shardId, 0));
}

bool ShardSessions::executeQuery(const QString &sql, const QVariantList &values, QList<QVariantList> &rows,
                                 SqlThread::QueryFlags flags, const QString &shardId)
{
    QUV_SHARD_CALL("executeQuery", m_mapReduce->executeQuery(sql, values, rows, flags, shardId, 0));
}

bool ShardSessions::executeQuery(const QString &table, const QStringList &fields, const CCriteria &criteria,
                                 const CSortOrder &order, int limit, ISqlResultSink *sink,
                                 SqlThread::QueryFlags flags, const QString &shardId)
{
    QUV_SHARD_CALL("executeQuery",
                   m_mapReduce->executeQuery(table, fields, criteria, order, limit, sink, flags, shardId, 0));
}

int ShardSessions::executeUpdateOrDelete(const QString &sql, const QVariantList &values, int &affected,
                                         const QString &shardId)
{
    QUV_SHARD_CALL("executeUpdateOrDelete", m_mapReduce->executeUpdate(sql, values, affected, shardId, 0));
}

int ShardSessions::executeUpdateOrDelete(const QString &sql, int &affected, const QString &shardId)
{
    return executeUpdateOrDelete(sql, QVariantList(), affected, shardId);
}

int ShardSessions::executeDelete(const QString &sql, const QVariantList &values, int &affected,
                                 const QString &shardId)
{
    QUV_SHARD_CALL("executeDelete", m_mapReduce->executeDelete(sql, values, affected, shardId, 0));
}

int ShardSessions::executeDelete(const QString &table, const CCriteria &criteria, int &affected,
                                 const QString &shardId)
{
    QUV_SHARD_CALL("executeDelete", m_mapReduce->executeDelete(table, criteria, affected, shardId, 0));
}

int ShardSessions::updateEntry(const CObjectLight *entry, const QStringList &keys, const QStringList &fields,
                               const QString &shardId, bool addIfMissing)
{
    QUV_SHARD_CALL("updateEntry", m_mapReduce->updateEntry(entry, keys, fields, shardId, 0, addIfMissing));
}

int ShardSessions::removeEntry(const CObjectLight *entry, const QStringList &keys, const QString &shardId,
                               int *affected)
{
    QUV_SHARD_CALL("removeEntry", m_mapReduce->removeEntry(entry, keys, shardId, 0, affected));
}

bool ShardSessions::executeInsert(const QString &sql, const QVariantList &values, const QString &shardId)
{
    QUV_SHARD_CALL("executeInsert", m_mapReduce->executeInsert(targetShard(shardId), sql, values));
}

bool ShardSessions::executeInsert(const QString &table, const QStringList &fields, const QList<QVariantList> &rows,
                                  const QString &shardId)
{
    // No rows is a success that reaches no shard, so it works even without an active one. It still
    // counts as activity and starts the idle time afresh.
    if (rows.isEmpty()) {
        stopConnectionTimer();
        restartConnectionTimer();
        return true;
    }
    QUV_SHARD_CALL("executeInsert", m_mapReduce->executeInsert(targetShard(shardId), table, fields, rows));
}

bool ShardSessions::addEntry(const CObjectLight *entry, const QString &shardId, bool inTransaction)
{
    QUV_SHARD_CALL("addEntry", m_mapReduce->addEntry(targetShard(shardId), entry, inTransaction));
}

bool ShardSessions::addEntries(const CLightList *list, const QString &shardId, bool inTransaction, bool stopOnError)
{
    QUV_SHARD_CALL("addEntries", m_mapReduce->addEntries(targetShard(shardId), list, inTransaction, stopOnError));
}

bool ShardSessions::findEntry(CObjectLight *entry, const QString &keyField, const QString &shardId, bool *notFound)
{
    return findEntry(entry, QStringList{keyField}, shardId, notFound);
}

bool ShardSessions::findEntry(CObjectLight *entry, const QStringList &keys, const QString &shardId, bool *notFound)
{
    bool missing = true;
    stopConnectionTimer();
    const bool ok = report(m_mapReduce->findEntry(entry, keys, shardId, &missing, 0), "findEntry");
    restartConnectionTimer();
    if (notFound)
        *notFound = !ok;
    return ok;
}

bool ShardSessions::executeCount(const QString &table, const QStringList &fields, const CCriteria &criteria,
                                 QList<QVariantList> &rows, const QString &shardId)
{
    QUV_SHARD_CALL("executeCount", m_mapReduce->executeCount(table, fields, criteria, rows, shardId, 0));
}

bool ShardSessions::executeCount(const QString &sql, int &count)
{
    QUV_SHARD_CALL("executeCount", m_mapReduce->executeCount(sql, count, QVariantList(), 0));
}

#undef QUV_SHARD_CALL

bool ShardSessions::findEntries(const CObjectLight *filter, const QStringList &keys, const CSortOrder &order,
                                CLightList *result, const QString &shardId)
{
    const bool ok = m_mapReduce->findEntries(filter, keys, order, result, shardId, 0);
    restartConnectionTimer();
    return ok;
}

bool ShardSessions::findEntries(const QString &table, const CCriteria &where, CLightList *result,
                                const QString &shardId)
{
    return findEntries(table, where, CSortOrder(), result, shardId);
}

bool ShardSessions::findEntries(const QString &table, const CCriteria &where, CSortOrder order, CLightList *result,
                                const QString &shardId)
{
    const bool ok = m_mapReduce->findEntries(table, where, order, result, shardId, 0);
    restartConnectionTimer();
    return ok;
}

CCriteria ShardSessions::joinCriteria(const QString &mainTable, QSet<QString> tables, QString *from,
                                      int joinType) const
{
    // Stays empty for inner and left joins, whose conditions go into the from text. Only the comma
    // join fills it, and the caller must then combine it with its own conditions or get every
    // pairing of rows.
    CCriteria result = CCriteria::allOf({});
    // The set is a copy, so the caller's is untouched. The main table is taken out because it is
    // written first and must not be joined to itself.
    tables.remove(mainTable);
    tables.remove(QString());
    tables.remove(QStringLiteral(""));
    // Nothing has been appended yet, so *from stays as the caller passed it.
    if (!DatabaseDriver::isValidIdentifier(mainTable)) {
        qWarning().noquote() << "ShardSessions::joinCriteria: invalid table name" << mainTable;
        return result;
    }
    const QString m = quoted(mainTable);
    *from += m;
    // A QSet has no fixed order. Without the sort the same query could get different texts, and
    // the cached statements that runContentQuery() asks for could not be reused.
    QStringList names = tables.values();
    names.sort(); // a stable statement text for the same tables
    for (const QString &t : qAsConst(names)) {
        if (!DatabaseDriver::isValidIdentifier(t)) {
            qWarning().noquote() << "ShardSessions::joinCriteria: invalid table name, left out:" << t;
            continue;
        }
        const QString q = quoted(t);
        const QString on = m + QStringLiteral(".\"id\"=") + q + QStringLiteral(".\"id\"");
        // For quv_documents and quv_fts the inner join gives "quv_documents" join "quv_fts" on
        // "quv_documents"."id"="quv_fts"."id", names quoted as shown. It drops documents without a
        // quv_fts row, while a left join keeps them. Any joinType other than these two is handled
        // as a comma join.
        if (joinType == InnerJoin)
            *from += QStringLiteral(" join ") + q + QStringLiteral(" on ") + on;
        else if (joinType == LeftJoin)
            *from += QStringLiteral(" left join ") + q + QStringLiteral(" on ") + on;
        else {
            *from += QStringLiteral(", ") + q;
            result.add(CCriteria::raw(on));
        }
    }
    return result;
}

bool ShardSessions::updateSearchIndex(const QString &docId, const QString *contents, const QString *meta,
                                      const QString *suppdoc, const QString *comments, const QString &shardId)
{
    // fields and values grow together, so the value at an index belongs to the column at the same
    // index. A pointer to an empty string is not null and does write its column.
    QStringList fields;
    QVariantList values;
    const QPair<const char *, const QString *> texts[] = {
        {"contents", contents}, {"meta", meta}, {"suppdoc", suppdoc}, {"comments", comments}};
    for (const auto &t : texts) {
        if (t.second) {
            fields << QLatin1String(t.first);
            values << *t.second;
        }
    }
    // With nothing to write, no transaction is opened and the document is not marked as indexed.
    if (fields.isEmpty())
        return true;
    qDebug() << "ShardSessions::updateSearchIndex(): fields=" << fields;
    // One transaction needs one shard: the given one, else the active one.
    const QString shard = targetShard(shardId);
    if (shard.isEmpty()) {
        if (m_session)
            m_session->setLastError(QStringLiteral("no shard given and no active shard"),
                                    QStringLiteral("ShardSessions::updateSearchIndex"));
        qWarning() << "ShardSessions::updateSearchIndex: no shard given and no active shard";
        return false;
    }
    // beginTransaction() has already reported the failure to the session, and no transaction is
    // open that would need a rollback.
    if (!beginTransaction(shard)) {
        qWarning() << "ShardSessions::updateSearchIndex: begin transaction failed!!";
        return false;
    }
    // beginTransaction() has just started the idle timer, and a timeout would close the connection
    // that holds the transaction. commitTransaction() or rollbackTransaction() starts it again, so
    // each way out from here has to pass through one of them.
    stopConnectionTimer();
    if (!writeSearchIndex(docId, fields, values, shard)) {
        rollbackTransaction(shard);
        return false;
    }
    return commitTransaction(shard);
}

bool ShardSessions::writeSearchIndex(const QString &docId, const QStringList &fields, const QVariantList &values,
                                     const QString &shard)
{
    const CCriteria byId(QStringLiteral("id"), CCriteria::Equal, docId);
    int affected = 0;
    // The steps build on each other: the row has to be stored before "texts" can be filled from
    // its columns, and the document is marked last. Any false return makes updateSearchIndex()
    // roll back all of it.
    if (!storeSearchRow(docId, fields, values, shard, &affected))
        return false;
    if (!m_mapReduce->updateFtsDataFromSelect(QStringLiteral("quv_fts"), docId, QStringLiteral("quv_fts"),
                                              {QStringLiteral("meta"), QStringLiteral("contents"),
                                               QStringLiteral("suppdoc"), QStringLiteral("comments")},
                                              {QStringLiteral("texts")}, affected, shard)) {
        qWarning().noquote() << "ShardSessions::updateSearchIndex(): update Fts Data From Select failed; error="
                                    + lastError();
        return false;
    }
    // Only Success will do here. NoRowAffected, which report() lets pass as harmless, counts as a
    // failure and leads to the rollback.
    if (m_mapReduce->executeUpdate(MainTable, {QStringLiteral("is_fts_indexed")}, {1}, byId, affected, shard, 0)
        != SqlQueryMapReduce::Success) {
        // Code 2 here: the shard has no such document, and an index row for it would be an orphan.
        const QString error = affected == 0 && lastError().isEmpty()
            ? QStringLiteral("no document %1 on the shard %2").arg(docId, shard)
            : lastError();
        qWarning().noquote() << "ShardSessions::updateSearchIndex(): update quv_documents failed; error=" + error;
        if (m_session)
            m_session->setLastError(error, QStringLiteral("ShardSessions::updateSearchIndex"));
        return false;
    }
    return true;
}

bool ShardSessions::storeSearchRow(const QString &docId, const QStringList &fields, const QVariantList &values,
                                   const QString &shard, int *affected)
{
    const CCriteria byId(QStringLiteral("id"), CCriteria::Equal, docId);
    QList<QVariantList> rows;
    // Calls m_mapReduce directly, as do the other steps inside the transaction, because this
    // class's own executeQuery() would start the idle timer again halfway through. report() is
    // therefore applied by hand.
    if (!report(m_mapReduce->executeQuery(QStringLiteral("select count(*) from quv_fts where id = ?"), {docId}, rows,
                                          SqlThread::CachedStatement, shard, 0),
                "updateSearchIndex"))
        return false;
    // Counting first decides between insert and update. A missing result row counts as 0 and leads
    // to an insert.
    const bool isInsert = rows.isEmpty() || rows.first().value(0).toLongLong() < 1;
    qDebug() << "ShardSessions::updateSearchIndex: is insert?" << isInsert;
    if (isInsert) {
        // The id goes in front of both lists to keep them aligned: contents and meta give the
        // columns id, contents, meta with docId as the first value. *affected is not changed on
        // this path.
        if (!m_mapReduce->executeInsert(shard, QStringLiteral("quv_fts"), QStringList{QStringLiteral("id")} + fields,
                                        {QVariantList{docId} + values})) {
            qWarning().noquote() << "ShardSessions::updateSearchIndex(): insert failed " + docId << lastError();
            for (const QVariant &v : values)
                qWarning().noquote() << "ShardSessions::updateSearchIndex():     " + logValue(v.toString());
            return false;
        }
    } else if (m_mapReduce->executeUpdate(QStringLiteral("quv_fts"), fields, values, byId, *affected, shard, 0)
               != SqlQueryMapReduce::Success) {
        qWarning().noquote() << "ShardSessions::updateSearchIndex(): update failed " + docId << lastError();
        return false;
    }
    return true;
}

QMap<QString, QVariant> ShardSessions::getContentIds(const QStringList &ids)
{
    QMap<QString, QVariant> map;
    // 2500 ids make three queries, starting at 0, 1000 and 2000, the last with 500 ids. An empty
    // list runs none and gives an empty map.
    for (int start = 0; start < ids.size(); start += BatchSize) {
        const QStringList batch = ids.mid(start, BatchSize);
        qDebug() << "ShardSessions::getContentIds: batch of" << batch.size() << "ids";
        QStringList marks;
        QVariantList values;
        for (const QString &id : batch) {
            marks << QStringLiteral("?");
            values << id;
        }
        QList<QVariantList> rows;
        // Three ids give "in (?,?,?)", with the ids bound as values and never put into the text.
        // The empty shard id asks all shards. A failed batch is skipped, so the map can be
        // incomplete; the error is then found only in the session.
        if (!executeQuery(QStringLiteral("select id from quv_documents where id in (%1)").arg(marks.join(QLatin1Char(','))),
                          values, rows, SqlThread::NoQueryFlags, QString()))
            continue;
        for (const QVariantList &row : qAsConst(rows)) {
            // The select names one column; the second value is the shard id added to the row. If
            // two shards hold the same id, the row read last wins.
            if (row.size() >= 2)
                map.insert(row.at(0).toString(), QVariant(row.at(1).toString()));
        }
    }
    return map;
}

QSet<QString> ShardSessions::criteriaTables(const CCriteria &criteria)
{
    QSet<QString> tables;
    collectTables(criteria, &tables);
    return tables;
}

bool ShardSessions::runContentQuery(const CCriteria &criteria, const QStringList &fields, int joinType,
                                    bool currentVersions, const CSortOrder &order, int limit, ISqlResultSink *sink,
                                    bool logCriteria)
{
    // Tables used only for sorting are joined as well, so with an inner join the sort order can
    // also narrow the result.
    const QSet<QString> tables = criteriaTables(criteria) + orderByTables(order);
    if (logCriteria) {
        qDebug() << "ShardSessions::queryContents: qsetTables=" << tables;
        qDebug().noquote() << "ShardSessions::queryContents: criteria=" + criteria.toString();
    } else {
        qDebug() << "ShardSessions::queryContents: tables " << tables;
    }
    QString from;
    // from must start empty because joinCriteria() appends to it. It is then passed to
    // executeQuery() in the place of a table name.
    CCriteria combined = joinCriteria(MainTable, tables, &from, joinType);
    if (logCriteria)
        qDebug().noquote() << "ShardSessions::queryContents: qsTables=" + from;
    if (!criteria.isEmpty())
        combined.add(criteria);
    if (currentVersions)
        combined.add(currentVersion());
    // The empty shard id sends the query to all shards. Exceptions are not caught here; both
    // queryContents() functions do that.
    return executeQuery(from, fields, combined, order, limit, sink, SqlThread::CachedStatement, QString());
}

bool ShardSessions::queryContents(const CCriteria &criteria, bool flag, const CSortOrder &order, int limit,
                                  QList<ContentId> &contents)
{
    Q_UNUSED(flag)
    qDebug() << "ShardSessions::queryContents: begin";
    bool ok = false;
    try {
        SqlResultSinkStringPairList sink;
        // Only the id is selected, so each pair in the sink is the document id and the shard id
        // added to it.
        ok = runContentQuery(criteria, {MainId}, InnerJoin, true, order, limit, &sink, false);
        // contents is touched only after a successful query and is appended to, so entries the
        // caller already had remain and are included in the count logged below.
        if (ok) {
            for (const auto &pair : sink.data())
                contents.append(ContentId(pair.first, pair.second));
        }
    } catch (...) {
        reportQueryException();
        // The exception may have come from the append loop, after ok had become true. In that case
        // contents can already hold part of the result.
        ok = false;
    }
    qDebug() << "ShardSessions::queryContents: end" << ok << "count=" << contents.size();
    return ok;
}

bool ShardSessions::queryContents(const CCriteria &criteria, const QStringList &fields, int joinType,
                                  bool currentVersions, const CSortOrder &order, int limit, QList<QVariantList> &rows)
{
    try {
        QStringList columns = fields;
        // {"quv_fts.meta"} becomes {"quv_documents.id", "quv_fts.meta"}, which shifts the caller's
        // columns by one. If either spelling of the id is present, the list and its order stay as
        // given.
        if (!columns.contains(MainId) && !columns.contains(QStringLiteral("id")))
            columns.prepend(MainId);
        SqlResultSinkVariantListList sink;
        if (!runContentQuery(criteria, columns, joinType, currentVersions, order, limit, &sink, true))
            return false;
        // Rows are added to those already in the list, and only after the whole query has
        // succeeded.
        rows << sink.data();
        return true;
    } catch (...) {
        reportQueryException();
    }
    return false;
}
