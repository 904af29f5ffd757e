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
    QByteArray array = "{";
    for (int i = 0; i < ids.size(); ++i) {
        QByteArray id = ids.at(i);
        id.replace('\\', "\\\\").replace('"', "\\\"");
        array += (i ? ",\"" : "\"") + id + '"';
    }
    array += '}';
    return array;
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

PgPageReader::Outcome PgPageReader::readPages(const QString &table, int limit, int count, const RowSink &sink)
{
    PGconn *conn = static_cast<PGconn *>(m_conn);
    m_error.clear();
    const QByteArray idsText = QByteArrayLiteral("select id from quv_temp where table_name = $1 and id > $2 order by id limit ")
        + QByteArray::number(qMax(1, limit));
    const QByteArray removeText = QByteArrayLiteral("delete from quv_temp where table_name = $1 and id > $2 and id <= $3");
    const QByteArray tableName = table.toUtf8();
    // Pages larger than this come row by row, so that a large limit does not hold all its
    // values in memory at once.
    const bool rowByRow = limit > 1000;
    std::deque<Pending> pending;

    // The statements that are the same for every page are prepared once, under names of this
    // reading, and deallocated at its end.
    static QAtomicInt readings;
    const QByteArray prefix = "quv_page_" + QByteArray::number(readings.fetchAndAddRelaxed(1) + 1) + '_';
    const QByteArray idsName = prefix + "ids";
    const QByteArray removeName = prefix + "remove";
    const QByteArray rowsName = prefix + "rows";
    QList<QByteArray> prepared;
    auto prepare = [&](const QByteArray &name, const QByteArray &text, int n, const Oid *types) {
        PGresult *result = PQprepare(conn, name.constData(), text.constData(), n, types);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (ok)
            prepared << name;
        else
            m_error = PgConnection::errorText(conn, result);
        PQclear(result);
        return ok;
    };
    const Oid arrayType = Oid(m_idArrayType);
    const bool rowsPrepared = arrayType != 0;
    auto deallocate = [&] {
        for (const QByteArray &name : qAsConst(prepared))
            PQclear(PQexec(conn, ("deallocate " + name).constData()));
    };
    if (!prepare(idsName, idsText, 0, nullptr) || !prepare(removeName, removeText, 0, nullptr)
        || (rowsPrepared && !prepare(rowsName, m_select + "= any($1)", 1, &arrayType))) {
        deallocate();
        return Failed;
    }

    auto send = [&](const QByteArray &name, const QVector<const char *> &values, int format, Pending answer) {
        if (PQsendQueryPrepared(conn, name.constData(), values.size(), values.constData(), nullptr, nullptr, format) != 1)
            return false;
        pending.push_back(answer);
        return true;
    };
    auto sendSync = [&] {
        if (PQpipelineSync(conn) != 1)
            return false;
        pending.push_back(SyncAnswer);
        return true;
    };
    auto sendRows = [&](const QList<QByteArray> &ids) {
        if (rowsPrepared) {
            const QByteArray array = PgRows::idArray(ids);
            if (PQsendQueryPrepared(conn, rowsName.constData(), 1, std::array<const char *, 1>{{array.constData()}}.data(),
                                    nullptr, nullptr, 1) != 1)
                return false;
            pending.push_back(RowsAnswer);
            return true;
        }
        QByteArray text = m_select + "in (";
        QVector<const char *> values;
        values.reserve(ids.size());
        for (int i = 0; i < ids.size(); ++i) {
            text += (i ? ",$" : "$") + QByteArray::number(i + 1);
            values << ids.at(i).constData();
        }
        text += ')';
        if (PQsendQueryParams(conn, text.constData(), values.size(), nullptr, values.constData(), nullptr, nullptr, 1) != 1)
            return false;
        pending.push_back(RowsAnswer);
        return true;
    };
    auto failed = [&](const PGresult *result) {
        if (m_error.isEmpty())
            m_error = PgConnection::errorText(conn, result);
        return Failed;
    };
    // The first result of the answer expected next; null when another one is next.
    auto take = [&](Pending expected) -> PGresult * {
        if (pending.empty() || pending.front() != expected)
            return nullptr;
        pending.pop_front();
        return PQgetResult(conn);
    };
    // Every statement's answer ends with a null result; a sync's has none.
    auto endStatement = [&](PGresult *result) {
        PQclear(result);
        if (result) {
            while (PGresult *rest = PQgetResult(conn))
                PQclear(rest);
        }
    };
    auto readIds = [&](QList<QByteArray> *ids) {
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
    };
    auto readRemove = [&] {
        PGresult *result = take(RemoveAnswer);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok)
            failed(result);
        endStatement(result);
        return ok;
    };
    auto readSync = [&] {
        PGresult *result = take(SyncAnswer);
        const bool ok = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
        if (!ok)
            failed(result);
        PQclear(result);
        return ok;
    };
    int read = 0;
    auto sinkAll = [&](const std::vector<QVariantList> &rows) {
        for (const QVariantList &row : rows) {
            ++read;
            if (!sink(row))
                return Stopped;
        }
        return Finished;
    };
    // The rows of a page, handed to the sink as they come.
    auto readRows = [&]() -> Outcome {
        if (rowByRow)
            PQsetSingleRowMode(conn);
        PGresult *result = take(RowsAnswer);
        Outcome outcome = Finished;
        for (;;) {
            const ExecStatusType status = PQresultStatus(result);
            if (status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE) {
                outcome = failed(result);
                break;
            }
            outcome = sinkAll(PgRows::decode(result, m_kinds, m_types, m_precision));
            if (status == PGRES_TUPLES_OK || outcome != Finished)
                break;
            PQclear(result);
            result = PQgetResult(conn);
        }
        endStatement(result);
        return outcome;
    };
    // The whole result of a page's rows, kept until it was decoded; null when it failed.
    auto holdRows = [&]() -> PGresult * {
        PGresult *result = take(RowsAnswer);
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            while (PGresult *rest = PQgetResult(conn))
                PQclear(rest);
            return result;
        }
        failed(result);
        endStatement(result);
        return nullptr;
    };
    // Whole pages are decoded on a thread of this reading while the sink writes the page before,
    // and the sink still gets every row on the calling thread, in order.
    QThreadPool decoder;
    decoder.setMaxThreadCount(1);
    auto startDecoding = [&](PGresult *result) {
        return QtConcurrent::run(&decoder, [this, result] {
            std::vector<QVariantList> rows = PgRows::decode(result, m_kinds, m_types, m_precision);
            PQclear(result);
            return rows;
        });
    };
    auto sinkDecoded = [&](QFuture<std::vector<QVariantList>> &decoding) { return sinkAll(decoding.result()); };

    if (PQenterPipelineMode(conn) != 1) {
        m_error = PgConnection::errorText(conn, nullptr);
        deallocate();
        return Failed;
    }
    Outcome outcome = Finished;
    QList<QByteArray> page;
    if (!send(idsName, {tableName.constData(), ""}, 0, IdsAnswer) || !sendSync() || PQflush(conn) != 0
        || !readIds(&page) || !readSync())
        outcome = failed(nullptr);
    else if (page.isEmpty())
        outcome = NoIdsLeft;
    // A page's statements: the ids of the page after it and its rows, in one transaction.
    auto sendPage = [&](const QList<QByteArray> &ids) {
        return send(idsName, {tableName.constData(), ids.last().constData()}, 0, IdsAnswer) && sendRows(ids) && sendSync();
    };
    // Pages of whole results are asked for one page ahead and decoded while the page before is
    // written: the server reads page N+1 while page N is decoded and page N-1 written. Row by
    // row, a page's rows are asked for once the page before was written, so that no more than
    // one page is held at a time.
    const bool ahead = !rowByRow;
    // The ids of a page leave quv_temp once its rows were written, in a transaction of their own:
    // the ids after the one before the page up to its last. That removal is answered before
    // the next page's rows reach the sink.
    QByteArray start;
    bool removing = false;
    if (outcome == Finished && (!sendPage(page) || PQflush(conn) != 0))
        outcome = failed(nullptr);
    // The page before, being decoded, and its last id.
    QFuture<std::vector<QVariantList>> before;
    bool decodingBefore = false;
    QByteArray beforeLast;
    while (ahead && outcome == Finished) {
        QList<QByteArray> next;
        if (!readIds(&next)) {
            outcome = Failed;
            break;
        }
        if (!next.isEmpty() && (!sendPage(next) || PQflush(conn) != 0)) {
            outcome = failed(nullptr);
            break;
        }
        PGresult *rows = holdRows();
        if (!rows || !readSync() || (removing && (!readRemove() || !readSync()))) {
            PQclear(rows);
            // The page before was read whole: it still reaches the sink.
            outcome = decodingBefore && sinkDecoded(before) == Stopped ? Stopped : Failed;
            break;
        }
        removing = false;
        QFuture<std::vector<QVariantList>> current = startDecoding(rows);
        if (decodingBefore) {
            decodingBefore = false;
            outcome = sinkDecoded(before);
            if (outcome != Finished || read >= count)
                break;
            if (!send(removeName, {tableName.constData(), start.constData(), beforeLast.constData()}, 0, RemoveAnswer)
                || !sendSync() || PQflush(conn) != 0) {
                outcome = failed(nullptr);
                break;
            }
            removing = true;
            start = beforeLast;
        }
        if (next.isEmpty()) {
            // The last page: the removal of the page before is answered before its rows go.
            if (removing && (!readRemove() || !readSync())) {
                outcome = Failed;
                break;
            }
            outcome = sinkDecoded(current);
            if (outcome == Finished && read < count)
                outcome = NoIdsLeft;
            break;
        }
        before = current;
        decodingBefore = true;
        beforeLast = page.last();
        page = next;
    }
    // A page still being decoded holds a result of this reading.
    decoder.waitForDone();
    while (!ahead && outcome == Finished) {
        if (removing && (!readRemove() || !readSync())) {
            outcome = Failed;
            break;
        }
        QList<QByteArray> next;
        if (!readIds(&next)) {
            outcome = Failed;
            break;
        }
        outcome = readRows();
        if (outcome == Finished && !readSync())
            outcome = Failed;
        if (outcome != Finished || read >= count)
            break;
        if (next.isEmpty()) {
            outcome = NoIdsLeft;
            break;
        }
        const bool sent = send(removeName, {tableName.constData(), start.constData(), page.last().constData()}, 0, RemoveAnswer)
            && sendSync() && sendPage(next) && PQflush(conn) == 0;
        if (!sent) {
            outcome = failed(nullptr);
            break;
        }
        removing = true;
        start = page.last();
        page = next;
    }
    // What is still on its way is read and dropped: the connection leaves pipeline mode only
    // once every answer was taken.
    while (!pending.empty() && PQstatus(conn) == CONNECTION_OK) {
        const Pending kind = pending.front();
        pending.pop_front();
        PGresult *result = PQgetResult(conn);
        if (kind == SyncAnswer)
            PQclear(result);
        else
            endStatement(result);
    }
    if (PQstatus(conn) != CONNECTION_OK || PQexitPipelineMode(conn) != 1) {
        qWarning().noquote() << "PgPageReader: the connection is left unusable: " + PgConnection::errorText(conn, nullptr);
        if (outcome == Finished)
            outcome = failed(nullptr);
        m_db.close();
        return outcome;
    }
    deallocate();
    return outcome;
}
