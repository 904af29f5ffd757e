/*
 * Looks up, lists and removes script project rows by name on top of a plain Qt list. Lookups by
 * name share one linear scan, indexOf, and each caller turns its -1 into its own answer: a default
 * row, the shared null row or no change. Access by position goes its own way and throws on a bad
 * index.
 */
#include "scriptprojectentrylist.h"

#include "simpleexception.h"

#include <QDebug>

namespace {
// The row findRef refers to when no row matches.
ScriptProjectEntry g_nullEntry;
}

ScriptProjectEntryList::ScriptProjectEntryList(const QList<ScriptProjectEntry> &rows)
{
    // Names the base class operator to take over the rows; QList is implicitly shared, so this
    // copies no row.
    QList<ScriptProjectEntry>::operator=(rows);
}

CObjectLight *ScriptProjectEntryList::getObject(int index)
{
    if (index < 0 || index >= size()) {
        qWarning() << "ScriptProjectEntryList::getObject: (non const) index" << index
                   << "out of range: 0 -" << size() - 1;
        throw SimpleException(QStringLiteral("ScriptProjectEntryList::getObject: index out of range"));
    }
    // The non-const operator[] detaches a shared list first, so the pointer refers to this list's
    // own row. Do not keep it across changes to the list.
    return &(*this)[index];
}

const CObjectLight *ScriptProjectEntryList::getObject(int index) const
{
    if (index < 0 || index >= size()) {
        qWarning() << "ScriptProjectEntryList::getObject: index" << index << "out of range: 0 -" << size() - 1;
        throw SimpleException(QStringLiteral("ScriptProjectEntryList::getObject: index out of range"));
    }
    return &at(index);
}

int ScriptProjectEntryList::indexOf(const QString &name) const
{
    for (int i = 0; i < size(); ++i) {
        if (at(i).name() == name)
            return i;
    }
    return -1;
}

ScriptProjectEntry ScriptProjectEntryList::find(const QString &name, bool *found) const
{
    const int i = indexOf(name);
    if (found)
        *found = i >= 0;
    return i >= 0 ? at(i) : ScriptProjectEntry();
}

ScriptProjectEntry &ScriptProjectEntryList::findRef(const QString &name, bool *found)
{
    const int i = indexOf(name);
    if (found)
        *found = i >= 0;
    // Detaches a shared list as well, so a change made through the reference does not reach other
    // copies of the list.
    return i >= 0 ? (*this)[i] : g_nullEntry;
}

QStringList ScriptProjectEntryList::names() const
{
    QStringList list;
    for (const ScriptProjectEntry &row : *this)
        list.append(row.name());
    return list;
}

void ScriptProjectEntryList::remove(const QString &name)
{
    // Takes out the first match only: from rows A, B, A, removing A leaves B, A. An unknown name
    // changes nothing.
    const int i = indexOf(name);
    if (i >= 0)
        removeAt(i);
}
