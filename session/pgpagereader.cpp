#include "pgpagereader.h"

#include <QDateTime>
#include <QDebug>
#include <QSqlDriver>
#include <QThreadPool>
#include <QtConcurrent>
#include <QtEndian>

#include "pgconnection.h"
#include "pgrows_p.h"

#include <libpq-fe.h>

#include <array>
#include <deque>
#include <vector>

namespace {

// Type oids of the server's catalogue.
enum : Oid {
    BoolOid = 16,
    ByteaOid = 17,
    Int8Oid = 20,
    Int2Oid = 21,
    Int4Oid = 23,
    TextOid = 25,
    Float4Oid = 700,
    Float8Oid = 701,
    BpcharOid = 1042,
    VarcharOid = 1043,
    DateOid = 1082,
    TimeOid = 1083,
    TimestampOid = 1114,
    TimestamptzOid = 1184,
    TimetzOid = 1266,
    NumericOid = 1700
};

// How a column's binary value becomes what Qt's driver makes of its text. The kinds after
// FirstAsText are selected as text: their binary forms (a float4 widened, the server's own
// numeric and time encodings) would not give the values the driver parses from the text.
enum Kind { BoolKind, IntKind, Int64Kind, BytesKind, TextKind, FirstAsText, FloatKind = FirstAsText, NumericKind, DateKind, TimeKind, DateTimeKind };

bool kindOf(Oid type, int *kind, QVariant::Type *qtType)
{
    switch (type) {
    case BoolOid: *kind = BoolKind; *qtType = QVariant::Bool; return true;
    case Int2Oid:
    case Int4Oid: *kind = IntKind; *qtType = QVariant::Int; return true;
    case Int8Oid: *kind = Int64Kind; *qtType = QVariant::LongLong; return true;
    case ByteaOid: *kind = BytesKind; *qtType = QVariant::ByteArray; return true;
    case TextOid:
    case BpcharOid:
    case VarcharOid: *kind = TextKind; *qtType = QVariant::String; return true;
    case Float4Oid:
    case Float8Oid: *kind = FloatKind; *qtType = QVariant::Double; return true;
    case NumericOid: *kind = NumericKind; *qtType = QVariant::Double; return true;
    case DateOid: *kind = DateKind; *qtType = QVariant::Date; return true;
    case TimeOid:
    case TimetzOid: *kind = TimeKind; *qtType = QVariant::Time; return true;
    case TimestampOid:
    case TimestamptzOid: *kind = DateTimeKind; *qtType = QVariant::DateTime; return true;
    default: return false;
    }
}

// The number Qt's driver makes of a float or numeric text: NaN and the infinities by name, a
// numeric in the form the precision policy asks for, and no value for a text it cannot parse.
QVariant numberFromText(const char *text, int length, bool numeric, int policy)
{
    const QByteArray bytes = QByteArray::fromRawData(text, length);
    if (numeric && policy == QSql::HighPrecision)
        return QString::fromLatin1(text, length);
    bool ok = false;
    double value = bytes.toDouble(&ok);
    if (!ok) {
        if (qstricmp(bytes.constData(), "NaN") == 0)
            value = qQNaN();
        else if (qstricmp(bytes.constData(), "Infinity") == 0)
            value = qInf();
        else if (qstricmp(bytes.constData(), "-Infinity") == 0)
            value = -qInf();
        else
            return QVariant();
    }
    if (numeric && policy == QSql::LowPrecisionInt64)
        return QVariant(qlonglong(value));
    if (numeric && policy == QSql::LowPrecisionInt32)
        return QVariant(int(value));
    return QVariant(value);
}

QVariant decodeValue(int kind, const char *value, int length, int policy)
{
    switch (kind) {
    case BoolKind:
        return QVariant(bool(length > 0 && value[0] != 0));
    case IntKind:
        return QVariant(length == 2 ? int(qFromBigEndian<qint16>(value)) : int(qFromBigEndian<qint32>(value)));
    case Int64Kind: {
        const qint64 v = qFromBigEndian<qint64>(value);
        // The driver parses a non-negative text as unsigned.
        return v < 0 ? QVariant(qlonglong(v)) : QVariant(qulonglong(v));
    }
    case BytesKind:
        return QVariant(QByteArray(value, length));
    case TextKind:
        return QVariant(QString::fromUtf8(value, length));
    case FloatKind:
    case NumericKind:
        return numberFromText(value, length, kind == NumericKind, policy);
    case DateKind:
        return QVariant(QDate::fromString(QString::fromLatin1(value, length), Qt::ISODate));
    case TimeKind:
        return QVariant(QTime::fromString(QString::fromLatin1(value, length), Qt::ISODate));
    case DateTimeKind: {
        QString text = QString::fromLatin1(value, length);
        if (text.length() < 10)
            return QVariant(QDateTime());
        // An offset of whole hours ("+02") gets its minutes, which the ISO parser wants.
        const QChar sign = text.at(text.size() - 3);
        if (sign == QLatin1Char('-') || sign == QLatin1Char('+'))
            text += QLatin1String(":00");
        return QVariant(QDateTime::fromString(text, Qt::ISODate).toLocalTime());
    }
    default:
        return QVariant();
    }
}

// What was sent and not yet read, in the order the answers come.
enum Pending { IdsAnswer, RowsAnswer, RemoveAnswer, SyncAnswer };

} // namespace

// The rows of a page's result as the values Qt's driver makes of them.
std::vector<QVariantList> PgRows::decode(const PGresult *result, const QVector<int> &kinds, const QVector<int> &types, int policy)
{
    const int rows = PQntuples(result);
    const int fields = PQnfields(result);
    std::vector<QVariantList> decoded(size_t(qMax(0, rows)));
    for (int r = 0; r < rows; ++r) {
        QVariantList &row = decoded[size_t(r)];
        row.reserve(fields);
        for (int c = 0; c < fields; ++c) {
            if (PQgetisnull(result, r, c))
                row << QVariant(QVariant::Type(types.at(c)));
            else
                row << decodeValue(kinds.at(c), PQgetvalue(result, r, c), PQgetlength(result, r, c), policy);
        }
    }
    return decoded;
}

QByteArray PgRows::idArray(const QList<QByteArray> &ids)
{
    int size = 2;
    for (const QByteArray &id : ids)
        size += id.size() + 3;
    QByteArray array;
    array.reserve(size);
    array += '{';
    for (int i = 0; i < ids.size(); ++i) {
        const QByteArray &id = ids.at(i);
        array += i ? ",\"" : "\"";
        // Ids are mostly plain: only one with a quote or a backslash is copied to be escaped.
        if (id.contains('\\') || id.contains('"'))
            array += QByteArray(id).replace('\\', "\\\\").replace('"', "\\\"");
        else
            array += id;
        array += '"';
    }
    array += '}';
    return array;
}

QByteArray PgRows::forceGenericPlans(PGconn *conn)
{
    // The setting column holds the value from before the call: the rows are read before the
    // select list is computed. No row on a server without the setting.
    PGresult *r = PQexec(conn, "select setting, set_config(name, 'force_generic_plan', false) from pg_settings"
                               " where name = 'plan_cache_mode'");
    QByteArray before;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
        before = PQgetvalue(r, 0, 0);
    PQclear(r);
    return before;
}

void PgRows::restorePlanCacheMode(PGconn *conn, const QByteArray &before)
{
    if (before.isEmpty() || before == "force_generic_plan")
        return;
    const char *value = before.constData();
    PQclear(PQexecParams(conn, "select set_config('plan_cache_mode', $1, false)", 1, nullptr, &value, nullptr, nullptr, 0));
}

PgPageReader::~PgPageReader() = default;

std::unique_ptr<PgPageReader> PgPageReader::create(QSqlDatabase db, const QString &quotedTable, const QStringList &columns)
{
    PGconn *conn = db.isOpen() ? PgConnection::handle(db) : nullptr;
    if (!conn || columns.isEmpty() || PQlibVersion() < 140000 || PQstatus(conn) != CONNECTION_OK
        || PQpipelineStatus(conn) != PQ_PIPELINE_OFF)
        return nullptr;
    // A forward-only query of the driver that was finished early leaves its last rows on the
    // connection until the driver's next statement, which reads them away first; so does this.
    if (PQtransactionStatus(conn) == PQTRANS_ACTIVE) {
        while (PGresult *rest = PQgetResult(conn))
            PQclear(rest);
    }
    const PGTransactionStatusType state = PQtransactionStatus(conn);
    if (state != PQTRANS_IDLE && state != PQTRANS_INTRANS)
        return nullptr;
    // The columns' types, from a select that reads no row.
    const QByteArray probe = (QStringLiteral("select ") + columns.join(QLatin1Char(',')) + QStringLiteral(" from ")
                              + quotedTable + QStringLiteral(" where false")).toUtf8();
    PGresult *described = PQexec(conn, probe.constData());
    std::unique_ptr<PgPageReader> reader(new PgPageReader);
    bool usable = PQresultStatus(described) == PGRES_TUPLES_OK && PQnfields(described) == columns.size();
    QStringList select;
    for (int i = 0; usable && i < columns.size(); ++i) {
        int kind = 0;
        QVariant::Type type = QVariant::Invalid;
        usable = kindOf(PQftype(described, i), &kind, &type);
        reader->m_kinds << kind;
        reader->m_types << int(type);
        select << (kind >= FirstAsText ? columns.at(i) + QStringLiteral("::text") : columns.at(i));
    }
    // The page's ids go as one array of the id column's type, so that the row statement is
    // prepared once for every page; an id of another type takes a list of parameters instead.
    const int idColumn = columns.indexOf(QStringLiteral("\"id\""));
    if (usable && idColumn >= 0) {
        switch (PQftype(described, idColumn)) {
        case Int2Oid: reader->m_idArrayType = 1005; break;
        case Int4Oid: reader->m_idArrayType = 1007; break;
        case Int8Oid: reader->m_idArrayType = 1016; break;
        case TextOid: reader->m_idArrayType = 1009; break;
        case BpcharOid: reader->m_idArrayType = 1014; break;
        case VarcharOid: reader->m_idArrayType = 1015; break;
        default: break;
        }
    }
    PQclear(described);
    if (!usable)
        return nullptr;
    reader->m_db = db;
    reader->m_conn = conn;
    reader->m_precision = int(db.numericalPrecisionPolicy());
    reader->m_select = (QStringLiteral("select ") + select.join(QLatin1Char(',')) + QStringLiteral(" from ") + quotedTable
                        + QStringLiteral(" where id ")).toUtf8();
    return reader;
}

// One reading of a table's pages on the reader's connection, in pipeline mode.
class PgPageReader::PagedReading
{
public:
    PagedReading(PgPageReader *reader, const QString &table, int limit, int count, const RowSink &sink)
        : m_reader(reader)
        , m_conn(static_cast<PGconn *>(reader->m_conn))
        , m_table(table.toUtf8())
        , m_limit(limit)
        , m_count(count)
        , m_sink(sink)
        // Pages larger than this come row by row, so that a large limit does not hold all its
        // values in memory at once.
        , m_rowByRow(limit > 1000)
        , m_rowsPrepared(reader->m_idArrayType != 0)
    {
        // The statements that are the same for every page are prepared once, under names of
        // this reading, and deallocated at its end.
        static QAtomicInt readings;
        const QByteArray prefix = "quv_page_" + QByteArray::number(readings.fetchAndAddRelaxed(1) + 1) + '_';
        m_idsName = prefix + "ids";
        m_removeName = prefix + "remove";
        m_rowsName = prefix + "rows";
        // Whole pages are decoded on a thread of this reading while the sink writes the page
        // before, and the sink still gets every row on the calling thread, in order.
        m_decoder.setMaxThreadCount(1);
    }

    Outcome run();

private:
    using Decoding = QFuture<std::vector<QVariantList>>;

    bool prepare();
    bool prepareOne(const QByteArray &name, const QByteArray &text, int n, const Oid *types);
    void deallocate();
    Outcome start();
    Outcome readAhead();
    Outcome readRowByRow();
    Outcome finish(Outcome outcome);

    bool send(const QByteArray &name, const QVector<const char *> &values, Pending answer);
    bool sendSync();
    bool sendRows(const QList<QByteArray> &ids);
    bool sendPage(const QList<QByteArray> &ids);
    bool sendRemove(const QByteArray &last);

    Outcome failed(const PGresult *result);
    PGresult *take(Pending expected);
    void endStatement(PGresult *result);
    bool readIds(QList<QByteArray> *ids);
    bool readRemove();
    bool readSync();
    bool readRemoval() { return !m_removing || (readRemove() && readSync()); }

    Outcome sinkAll(const std::vector<QVariantList> &rows);
    Outcome readRows();
    PGresult *holdRows();
    Decoding startDecoding(PGresult *result);

    PgPageReader *m_reader;
    PGconn *m_conn;
    const QByteArray m_table;
    const int m_limit;
    const int m_count;
    const RowSink &m_sink;
    const bool m_rowByRow;
    const bool m_rowsPrepared;
    QByteArray m_idsName;
    QByteArray m_removeName;
    QByteArray m_rowsName;
    QList<QByteArray> m_prepared;

    std::deque<Pending> m_pending;
    QThreadPool m_decoder;
    int m_read = 0;
    // The page whose rows come next.
    QList<QByteArray> m_page;
    // The ids of a page leave quv_temp once its rows were written, in a transaction of their
    // own: the ids after the one before the page up to its last. That removal is answered
    // before the next page's rows reach the sink.
    QByteArray m_start;
    bool m_removing = false;
};

PgPageReader::Outcome PgPageReader::readPages(const QString &table, int limit, int count, const RowSink &sink)
{
    m_error.clear();
    const PgRows::GenericPlans plans(m_db, static_cast<PGconn *>(m_conn));
    PagedReading reading(this, table, limit, count, sink);
    return reading.run();
}

PgPageReader::Outcome PgPageReader::PagedReading::run()
{
    if (!prepare()) {
        deallocate();
        return Failed;
    }
    if (PQenterPipelineMode(m_conn) != 1) {
        m_reader->m_error = PgConnection::errorText(m_conn, nullptr);
        deallocate();
        return Failed;
    }
    Outcome outcome = start();
    // Pages of whole results are asked for one page ahead and decoded while the page before is
    // written: the server reads page N+1 while page N is decoded and page N-1 written. Row by
    // row, a page's rows are asked for once the page before was written, so that no more than
    // one page is held at a time.
    if (outcome == Finished)
        outcome = m_rowByRow ? readRowByRow() : readAhead();
    return finish(outcome);
}

bool PgPageReader::PagedReading::prepare()
{
    const QByteArray idsText = QByteArrayLiteral("select id from quv_temp where table_name = $1 and id > $2 order by id limit ")
        + QByteArray::number(qMax(1, m_limit));
    const QByteArray removeText = QByteArrayLiteral("delete from quv_temp where table_name = $1 and id > $2 and id <= $3");
    const Oid arrayType = Oid(m_reader->m_idArrayType);
    return prepareOne(m_idsName, idsText, 0, nullptr) && prepareOne(m_removeName, removeText, 0, nullptr)
        && (!m_rowsPrepared || prepareOne(m_rowsName, m_reader->m_select + "= any($1)", 1, &arrayType));
}

bool PgPageReader::PagedReading::prepareOne(const QByteArray &name, const QByteArray &text, int n, const Oid *types)
{
    PGresult *result = PQprepare(m_conn, name.constData(), text.constData(), n, types);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (ok)
        m_prepared << name;
    else
        m_reader->m_error = PgConnection::errorText(m_conn, result);
    PQclear(result);
    return ok;
}

void PgPageReader::PagedReading::deallocate()
{
    for (const QByteArray &name : qAsConst(m_prepared))
        PQclear(PQexec(m_conn, ("deallocate " + name).constData()));
}

// The first page's ids on their own, then its statements.
PgPageReader::Outcome PgPageReader::PagedReading::start()
{
    if (!send(m_idsName, {m_table.constData(), ""}, IdsAnswer) || !sendSync() || PQflush(m_conn) != 0
        || !readIds(&m_page) || !readSync())
        return failed(nullptr);
    if (m_page.isEmpty())
        return NoIdsLeft;
    if (!sendPage(m_page) || PQflush(m_conn) != 0)
        return failed(nullptr);
    return Finished;
}

PgPageReader::Outcome PgPageReader::PagedReading::readAhead()
{
    Outcome outcome = Finished;
    // The page before, being decoded, and its last id.
    Decoding before;
    bool decodingBefore = false;
    QByteArray beforeLast;
    for (;;) {
        QList<QByteArray> next;
        if (!readIds(&next)) {
            outcome = Failed;
            break;
        }
        if (!next.isEmpty() && (!sendPage(next) || PQflush(m_conn) != 0)) {
            outcome = failed(nullptr);
            break;
        }
        PGresult *rows = holdRows();
        if (!rows || !readSync() || !readRemoval()) {
            PQclear(rows);
            // The page before was read whole: it still reaches the sink.
            outcome = decodingBefore && sinkAll(before.result()) == Stopped ? Stopped : Failed;
            break;
        }
        m_removing = false;
        Decoding current = startDecoding(rows);
        if (decodingBefore) {
            decodingBefore = false;
            outcome = sinkAll(before.result());
            if (outcome != Finished || m_read >= m_count)
                break;
            if (!sendRemove(beforeLast) || PQflush(m_conn) != 0) {
                outcome = failed(nullptr);
                break;
            }
        }
        if (next.isEmpty()) {
            // The last page: the removal of the page before is answered before its rows go.
            if (!readRemoval()) {
                outcome = Failed;
                break;
            }
            outcome = sinkAll(current.result());
            if (outcome == Finished && m_read < m_count)
                outcome = NoIdsLeft;
            break;
        }
        before = current;
        decodingBefore = true;
        beforeLast = m_page.last();
        m_page = next;
    }
    // A page still being decoded holds a result of this reading.
    m_decoder.waitForDone();
    return outcome;
}

PgPageReader::Outcome PgPageReader::PagedReading::readRowByRow()
{
    for (;;) {
        QList<QByteArray> next;
        if (!readRemoval() || !readIds(&next))
            return Failed;
        Outcome outcome = readRows();
        if (outcome == Finished && !readSync())
            outcome = Failed;
        if (outcome != Finished || m_read >= m_count)
            return outcome;
        if (next.isEmpty())
            return NoIdsLeft;
        if (!sendRemove(m_page.last()) || !sendPage(next) || PQflush(m_conn) != 0)
            return failed(nullptr);
        m_page = next;
    }
}

PgPageReader::Outcome PgPageReader::PagedReading::finish(Outcome outcome)
{
    // What is still on its way is read and dropped: the connection leaves pipeline mode only
    // once every answer was taken.
    while (!m_pending.empty() && PQstatus(m_conn) == CONNECTION_OK) {
        const Pending kind = m_pending.front();
        m_pending.pop_front();
        PGresult *result = PQgetResult(m_conn);
        if (kind == SyncAnswer)
            PQclear(result);
        else
            endStatement(result);
    }
    if (PQstatus(m_conn) != CONNECTION_OK || PQexitPipelineMode(m_conn) != 1) {
        qWarning().noquote() << "PgPageReader: the connection is left unusable: " + PgConnection::errorText(m_conn, nullptr);
        if (outcome == Finished)
            outcome = failed(nullptr);
        m_reader->m_db.close();
        return outcome;
    }
    deallocate();
    return outcome;
}

bool PgPageReader::PagedReading::send(const QByteArray &name, const QVector<const char *> &values, Pending answer)
{
    if (PQsendQueryPrepared(m_conn, name.constData(), values.size(), values.constData(), nullptr, nullptr, 0) != 1)
        return false;
    m_pending.push_back(answer);
    return true;
}

bool PgPageReader::PagedReading::sendSync()
{
    if (PQpipelineSync(m_conn) != 1)
        return false;
    m_pending.push_back(SyncAnswer);
    return true;
}

bool PgPageReader::PagedReading::sendRows(const QList<QByteArray> &ids)
{
    int sent = 0;
    if (m_rowsPrepared) {
        const QByteArray array = PgRows::idArray(ids);
        sent = PQsendQueryPrepared(m_conn, m_rowsName.constData(), 1, std::array<const char *, 1>{{array.constData()}}.data(),
                                   nullptr, nullptr, 1);
    } else {
        QByteArray text = m_reader->m_select + "in (";
        QVector<const char *> values;
        values.reserve(ids.size());
        for (int i = 0; i < ids.size(); ++i) {
            text += (i ? ",$" : "$") + QByteArray::number(i + 1);
            values << ids.at(i).constData();
        }
        text += ')';
        sent = PQsendQueryParams(m_conn, text.constData(), values.size(), nullptr, values.constData(), nullptr, nullptr, 1);
    }
    if (sent != 1)
        return false;
    m_pending.push_back(RowsAnswer);
    return true;
}

// A page's statements: the ids of the page after it and its rows, in one transaction.
bool PgPageReader::PagedReading::sendPage(const QList<QByteArray> &ids)
{
    return send(m_idsName, {m_table.constData(), ids.last().constData()}, IdsAnswer) && sendRows(ids) && sendSync();
}

// The removal of the ids after m_start up to `last`, which becomes the next removal's start.
bool PgPageReader::PagedReading::sendRemove(const QByteArray &last)
{
    if (!send(m_removeName, {m_table.constData(), m_start.constData(), last.constData()}, RemoveAnswer) || !sendSync())
        return false;
    m_removing = true;
    m_start = last;
    return true;
}

PgPageReader::Outcome PgPageReader::PagedReading::failed(const PGresult *result)
{
    if (m_reader->m_error.isEmpty())
        m_reader->m_error = PgConnection::errorText(m_conn, result);
    return Failed;
}

// The first result of the answer expected next; null when another one is next.
PGresult *PgPageReader::PagedReading::take(Pending expected)
{
    if (m_pending.empty() || m_pending.front() != expected)
        return nullptr;
    m_pending.pop_front();
    return PQgetResult(m_conn);
}

// Every statement's answer ends with a null result; a sync's has none.
void PgPageReader::PagedReading::endStatement(PGresult *result)
{
    PQclear(result);
    if (result) {
        while (PGresult *rest = PQgetResult(m_conn))
            PQclear(rest);
    }
}

bool PgPageReader::PagedReading::readIds(QList<QByteArray> *ids)
{
    PGresult *result = take(IdsAnswer);
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    if (ok) {
        for (int r = 0; r < PQntuples(result); ++r)
            *ids << QByteArray(PQgetvalue(result, r, 0), PQgetlength(result, r, 0));
    } else {
        failed(result);
    }
    endStatement(result);
    return ok;
}

bool PgPageReader::PagedReading::readRemove()
{
    PGresult *result = take(RemoveAnswer);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok)
        failed(result);
    endStatement(result);
    return ok;
}

bool PgPageReader::PagedReading::readSync()
{
    PGresult *result = take(SyncAnswer);
    const bool ok = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
    if (!ok)
        failed(result);
    PQclear(result);
    return ok;
}

PgPageReader::Outcome PgPageReader::PagedReading::sinkAll(const std::vector<QVariantList> &rows)
{
    for (const QVariantList &row : rows) {
        ++m_read;
        if (!m_sink(row))
            return Stopped;
    }
    return Finished;
}

// The rows of a page, handed to the sink as they come.
PgPageReader::Outcome PgPageReader::PagedReading::readRows()
{
    if (m_rowByRow)
        PQsetSingleRowMode(m_conn);
    PGresult *result = take(RowsAnswer);
    Outcome outcome = Finished;
    for (;;) {
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE) {
            outcome = failed(result);
            break;
        }
        outcome = sinkAll(PgRows::decode(result, m_reader->m_kinds, m_reader->m_types, m_reader->m_precision));
        if (status == PGRES_TUPLES_OK || outcome != Finished)
            break;
        PQclear(result);
        result = PQgetResult(m_conn);
    }
    endStatement(result);
    return outcome;
}

// The whole result of a page's rows, kept until it was decoded; null when it failed.
PGresult *PgPageReader::PagedReading::holdRows()
{
    PGresult *result = take(RowsAnswer);
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
        while (PGresult *rest = PQgetResult(m_conn))
            PQclear(rest);
        return result;
    }
    failed(result);
    endStatement(result);
    return nullptr;
}

PgPageReader::PagedReading::Decoding PgPageReader::PagedReading::startDecoding(PGresult *result)
{
    const PgPageReader *reader = m_reader;
    return QtConcurrent::run(&m_decoder, [reader, result] {
        std::vector<QVariantList> rows = PgRows::decode(result, reader->m_kinds, reader->m_types, reader->m_precision);
        PQclear(result);
        return rows;
    });
}
