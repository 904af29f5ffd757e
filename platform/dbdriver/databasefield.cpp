/*
 * Holds the definition of one table column as a value type and carries it through QDataStream and
 * QDebug. The state sits in a shared data block: copies share it, and a setter detaches its own
 * block before writing, so a change does not show in other copies. Writing puts out the members in
 * a fixed order; reading takes them in that order into locals, checks the stream, and only then
 * fills the field. An init expression found in a stream becomes a plain value or is dropped, so a
 * field that was read can have an initValue but no initField.
 */
#include "databasefield.h"

#include <QIODevice>
#include <QRegularExpression>
#include <QtEndian>
#include <QSharedData>

// The defaults describe a column that admits NULL and has no name, which isNull reports as null. A
// member added here also has to go into operator== and both stream operators.
class DatabaseFieldData : public QSharedData
{
public:
    QString name;
    int type = 0;
    int maxLen = 0;
    bool primary = false;
    bool unique = false;
    bool nilable = true;
    bool identity = false;
    bool fromSequence = false;
    bool spare = false;
    QString sequence;
    QString initField;
    QVariant initValue;
};

DatabaseField::DatabaseField()
    : d(new DatabaseFieldData)
{
}

// sequence, initField and initValue have no parameter and stay empty until their setters run;
// operator>> relies on this when it leaves initField unset.
DatabaseField::DatabaseField(const QString &name, int type, int maxLen, bool primary, bool unique,
                             bool nilable, bool identity, bool fromSequence, bool spare)
    : d(new DatabaseFieldData)
{
    d->name = name;
    d->type = type;
    d->maxLen = maxLen;
    d->primary = primary;
    d->unique = unique;
    d->nilable = nilable;
    d->identity = identity;
    d->fromSequence = fromSequence;
    d->spare = spare;
}

// Defaulted here and not in the header, since QSharedDataPointer needs the complete
// DatabaseFieldData to copy or delete it.
DatabaseField::DatabaseField(const DatabaseField &other) = default;
DatabaseField &DatabaseField::operator=(const DatabaseField &other) = default;
DatabaseField::~DatabaseField() = default;

bool DatabaseField::isNull() const { return d->name.isEmpty(); }
QString DatabaseField::fieldName() const { return d->name; }
void DatabaseField::setFieldName(const QString &name) { d->name = name; }
int DatabaseField::fieldType() const { return d->type; }
void DatabaseField::setFieldType(int type) { d->type = type; }
int DatabaseField::maxLen() const { return d->maxLen; }
void DatabaseField::setMaxLen(int len) { d->maxLen = len; }
bool DatabaseField::primary() const { return d->primary; }
void DatabaseField::setPrimary(bool on) { d->primary = on; }
bool DatabaseField::unique() const { return d->unique; }
void DatabaseField::setUnique(bool on) { d->unique = on; }
bool DatabaseField::nilable() const { return d->nilable; }
void DatabaseField::setNilable(bool on) { d->nilable = on; }
bool DatabaseField::identity() const { return d->identity; }
void DatabaseField::setIdentity(bool on) { d->identity = on; }
bool DatabaseField::fromSequence() const { return d->fromSequence; }
void DatabaseField::setFromSequence(bool on) { d->fromSequence = on; }
bool DatabaseField::spare() const { return d->spare; }
void DatabaseField::setSpare(bool on) { d->spare = on; }
QString DatabaseField::sequence() const { return d->sequence; }
void DatabaseField::setSequence(const QString &name) { d->sequence = name; }
QString DatabaseField::initField() const { return d->initField; }
void DatabaseField::setInitField(const QString &expression) { d->initField = expression; }
QVariant DatabaseField::initValue() const { return d->initValue; }
void DatabaseField::setInitValue(const QVariant &value) { d->initValue = value; }

// Names are compared with regard to letter case, unlike the lookups of DatabaseTable: "Id" and
// "id" make two different fields here. The spare flag counts too.
bool DatabaseField::operator==(const DatabaseField &o) const
{
    return d->name == o.d->name && d->type == o.d->type && d->maxLen == o.d->maxLen
        && d->primary == o.d->primary && d->unique == o.d->unique && d->nilable == o.d->nilable
        && d->identity == o.d->identity && d->fromSequence == o.d->fromSequence
        && d->spare == o.d->spare && d->sequence == o.d->sequence && d->initField == o.d->initField
        && d->initValue == o.d->initValue;
}

QDataStream &operator<<(QDataStream &out, const DatabaseField &f)
{
    // The order and the widths are the stream format and must match operator>>. The field has no
    // version number of its own, so a change here also changes what DatabaseTable streams under
    // its StreamVersion. The init value must be of a type that plainValueAhead lists, or reading
    // it back fails.
    out << f.fieldName() << qint32(f.fieldType()) << qint32(f.maxLen()) << f.primary() << f.unique()
        << f.nilable() << f.identity() << f.fromSequence() << f.spare() << f.sequence() << f.initField()
        << f.initValue();
    return out;
}

namespace {

// The fill value that an init expression read from a stream stands for: a number or one
// single-quoted text ('' for a quote), converted to the column's type; invalid for anything
// else. Streams come from backup files and other outside places, so what they hold is never
// run as SQL.
QVariant plainInitValue(const QString &expression, int type)
{
    // Digits are needed on both sides of the point, so "-3.50" matches while ".5" and "1e5" do
    // not.
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+(\\.[0-9]+)?$"));
    // Inside the outer quotes a quote is accepted only as a pair. 'it''s' matches and gives it's,
    // but 'a' || 'b' does not, since its inner quotes stand alone.
    static const QRegularExpression text(QStringLiteral("^'((?:[^']|'')*)'$"));
    const QString trimmed = expression.trimmed();
    QVariant value;
    QRegularExpressionMatch m = text.match(trimmed);
    if (m.hasMatch())
        value = m.captured(1).replace(QStringLiteral("''"), QStringLiteral("'"));
    else if (number.match(trimmed).hasMatch())
        value = trimmed;
    // A number is still text up to here, so the column's type decides: "12.5" becomes a double for
    // a Double column, fails for an Int column and stays "12.5" for a String column.
    if (!value.isValid() || !value.convert(type))
        return QVariant();
    return value;
}

// Whether the variant the stream holds next is of a type without a count of items (the
// variant's type id comes first); true when the stream cannot tell, whose read then fails.
bool plainValueAhead(QDataStream &in)
{
    // peek leaves the bytes in the device, so the read of the variant that follows still starts at
    // its type id.
    const QByteArray ahead = in.device() ? in.device()->peek(4) : QByteArray();
    if (ahead.size() < 4)
        return true;
    const auto *b = reinterpret_cast<const uchar *>(ahead.constData());
    // The bytes are decoded by hand in the stream's own byte order. In a big-endian stream 00 00
    // 00 0A gives 10, the id of QString.
    const quint32 type = in.byteOrder() == QDataStream::BigEndian ? qFromBigEndian<quint32>(b) : qFromLittleEndian<quint32>(b);
    switch (type) {
    case QMetaType::UnknownType:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QChar:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
        return true;
    default:
        return false;
    }
}

} // namespace

QDataStream &operator>>(QDataStream &in, DatabaseField &f)
{
    // Read into locals, so that a stream that breaks off halfway cannot leave f with a mix of old
    // and new members.
    QString name, sequence, initField;
    qint32 type = 0, maxLen = 0;
    bool primary = false, unique = false, nilable = true, identity = false, fromSequence = false, spare = false;
    QVariant initValue;
    in >> name >> type >> maxLen >> primary >> unique >> nilable >> identity >> fromSequence >> spare
        >> sequence >> initField;
    // An init value is one plain value; a list or map in its place would have Qt reserve room
    // for whatever count the stream claims before reading a byte of it.
    if (in.status() == QDataStream::Ok && !plainValueAhead(in))
        in.setStatus(QDataStream::ReadCorruptData);
    else
        in >> initValue;
    // Covers the reads above and the status set for a variant of another type; the caller gets a
    // null field and has to look at the stream's status.
    if (in.status() != QDataStream::Ok) {
        f = DatabaseField();
        return in;
    }
    f = DatabaseField(name, type, maxLen, primary, unique, nilable, identity, fromSequence, spare);
    f.setSequence(sequence);
    // A valid init value from the stream wins and the expression is then ignored. Otherwise "5"
    // for an Int column becomes the value 5, while "now()" is dropped with a warning. The
    // expression itself is not stored in either case, so a field that had one does not compare
    // equal to its copy read back.
    if (!initField.isEmpty() && !initValue.isValid()) {
        initValue = plainInitValue(initField, type);
        if (!initValue.isValid())
            qWarning().noquote() << "DatabaseField: the init expression of column" << name
                                 << "read from a stream is not a plain value and is dropped";
    }
    f.setInitValue(initValue);
    return in;
}

QDebug operator<<(QDebug dbg, const DatabaseField &f)
{
    // Puts the caller's spacing setting back on return, since nospace() changes it.
    QDebugStateSaver saver(dbg);
    dbg.nospace() << "DatabaseField(" << f.fieldName() << ", type " << f.fieldType() << ", len " << f.maxLen();
    if (f.primary())
        dbg << ", primary";
    if (f.unique())
        dbg << ", unique";
    if (!f.nilable())
        dbg << ", not null";
    if (f.identity())
        dbg << ", identity";
    if (!f.sequence().isEmpty())
        dbg << ", sequence " << f.sequence();
    dbg << ')';
    return dbg;
}
