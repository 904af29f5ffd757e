/*
 * Holds one row of the quv_script_projects table in a shared data block and converts it to and
 * from named column values and a binary stream. Values come in one by one through setProperty(),
 * which hands them to the typed setters, or together through deserialize(); they leave through
 * property() and serialize(). The project archive stays enciphered in the row, and only
 * set_project() and project() cross between plain and enciphered bytes. The project settings are
 * held twice, as JSON bytes and as a parsed map, and the code that replaces one replaces the other
 * too.
 */
#include "scriptprojectentry.h"

#include "json.h"
#include "quvsymetriccrypt.h"

#include <QDataStream>
#include <QDebug>
#include <QSharedData>

#include <memory>

class ScriptProjectEntryData : public QSharedData
{
public:
    int id = 0;
    QString name;
    int flags = 0;
    int loadFlags = 0xffff;
    QByteArray project;     // enciphered
    QByteArray nodes;
    QByteArray authorizations;
    QString projectVersion;
    QDateTime importedOn;
    QString importedBy;
    QDateTime activatedOn;
    QString activatedBy;
    QByteArray projectSettings;
    // Parsed form of projectSettings. It is not streamed or offered as a property, but rebuilt
    // from the JSON.
    QVariantMap settings;
    QString owner;
    // Lives in memory only: serialize() and the property functions leave it out, and deserialize()
    // keeps the row's current value.
    int flag = 0;
};

namespace {

const qint32 kFormat = 2;

QVariantMap settingsFromJson(const QByteArray &json)
{
    // An empty column means no settings, so the parser is not called for it.
    if (json.isEmpty())
        return QVariantMap();
    return JSon::read(json).toMap();
}

} // namespace

ScriptProjectEntry::ScriptProjectEntry() : d(new ScriptProjectEntryData) {}
ScriptProjectEntry::ScriptProjectEntry(const ScriptProjectEntry &other) = default;
ScriptProjectEntry &ScriptProjectEntry::operator=(const ScriptProjectEntry &other) = default;
ScriptProjectEntry::~ScriptProjectEntry() = default;

bool ScriptProjectEntry::operator==(const ScriptProjectEntry &other) const
{
    // Compares identity, not contents: a copy equals its source while both share one data block,
    // and two rows loaded separately from the same bytes differ.
    return d.constData() == other.d.constData();
}

uint qHash(const ScriptProjectEntry &row, uint)
{
    // Hashes the block's address, in keeping with operator==. The shift mixes the upper address
    // bits into the 32 that are returned: 0x7f1234567890 gives 0xfe24 ^ 0x34567890 = 0x345686b4.
    // After deserialize() the row has a new block, so it no longer finds an entry stored under its
    // old one.
    const quint64 p = quint64(reinterpret_cast<quintptr>(row.d.constData()));
    return uint((p >> 31) ^ p);
}

QString ScriptProjectEntry::tableName() const
{
    static const QString name = QStringLiteral("quv_script_projects");
    return name;
}

// Takes column names, which do not all match the accessors: "settings" fills nodes, while the
// settings map is fed by "project_settings". "project" expects bytes that are already enciphered.
// A null "load_flags" becomes -1, which sets every bit, where a plain toInt() would give 0 and
// clear them all. An unknown name changes nothing and returns false.
bool ScriptProjectEntry::setProperty(const char *name, const QVariant &value)
{
    const QByteArray key(name);
    if (key == "id")
        set_id(value.toInt());
    else if (key == "name")
        set_name(value.toString());
    else if (key == "flags")
        set_flags(value.toInt());
    else if (key == "load_flags")
        set_load_flags(value.isNull() ? -1 : value.toInt());
    else if (key == "project")
        set_projectEncrypted(value.toByteArray());
    else if (key == "settings")
        set_nodes(value.toByteArray());
    else if (key == "authorizations")
        set_authorizations(value.toByteArray());
    else if (key == "project_version")
        set_project_version(value.toString());
    else if (key == "imported_on")
        set_imported_on(value.toDateTime());
    else if (key == "imported_by")
        set_imported_by(value.toString());
    else if (key == "activated_on")
        set_activated_on(value.toDateTime());
    else if (key == "activated_by")
        set_activated_by(value.toString());
    else if (key == "project_settings")
        set_project_settings(value.toByteArray());
    else if (key == "owner")
        set_owner(value.toString());
    else
        return false;
    return true;
}

QVariant ScriptProjectEntry::property(const char *name) const
{
    // Wrapped so that == compares the text and not the pointers.
    const QByteArray key(name);
    if (key == "id")
        return d->id;
    if (key == "name")
        return d->name;
    if (key == "flags")
        return d->flags;
    if (key == "load_flags")
        return d->loadFlags;
    // Handed out still enciphered, matching what setProperty() accepts, so a row can be copied
    // column by column without deciphering.
    if (key == "project")
        return d->project;
    if (key == "settings")
        return d->nodes;
    if (key == "authorizations")
        return d->authorizations;
    if (key == "project_version")
        return d->projectVersion;
    if (key == "imported_on")
        return d->importedOn;
    if (key == "imported_by")
        return d->importedBy;
    if (key == "activated_on")
        return d->activatedOn;
    if (key == "activated_by")
        return d->activatedBy;
    if (key == "project_settings")
        return d->projectSettings;
    if (key == "owner")
        return d->owner;
    return QVariant();
}

int ScriptProjectEntry::id() const { return d->id; }
QString ScriptProjectEntry::name() const { return d->name; }
int ScriptProjectEntry::flags() const { return d->flags; }
int ScriptProjectEntry::load_flags() const { return d->loadFlags; }
QByteArray ScriptProjectEntry::nodes() const { return d->nodes; }
QByteArray ScriptProjectEntry::authorizations() const { return d->authorizations; }
QString ScriptProjectEntry::project_version() const { return d->projectVersion; }
QDateTime ScriptProjectEntry::imported_on() const { return d->importedOn; }
QString ScriptProjectEntry::imported_by() const { return d->importedBy; }
QDateTime ScriptProjectEntry::activated_on() const { return d->activatedOn; }
QString ScriptProjectEntry::activated_by() const { return d->activatedBy; }
QByteArray ScriptProjectEntry::project_settings() const { return d->projectSettings; }
QString ScriptProjectEntry::owner() const { return d->owner; }
int ScriptProjectEntry::flag() const { return d->flag; }
QVariantMap ScriptProjectEntry::settings() const { return d->settings; }
QByteArray ScriptProjectEntry::projectEncrypted() const { return d->project; }

QByteArray ScriptProjectEntry::project() const
{
    // Deciphers again on each call and stores nothing, so keep the result when it is needed more
    // than once.
    return QUVSymetricCrypt::decrypt(d->project, QByteArray());
}

void ScriptProjectEntry::set_id(int id) { d->id = id; }
void ScriptProjectEntry::set_name(const QString &name) { d->name = name; }
void ScriptProjectEntry::set_flags(int flags) { d->flags = flags; }
void ScriptProjectEntry::set_load_flags(int flags) { d->loadFlags = flags; }
void ScriptProjectEntry::set_nodes(const QByteArray &nodes) { d->nodes = nodes; }
void ScriptProjectEntry::set_authorizations(const QByteArray &authorizations) { d->authorizations = authorizations; }
void ScriptProjectEntry::set_project_version(const QString &version) { d->projectVersion = version; }
void ScriptProjectEntry::set_imported_on(const QDateTime &time) { d->importedOn = time; }
void ScriptProjectEntry::set_imported_by(const QString &user) { d->importedBy = user; }
void ScriptProjectEntry::set_activated_on(const QDateTime &time) { d->activatedOn = time; }
void ScriptProjectEntry::set_activated_by(const QString &user) { d->activatedBy = user; }
void ScriptProjectEntry::set_owner(const QString &owner) { d->owner = owner; }
void ScriptProjectEntry::setFlag(int flag) { d->flag = flag; }
void ScriptProjectEntry::set_projectEncrypted(const QByteArray &bytes) { d->project = bytes; }

void ScriptProjectEntry::set_project(const QByteArray &archive)
{
    // Expects the plain archive; bytes that are already enciphered belong in
    // set_projectEncrypted(), or they would be enciphered twice.
    d->project = QUVSymetricCrypt::encrypt(archive, QByteArray());
}

void ScriptProjectEntry::set_project_settings(const QByteArray &json)
{
    d->projectSettings = json;
    d->settings = settingsFromJson(json);
}

void ScriptProjectEntry::set_settings(const QVariantMap &settings)
{
    d->settings = settings;
    // The two extra keys go into the stored copy only. With settings {a: 1}, settings() returns
    // one key, while the JSON carries three, and a later reload from that JSON brings all three
    // into the map. Set the name and version first, since their values are taken at this moment
    // and later changes do not reach the JSON.
    QVariantMap stored = settings;
    stored.insert(QStringLiteral("__name__"), d->name);
    stored.insert(QStringLiteral("__project_version__"), d->projectVersion);
    d->projectSettings = JSon::write(stored).toUtf8();
}

// The flags are numbered differently from ScriptProject::ProjectType, so a cast will not do:
// Plugin is 32 there and 8 here, Library 4096 there and 64 here.
int ScriptProjectEntry::ProjectTypeToFlag(ScriptProject::ProjectType type)
{
    switch (type) {
    case ScriptProject::AutomationScript: return 2;
    case ScriptProject::ScriptRunner: return 4;
    case ScriptProject::Plugin: return 8;
    case ScriptProject::ExchangePlugin: return 16;
    case ScriptProject::SignaturePlugin: return 32;
    case ScriptProject::Library: return 64;
    case ScriptProject::ArchivePlugin: return 128;
    case ScriptProject::TimestampPlugin: return 256;
    case ScriptProject::AuthenticationPlugin: return 512;
    case ScriptProject::MessagingPlugin: return 1024;
    // ClientScript, Form and Report all end up here, so 0 does not tell them apart.
    default: return 0;
    }
}

QByteArray ScriptProjectEntry::serialize() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The field order is the format and must match deserialize(). The qint32 casts fix the width
    // of the integers in the stream. A field added here needs a new format number, which
    // deserialize() must also accept.
    out << qint32(out.version()) << kFormat << qint32(d->id) << d->name << qint32(d->flags)
        << qint32(d->loadFlags) << d->project << d->nodes << d->authorizations << d->projectVersion
        << d->importedOn << d->importedBy << d->activatedOn << d->activatedBy << d->projectSettings
        << d->owner;
    return bytes;
}

bool ScriptProjectEntry::deserialize(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return false;
    // The writer's stream version is read but not applied: both sides use Qt's default.
    QDataStream in(bytes);
    qint32 streamVersion = 0;
    qint32 format = 0;
    in >> streamVersion >> format;
    // Checked before the format, so that a stream too short for its two leading numbers is
    // reported as truncated and not as an unsupported version.
    if (in.status() != QDataStream::Ok) {
        qWarning("ScriptProjectEntry::deserialize: truncated stream");
        return false;
    }
    if (format != 1 && format != 2) {
        qWarning("ScriptProjectEntry::deserialize: unsupported serialization version");
        return false;
    }

    // Read into a copy so that a stream that ends early leaves the row as it was.
    std::unique_ptr<ScriptProjectEntryData> copy(new ScriptProjectEntryData(*d));
    ScriptProjectEntryData &read = *copy;
    qint32 id = 0, flags = 0, loadFlags = 0;
    in >> id >> read.name >> flags >> loadFlags >> read.project >> read.nodes >> read.authorizations
       >> read.projectVersion >> read.importedOn >> read.importedBy >> read.activatedOn >> read.activatedBy
       >> read.projectSettings;
    // Format 1 has no owner field; since the copy started from the current row, the owner already
    // set there stays.
    if (format == 2)
        in >> read.owner;
    // One check covers all the reads above, because QDataStream keeps its first error status.
    if (in.status() != QDataStream::Ok) {
        qWarning("ScriptProjectEntry::deserialize: truncated stream");
        return false;
    }
    read.id = id;
    read.flags = flags;
    read.loadFlags = loadFlags;
    read.settings = settingsFromJson(read.projectSettings);
    // The row takes ownership of the finished copy here; on the earlier returns the unique_ptr
    // frees it. Other rows that shared the old block keep the old values.
    d = copy.release();
    return true;
}
