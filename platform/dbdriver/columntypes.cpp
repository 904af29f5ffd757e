#include "columntypes_p.h"

#include <QDateTime>
#include <QRegularExpression>

namespace ColumnTypes {

QString sqlType(int variantType, int maxLen, bool server)
{
    switch (variantType) {
    case QVariant::Bool:
        return QStringLiteral("boolean");
    case QVariant::Int:
    case QVariant::UInt:
        return QStringLiteral("integer");
    case QVariant::LongLong:
    case QVariant::ULongLong:
        return QStringLiteral("bigint");
    case QVariant::Double:
        return QStringLiteral("double precision");
    case QVariant::String:
        return maxLen > 0 ? QStringLiteral("varchar(%1)").arg(maxLen) : QStringLiteral("text");
    case QVariant::ByteArray:
        return server ? QStringLiteral("bytea") : QStringLiteral("blob");
    case QVariant::Date:
        return QStringLiteral("date");
    case QVariant::Time:
        return QStringLiteral("time");
    case QVariant::DateTime:
        return QStringLiteral("timestamp");
    default:
        return QString();
    }
}

int variantType(const QString &sqlType, int *maxLen)
{
    if (maxLen)
        *maxLen = 0;
    const QString t = sqlType.trimmed().toLower();
    static const QRegularExpression lengthRe(QStringLiteral("^(?:varchar|character varying|char|character)\\s*\\((\\d+)\\)$"));
    const QRegularExpressionMatch m = lengthRe.match(t);
    if (m.hasMatch()) {
        if (maxLen)
            *maxLen = m.captured(1).toInt();
        return QVariant::String;
    }
    if (t == QLatin1String("integer") || t == QLatin1String("int") || t == QLatin1String("int4")
        || t == QLatin1String("smallint"))
        return QVariant::Int;
    if (t == QLatin1String("bigint") || t == QLatin1String("int8"))
        return QVariant::LongLong;
    if (t == QLatin1String("double precision") || t == QLatin1String("double") || t == QLatin1String("real")
        || t == QLatin1String("float") || t.startsWith(QLatin1String("numeric")))
        return QVariant::Double;
    if (t == QLatin1String("text") || t == QLatin1String("varchar") || t == QLatin1String("character varying"))
        return QVariant::String;
    if (t == QLatin1String("blob") || t == QLatin1String("bytea"))
        return QVariant::ByteArray;
    if (t == QLatin1String("boolean") || t == QLatin1String("bool"))
        return QVariant::Bool;
    if (t == QLatin1String("date"))
        return QVariant::Date;
    if (t == QLatin1String("time") || t.startsWith(QLatin1String("time without")))
        return QVariant::Time;
    if (t == QLatin1String("timestamp") || t.startsWith(QLatin1String("timestamp")) || t == QLatin1String("datetime"))
        return QVariant::DateTime;
    return QVariant::Invalid;
}

QVariant toType(const QVariant &value, int type)
{
    if (value.isNull()) {
        if (type == QVariant::Invalid)
            return value;
        return QVariant(QVariant::Type(type));
    }
    switch (type) {
    case QVariant::Int:
        return value.toInt();
    case QVariant::LongLong:
        return value.toLongLong();
    case QVariant::Bool:
        return value.toBool();
    case QVariant::Double:
        return value.toDouble();
    case QVariant::DateTime:
        if (value.type() == QVariant::String)
            return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
        return value.toDateTime();
    case QVariant::Date:
        if (value.type() == QVariant::String)
            return QDate::fromString(value.toString(), Qt::ISODate);
        return value.toDate();
    case QVariant::Time:
        if (value.type() == QVariant::String)
            return QTime::fromString(value.toString(), Qt::ISODateWithMs);
        return value.toTime();
    default:
        return value;
    }
}

} // namespace ColumnTypes
