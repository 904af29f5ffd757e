#ifndef PAGINGFLOOR_H
#define PAGINGFLOOR_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>

#include <cstdio>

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

#endif
