#ifndef QUV_COPYROWS_H
#define QUV_COPYROWS_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

typedef struct pg_conn PGconn;

// Rows spelled for the server's binary bulk load by the rules of its text one, shared by the
// restore helper and the copy. Rows of an "Entries" body (the binary backup's row form: a
// QList<QVariant> each, as QDataStream writes it) are spelled straight into the tuples, each
// value read and written once: no QVariant, no text form, no hex doubling of binary values. A
// value goes as the sink's binding rules and the server's input of their text would have stored
// it (an unsigned int as a signed one, a NaN or infinite double as NULL, a negative zero kept, a
// date as the start of its day, a time stamp as its clock reading with its milliseconds, never
// through a zone). A value whose column takes it only through a conversion of the server's (a
// text into a number column, a number into a numeric one, a time stamp with a zone) is not
// spelled here: the batch then goes the way of the text bulk load, which gives the same result
// or the same refusal as before.
namespace CopyRows {

// What the binary form of a column is, from the server's type of it.
enum class Column { Other, Bool, Int2, Int4, Int8, Float8, Text, Bytea, Timestamp, Date };

Column columnOf(unsigned typeOid);

// The stream's header, and its trailer after the last tuple.
QByteArray header();
QByteArray trailer();

// Appends the `rows` rows of body, one tuple each for the columns, to *tuples. False, *tuples
// as it was, for a row or value this path does not spell (see above) and for bytes that are
// no such rows: the checked reader of the text path then takes the batch, or tells why not.
bool spell(const QByteArray &body, int rows, const QVector<Column> &columns, QByteArray *tuples);

// One row of values as a database reading makes them (time stamps as clock readings), spelled
// into a tuple by the same rules, for a copy that takes its rows as values rather than as the
// backup's bytes. False, *tuples as it was, for a value this path does not spell.
bool spellRow(const QVariantList &row, const QVector<Column> &columns, QByteArray *tuples);

// The server's type oid of each column of the table with that quoted name (the search path's,
// as the bulk load finds it), by column name, in one round trip (a statement prepared through
// the Qt driver costs three): a restore helper asks this once per table it starts on, and a
// restart is a helper's first table. False when they could not be read.
bool columnTypes(PGconn *conn, const QByteArray &quotedTable, QHash<QString, unsigned> *types);
// The binary forms of the columns; empty when a column has none or is not in types.
QVector<Column> formsOf(const QHash<QString, unsigned> &types, const QStringList &columns);

} // namespace CopyRows

#endif
