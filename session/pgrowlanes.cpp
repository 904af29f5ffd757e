#include "pgrowlanes.h"

#include "laneworker.h"
#include "pgconnection.h"
#include "pgrows_p.h"

#include <QStringList>

#include <libpq-fe.h>

#include <array>

// One further connection with the thread that uses it, and a second thread that makes rows of
// its results: the connection runs the next page's statement while the rows of the one before
// are decoded and encoded, so the server is not kept waiting for the client's work.
struct PgRowLanes::Lane
{
    PGconn *conn = nullptr;

    ~Lane()
    {
        // The statements first: the last of them may still hand a result to the row maker.
        statements.reset();
        rowMaker.reset();
        if (conn)
            PQfinish(conn);
    }

    template<typename Result>
    std::future<Result> post(std::function<Result(PGconn *)> work)
    {
        return statements->run<Result>([this, work] { return work(conn); });
    }

    std::unique_ptr<LaneWorker> statements = std::make_unique<LaneWorker>("quv-lane");
    std::unique_ptr<LaneWorker> rowMaker = std::make_unique<LaneWorker>("quv-lanerows");
};

namespace {

// The connection parameters libpq used for the source (host, port, database, user, password,
// options, application name, ...), for a connection to the same database as the same user.
bool sourceParameters(PGconn *source, std::vector<QByteArray> *keywords, std::vector<QByteArray> *values)
{
    PQconninfoOption *options = PQconninfo(source);
    if (!options)
        return false;
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        if (o->val && *o->val) {
            keywords->emplace_back(o->keyword);
            values->emplace_back(o->val);
        }
    }
    PQconninfoFree(options);
    return true;
}

// The settings the source's session changed for itself (what its driver set when it opened it,
// and anything set since): a statement's text output and its table look-up depend on them.
bool sessionSettings(PGconn *source, QList<QPair<QByteArray, QByteArray>> *settings, QString *why)
{
    PGresult *r = PQexec(source, "select name, setting from pg_settings where source in ('session', 'client')"
                                 " and name not like 'transaction\\_%'");
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    if (ok) {
        for (int i = 0; i < PQntuples(r); ++i)
            settings->append({QByteArray(PQgetvalue(r, i, 0)), QByteArray(PQgetvalue(r, i, 1))});
    } else {
        *why = PgConnection::errorText(source, r);
    }
    PQclear(r);
    return ok;
}

QString openLike(PGconn **conn, const std::vector<QByteArray> &keywords, const std::vector<QByteArray> &values,
                 const QList<QPair<QByteArray, QByteArray>> &settings)
{
    std::vector<const char *> k;
    std::vector<const char *> v;
    for (size_t i = 0; i < keywords.size(); ++i) {
        k.push_back(keywords[i].constData());
        v.push_back(values[i].constData());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    *conn = PQconnectdbParams(k.data(), v.data(), 0);
    if (PQstatus(*conn) != CONNECTION_OK)
        return PgConnection::errorText(*conn, nullptr);
    for (const auto &setting : settings) {
        const std::array<const char *, 2> params{{setting.first.constData(), setting.second.constData()}};
        PGresult *r = PQexecParams(*conn, "select set_config($1, $2, false)", 2, nullptr, params.data(), nullptr, nullptr, 0);
        const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
        QString error = ok ? QString() : QString::fromUtf8(setting.first) + QStringLiteral(": ") + PgConnection::errorText(*conn, r);
        PQclear(r);
        if (!ok)
            return error;
    }
    // A lane only runs the page statements, whose generic plans are the custom ones.
    PgRows::forceGenericPlans(*conn);
    return QString();
}

} // namespace

PgRowLanes::~PgRowLanes() = default;

std::unique_ptr<PgRowLanes> PgRowLanes::open(PGconn *source, int wanted, QString *why)
{
    std::vector<QByteArray> keywords;
    std::vector<QByteArray> values;
    QList<QPair<QByteArray, QByteArray>> settings;
    if (!source || wanted < 1 || PQtransactionStatus(source) != PQTRANS_IDLE || !sourceParameters(source, &keywords, &values)) {
        *why = QStringLiteral("the connection is busy or has no parameters to copy");
        return nullptr;
    }
    if (!sessionSettings(source, &settings, why))
        return nullptr;
    std::unique_ptr<PgRowLanes> lanes(new PgRowLanes);
    lanes->m_source = source;
    for (int i = 0; i < wanted; ++i)
        lanes->m_lanes.push_back(std::make_unique<Lane>());
    // The connections are opened at once, each on its own thread.
    std::vector<std::future<QString>> opening;
    for (auto &lane : lanes->m_lanes) {
        PGconn **conn = &lane->conn;
        opening.push_back(lane->post<QString>([&keywords, &values, &settings, conn](PGconn *) {
            return openLike(conn, keywords, values, settings);
        }));
    }
    QStringList errors;
    for (std::future<QString> &f : opening)
        errors << f.get();
    // A server at its connection limit gives fewer: the backup goes on with those it gave.
    for (int i = int(lanes->m_lanes.size()) - 1; i >= 0; --i) {
        if (!errors.at(i).isEmpty())
            lanes->m_lanes.erase(lanes->m_lanes.begin() + i);
    }
    if (lanes->m_lanes.empty()) {
        *why = errors.value(0);
        return nullptr;
    }
    return lanes;
}

QStringList PgRowLanes::onEveryLane(const std::function<QString(PGconn *)> &work)
{
    std::vector<std::future<QString>> running;
    for (auto &lane : m_lanes)
        running.push_back(lane->post<QString>(work));
    QStringList errors;
    for (std::future<QString> &f : running) {
        const QString error = f.get();
        if (!error.isEmpty())
            errors << error;
    }
    return errors;
}

bool PgRowLanes::prepare(const QByteArray &name, const QByteArray &text, unsigned parameterType, QString *error)
{
    const Oid type = parameterType;
    const QStringList errors = onEveryLane([&](PGconn *conn) {
        PGresult *r = PQprepare(conn, name.constData(), text.constData(), 1, &type);
        const QString e = PQresultStatus(r) == PGRES_COMMAND_OK ? QString() : PgConnection::errorText(conn, r);
        PQclear(r);
        return e;
    });
    if (errors.isEmpty())
        return true;
    *error = errors.first();
    m_usable = false;
    return false;
}

void PgRowLanes::deallocate(const QByteArray &name)
{
    const QStringList errors = onEveryLane([&](PGconn *conn) {
        PGresult *r = PQexec(conn, ("deallocate " + name).constData());
        const QString e = PQresultStatus(r) == PGRES_COMMAND_OK ? QString() : PgConnection::errorText(conn, r);
        PQclear(r);
        return e;
    });
    if (!errors.isEmpty())
        m_usable = false;
}

std::future<PgRowLanes::Rows> PgRowLanes::run(int lane, const QByteArray &name, const QList<QByteArray> &ids, const Decoder &decode,
                                              const Encoder &encode)
{
    auto rows = std::make_shared<std::promise<Rows>>();
    std::future<Rows> result = rows->get_future();
    Lane *target = m_lanes.at(size_t(lane)).get();
    target->statements->post([target, name, ids, decode, encode, rows] {
        const QByteArray parameter = PgRows::idArray(ids);
        const char *value = parameter.constData();
        PGresult *r = PQexecPrepared(target->conn, name.constData(), 1, &value, nullptr, nullptr, 1);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            Rows failed;
            failed.error = PgConnection::errorText(target->conn, r);
            PQclear(r);
            rows->set_value(std::move(failed));
            return;
        }
        // The result is the row maker's from here; the connection goes on with the next page.
        target->rowMaker->post([r, decode, encode, rows] {
            // A decoder that throws (memory) still answers the reader, which waits for the page.
            std::unique_ptr<PGresult, void (*)(PGresult *)> result(r, PQclear);
            try {
                Rows made;
                made.rows = decode(result.get());
                result.reset();
                if (encode)
                    encode(&made);
                rows->set_value(std::move(made));
            } catch (...) {
                rows->set_exception(std::current_exception());
            }
        });
    });
    return result;
}

std::future<QString> PgRowLanes::exec(int lane, const QByteArray &statement)
{
    return m_lanes.at(size_t(lane))->post<QString>([statement](PGconn *conn) {
        PGresult *r = PQexec(conn, statement.constData());
        const QString error = PQresultStatus(r) == PGRES_COMMAND_OK ? QString() : PgConnection::errorText(conn, r);
        PQclear(r);
        return error;
    });
}
