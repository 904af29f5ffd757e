#ifndef QUV_SCRIPTPROJECTENTRYLIST_H
#define QUV_SCRIPTPROJECTENTRYLIST_H

#include "clightlist.h"
#include "scriptprojectentry.h"

#include <QList>
#include <QStringList>

// Rows of quv_script_projects as the database layer returns them; searched by project name
// (exact, case-sensitive, first match).
class ScriptProjectEntryList : public CLightListOf<ScriptProjectEntry, ScriptProjectEntryList>
{
public:
    ScriptProjectEntryList() = default;
    ScriptProjectEntryList(const ScriptProjectEntryList &other) = default;
    ScriptProjectEntryList(const QList<ScriptProjectEntry> &rows);

    // An index outside the list is logged and throws SimpleException.
    CObjectLight *getObject(int index) override;
    const CObjectLight *getObject(int index) const override;

    // A copy of the first row of that name, or a new default row.
    ScriptProjectEntry find(const QString &name, bool *found = nullptr) const;
    // The first row of that name in the list, or the shared null row (never to be modified).
    ScriptProjectEntry &findRef(const QString &name, bool *found = nullptr);
    QStringList names() const;
    void remove(const QString &name);

private:
    int indexOf(const QString &name) const;
};

#endif
