#ifndef QUV_PGROWLANES_H
#define QUV_PGROWLANES_H

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>
#include <future>
#include <memory>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

// Further connections to the database of one PostgreSQL connection, each with a thread of its
// own (and a second one that makes rows of its results), on which a backup runs the row statements of the pages after the one it writes: the
// server reads several pages at once, and the pages still reach the file one after the other.
// Each connection gets the connection parameters and the session settings (date style, time
// zone, search path, ...) of the first, so that a statement gives the same rows and the same
// texts on any of them. Opened once for a whole backup or copy and reused for its tables.
class PgRowLanes
{
public:
    ~PgRowLanes();
    PgRowLanes(const PgRowLanes &) = delete;
    PgRowLanes &operator=(const PgRowLanes &) = delete;

    // Up to `wanted` connections like `source`, which must be idle (no transaction open); null
    // when none could be opened (why in *why).
    static std::unique_ptr<PgRowLanes> open(PGconn *source, int wanted, QString *why);

    PGconn *source() const { return m_source; }
    int size() const { return int(m_lanes.size()); }
    // False once a statement failed on a lane: the connections are no longer known to be usable.
    bool usable() const { return m_usable; }
    void markUnusable() { m_usable = false; }

    // The rows of one statement run on a lane, made into rows by the decoder on the lane's row
    // thread, while the lane's connection runs what it was given next.
    struct Rows
    {
        std::vector<QVariantList> rows;
        QString error;   // empty when the statement succeeded
        // What an encoder made of the rows: their bytes, and where each row's bytes end.
        QByteArray encoded;
        std::vector<int> ends;
    };
    using Decoder = std::function<std::vector<QVariantList>(const PGresult *)>;
    using Encoder = std::function<void(Rows *)>;

    // Prepares the statement (one parameter of the given type) on every lane; false (why in
    // *error) when a lane refused it.
    bool prepare(const QByteArray &name, const QByteArray &text, unsigned parameterType, QString *error);
    void deallocate(const QByteArray &name);
    // Runs the prepared statement on the lane with the ids as its one parameter (an array, whose
    // text is made on the lane's thread), rows in binary form, after what the lane was given
    // before.
    // A given encoder then runs on the rows on the row thread too.
    std::future<Rows> run(int lane, const QByteArray &name, const QList<QByteArray> &ids, const Decoder &decode,
                          const Encoder &encode = Encoder());

    // Runs a statement that returns no rows on the lane, after what the lane was given before;
    // the error, empty when it succeeded.
    std::future<QString> exec(int lane, const QByteArray &statement);

private:
    struct Lane;
    PgRowLanes() = default;
    // Every lane's answer to the same statement, run on all of them at once.
    QStringList onEveryLane(const std::function<QString(PGconn *)> &work);

    PGconn *m_source = nullptr;
    std::vector<std::unique_ptr<Lane>> m_lanes;
    bool m_usable = true;
};

#endif
