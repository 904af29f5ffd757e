/*
 * Holds the attributes of one descriptor entry in a shared data block and converts them to and
 * from a "File" XML element. One table pairs type numbers with names, and both the reading
 * constructor and serialize use it, so a type listed there survives a round trip. Setters write
 * through QSharedDataPointer, which detaches a shared block first, so copies do not see each
 * other's changes. Empty, zero and false values are mostly left out on writing and read back as
 * the same defaults; a type without a name comes back as code.
 */
#include "scriptprojectfile.h"

#include <QCryptographicHash>

#include <QSharedData>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

class ScriptProjectFileData : public QSharedData
{
public:
    QString path;
    QString alias;
    int type = 0;
    bool preprocess = false;
    int loadFlags = 0;
    QString hash;
};

namespace {

struct TypeName
{
    int type;
    const char *name;
};

// Searched in both directions: name to number on reading, number to name on writing. A new enum
// value needs a row here, or it is written without a type and read back as code.
const TypeName kTypeNames[] = {
    {ScriptProjectFile::Folder, "folder"},
    {ScriptProjectFile::Code, "code"},
    {ScriptProjectFile::Form, "form"},
    {ScriptProjectFile::Resource, "resource"},
    {ScriptProjectFile::Icon, "icon"},
    {ScriptProjectFile::EForm, "eform"},
    {ScriptProjectFile::Report, "report"},
    {ScriptProjectFile::TranslationTs, "translation_ts"},
    {ScriptProjectFile::TranslationQm, "translation_qm"},
    {ScriptProjectFile::WebCode, "web_code"},
};

} // namespace

ScriptProjectFile::ScriptProjectFile()
    : d(new ScriptProjectFileData)
{
}

ScriptProjectFile::ScriptProjectFile(const QString &path, int type, bool preprocess)
    : d(new ScriptProjectFileData)
{
    d->path = path;
    d->type = type;
    d->preprocess = preprocess;
}

ScriptProjectFile::ScriptProjectFile(QXmlStreamReader &reader)
    : d(new ScriptProjectFileData)
{
    const QXmlStreamAttributes attrs = reader.attributes();
    d->path = attrs.value(QLatin1String("path")).toString();
    d->alias = attrs.value(QLatin1String("alias")).toString();
    d->hash = attrs.value(QLatin1String("hash")).toString();
    // toInt gives 0 for a missing or non-numeric value, which matches serialize leaving out a
    // zero.
    d->loadFlags = attrs.value(QLatin1String("load_flag")).toInt();
    // Unknown or missing types are code: descriptors of older editors wrote no type at all.
    d->type = Code;
    // This reference points into a string held by attrs, so attrs must stay alive through the
    // loop.
    const QStringRef type = attrs.value(QLatin1String("type"));
    for (const TypeName &t : kTypeNames) {
        if (type == QLatin1String(t.name)) {
            d->type = t.type;
            break;
        }
    }
    // Only the exact text "true" sets the flag; "1" or "True" count as false.
    d->preprocess = attrs.value(QLatin1String("preprocess")) == QLatin1String("true");
}

ScriptProjectFile::ScriptProjectFile(const ScriptProjectFile &other) = default;
ScriptProjectFile &ScriptProjectFile::operator=(const ScriptProjectFile &other) = default;
ScriptProjectFile::~ScriptProjectFile() = default;

bool ScriptProjectFile::operator==(const ScriptProjectFile &other) const
{
    // Copies that still share a block are equal without looking at the fields; otherwise all six
    // fields must match.
    return d == other.d
        || (d->path == other.d->path && d->alias == other.d->alias && d->type == other.d->type
            && d->preprocess == other.d->preprocess && d->loadFlags == other.d->loadFlags
            && d->hash == other.d->hash);
}

QString ScriptProjectFile::path() const { return d->path; }
void ScriptProjectFile::setPath(const QString &path) { d->path = path; }
QString ScriptProjectFile::alias() const { return d->alias; }
void ScriptProjectFile::setAlias(const QString &alias) { d->alias = alias; }
int ScriptProjectFile::type() const { return d->type; }
void ScriptProjectFile::setType(int type) { d->type = type; }
bool ScriptProjectFile::preprocess() const { return d->preprocess; }
void ScriptProjectFile::setPreprocess(bool preprocess) { d->preprocess = preprocess; }
int ScriptProjectFile::loadFlags() const { return d->loadFlags; }
void ScriptProjectFile::setLoadFlags(int flags) { d->loadFlags = flags; }
QString ScriptProjectFile::contentDigest(const QByteArray &content)
{
    // SHA-256 gives 32 bytes, so the text is 64 characters long, also for empty content.
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

QString ScriptProjectFile::hash() const { return d->hash; }
void ScriptProjectFile::setHash(const QString &hash) { d->hash = hash; }

void ScriptProjectFile::serialize(QXmlStreamWriter &writer) const
{
    writer.writeStartElement(QStringLiteral("File"));
    writer.writeAttribute(QStringLiteral("path"), d->path);
    // Path and hash are written even when empty, unlike the optional attributes below.
    writer.writeAttribute(QStringLiteral("hash"), d->hash);
    if (!d->alias.isEmpty())
        writer.writeAttribute(QStringLiteral("alias"), d->alias);
    if (d->loadFlags != 0)
        writer.writeAttribute(QStringLiteral("load_flag"), QString::number(d->loadFlags));
    // A number without a table row, such as 0 or 10, gives an empty name and so no type attribute.
    const QString type = typeName(d->type);
    if (!type.isEmpty())
        writer.writeAttribute(QStringLiteral("type"), type);
    if (d->preprocess)
        writer.writeAttribute(QStringLiteral("preprocess"), QStringLiteral("true"));
    writer.writeEndElement();
}

QString ScriptProjectFile::typeName(int type)
{
    for (const TypeName &t : kTypeNames) {
        if (t.type == type)
            return QLatin1String(t.name);
    }
    return QString();
}

ScriptProjectFile &ScriptProjectFile::nullFile()
{
    // Built on the first call and then shared by all callers, which get a reference to the same
    // object.
    static ScriptProjectFile file;
    return file;
}
