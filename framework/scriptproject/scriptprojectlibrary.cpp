/*
 * Keeps the name, project path and build type of one library reference in a shared data block and
 * converts them to and from a "Library" XML element. An empty path and a zero build type are
 * omitted on writing and read back as those same defaults, so the values survive a round trip.
 * Setters detach a shared block before writing, so changing one copy leaves the others alone.
 */
#include "scriptprojectlibrary.h"

#include <QSharedData>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

class ScriptProjectLibraryData : public QSharedData
{
public:
    QString name;
    QString projectPath;
    int buildType = 0;
};

ScriptProjectLibrary::ScriptProjectLibrary()
    : d(new ScriptProjectLibraryData)
{
}

ScriptProjectLibrary::ScriptProjectLibrary(const QString &name, const QString &projectPath, int buildType)
    : d(new ScriptProjectLibraryData)
{
    d->name = name;
    d->projectPath = projectPath;
    d->buildType = buildType;
}

ScriptProjectLibrary::ScriptProjectLibrary(QXmlStreamReader &reader)
    : d(new ScriptProjectLibraryData)
{
    const QXmlStreamAttributes attrs = reader.attributes();
    d->name = attrs.value(QLatin1String("name")).toString();
    d->projectPath = attrs.value(QLatin1String("project_path")).toString();
    // A missing or non-numeric attribute gives 0, the same value a default-constructed library
    // has.
    d->buildType = attrs.value(QLatin1String("build_type")).toInt();
}

ScriptProjectLibrary::ScriptProjectLibrary(const ScriptProjectLibrary &other) = default;
ScriptProjectLibrary &ScriptProjectLibrary::operator=(const ScriptProjectLibrary &other) = default;
ScriptProjectLibrary::~ScriptProjectLibrary() = default;

bool ScriptProjectLibrary::operator==(const ScriptProjectLibrary &other) const
{
    // Copies that share a block compare equal at once; separate blocks are equal when all three
    // fields match.
    return d == other.d
        || (d->name == other.d->name && d->projectPath == other.d->projectPath
            && d->buildType == other.d->buildType);
}

QString ScriptProjectLibrary::name() const { return d->name; }
void ScriptProjectLibrary::setName(const QString &name) { d->name = name; }
QString ScriptProjectLibrary::projectPath() const { return d->projectPath; }
void ScriptProjectLibrary::setProjectPath(const QString &path) { d->projectPath = path; }
int ScriptProjectLibrary::buildType() const { return d->buildType; }
void ScriptProjectLibrary::setBuildType(int buildType) { d->buildType = buildType; }

void ScriptProjectLibrary::serialize(QXmlStreamWriter &writer) const
{
    writer.writeStartElement(QStringLiteral("Library"));
    // The name is written even when empty, so the element has at least this attribute.
    writer.writeAttribute(QStringLiteral("name"), d->name);
    if (!d->projectPath.isEmpty())
        writer.writeAttribute(QStringLiteral("project_path"), d->projectPath);
    if (d->buildType != 0)
        writer.writeAttribute(QStringLiteral("build_type"), QString::number(d->buildType));
    writer.writeEndElement();
}
