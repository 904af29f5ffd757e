#ifndef QUV_PGRESTORECOPY_H
#define QUV_PGRESTORECOPY_H

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

// Restored rows into a PostgreSQL table through the server's bulk load (COPY ... FROM STDIN in
// its text form) on the Qt driver's own connection, so that it joins the caller's transaction.
// One statement per batch instead of a multi-row insert whose values, binary ones included,
// the Qt driver spells out as escaped literals of the statement text.
namespace PgRestoreCopy {

// Whether the connection can take rows this way (PostgreSQL through the Qt driver).
bool available(const QSqlDatabase &db);

// The text form of one value as the server's input functions read it (the same text that the
// Qt driver would have put into a statement); `bound` is the value after the sink's binding
// rules. Appended to `line` with the escapes of the COPY text form; NULL as \N.
void appendValue(QByteArray *line, const QVariant &bound);

// One bulk load of rows (values bound already) into the table with the quoted names, handed
// over in pieces as they are spelled, so that the server parses and stores the first rows while
// the rest are still being written; all rows or none. begin, then send for each piece of whole
// lines, then finish (or abort). A failed step sets *error (the server's state and message,
// never a value); a caller inside a transaction must roll it back then.
class CopyStream
{
public:
    CopyStream() = default;
    CopyStream(const CopyStream &) = delete;
    CopyStream &operator=(const CopyStream &) = delete;
    // Ends a load that was begun and not finished as refused, storing nothing.
    ~CopyStream();

    // With `binary` the load takes the server's binary form (its header, tuples, trailer) instead
    // of lines of text.
    bool begin(QSqlDatabase &db, const QString &quotedTable, const QStringList &quotedColumns, QString *error,
               bool binary = false);
    bool send(const QByteArray &lines, QString *error);
    // The server's answer: false with *error set when it refused the rows.
    bool finish(QString *error);
    // Ends the load storing nothing (a row could not be spelled).
    void abort(const char *reason);

private:
    void *m_conn = nullptr;
    bool m_bOpen = false;
};


} // namespace PgRestoreCopy

#endif
