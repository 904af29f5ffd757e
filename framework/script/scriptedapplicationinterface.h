#ifndef QUV_SCRIPTEDAPPLICATIONINTERFACE_H
#define QUV_SCRIPTEDAPPLICATIONINTERFACE_H

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class CCriteria;
class CLightList;
class CObjectLight;
class CScriptObject;
class QObject;
class QScriptEngine;

// What a program that hosts a script manager offers it. The service programs offer none.
// Apart from textByKey every operation has a do-nothing default, so that a host (or a test)
// implements only what it serves.
class ScriptedApplicationInterface
{
public:
    virtual ~ScriptedApplicationInterface() = default;

    // A text the host keeps under the key, empty when there is none (a project run asks for
    // project name + "_lang" to learn the user's language).
    virtual QString textByKey(const QString &key) const = 0;

    // The company's top-level script object, added to every engine made for the company.
    virtual CScriptObject *topObject(const QString &companyId) const
    {
        Q_UNUSED(companyId)
        return nullptr;
    }

    // A project that is no plug-in hands over its authorization definitions before it runs:
    // those of its descriptor (serialised) and those stored with its row.
    virtual void setProjectAuthorizations(const QString &owner, const QString &projectName,
                                          const QByteArray &descriptorAuthorizations,
                                          const QByteArray &storedAuthorizations)
    {
        Q_UNUSED(owner) Q_UNUSED(projectName) Q_UNUSED(descriptorAuthorizations) Q_UNUSED(storedAuthorizations)
    }

    // Fills the row from the database, matched on the listed fields of the row.
    virtual bool fillEntry(CObjectLight *row, const QStringList &fields)
    {
        Q_UNUSED(row) Q_UNUSED(fields)
        return false;
    }

    // Every row of the prototype's table into the list (the two lists are field and condition
    // lists; the manager passes both empty).
    virtual bool findEntries(const CObjectLight *prototype, const QStringList &fields, const QStringList &conditions,
                             CLightList *list)
    {
        Q_UNUSED(prototype) Q_UNUSED(fields) Q_UNUSED(conditions) Q_UNUSED(list)
        return false;
    }

    // The database session: its current connection, and rows of a table meeting a condition.
    virtual QSqlDatabase sessionDatabase() const { return QSqlDatabase(); }
    virtual bool sessionFindEntries(const QString &table, const CCriteria &condition, CLightList *list)
    {
        Q_UNUSED(table) Q_UNUSED(condition) Q_UNUSED(list)
        return false;
    }

    // Whether a project file from disk may be started.
    virtual bool fileProjectsAllowed() const { return false; }

    // A project's translation for the language code announced by one of its ".qm" files.
    virtual void installProjectTranslation(const QString &projectName, const QString &caption,
                                           const QString &language)
    {
        Q_UNUSED(projectName) Q_UNUSED(caption) Q_UNUSED(language)
    }

    // A plug-in object that a project made, with the company that owns the project.
    virtual void registerScriptPlugin(const QString &owner, QObject *plugin, QScriptEngine *engine)
    {
        Q_UNUSED(owner) Q_UNUSED(plugin) Q_UNUSED(engine)
    }

    // Called before the company's projects are loaded again.
    virtual void prepareReload(const QString &companyId) { Q_UNUSED(companyId) }

    // Script monitor rows are written only for a host with a service name.
    virtual QString serviceName() const { return QString(); }
    virtual QString processIdText() const { return QString(); }
    virtual QSqlDatabase monitorDatabase() const { return QSqlDatabase(); }
};

#endif
