#ifndef QUV_PGPAGEREADER_H
#define QUV_PGPAGEREADER_H

#include <QSqlDatabase>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

class PgRowLanes;

// The pages of a table's ids in quv_temp read on PostgreSQL through libpq on the driver's own
// connection: the same three statements per page as TempPager (the next ids after the last one
// read, the rows of those ids, the removal of the page), but sent one page ahead in pipeline mode
// so that the server reads the next page while this one is written, and the rows come in binary
// form (binary values as they are stored, not escaped into text and back).
//
// Each row is handed over as the values Qt's driver makes of the same columns (type, null and
// value alike), so that what a backup writes stays the same byte for byte. Columns of a type
// whose binary form does not give them exactly are selected as text and converted as Qt's driver
// converts them; a table with a column of any other type is not read this way (create gives
// null) and goes through Qt.
class PgPageReader
{
public:
    ~PgPageReader();

    // Null when the connection is no PostgreSQL one usable through libpq here, or a column's type
    // is not one this reader decodes; then nothing was sent. quotedTable and columns are checked
    // identifiers; the columns are selected plainly, in this order.
    static std::unique_ptr<PgPageReader> create(QSqlDatabase db, const QString &quotedTable, const QStringList &columns);

    // Takes a row; false stops the reading (a cancel request).
    using RowSink = std::function<bool(const QVariantList &row)>;
    enum Outcome {
        Finished,    // every page read, or `count` rows read
        NoIdsLeft,   // quv_temp ran out of ids of the table before `count` rows were read
        Failed,      // a statement failed: error() says why
        Stopped      // the sink asked to stop
    };
    // Reads the pages of `limit` ids that quv_temp holds for `table` until `count` rows were read,
    // removing each page read from quv_temp.
    Outcome readPages(const QString &table, int limit, int count, const RowSink &sink);
    // The same pages, the same statements, the same rows in the same order, with the row
    // statements of the next pages run on the further connections of `lanes` while this one is
    // written (the ids and the removals stay on the reader's connection). Only for a reader with
    // an id array type (overlapping()), pages read whole (limit up to 1000), and a connection
    // that is idle, as the further connections see only what it has committed.
    Outcome readPagesOnLanes(PgRowLanes *lanes, const QString &table, int limit, int count, const RowSink &sink);
    // A page's rows in the form the destination stores them, made on the further connection's
    // thread: the bytes of all its rows, and where each row's bytes end.
    using PageEncoder = std::function<void(std::vector<QVariantList> *rows, QByteArray *bytes, std::vector<int> *ends)>;
    // Takes a page's rows so encoded (the rows, which it may move from, their bytes, their
    // ends); false stops the reading.
    using PageSink = std::function<bool(std::vector<QVariantList> *rows, const QByteArray &bytes, const std::vector<int> &ends)>;
    // readPagesOnLanes with each page encoded on its lane and handed over whole, the same pages
    // at the same moments: what the writer does for a row is mostly done before it gets it.
    Outcome readEncodedPagesOnLanes(PgRowLanes *lanes, const QString &table, int limit, int count,
                                    const PageEncoder &encode, const PageSink &sink);
    bool overlapping() const { return m_idArrayType != 0; }
    QString error() const { return m_error; }

private:
    class LanedReading;
    class PagedReading;
    PgPageReader() = default;

    QSqlDatabase m_db;
    // The driver's PGconn, kept untyped so that callers need no libpq header.
    void *m_conn = nullptr;
    QByteArray m_select;
    QVector<int> m_kinds;
    QVector<int> m_types;
    int m_precision = 0;
    // The type of an array of the id column's values; 0 when the ids go one by one.
    unsigned m_idArrayType = 0;
    QString m_error;
};

#endif
