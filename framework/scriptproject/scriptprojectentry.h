#ifndef QUV_SCRIPTPROJECTENTRY_H
#define QUV_SCRIPTPROJECTENTRY_H

#include "cobjectlight.h"
#include "scriptproject.h"

#include <QByteArray>
#include <QDateTime>
#include <QSharedDataPointer>
#include <QString>
#include <QVariantMap>

class ScriptProjectEntryData;

// One installed script project, a row of quv_script_projects: the project's zip archive
// (stored enciphered), its identity, kind and load flags, its settings as JSON, two opaque
// blobs and the import and activation stamps. Implicitly shared: copies share the data block,
// setters detach. The services only read these rows.
class ScriptProjectEntry : public CObjectLight
{
public:
    ScriptProjectEntry();
    ScriptProjectEntry(const ScriptProjectEntry &other);
    ScriptProjectEntry &operator=(const ScriptProjectEntry &other);
    ~ScriptProjectEntry() override;

    // Equal only when both share one data block.
    bool operator==(const ScriptProjectEntry &other) const;

    QString tableName() const override;
    bool setProperty(const char *name, const QVariant &value) override;
    QVariant property(const char *name) const override;

    int id() const;
    QString name() const;
    int flags() const;
    int load_flags() const;
    QByteArray nodes() const;
    QByteArray authorizations() const;
    QString project_version() const;
    QDateTime imported_on() const;
    QString imported_by() const;
    QDateTime activated_on() const;
    QString activated_by() const;
    QByteArray project_settings() const;
    QString owner() const;
    int flag() const;
    QVariantMap settings() const;
    // The archive as stored (enciphered), and deciphered.
    QByteArray projectEncrypted() const;
    QByteArray project() const;

    void set_id(int id);
    void set_name(const QString &name);
    void set_flags(int flags);
    void set_load_flags(int flags);
    void set_nodes(const QByteArray &nodes);
    void set_authorizations(const QByteArray &authorizations);
    void set_project_version(const QString &version);
    void set_imported_on(const QDateTime &time);
    void set_imported_by(const QString &user);
    void set_activated_on(const QDateTime &time);
    void set_activated_by(const QString &user);
    void set_owner(const QString &owner);
    void setFlag(int flag);
    void set_projectEncrypted(const QByteArray &bytes);
    // Enciphers the plain archive and stores the result.
    void set_project(const QByteArray &archive);
    // Stores the JSON text and re-reads the settings map from it.
    void set_project_settings(const QByteArray &json);
    // Stores the map and, as JSON, the map with the row's name and version added.
    void set_settings(const QVariantMap &settings);

    // The kind bit of `flags` for a project type; 0 for types without one.
    static int ProjectTypeToFlag(ScriptProject::ProjectType type);

    // Transfer form (format 2); deserialize also reads format 1, which has no owner. A stream
    // that ends before its last field is refused and leaves the row as it was.
    QByteArray serialize() const;
    bool deserialize(const QByteArray &bytes);

private:
    friend uint qHash(const ScriptProjectEntry &row, uint seed);
    QSharedDataPointer<ScriptProjectEntryData> d;
};

uint qHash(const ScriptProjectEntry &row, uint seed = 0);

#endif
