#ifndef QUV_PARAMETER_H
#define QUV_PARAMETER_H

#include <QDebug>
#include <QSharedDataPointer>
#include <QString>

// One command-line parameter of a job: "-key" followed by the value; an empty value is a bare flag.
class Parameter
{
public:
    class ParameterData;

    Parameter();
    Parameter(const QString &key, const QString &value);
    Parameter(const Parameter &other);
    Parameter &operator=(const Parameter &other);
    ~Parameter();

    QString key() const;
    QString value() const;
    // The value as it may appear in a log line: the password part of a login and the value of
    // a password parameter are replaced by "***".
    QString loggedValue() const;

    bool operator==(const Parameter &other) const;
    bool operator!=(const Parameter &other) const { return !(*this == other); }

private:
    QSharedDataPointer<ParameterData> d;
};

QDebug operator<<(QDebug debug, const Parameter &parameter);

#endif
