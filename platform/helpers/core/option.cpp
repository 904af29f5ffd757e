/*
 * Both constructors fill the same fields; a single name becomes a one-element list, so readers
 * handle only lists.
 */
#include "option.h"

Option::Option(const QString &name, const QString &description, int type, void *target)
    : names(QStringList{name}), description(description), type(type), target(target)
{
}

Option::Option(const QStringList &names, const QString &description, int type, void *target)
    : names(names), description(description), type(type), target(target)
{
}
