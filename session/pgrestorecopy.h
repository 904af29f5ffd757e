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

// Stores the rows (values bound already) into the table with the quoted names; all or none.
// False with *error set (the server's state and message, never a value) when the server
// refuses them; a caller inside a transaction must roll it back then.
bool copyRows(QSqlDatabase &db, const QString &quotedTable, const QStringList &quotedColumns,
              const QByteArray &data, QString *error);

} // namespace PgRestoreCopy

#endif
