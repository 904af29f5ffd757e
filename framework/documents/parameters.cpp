/*
 * Builds parameter lists from XML, maps or string lists and turns them into XML, an argument
 * vector or a display line. List order is kept throughout, since it becomes the argument order.
 * Placeholders stay in the values as plain text until generate() or toGenerated() replaces them,
 * so a stored list can be expanded anew for each start.
 */
#include "parameters.h"

#include "addchild.h"

#include <QDateTime>

#include <algorithm>

Parameters::Parameters(const QList<Parameter> &list)
    : QList<Parameter>(list)
{
}

Parameters::Parameters(const QDomElement &element)
{
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement child = node.toElement();
        // Skips whitespace, comments and foreign elements; toElement() gives a null element for a
        // node that is no element.
        if (child.isNull() || child.tagName() != QLatin1String("parameter"))
            continue;
        append(Parameter(child.attribute(QStringLiteral("key")), child.text()));
    }
}

void Parameters::serialize(QDomDocument &doc, QDomElement &parent) const
{
    // An empty list leaves no element behind, so a reader has to treat a missing element as an
    // empty list.
    if (isEmpty())
        return;
    QDomElement list = addChild(doc, parent, QStringLiteral("automationParameters"), QString());
    for (const Parameter &parameter : *this) {
        QDomElement element = addChild(doc, list, QStringLiteral("parameter"), parameter.value());
        element.setAttribute(QStringLiteral("key"), parameter.key());
    }
}

// QMap iterates in ascending key order, so the insertion order is lost. For example {"a": true,
// "b": false, "c": 5} gives the arguments -a -c 5.
Parameters Parameters::fromMap(const QMap<QString, QVariant> &map)
{
    Parameters result;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (it.value().type() == QVariant::Bool) {
            // A switch: given when true; a false switch must not turn into the bare flag.
            if (it.value().toBool())
                result.append(Parameter(it.key(), QString()));
            continue;
        }
        result.append(Parameter(it.key(), it.value().toString()));
    }
    return result;
}

Parameters Parameters::fromMap(const QMap<QString, QString> &map)
{
    Parameters result;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        result.append(Parameter(it.key(), it.value()));
    return result;
}

Parameters Parameters::fromKeys(const QStringList &keys)
{
    Parameters result;
    for (const QString &key : keys)
        result.append(Parameter(key, QString()));
    return result;
}

// Repeats one key for several values: key "f" with "x" and "y" becomes -f x -f y.
Parameters Parameters::fromValues(const QString &key, const QStringList &values)
{
    Parameters result;
    for (const QString &value : values)
        result.append(Parameter(key, value));
    return result;
}

// A value is an element of its own and needs no quoting: ("in", "x y") followed by ("v", "") gives
// the three elements "-in", "x y" and "-v".
QStringList Parameters::toArguments() const
{
    QStringList arguments;
    for (const Parameter &parameter : *this) {
        arguments.append(QLatin1Char('-') + parameter.key());
        if (!parameter.value().isEmpty())
            arguments.append(parameter.value());
    }
    return arguments;
}

QString Parameters::toArgumentsString() const
{
    QStringList elements;
    for (const Parameter &parameter : *this) {
        elements.append(QLatin1Char('-') + parameter.key());
        if (!parameter.value().isEmpty())
            elements.append(QLatin1Char('"') + parameter.value() + QLatin1Char('"'));
    }
    return elements.join(QLatin1Char(' '));
}

// Repeated keys stay repeated, so index i here matches index i of values().
QStringList Parameters::keys() const
{
    QStringList result;
    for (const Parameter &parameter : *this)
        result.append(parameter.key());
    return result;
}

QStringList Parameters::values() const
{
    QStringList result;
    for (const Parameter &parameter : *this)
        result.append(parameter.value());
    return result;
}

// Keys without a description are left out, so the result can be shorter than the list and its
// indexes need not match keys().
QStringList Parameters::keysDescription(const QMap<QString, QString> &descriptions) const
{
    QStringList result;
    for (const Parameter &parameter : *this) {
        const QString description = descriptions.value(parameter.key());
        if (!description.isEmpty())
            result.append(description);
    }
    return result;
}

Parameters Parameters::filterByKey(const QString &key) const
{
    return filterByKeys(QStringList{key});
}

// The result follows the order of this list, not that of the given keys, and keeps repeated
// parameters.
Parameters Parameters::filterByKeys(const QStringList &keys) const
{
    Parameters result;
    for (const Parameter &parameter : *this) {
        if (keys.contains(parameter.key()))
            result.append(parameter);
    }
    return result;
}

void Parameters::removeKeys(const QString &key)
{
    // remove_if() only moves the kept parameters to the front; erase() then cuts off the leftover
    // tail.
    erase(std::remove_if(begin(), end(), [&key](const Parameter &p) { return p.key() == key; }), end());
}

bool Parameters::containsKey(const QString &key) const
{
    return std::any_of(constBegin(), constEnd(), [&key](const Parameter &p) { return p.key() == key; });
}

// A bare flag gives an empty text as well, so use containsKey() to tell it from a missing key.
QString Parameters::parameterValue(const QString &key) const
{
    for (const Parameter &parameter : *this) {
        if (parameter.key() == key)
            return parameter.value();
    }
    return QString();
}

namespace {

// Works on values only; keys are left as they are. The caller passes the number for "$THIS",
// because the list changed here may be a copy of the one meant.
void expandPlaceholders(Parameters &list, quintptr self)
{
    list.detach();
    // Taken once before the loop, since the milliseconds could differ between two parameters.
    const QString timestamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss-zzz"));
    const QString selfText = QString::number(self);
    for (int i = 0; i < list.size(); ++i) {
        const QString key = list.at(i).key();
        const QString original = list.at(i).value();
        if (original.isEmpty())
            continue;
        QString value = original;
        value.replace(QLatin1String("$TIMESTAMP"), timestamp);
        value.replace(QLatin1String("$THIS"), selfText);
        if (value != original)
            list.replace(i, Parameter(key, value));
    }
}

} // namespace

// Changes this list itself: the placeholders are gone afterwards, so a later call cannot give a
// fresh time. Use toGenerated() to keep the template.
Parameters &Parameters::generate()
{
    expandPlaceholders(*this, reinterpret_cast<quintptr>(this));
    return *this;
}

Parameters Parameters::toGenerated() const
{
    // "$THIS" names this list, not the temporary copy
    Parameters copy(*this);
    expandPlaceholders(copy, reinterpret_cast<quintptr>(this));
    return copy;
}
