/*
 * Builds script projects whose code records which parts of it ran, packs them as zip archives into
 * project rows, and supplies a host that serves those rows to a script manager. Project goes from
 * descriptor() to archive() to row(); the row is then placed in Host::rows or written with
 * insertRow() into the table that createProjectsTable() has made. Host reads from its database
 * when the connection is valid and otherwise from memory, though fillEntry() uses the memory rows
 * in both cases. What the manager hands over is kept in public lists for the test to compare.
 */
#ifndef QUV_SCRIPTMANAGERFIXTURE_H
#define QUV_SCRIPTMANAGERFIXTURE_H

// Stored script projects for the script manager tests: real zip archives in real
// quv_script_projects rows (in memory or in a database), and a host application that serves
// them, records what the manager hands it, and names a service for the monitor rows.

#include "ccriteria.h"
#include "clightlist.h"
#include "databaseentry.h"
#include "dbfixture.h"
#include "scriptedapplicationinterface.h"
#include "scriptproject.h"
#include "scriptprojectentry.h"
#include "scriptprojectentrylist.h"
#include "scriptprojectfile.h"
#include "scriptprojectziploader.h"
#include "zipfixture.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>


namespace ScriptManagerFixture {

using Entries = QuvTest::ZipEntries;
using QuvTest::makeZip;

// The default plug-in: a messaging plug-in named after the project.
inline QByteArray pluginCode()
{
    // projectName is read when the script runs, so the same code serves any project: for "proj"
    // the caption becomes "Plug-in proj".
    return "function createInstance() {\n"
           "  var p = new MessagingPlugin();\n"
           "  p.setInfo({name: projectName, caption: 'Plug-in ' + projectName});\n"
           "  return p;\n"
           "}\n";
}

// A project whose code files record, in the global `ran`, which of them the run's load flag
// selected (init.js always runs first), and whose main functions record in `mainRan` which one
// ran: one per load-flag bit 1, 2, 8, 16, 32 and a default one.
struct Project
{
    QString name = QStringLiteral("proj");
    QString version = QStringLiteral("1");
    // Appended to init.js after the two recording variables, so it may use them. Setting it
    // replaces the plug-in code altogether.
    QByteArray extraCode = pluginCode();

    ScriptProject descriptor() const
    {
        ScriptProject project(ScriptProject::ClientScript);
        project.setName(name);
        project.setDefaultMainFunction(QStringLiteral("mainRan = 'default';"));
        ScriptProjectFile init(QStringLiteral("init.js"), 2, true);
        // With all 16 bits set, init.js matches any load flag within them and can define the
        // variables that the other files append to.
        init.setLoadFlags(0xffff);
        project.addFile(init);
        // Bit 4 is left out on purpose of the list: a run with load flag 4 gets init.js alone and
        // falls back to the default main function.
        for (int bit : {1, 2, 8, 16, 32}) {
            ScriptProjectFile file(QStringLiteral("f%1.js").arg(bit), 2, false);
            file.setLoadFlags(bit);
            project.addFile(file);
            project.setMainFunction(bit, QStringLiteral("mainRan = 'main%1';").arg(bit));
        }
        return project;
    }

    QByteArray archive() const
    {
        Entries entries;
        // The loader's own function names the descriptor, so the entry has the name that is
        // derived from the row's name and version.
        entries.append({ScriptProjectZipFileLoader::rowBaseName(name, version) + QStringLiteral(".xml"),
                        descriptor().serialize()});
        // The variables must be defined here, before any numbered file runs, because those files
        // only append to ran.
        entries.append({QStringLiteral("init.js"), "var ran = '';\nvar mainRan = '';\n" + extraCode});
        // Each file adds its bit and a space: load flag 8 leaves "8 " in ran, and 0xffff leaves "1
        // 2 8 16 32 ".
        for (int bit : {1, 2, 8, 16, 32})
            entries.append({QStringLiteral("f%1.js").arg(bit), "ran += '" + QByteArray::number(bit) + " ';\n"});
        return makeZip(entries);
    }

    ScriptProjectEntry row(int flags, int loadFlags, const QString &owner = QStringLiteral("c1")) const
    {
        ScriptProjectEntry entry;
        entry.set_name(name);
        entry.set_project_version(version);
        entry.set_flags(flags);
        entry.set_load_flags(loadFlags);
        entry.set_owner(owner);
        entry.set_settings(QVariantMap{{QStringLiteral("colour"), QStringLiteral("blue")}});
        // The archive is packed from the fields as they are now. Later changes to name, version or
        // extraCode do not reach a row already made.
        entry.set_project(archive());
        return entry;
    }
};

// quv_script_projects with the columns a row is read with, on the fixture's own connection.
inline bool createProjectsTable(QSqlDatabase check, const QString &engine, QString *error)
{
    // The column type for binary data depends on the database engine; arg() puts it into every %1
    // of the statement.
    const QString blob = QuvTest::blobType(engine);
    QSqlQuery q(check);
    if (q.exec(QStringLiteral("create table quv_script_projects (id integer primary key, name varchar(255),"
                              " flags integer, load_flags integer, project %1, settings %1, authorizations %1,"
                              " project_version varchar(64), imported_on timestamp, imported_by varchar(255),"
                              " activated_on timestamp, activated_by varchar(255), project_settings %1,"
                              " owner varchar(64))")
                   .arg(blob)))
        return true;
    *error = q.lastError().text();
    // The error text is written only on failure, so the pointer must be valid but its content
    // means nothing after success.
    return false;
}

inline bool insertRow(QSqlDatabase check, int id, const ScriptProjectEntry &row, QString *error)
{
    QSqlQuery q(check);
    q.prepare(QStringLiteral("insert into quv_script_projects (id, name, flags, load_flags, project,"
                             " project_version, project_settings, owner) values (?, ?, ?, ?, ?, ?, ?, ?)"));
    // The values are bound by position and must keep the order of the column list. Columns not
    // named there, such as settings and authorizations, stay null.
    q.addBindValue(id);
    q.addBindValue(row.name());
    q.addBindValue(row.flags());
    q.addBindValue(row.load_flags());
    q.addBindValue(row.projectEncrypted());
    q.addBindValue(row.project_version());
    q.addBindValue(row.project_settings());
    q.addBindValue(row.owner());
    if (q.exec())
        return true;
    *error = q.lastError().text();
    return false;
}

// A host that serves rows from memory (or, with a database, from it) and records what the
// manager hands it.
class Host : public ScriptedApplicationInterface
{
public:
    QString textByKey(const QString &key) const override { return texts.value(key); }
    QSqlDatabase sessionDatabase() const override { return db; }
    bool sessionFindEntries(const QString &table, const CCriteria &condition, CLightList *list) override
    {
        // Recorded before the database is consulted, so the condition can be checked in both
        // modes. The memory branch does not apply it and returns all rows.
        criteria.append(condition);
        if (db.isValid())
            return DatabaseEntry::findEntries(db, table, condition, list);
        for (const ScriptProjectEntry &row : rows)
            list->appendObject(row);
        return true;
    }
    bool findEntries(const CObjectLight *, const QStringList &, const QStringList &, CLightList *list) override
    {
        // The sample object and the field lists are ignored: with a database all rows of the
        // project table are read, otherwise all rows in memory.
        if (db.isValid())
            return DatabaseEntry::findEntries(db, ScriptProjectEntry().tableName(), CCriteria(), list);
        for (const ScriptProjectEntry &row : rows)
            list->appendObject(row);
        return true;
    }
    bool fillEntry(CObjectLight *row, const QStringList &fields) override
    {
        // Holds the field list of the last call only. If several rows share a name, the first one
        // in the list is used.
        filledFields = fields;
        // Unchecked cast: the caller must pass a ScriptProjectEntry.
        auto *entry = static_cast<ScriptProjectEntry *>(row);
        for (const ScriptProjectEntry &stored : rows) {
            if (stored.name() == entry->name()) {
                *entry = stored;
                return true;
            }
        }
        return false;
    }
    bool fileProjectsAllowed() const override { return allowFiles; }
    void setProjectAuthorizations(const QString &owner, const QString &name, const QByteArray &, const QByteArray &) override
    {
        // Stored as "c1/proj"; the authorization bytes themselves are not kept.
        authorizationHandOffs.append(owner + QLatin1Char('/') + name);
    }
    void installProjectTranslation(const QString &name, const QString &, const QString &language) override
    {
        translations.append(name + QLatin1Char(':') + language);
    }
    void registerScriptPlugin(const QString &owner, QObject *plugin, QScriptEngine *engine) override
    {
        // Both lists grow together, so the same index gives a plug-in and its engine. The pointers
        // are not owned here.
        plugins.append({owner, plugin});
        pluginEngines.append(engine);
    }
    void prepareReload(const QString &companyId) override { reloads.append(companyId); }
    QString serviceName() const override { return service; }
    QString processIdText() const override { return QStringLiteral("proc-1"); }
    QSqlDatabase monitorDatabase() const override { return db; }

    QMap<QString, QString> texts;
    QList<ScriptProjectEntry> rows;
    // Invalid by default, which selects the rows in memory. A valid connection serves the session
    // and the monitor rows alike.
    QSqlDatabase db;
    QString service;
    bool allowFiles = false;
    QList<CCriteria> criteria;
    QStringList filledFields;
    QStringList authorizationHandOffs;
    QStringList translations;
    QList<QPair<QString, QObject *>> plugins;
    QList<QScriptEngine *> pluginEngines;
    QStringList reloads;
};

} // namespace ScriptManagerFixture

#endif
