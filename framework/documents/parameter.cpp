/*
 * Keeps a key and a value in shared data, so copying a Parameter copies only a pointer. The log
 * lines written here take the value from loggedValue(), which decides by the key what to mask.
 */
#include "parameter.h"

class Parameter::ParameterData : public QSharedData
{
public:
    QString key;
    QString value;
};

Parameter::Parameter()
    : d(new ParameterData)
{
}

Parameter::Parameter(const QString &key, const QString &value)
    : d(new ParameterData)
{
    d->key = key;
    d->value = value;
    // The key must be set before this line, because loggedValue() picks the masking by it.
    qDebug() << "Parameter::Parameter: key" << key << "value" << loggedValue();
}

Parameter::Parameter(const Parameter &other) = default;
Parameter &Parameter::operator=(const Parameter &other) = default;
Parameter::~Parameter() = default;

QString Parameter::key() const
{
    return d->key;
}

QString Parameter::value() const
{
    return d->value;
}

QString Parameter::loggedValue() const
{
    // "login" carries "user:password"; the user may show, the password never does.
    if (d->key == QLatin1String("login")) {
        // The first colon ends the user name, so "user1:pa:ss" is logged as "user1:***".
        const int colon = d->value.indexOf(QLatin1Char(':'));
        return colon < 0 ? d->value : d->value.left(colon + 1) + QLatin1String("***");
    }
    // Matches in any letter case and anywhere in the key, so "dbPassword" counts too.
    if (d->key.contains(QLatin1String("password"), Qt::CaseInsensitive) && !d->value.isEmpty())
        return QStringLiteral("***");
    return d->value;
}

bool Parameter::operator==(const Parameter &other) const
{
    qDebug().nospace() << "Parameter::operator==: " << *this << " " << other;
    // QString compares a null and an empty text as equal
    return d->key == other.d->key && d->value == other.d->value;
}

QDebug operator<<(QDebug debug, const Parameter &parameter)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "Parameter(" << parameter.key() << "," << parameter.loggedValue() << ")";
    return debug;
}
