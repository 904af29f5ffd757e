#ifndef PAGINGFLOOR_H
#define PAGINGFLOOR_H

#include "pgrowlanes.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>

#include <array>
#include <cstdio>
#include <deque>

#include <libpq-fe.h>

// A table as the paging floor reads it: its name, the columns its page statement selects, and the
// type oid of an array of its id column (1007 for int4, 1015 for varchar).
struct PagedTable
{
    QByteArray name;
    QByteArray columns;
    Oid idArrayType;
};

// The statements alone that a backup or a copy must send to read tables in pages of ids through
// quv_temp (the helper table made per table and filled with the table's ids, its two indexes, its
// statistics; per page the next ids, the rows of the page's ids, the page's removal; at the end
// the table's ids left, the count and the drop), sent as fast as libpq lets a client: the
// statements of a page prepared once and pipelined one page ahead, the rows read in binary and
// dropped. Nothing is decoded, written or stored, so this is below what any reading that pages
// like this can take on this server. Seconds, or -1.
inline double pagingStatementsAlone(PGconn *conn, const QList<PagedTable> &tables, int limit)
{
    if (!conn)
        return -1;
    auto exec = [conn](const QByteArray &sql) {
        PGresult *r = PQexec(conn, sql.constData());
        const ExecStatusType status = PQresultStatus(r);
        PQclear(r);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return true;
        std::fprintf(stderr, "bench: %s: %s", sql.constData(), PQerrorMessage(conn));
        return false;
    };
    auto prepare = [conn](const char *name, const QByteArray &sql, int params, const Oid *types) {
        PGresult *r = PQprepare(conn, name, sql.constData(), params, types);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok)
            std::fprintf(stderr, "bench: %s: %s", sql.constData(), PQerrorMessage(conn));
        return ok;
    };
    // Every answer up to and including the sync's: the first rows to `ids` when given, the
    // number of the others' rows added to `rows`; false when a statement failed.
    auto drain = [conn](QList<QByteArray> *ids, qint64 *rows) {
        bool ok = true;
        for (;;) {
            PGresult *r = PQgetResult(conn);
            if (!r)
                continue;
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_TUPLES_OK && ids) {
                for (int i = 0; i < PQntuples(r); ++i)
                    *ids << QByteArray(PQgetvalue(r, i, 0));
                ids = nullptr;
            } else if (status == PGRES_TUPLES_OK) {
                *rows += PQntuples(r);
            } else if (status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_SYNC) {
                ok = false;
            }
            PQclear(r);
            if (status == PGRES_PIPELINE_SYNC)
                return ok;
        }
    };
    QElapsedTimer t;
    t.start();
    // What the backup does as well: the page statements planned once, quv_temp's statistics
    // from a smaller sample.
    if (!exec("set plan_cache_mode = force_generic_plan"))
        return -1;
    for (const PagedTable &paged : tables) {
        const QByteArray &table = paged.name;
        PGresult *counted = PQexec(conn, ("select count(*) from " + table).constData());
        const qint64 count = PQresultStatus(counted) == PGRES_TUPLES_OK ? QByteArray(PQgetvalue(counted, 0, 0)).toLongLong() : -1;
        PQclear(counted);
        if (count < 0 || !exec("create table quv_temp (id varchar(50), table_name varchar(50))")
            || !exec("insert into quv_temp (id, table_name) select id, '" + table + "' from " + table)
            || !exec("create index quv_temp_idx1 on quv_temp (id, table_name)")
            || !exec("create index quv_temp_idx2 on quv_temp (table_name)")
            || !exec("set local default_statistics_target = 10; analyze quv_temp")
            || !prepare("floor_ids", "select id from quv_temp where table_name = $1 and id > $2 order by id limit " + QByteArray::number(limit), 0, nullptr)
            || !prepare("floor_remove", "delete from quv_temp where table_name = $1 and id > $2 and id <= $3", 0, nullptr)
            || !prepare("floor_rows", "select " + paged.columns + " from " + table + " where id = any($1)", 1, &paged.idArrayType)
            || PQenterPipelineMode(conn) != 1)
            return -1;
        QList<QByteArray> page;
        qint64 rows = 0;
        const char *first[2] = {table.constData(), ""};
        PQsendQueryPrepared(conn, "floor_ids", 2, first, nullptr, nullptr, 0);
        PQpipelineSync(conn);
        PQflush(conn);
        bool ok = drain(&page, &rows);
        QByteArray start;
        // A page's batch: the ids after it, its rows, its removal.
        auto send = [&](const QList<QByteArray> &ids, const QByteArray &from) {
            const QByteArray array = '{' + ids.join(',') + '}';
            const char *next[2] = {table.constData(), ids.last().constData()};
            const char *values[1] = {array.constData()};
            const char *remove[3] = {table.constData(), from.constData(), ids.last().constData()};
            PQsendQueryPrepared(conn, "floor_ids", 2, next, nullptr, nullptr, 0);
            PQsendQueryPrepared(conn, "floor_rows", 1, values, nullptr, nullptr, 1);
            PQsendQueryPrepared(conn, "floor_remove", 3, remove, nullptr, nullptr, 0);
            PQpipelineSync(conn);
            PQflush(conn);
        };
        if (ok && !page.isEmpty())
            send(page, start);
        while (ok && !page.isEmpty()) {
            // The next page's ids come first: its batch goes out before this page's rows are read.
            QList<QByteArray> next;
            PGresult *r = PQgetResult(conn);
            ok = PQresultStatus(r) == PGRES_TUPLES_OK;
            for (int i = 0; ok && i < PQntuples(r); ++i)
                next << QByteArray(PQgetvalue(r, i, 0));
            PQclear(r);
            PQclear(PQgetResult(conn));
            start = page.last();
            if (ok && !next.isEmpty())
                send(next, start);
            ok = drain(nullptr, &rows) && ok;
            page = next;
        }
        PQexitPipelineMode(conn);
        if (!ok || rows != count) {
            std::fprintf(stderr, "bench: paging %s read %lld of %lld rows: %s", table.constData(), rows, count, PQerrorMessage(conn));
            return -1;
        }
        if (!exec("deallocate floor_ids") || !exec("deallocate floor_remove") || !exec("deallocate floor_rows")
            || !exec("delete from quv_temp where table_name = '" + table + "'") || !exec("select count(*) from quv_temp")
            || !exec("drop table quv_temp"))
            return -1;
    }
    const double seconds = t.nsecsElapsed() / 1e9;
    return exec("reset plan_cache_mode") ? seconds : -1;
}

namespace PagingFloor {

inline bool exec(PGconn *conn, const QByteArray &sql)
{
    PGresult *r = PQexec(conn, sql.constData());
    const ExecStatusType status = PQresultStatus(r);
    PQclear(r);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return true;
    std::fprintf(stderr, "bench: %s: %s", sql.constData(), PQerrorMessage(conn));
    return false;
}

inline bool prepare(PGconn *conn, const char *name, const QByteArray &sql)
{
    PGresult *r = PQprepare(conn, name, sql.constData(), 0, nullptr);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok)
        std::fprintf(stderr, "bench: %s: %s", sql.constData(), PQerrorMessage(conn));
    return ok;
}

// quv_temp made and filled with the table's ids as the backup makes it: its second index built
// on a further connection while the first is built here. The table's row count, or -1.
inline qint64 fillTemp(PGconn *conn, PgRowLanes *lanes, const QByteArray &table)
{
    PGresult *counted = PQexec(conn, ("select count(*) from " + table).constData());
    const qint64 count = PQresultStatus(counted) == PGRES_TUPLES_OK ? QByteArray(PQgetvalue(counted, 0, 0)).toLongLong() : -1;
    PQclear(counted);
    if (count < 0 || !exec(conn, "create table quv_temp (id varchar(50), table_name varchar(50))")
        || !exec(conn, "insert into quv_temp (id, table_name) select id, '" + table + "' from " + table))
        return -1;
    std::future<QString> second = lanes->exec(0, "create index quv_temp_idx2 on quv_temp (table_name)");
    const bool first = exec(conn, "create index quv_temp_idx1 on quv_temp (id, table_name)");
    const QString error = second.get();
    if (!error.isEmpty())
        std::fprintf(stderr, "bench: quv_temp_idx2: %s\n", qPrintable(error));
    return first && error.isEmpty() && exec(conn, "set local default_statistics_target = 10; analyze quv_temp") ? count : -1;
}

// The answers on the reading connection, in the order the statements went: the ids of the next
// page, a page's removal, each followed by its sync's.
class LanedPages
{
public:
    LanedPages(PGconn *conn, PgRowLanes *lanes, const QByteArray &table)
        : m_conn(conn), m_lanes(lanes), m_table(table), m_window(size_t(3 * lanes->size()))
    {
    }

    // The rows read, or -1.
    qint64 run()
    {
        if (!sendIds(""))
            return -1;
        QByteArray start = "";
        for (;;) {
            if (!fillWindow())
                return -1;
            if (m_pages.empty())
                return m_rows;
            Page page = std::move(m_pages.front());
            m_pages.pop_front();
            const PgRowLanes::Rows rows = page.rows.get();
            if (!rows.error.isEmpty())
                return -1;
            while (m_removals > 0) {
                if (!readAnswer())
                    return -1;
            }
            m_rows += qint64(rows.rows.size());
            if (m_pages.empty() && m_idsDone)
                return m_rows;
            const std::array<const char *, 3> range{{m_table.constData(), start.constData(), page.last.constData()}};
            if (!send("floor_remove", range.data(), 3, Remove))
                return -1;
            ++m_removals;
            start = page.last;
        }
    }

    // Whatever is on its way is taken, so the connection leaves pipeline mode.
    void finish()
    {
        for (Page &page : m_pages)
            page.rows.wait();
        while (!m_pending.empty() && readAnswer()) {
        }
    }

private:
    enum Answer { Ids, Remove, Sync };
    struct Page
    {
        QByteArray last;
        std::future<PgRowLanes::Rows> rows;
    };

    bool send(const char *name, const char *const *values, int n, Answer answer)
    {
        if (PQsendQueryPrepared(m_conn, name, n, values, nullptr, nullptr, 0) != 1 || PQpipelineSync(m_conn) != 1
            || PQflush(m_conn) != 0)
            return false;
        m_pending.push_back(answer);
        m_pending.push_back(Sync);
        return true;
    }

    bool sendIds(const QByteArray &after)
    {
        const std::array<const char *, 2> values{{m_table.constData(), after.constData()}};
        return send("floor_ids", values.data(), 2, Ids);
    }

    bool readAnswer()
    {
        const Answer answer = m_pending.front();
        m_pending.pop_front();
        PGresult *r = PQgetResult(m_conn);
        const ExecStatusType status = PQresultStatus(r);
        bool ok = status == (answer == Sync ? PGRES_PIPELINE_SYNC : answer == Ids ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
        if (ok && answer == Ids) {
            m_arrived.clear();
            for (int i = 0; i < PQntuples(r); ++i)
                m_arrived << QByteArray(PQgetvalue(r, i, 0), PQgetlength(r, i, 0));
            m_idsArrived = true;
        } else if (answer == Remove) {
            --m_removals;
        }
        PQclear(r);
        if (r && answer != Sync) {
            while (PGresult *rest = PQgetResult(m_conn))
                PQclear(rest);
        }
        return ok;
    }

    // Each page's rows asked for on the next lane as soon as its ids are there, three pages a lane.
    bool fillWindow()
    {
        while (m_pages.size() < m_window && !m_idsDone) {
            while (!m_idsArrived) {
                if (m_pending.empty() || !readAnswer())
                    return false;
            }
            m_idsArrived = false;
            if (m_arrived.isEmpty()) {
                m_idsDone = true;
                break;
            }
            // The rows are counted, not decoded.
            auto count = [](const PGresult *r) { return std::vector<QVariantList>(size_t(PQntuples(r))); };
            m_pages.push_back({m_arrived.last(), m_lanes->run(m_nextLane, "floor_rows", m_arrived, count)});
            m_nextLane = (m_nextLane + 1) % m_lanes->size();
            if (!sendIds(m_arrived.last()))
                return false;
        }
        return true;
    }

    PGconn *m_conn;
    PgRowLanes *m_lanes;
    const QByteArray m_table;
    const size_t m_window;
    std::deque<Answer> m_pending;
    std::deque<Page> m_pages;
    QList<QByteArray> m_arrived;
    bool m_idsArrived = false;
    bool m_idsDone = false;
    int m_removals = 0;
    int m_nextLane = 0;
    qint64 m_rows = 0;
};

inline bool readOnLanes(PGconn *conn, PgRowLanes *lanes, const PagedTable &paged, int limit)
{
    const QByteArray &table = paged.name;
    const qint64 count = fillTemp(conn, lanes, table);
    QString error;
    if (count < 0
        || !prepare(conn, "floor_ids", "select id from quv_temp where table_name = $1 and id > $2 order by id limit " + QByteArray::number(limit))
        || !prepare(conn, "floor_remove", "delete from quv_temp where table_name = $1 and id > $2 and id <= $3")
        || !lanes->prepare("floor_rows", "select " + paged.columns + " from " + table + " where id = any($1)", paged.idArrayType, &error)
        || PQenterPipelineMode(conn) != 1) {
        std::fprintf(stderr, "bench: paging %s on further connections: %s\n", table.constData(), qPrintable(error));
        return false;
    }
    LanedPages pages(conn, lanes, table);
    const qint64 rows = pages.run();
    pages.finish();
    PQexitPipelineMode(conn);
    lanes->deallocate("floor_rows");
    if (rows != count) {
        std::fprintf(stderr, "bench: paging %s read %lld of %lld rows: %s", table.constData(), rows, count, PQerrorMessage(conn));
        return false;
    }
    return exec(conn, "deallocate floor_ids") && exec(conn, "deallocate floor_remove")
        && exec(conn, "delete from quv_temp where table_name = '" + table + "'") && exec(conn, "select count(*) from quv_temp")
        && exec(conn, "drop table quv_temp");
}

} // namespace PagingFloor

// The same statements as pagingStatementsAlone, sent the way the backup sends them with its
// further connections: the ids and the removals pipelined on the session's connection, each
// page's rows asked for on the next of `connections` further connections (opened inside the
// timing, as the backup opens them) as soon as its ids are known, three pages a connection ahead,
// quv_temp's second index built on one of them. The rows come in binary and are counted, never
// decoded. Seconds, or -1.
inline double pagingStatementsOnLanes(PGconn *conn, const QList<PagedTable> &tables, int limit, int connections)
{
    if (!conn)
        return -1;
    QElapsedTimer t;
    t.start();
    QString why;
    std::unique_ptr<PgRowLanes> lanes = PgRowLanes::open(conn, connections, &why);
    if (!lanes) {
        std::fprintf(stderr, "bench: no further connections: %s\n", qPrintable(why));
        return -1;
    }
    if (!PagingFloor::exec(conn, "set plan_cache_mode = force_generic_plan"))
        return -1;
    for (const PagedTable &paged : tables) {
        if (!PagingFloor::readOnLanes(conn, lanes.get(), paged, limit))
            return -1;
    }
    const double seconds = t.nsecsElapsed() / 1e9;
    return PagingFloor::exec(conn, "reset plan_cache_mode") ? seconds : -1;
}

#endif
