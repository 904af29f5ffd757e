// The pages of quv_temp with their row statements on further connections: the reader's own
// connection asks for the ids of page after page and removes each page once it was written, as
// on one connection, and every page's rows are asked for on the next lane as soon as its ids
// are known. The pages come back in the order they were asked for, a few ahead of the one
// being written, so the server reads several at once.

#include "pgpagereader.h"

#include "pgconnection.h"
#include "pgrowlanes.h"
#include "pgrows_p.h"

#include <QAtomicInt>
#include <QDebug>

#include <libpq-fe.h>

#include <array>
#include <deque>

class PgPageReader::LanedReading
{
public:
    LanedReading(PgPageReader *reader, PgRowLanes *lanes, const QString &table, int limit, int count, const RowSink &sink,
                 const PageEncoder &encode = PageEncoder(), const PageSink &pageSink = PageSink())
        : m_reader(reader)
        , m_conn(static_cast<PGconn *>(reader->m_conn))
        , m_lanes(lanes)
        , m_table(table.toUtf8())
        , m_limit(qMax(1, limit))
        , m_count(count)
        , m_sink(sink)
        , m_encode(encode)
        , m_pageSink(pageSink)
        // Three pages per lane: one the server reads, one being made into rows, one waiting for
        // the writer, so that neither the lane nor its row thread waits for the writer.
        , m_window(size_t(3 * lanes->size()))
    {
        static QAtomicInt readings;
        const QByteArray prefix = "quv_lanes_" + QByteArray::number(readings.fetchAndAddRelaxed(1) + 1) + '_';
        m_idsName = prefix + "ids";
        m_removeName = prefix + "remove";
        m_rowsName = prefix + "rows";
    }

    Outcome run();

private:
    enum Pending { IdsAnswer, RemoveAnswer, SyncAnswer };
    struct Page
    {
        QByteArray last;
        std::future<PgRowLanes::Rows> rows;
    };

    bool prepare();
    Outcome read();
    void finish();
    bool send(const QByteArray &name, const std::array<const char *, 3> &values, int n, Pending answer);
    bool sendIds(const QByteArray &after);
    bool readAnswer();
    bool fillWindow();
    PgRowLanes::Encoder encoder() const;
    Outcome writeFront(Page *page);
    Outcome failed(const QString &why)
    {
        if (m_reader->m_error.isEmpty())
            m_reader->m_error = why.isEmpty() ? PgConnection::errorText(m_conn, nullptr) : why;
        return Failed;
    }

    PgPageReader *m_reader;
    PGconn *m_conn;
    PgRowLanes *m_lanes;
    const QByteArray m_table;
    const int m_limit;
    const int m_count;
    const RowSink &m_sink;
    // Both given, or neither: the pages are then encoded on the lanes and go whole to m_pageSink.
    const PageEncoder m_encode;
    const PageSink m_pageSink;
    const size_t m_window;
    QByteArray m_idsName;
    QByteArray m_removeName;
    QByteArray m_rowsName;
    bool m_mainPrepared = false;
    bool m_lanesPrepared = false;

    std::deque<Pending> m_pending;
    std::deque<Page> m_pages;
    // The ids answer: asked for and not read; read and not yet taken; the last one was empty.
    bool m_idsOut = false;
    bool m_idsArrived = false;
    bool m_idsDone = false;
    QList<QByteArray> m_arrived;
    int m_removals = 0;
    int m_nextLane = 0;
    // The last id before the page being written.
    QByteArray m_start = "";
    int m_read = 0;
};

PgPageReader::Outcome PgPageReader::readPagesOnLanes(PgRowLanes *lanes, const QString &table, int limit, int count,
                                                     const RowSink &sink)
{
    m_error.clear();
    const PgRows::GenericPlans plans(m_db, static_cast<PGconn *>(m_conn));
    LanedReading reading(this, lanes, table, limit, count, sink);
    return reading.run();
}

PgPageReader::Outcome PgPageReader::readEncodedPagesOnLanes(PgRowLanes *lanes, const QString &table, int limit, int count,
                                                            const PageEncoder &encode, const PageSink &sink)
{
    m_error.clear();
    const PgRows::GenericPlans plans(m_db, static_cast<PGconn *>(m_conn));
    const RowSink none;
    LanedReading reading(this, lanes, table, limit, count, none, encode, sink);
    return reading.run();
}

PgPageReader::Outcome PgPageReader::LanedReading::run()
{
    Outcome outcome = prepare() ? read() : Failed;
    finish();
    return outcome;
}

bool PgPageReader::LanedReading::prepare()
{
    auto onMain = [this](const QByteArray &name, const QByteArray &text) {
        PGresult *r = PQprepare(m_conn, name.constData(), text.constData(), 0, nullptr);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok)
            failed(PgConnection::errorText(m_conn, r));
        PQclear(r);
        return ok;
    };
    // Marked before: a failed prepare is deallocated too, which costs nothing.
    m_mainPrepared = true;
    if (!onMain(m_idsName, "select id from quv_temp where table_name = $1 and id > $2 order by id limit "
                               + QByteArray::number(m_limit))
        || !onMain(m_removeName, "delete from quv_temp where table_name = $1 and id > $2 and id <= $3"))
        return false;
    QString error;
    m_lanesPrepared = m_lanes->prepare(m_rowsName, m_reader->m_select + "= any($1)", m_reader->m_idArrayType, &error);
    if (!m_lanesPrepared) {
        failed(error);
        return false;
    }
    if (PQenterPipelineMode(m_conn) != 1) {
        failed(QString());
        return false;
    }
    return true;
}

PgPageReader::Outcome PgPageReader::LanedReading::read()
{
    if (!sendIds(m_start))
        return failed(QString());
    for (;;) {
        if (!fillWindow())
            return Failed;
        if (m_pages.empty())
            return NoIdsLeft;
        Page page = std::move(m_pages.front());
        m_pages.pop_front();
        const Outcome written = writeFront(&page);
        if (written != Finished || m_read >= m_count)
            return written;
        // The window was filled before this page was taken: nothing after it, no ids left.
        if (m_pages.empty())
            return NoIdsLeft;
        const std::array<const char *, 3> range{{m_table.constData(), m_start.constData(), page.last.constData()}};
        if (!send(m_removeName, range, 3, RemoveAnswer))
            return failed(QString());
        ++m_removals;
        m_start = page.last;
    }
}

// The page's rows to the sink, once the removal of the page before was answered.
PgPageReader::Outcome PgPageReader::LanedReading::writeFront(Page *page)
{
    PgRowLanes::Rows rows = page->rows.get();
    if (!rows.error.isEmpty()) {
        m_lanes->markUnusable();
        return failed(rows.error);
    }
    while (m_removals > 0) {
        if (!readAnswer())
            return Failed;
    }
    if (m_pageSink) {
        m_read += int(rows.rows.size());
        return m_pageSink(&rows.rows, rows.encoded, rows.ends) ? Finished : Stopped;
    }
    for (const QVariantList &row : rows.rows) {
        ++m_read;
        if (!m_sink(row))
            return Stopped;
    }
    return Finished;
}

// Pages are handed to the lanes, each as soon as its ids are there, until the window is full
// or the ids ran out; the ids of the page after the last one handed over are always on their
// way.
bool PgPageReader::LanedReading::fillWindow()
{
    while (m_pages.size() < m_window && !m_idsDone) {
        while (!m_idsArrived) {
            if (!readAnswer())
                return false;
        }
        m_idsArrived = false;
        if (m_arrived.isEmpty()) {
            m_idsDone = true;
            break;
        }
        const int lane = m_nextLane;
        m_nextLane = (m_nextLane + 1) % m_lanes->size();
        const QVector<int> kinds = m_reader->m_kinds;
        const QVector<int> types = m_reader->m_types;
        const int precision = m_reader->m_precision;
        m_pages.push_back({m_arrived.last(), m_lanes->run(lane, m_rowsName, m_arrived,
                                                          [kinds, types, precision](const PGresult *result) {
                                                              return PgRows::decode(result, kinds, types, precision);
                                                          },
                                                          encoder())});
        if (!sendIds(m_arrived.last())) {
            failed(QString());
            return false;
        }
    }
    return true;
}

PgRowLanes::Encoder PgPageReader::LanedReading::encoder() const
{
    if (!m_encode)
        return PgRowLanes::Encoder();
    const PageEncoder encode = m_encode;
    return [encode](PgRowLanes::Rows *rows) { encode(&rows->rows, &rows->encoded, &rows->ends); };
}

bool PgPageReader::LanedReading::send(const QByteArray &name, const std::array<const char *, 3> &values, int n, Pending answer)
{
    if (PQsendQueryPrepared(m_conn, name.constData(), n, values.data(), nullptr, nullptr, 0) != 1 || PQpipelineSync(m_conn) != 1
        || PQflush(m_conn) != 0)
        return false;
    m_pending.push_back(answer);
    m_pending.push_back(SyncAnswer);
    return true;
}

bool PgPageReader::LanedReading::sendIds(const QByteArray &after)
{
    const std::array<const char *, 3> values{{m_table.constData(), after.constData(), nullptr}};
    m_idsOut = send(m_idsName, values, 2, IdsAnswer);
    return m_idsOut;
}

// The next answer on the reader's connection, in the order the statements went.
bool PgPageReader::LanedReading::readAnswer()
{
    if (m_pending.empty()) {
        failed(QStringLiteral("no answer is awaited"));
        return false;
    }
    const Pending kind = m_pending.front();
    m_pending.pop_front();
    PGresult *r = PQgetResult(m_conn);
    bool ok = false;
    switch (kind) {
    case SyncAnswer:
        ok = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        break;
    case IdsAnswer:
        ok = PQresultStatus(r) == PGRES_TUPLES_OK;
        m_arrived.clear();
        for (int i = 0; ok && i < PQntuples(r); ++i)
            m_arrived << QByteArray(PQgetvalue(r, i, 0), PQgetlength(r, i, 0));
        m_idsOut = false;
        m_idsArrived = ok;
        break;
    case RemoveAnswer:
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        --m_removals;
        break;
    }
    if (!ok)
        failed(PgConnection::errorText(m_conn, r));
    PQclear(r);
    // A statement's answer ends with a null result; a sync's has none.
    if (r && kind != SyncAnswer) {
        while (PGresult *rest = PQgetResult(m_conn))
            PQclear(rest);
    }
    return ok;
}

// Whatever is still on its way is read and dropped: the pages the lanes are reading, the
// answers on the reader's connection, which leaves pipeline mode only once all were taken.
void PgPageReader::LanedReading::finish()
{
    for (Page &page : m_pages)
        page.rows.wait();
    m_pages.clear();
    while (!m_pending.empty() && PQstatus(m_conn) == CONNECTION_OK)
        readAnswer();
    const bool inPipeline = PQpipelineStatus(m_conn) != PQ_PIPELINE_OFF;
    if (PQstatus(m_conn) != CONNECTION_OK || (inPipeline && PQexitPipelineMode(m_conn) != 1)) {
        qWarning().noquote() << "PgPageReader: the connection is left unusable: " + PgConnection::errorText(m_conn, nullptr);
        failed(QString());
        m_reader->m_db.close();
        return;
    }
    if (m_mainPrepared) {
        PQclear(PQexec(m_conn, ("deallocate " + m_idsName).constData()));
        PQclear(PQexec(m_conn, ("deallocate " + m_removeName).constData()));
    }
    if (m_lanesPrepared)
        m_lanes->deallocate(m_rowsName);
}
