#ifndef QUV_PARAMETERS_H
#define QUV_PARAMETERS_H

#include "parameter.h"

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QMap>
#include <QStringList>
#include <QVariant>

// The ordered parameters of a job; the order is the argument order and keys may repeat.
class Parameters : public QList<Parameter>
{
public:
    Parameters() = default;
    Parameters(const QList<Parameter> &list);
    // Reads an "automationParameters" element.
    explicit Parameters(const QDomElement &element);

    // Writes an "automationParameters" element under parent; nothing for an empty list.
    void serialize(QDomDocument &doc, QDomElement &parent) const;

    // One parameter per entry in key order; true becomes a bare flag and false is left out.
    static Parameters fromMap(const QMap<QString, QVariant> &map);
    static Parameters fromMap(const QMap<QString, QString> &map);
    static Parameters fromKeys(const QStringList &keys);
    static Parameters fromValues(const QString &key, const QStringList &values);

    // The argument vector a child process is started with.
    QStringList toArguments() const;
    // A line for showing the arguments to people. Values are quoted but nothing is escaped, so
    // the line must never be handed to a shell; start children from toArguments().
    QString toArgumentsString() const;

    QStringList keys() const;
    QStringList values() const;
    QStringList keysDescription(const QMap<QString, QString> &descriptions) const;
    Parameters filterByKey(const QString &key) const;
    Parameters filterByKeys(const QStringList &keys) const;
    void removeKeys(const QString &key);
    bool containsKey(const QString &key) const;
    // The value of the first parameter with that key; a null text when there is none.
    QString parameterValue(const QString &key) const;

    // Replaces "$TIMESTAMP" by the local time (one time for the whole call, so that every
    // parameter of one start carries the same stamp) and "$THIS" by a number that stands for
    // this list while it lives.
    Parameters &generate();
    Parameters toGenerated() const;
};

#endif
