#include "copyrows.h"

#include "wallclock.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QStringList>
#include <QMetaType>
#include <QString>
#include <QTime>
#include <QVariant>
#include <QtEndian>

#include <libpq-fe.h>

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The server's type oids of the columns spelled here (pg_type.dat; fixed since long before
// any release this program runs against).
enum : unsigned {
    kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kTextOid = 25,
    kFloat8Oid = 701, kBpcharOid = 1042, kVarcharOid = 1043, kDateOid = 1082, kTimestampOid = 1114,
};

// 2000-01-01, the server's epoch for dates and time stamps, as a Julian day.
constexpr qint64 kEpochJulianDay = 2451545;
// The days whose text the sink spells as the server reads it back (four-digit years); others
// go the text path, which gives the server's own verdict.
constexpr qint64 kFirstJulianDay = 1721426;  // 0001-01-01
constexpr qint64 kLastJulianDay = 5373484;   // 9999-12-31
// Qt's own bounds of a valid date: outside them a date is invalid, and the sink binds NULL.
constexpr qint64 kQtMinJulianDay = -784350574879LL;
constexpr qint64 kQtMaxJulianDay = 784354017364LL;
constexpr quint32 kMsecsPerDay = 86400000;

// A checked cursor over the body: every read says whether the bytes were there.
struct Cursor
{
    const uchar *p;
    const uchar *end;

    bool take(qint64 n, const uchar **at)
    {
        if (n < 0 || end - p < n)
            return false;
        *at = p;
        p += n;
        return true;
    }
    template <typename T>
    bool read(T *value)
    {
        const uchar *at = nullptr;
        if (!take(sizeof(T), &at))
            return false;
        *value = qFromBigEndian<T>(at);
        return true;
    }
};

// One value as the cursor found it, before the column decides its form.
struct Value
{
    quint32 type = QMetaType::UnknownType;
    bool null = false;
    qint64 integer = 0;      // Bool, Int, UInt (as the sink binds it: signed), LongLong
    quint64 unsignedLong = 0;  // ULongLong
    double real = 0;
    const uchar *bytes = nullptr;  // QString (UTF-16, big-endian) and QByteArray
    quint32 length = 0;
    // A QString held by the caller (UTF-16 in the machine's order) instead of bytes.
    const QString *text = nullptr;
    qint64 julianDay = 0;    // QDate and QDateTime
    quint32 msecs = 0;
};

template <typename T>
void put(QByteArray *out, T value)
{
    uchar raw[sizeof(T)];
    qToBigEndian(value, raw);
    out->append(reinterpret_cast<const char *>(raw), int(sizeof(T)));
}

void putField(QByteArray *out, const void *data, int size)
{
    put<qint32>(out, size);
    out->append(static_cast<const char *>(data), size);
}

void putNull(QByteArray *out)
{
    put<qint32>(out, -1);
}

bool readDateTime(Cursor &c, Value *v, bool withTime)
{
    if (!c.read(&v->julianDay))
        return false;
    if (!withTime)
        return true;
    qint8 spec = 0;
    if (!c.read(&v->msecs) || !c.read(&spec))
        return false;
    // Local time, UTC or an offset carry the clock reading itself; a named zone is read by Qt.
    if (spec == Qt::OffsetFromUTC) {
        qint32 offset = 0;
        return c.read(&offset);
    }
    return spec == Qt::LocalTime || spec == Qt::UTC;
}

bool readValue(Cursor &c, Value *v)
{
    qint8 null = 0;
    if (!c.read(&v->type) || !c.read(&null))
        return false;
    v->null = null != 0;
    switch (v->type) {
    case QMetaType::UnknownType:
        v->null = true;
        return true;
    case QMetaType::Bool: {
        qint8 b = 0;
        if (!c.read(&b))
            return false;
        v->integer = b != 0;
        return true;
    }
    case QMetaType::Int:
    case QMetaType::UInt: {
        // The sink binds an unsigned int as the signed int of the same bits.
        qint32 i = 0;
        if (!c.read(&i))
            return false;
        v->integer = i;
        return true;
    }
    case QMetaType::LongLong:
        return c.read(&v->integer);
    case QMetaType::ULongLong:
        return c.read(&v->unsignedLong);
    case QMetaType::Double: {
        quint64 bits = 0;
        if (!c.read(&bits))
            return false;
        std::memcpy(&v->real, &bits, sizeof bits);
        return true;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        if (!c.read(&v->length))
            return false;
        if (v->length == 0xFFFFFFFFu) {
            v->null = true;
            return true;
        }
        if (v->type == QMetaType::QString && v->length % 2 != 0)
            return false;
        return c.take(v->length, &v->bytes);
    }
    case QMetaType::QDate:
        return readDateTime(c, v, false);
    case QMetaType::QDateTime:
        return readDateTime(c, v, true);
    default:
        return false;
    }
}

// A held text: ASCII copied byte by byte, anything else as Qt's own UTF-8 of it.
void appendHeldText(QByteArray *out, const QString &text)
{
    const int count = text.size();
    const ushort *in = text.utf16();
    int ascii = 0;
    while (ascii < count && in[ascii] < 0x80)
        ++ascii;
    if (ascii < count) {
        const QByteArray utf8 = text.toUtf8();
        putField(out, utf8.constData(), utf8.size());
        return;
    }
    put<qint32>(out, count);
    const int at = out->size();
    out->resize(at + count);
    char *o = out->data() + at;
    for (int i = 0; i < count; ++i)
        o[i] = char(in[i]);
}

bool appendText(QByteArray *out, const Value &v)
{
    if (v.text) {
        appendHeldText(out, *v.text);
        return true;
    }
    const int count = int(v.length / 2);
    const uchar *in = v.bytes;
    bool ascii = true;
    for (int i = 0; i < count && ascii; ++i)
        ascii = in[2 * i] == 0 && in[2 * i + 1] < 0x80;
    if (ascii) {
        put<qint32>(out, count);
        const int at = out->size();
        out->resize(at + count);
        char *o = out->data() + at;
        for (int i = 0; i < count; ++i)
            o[i] = char(in[2 * i + 1]);
        return true;
    }
    // As the text path spells it: Qt's own UTF-8 of the text.
    QString text(count, Qt::Uninitialized);
    ushort *chars = reinterpret_cast<ushort *>(text.data());
    for (int i = 0; i < count; ++i)
        chars[i] = qFromBigEndian<quint16>(in + 2 * i);
    const QByteArray utf8 = text.toUtf8();
    putField(out, utf8.constData(), utf8.size());
    return true;
}

void appendDigits(QByteArray *out, qint64 value)
{
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    putField(out, digits, int(end.ptr - digits));
}

// The Julian day of a Date or DateTime for the binary form, in *day; false for one the text path
// decides. A date Qt holds invalid is bound as NULL by the sink: written so here, *day 0.
bool findDay(QByteArray *out, const Value &v, qint64 *day)
{
    *day = 0;
    if (v.julianDay < kQtMinJulianDay || v.julianDay > kQtMaxJulianDay) {
        putNull(out);
        return true;
    }
    if (v.julianDay < kFirstJulianDay || v.julianDay > kLastJulianDay)
        return false;
    *day = v.julianDay;
    return true;
}

// An invalid time of a valid date reads as midnight, as the sink's clock reading has it.
quint32 msecsOf(const Value &v)
{
    return v.type == QMetaType::QDateTime && v.msecs < kMsecsPerDay ? v.msecs : 0;
}

bool appendTextColumn(QByteArray *out, const Value &v)
{
    switch (v.type) {
    case QMetaType::QString:
        return appendText(out, v);
    case QMetaType::Bool:
        putField(out, v.integer ? "true" : "false", v.integer ? 4 : 5);
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        appendDigits(out, v.integer);
        return true;
    case QMetaType::ULongLong: {
        char digits[24];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, v.unsignedLong);
        putField(out, digits, int(end.ptr - digits));
        return true;
    }
    case QMetaType::Double: {
        if (std::isnan(v.real) || std::isinf(v.real)) {
            putNull(out);
            return true;
        }
        // As the text path spells it: the shortest text that reads back as the same double.
        char number[32];
        const std::to_chars_result end = v.real == 0 && std::signbit(v.real)
            ? std::to_chars_result{std::copy_n("-0", 2, number), std::errc()}
            : std::to_chars(number, number + sizeof number, v.real);
        putField(out, number, int(end.ptr - number));
        return true;
    }
    case QMetaType::QDate:
    case QMetaType::QDateTime: {
        qint64 day = 0;
        if (!findDay(out, v, &day))
            return false;
        if (day == 0)
            return true;
        const QByteArray text = WallClock::text(QDateTime(QDate::fromJulianDay(day), QTime::fromMSecsSinceStartOfDay(int(msecsOf(v))), Qt::UTC))
                                    .toUtf8();
        putField(out, text.constData(), text.size());
        return true;
    }
    default:
        return false;
    }
}

template <typename T>
bool appendInteger(QByteArray *out, const Value &v)
{
    qint64 value = 0;
    switch (v.type) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        value = v.integer;
        break;
    case QMetaType::ULongLong:
        if (v.unsignedLong > quint64(std::numeric_limits<qint64>::max()))
            return false;
        value = qint64(v.unsignedLong);
        break;
    default:
        return false;
    }
    // Out of the column's range the server's verdict on the text decides.
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
        return false;
    put<qint32>(out, qint32(sizeof(T)));
    put<T>(out, T(value));
    return true;
}

bool appendFloat8(QByteArray *out, const Value &v)
{
    double d = 0;
    switch (v.type) {
    case QMetaType::Double:
        d = v.real;
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        d = double(v.integer);
        break;
    case QMetaType::ULongLong:
        d = double(v.unsignedLong);
        break;
    default:
        return false;
    }
    // No target stores them: the sink binds NULL.
    if (std::isnan(d) || std::isinf(d)) {
        putNull(out);
        return true;
    }
    quint64 bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    put<qint32>(out, 8);
    put<quint64>(out, bits);
    return true;
}

bool appendDay(QByteArray *out, const Value &v, bool withTime)
{
    if (v.type != QMetaType::QDate && v.type != QMetaType::QDateTime)
        return false;
    qint64 day = 0;
    if (!findDay(out, v, &day))
        return false;
    if (day == 0)
        return true;
    const qint64 days = day - kEpochJulianDay;
    if (!withTime) {
        put<qint32>(out, 4);
        put<qint32>(out, qint32(days));
        return true;
    }
    put<qint32>(out, 8);
    put<qint64>(out, days * 86400000000LL + qint64(msecsOf(v)) * 1000);
    return true;
}

bool appendValue(QByteArray *out, const Value &v, CopyRows::Column column)
{
    using CopyRows::Column;
    if (v.null) {
        putNull(out);
        return true;
    }
    switch (column) {
    case Column::Bool:
        if (v.type != QMetaType::Bool)
            return false;
        put<qint32>(out, 1);
        out->append(char(v.integer ? 1 : 0));
        return true;
    case Column::Int2:
        return appendInteger<qint16>(out, v);
    case Column::Int4:
        return appendInteger<qint32>(out, v);
    case Column::Int8:
        return appendInteger<qint64>(out, v);
    case Column::Float8:
        return appendFloat8(out, v);
    case Column::Text:
        return appendTextColumn(out, v);
    case Column::Bytea:
        if (v.type != QMetaType::QByteArray)
            return false;
        putField(out, v.bytes, int(v.length));
        return true;
    case Column::Timestamp:
        return appendDay(out, v, true);
    case Column::Date:
        return appendDay(out, v, false);
    case Column::Other:
        return false;
    }
    return false;
}

// A value of a row read from a database (its time stamps clock readings already) as the cursor
// finds the same value in the backup's row form; false for a type this path does not spell.
bool valueOf(const QVariant &given, Value *v)
{
    v->type = quint32(given.userType());
    // Null of any type, as the text path spells it.
    if (!given.isValid() || given.isNull()) {
        v->null = true;
        return true;
    }
    const void *data = given.constData();
    switch (v->type) {
    case QMetaType::Bool:
        v->integer = *static_cast<const bool *>(data);
        return true;
    case QMetaType::Int:
        v->integer = *static_cast<const int *>(data);
        return true;
    case QMetaType::UInt:
        v->integer = qint32(*static_cast<const uint *>(data));
        return true;
    case QMetaType::LongLong:
        v->integer = *static_cast<const qlonglong *>(data);
        return true;
    case QMetaType::ULongLong:
        v->unsignedLong = *static_cast<const qulonglong *>(data);
        return true;
    case QMetaType::Double:
        v->real = *static_cast<const double *>(data);
        return true;
    case QMetaType::QString:
        v->text = static_cast<const QString *>(data);
        return true;
    case QMetaType::QByteArray: {
        const QByteArray *bytes = static_cast<const QByteArray *>(data);
        v->bytes = reinterpret_cast<const uchar *>(bytes->constData());
        v->length = quint32(bytes->size());
        return true;
    }
    case QMetaType::QDate:
        v->julianDay = static_cast<const QDate *>(data)->toJulianDay();
        return true;
    case QMetaType::QDateTime: {
        const QDateTime reading = WallClock::reading(*static_cast<const QDateTime *>(data));
        v->null = !reading.isValid();
        v->julianDay = reading.date().toJulianDay();
        v->msecs = quint32(reading.time().msecsSinceStartOfDay());
        return true;
    }
    default:
        return false;
    }
}

} // namespace

CopyRows::Column CopyRows::columnOf(unsigned typeOid)
{
    switch (typeOid) {
    case kBoolOid: return Column::Bool;
    case kInt2Oid: return Column::Int2;
    case kInt4Oid: return Column::Int4;
    case kInt8Oid: return Column::Int8;
    case kFloat8Oid: return Column::Float8;
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid: return Column::Text;
    case kByteaOid: return Column::Bytea;
    case kTimestampOid: return Column::Timestamp;
    case kDateOid: return Column::Date;
    default: return Column::Other;
    }
}

QByteArray CopyRows::header()
{
    // The signature, no flags, no extension area.
    static const char signature[] = "PGCOPY\n\377\r\n";
    QByteArray h(signature, 11);
    put<qint32>(&h, 0);
    put<qint32>(&h, 0);
    return h;
}

QByteArray CopyRows::trailer()
{
    QByteArray t;
    put<qint16>(&t, -1);
    return t;
}

bool CopyRows::spell(const QByteArray &body, int rows, const QVector<Column> &columns, QByteArray *tuples)
{
    // A row takes its four count bytes of the body at least: the header's number alone reserves
    // nothing.
    if (rows < 0 || rows > body.size() / 4 || columns.isEmpty() || columns.size() > std::numeric_limits<qint16>::max())
        return false;
    Cursor c{reinterpret_cast<const uchar *>(body.constData()), reinterpret_cast<const uchar *>(body.constData()) + body.size()};
    const int before = tuples->size();
    // The tuples take about the body's room: binary values as they are, texts in half.
    tuples->reserve(before + body.size() + rows * 2);
    for (int r = 0; r < rows; ++r) {
        quint32 count = 0;
        bool ok = c.read(&count) && count == quint32(columns.size());
        if (ok)
            put<qint16>(tuples, qint16(count));
        for (quint32 i = 0; ok && i < count; ++i) {
            Value v;
            ok = readValue(c, &v) && appendValue(tuples, v, columns.at(int(i)));
        }
        if (!ok) {
            tuples->resize(before);
            return false;
        }
    }
    return true;
}

bool CopyRows::spellRow(const QVariantList &row, const QVector<Column> &columns, QByteArray *tuples)
{
    if (row.size() != columns.size() || columns.isEmpty() || columns.size() > std::numeric_limits<qint16>::max())
        return false;
    const int before = tuples->size();
    put<qint16>(tuples, qint16(columns.size()));
    for (int i = 0; i < columns.size(); ++i) {
        Value v;
        if (!valueOf(row.at(i), &v) || !appendValue(tuples, v, columns.at(i))) {
            tuples->resize(before);
            return false;
        }
    }
    return true;
}

bool CopyRows::columnTypes(PGconn *conn, const QByteArray &quotedTable, QHash<QString, unsigned> *types)
{
    const char *values[] = {quotedTable.constData()};
    PGresult *result = conn ? PQexecParams(conn,
                                           "select attname, atttypid from pg_attribute"
                                           " where attrelid = to_regclass($1) and attnum > 0 and not attisdropped",
                                           1, nullptr, values, nullptr, nullptr, 0)
                            : nullptr;
    const bool read = result && PQresultStatus(result) == PGRES_TUPLES_OK;
    for (int row = 0; read && row < PQntuples(result); ++row)
        types->insert(QString::fromUtf8(PQgetvalue(result, row, 0)), QByteArray(PQgetvalue(result, row, 1)).toUInt());
    PQclear(result);
    return read;
}

QVector<CopyRows::Column> CopyRows::formsOf(const QHash<QString, unsigned> &types, const QStringList &columns)
{
    QVector<Column> forms;
    forms.reserve(columns.size());
    for (const QString &column : columns) {
        const Column form = columnOf(types.value(column, 0));
        // A column of another type takes only NULLs here: such a table goes the text way.
        if (form == Column::Other)
            return {};
        forms << form;
    }
    return forms;
}
