#ifndef QUV_COPYROWS_H
#define QUV_COPYROWS_H

#include <QByteArray>
#include <QVector>

// Rows of an "Entries" body (the binary backup's row form: a QList<QVariant> each, as QDataStream
// writes it) spelled straight into the tuples of the server's binary bulk load, each value read
// and written once: no QVariant, no text form, no hex doubling of binary values. A value goes
// as the sink's binding rules and the server's input of their text would have stored it (an
// unsigned int as a signed one, a NaN or infinite double as NULL, a negative zero kept, a date
// as the start of its day, a time stamp as its clock reading with its milliseconds, never
// through a zone). A value whose column takes it only through a conversion of the server's
// (a text into a number column, a number into a numeric one, a time stamp with a zone) is not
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

} // namespace CopyRows

#endif
