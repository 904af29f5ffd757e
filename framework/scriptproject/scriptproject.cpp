/*
 * Keeps a script project's descriptor in one shared record and converts it to and from a Project
 * XML document. load() first judges an embedded signature on the raw bytes, then reads the root's
 * attributes, then hands the root's children to section readers; an error in the stream ends the
 * reading and turns the whole load into a failure. serialize() writes the same structure back, and
 * sign() serialises a copy whose file entries carry fresh digests. Files live in a list with a
 * path index beside it, and the two have to be kept in step.
 */
#include "scriptproject.h"

#include "base64.h"
#include "certificate.h"
#include "csignature.h"
#include "fileio.h"
#include "quvsigner.h"
#include "scriptprojectfileloader.h"
#include "variant.h"
#include "version.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QImageReader>
#include <QSharedData>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

class ScriptProjectData : public QSharedData
{
public:
    ScriptProject::Error error = ScriptProject::NoError;
    QString errorString;
    ScriptProject::ProjectType type = ScriptProject::ClientScript;
    int loadFlags = 0;
    QString name;
    QString caption;
    QImage icon;
    QString projectVersion;
    Version minimalClientVersion;
    QString description;
    QString author;
    QString defaultMainFunction;
    bool encrypted = false;
    bool isSigned = false;
    CSignature signature;
    QList<ScriptProjectFile> files;
    // Maps a path to its position in files. addFile and setFiles maintain it; a path, an order or
    // a length changed through filesRef() leaves it as it was.
    QMap<QString, int> fileIndex;
    ScriptProject::PermissionMap permissions;
    QList<ScriptAuthorizationDef> authorizations;
    // Keyed by load flag, one function name per flag; as a sorted map it is written in ascending
    // order of the flags.
    QMap<int, QString> mains;
    QList<ScriptProjectLibrary> libraries;
    // Empty until loadFromFile succeeds or setFileName or copyHeaderData gives one; sign()
    // computes the files' digests when it is set.
    QString fileName;
};

namespace {

struct TypeName
{
    ScriptProject::ProjectType type;
    const char *name;
};

// Pairs a type with its spelling in the project_type attribute. The table serves both reading and
// writing, so a type without a row is written without the attribute.
const TypeName kTypeNames[] = {
    {ScriptProject::ClientScript, "ClientScript"},
    {ScriptProject::AutomationScript, "AutomationScript"},
    {ScriptProject::ScriptRunner, "ScriptRunner"},
    {ScriptProject::Form, "Form"},
    {ScriptProject::Report, "Report"},
    {ScriptProject::Plugin, "Plugin"},
    {ScriptProject::ExchangePlugin, "ExchangePlugin"},
    {ScriptProject::SignaturePlugin, "SignaturePlugin"},
    {ScriptProject::ArchivePlugin, "ArchivePlugin"},
    {ScriptProject::TimestampPlugin, "TimestampPlugin"},
    {ScriptProject::AuthenticationPlugin, "AuthenticationPlugin"},
    {ScriptProject::MessagingPlugin, "MessagingPlugin"},
    {ScriptProject::Library, "Library"},
};

// An icon is a small picture; a descriptor that claims a huge one is refused before any pixel
// memory is taken.
const qint64 kMaxIconPixels = 4096 * 4096;

const QString kGeneration = QStringLiteral("zarn");
const QString kImageType = QStringLiteral("QImage");

QString translated(const char *key)
{
    return QCoreApplication::translate("ScriptProject", key);
}

QString typeName(int type)
{
    for (const TypeName &t : kTypeNames) {
        if (t.type == type)
            return QLatin1String(t.name);
    }
    return QString();
}

// The icon element in the typed-value form: type "QImage", text the Base64 of a PNG file.
void writeIcon(QXmlStreamWriter &writer, const QImage &icon)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    icon.save(&buffer, "PNG");
    writer.writeStartElement(QStringLiteral("Icon"));
    writer.writeAttribute(QStringLiteral("type"), kImageType);
    writer.writeCharacters(QString::fromLatin1(png.toBase64()));
    writer.writeEndElement();
}

// Measures the picture from its header before decoding. The limit is 16777216 pixels: 8192 x 2048
// is just accepted, 5000 x 4000 with 20000000 is not.
QImage imageFromBytes(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // One side is widened to qint64 first, because 65536 x 65536 is 4294967296 and would overflow
    // an int.
    if (size.isValid() && qint64(size.width()) * size.height() > kMaxIconPixels) {
        qWarning().noquote() << "ScriptProject::load(): icon too large" << size;
        return QImage();
    }
    return reader.read();
}

// An icon from writeIcon has the type QImage and Base64 text; other typed values go through
// Variant::readVariant, and both an image and raw bytes are accepted from it. A null image stands
// for everything else.
QImage readIcon(QXmlStreamReader &reader)
{
    if (reader.attributes().value(QLatin1String("type")) == kImageType) {
        const QByteArray bytes = QByteArray::fromBase64(
            reader.readElementText(QXmlStreamReader::SkipChildElements).toLatin1());
        return imageFromBytes(bytes);
    }
    const QVariant value = Variant::readVariant(reader, QStringLiteral("Icon"));
    if (value.userType() == QMetaType::QImage)
        return value.value<QImage>();
    if (value.userType() == QMetaType::QByteArray)
        return imageFromBytes(value.toByteArray());
    return QImage();
}

// The declaration has to be the first thing in the document, so formatting is off while it is
// written, as it would put a line break in front. The indent of -1 stands for one tab per level
// once formatting is on.
void writeDeclaration(QXmlStreamWriter &writer)
{
    writer.setAutoFormatting(false);
    writer.setAutoFormattingIndent(-1);
    writer.writeProcessingInstruction(QStringLiteral("xml"),
                                      QStringLiteral("version=\"1.0\" encoding=\"UTF-8\""));
    writer.setAutoFormatting(true);
}

} // namespace

ScriptProject::ScriptProject(ProjectType type)
    : d(new ScriptProjectData)
{
    d->type = type;
}

ScriptProject::ScriptProject(const QByteArray &data)
    : d(new ScriptProjectData)
{
    load(data);
}

ScriptProject::ScriptProject(const ScriptProject &other) = default;
ScriptProject &ScriptProject::operator=(const ScriptProject &other) = default;
ScriptProject::~ScriptProject() = default;

// Condenses the first signature, index 0, and its certificate into a record; further signatures
// are not looked at. certState is the caller's verdict on the certificate and is stored as given,
// while the signature counts as valid when the signer reports exactly 1.
CSignature ScriptProject::signerRecord(const QUVSigner &signer, int certState)
{
    const QByteArray certBytes = signer.getCertificate(0);
    const Certificate cert(certBytes);
    CSignature sig;
    sig.setType(1);
    sig.setCert(certBytes);
    sig.setCertHash(cert.certHash());
    sig.setCertSubjectName(cert.subjectName());
    sig.setCertIssuerName(cert.issuerName());
    sig.setCertValidFrom(cert.validFrom());
    sig.setCertValidTo(cert.validTo());
    sig.setName(cert.subjectName());
    sig.setDateVerified(QDateTime::currentDateTime());
    sig.setSignDate(signer.getSigningTime(0));
    sig.setSignHash(signer.getSignatureHash(0));
    sig.setMessageDigest(signer.getMessageDigest(0));
    sig.setValidSig(signer.getSignatureValidity(0) == 1);
    sig.setValidCert(certState);
    sig.setSignatureType(1);
    return sig;
}

bool ScriptProject::load(const QByteArray &data)
{
    qDebug().noquote() << "ScriptProject::load(): begin;" << data.size();
    // The section readers insert into these containers, so entries of an earlier load would mix
    // with the new ones.
    d->permissions.clear();
    d->authorizations.clear();
    d->mains.clear();
    // Works on the untouched bytes, because a signature check needs the document as it was signed.
    readSignature(data);

    QXmlStreamReader reader(data);
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("Project")) {
        // The raw bytes are not logged: a descriptor may be large and is the project's own.
        qWarning().noquote() << "ScriptProject::load(): error" << reader.errorString()
                             << "size" << data.size();
        setError(NotAProject, translated("FILE_IS_NOT_A_PROJECT"));
        return false;
    }
    bool legacy = false;
    // The error is already set when this returns false; legacy is passed on, because old
    // descriptors need a different default in readFiles.
    if (!readHeader(reader.attributes(), &legacy))
        return false;
    // Each section reader has to leave the stream on the section's end tag; otherwise the next
    // call would take a nested element for a section or end the loop early.
    while (reader.readNextStartElement()) {
        const QString element = reader.name().toString();
        qDebug().noquote() << "ScriptProject::load(): begin element" << element;
        readSection(reader, element, legacy);
        qDebug().noquote() << "ScriptProject::load(): end element" << reader.name();
        if (reader.hasError())
            break;
    }

    if (reader.hasError()) {
        // A cut-off or broken document is no project: running the part that happened to be
        // readable would run a different project from the one its author wrote.
        qWarning().noquote() << "ScriptProject::load(): error" << reader.errorString() << "at line"
                             << reader.lineNumber();
        setError(NotAProject, translated("FILE_IS_NOT_A_PROJECT") + QLatin1Char(' ') + reader.errorString());
        return false;
    }
    qDebug().noquote() << "ScriptProject::load(): end";
    return true;
}

void ScriptProject::readSignature(const QByteArray &data)
{
    // Says that a signature is present, not that it holds; the latter is found in the record from
    // signature().
    d->isSigned = QUVSigner::isSignedXml(data);
    qDebug().noquote() << "ScriptProject::load(): signed" << (d->isSigned ? "true" : "false");
    if (d->isSigned) {
        // The verdict does not stop the load: whoever runs the project judges the record.
        QUVSigner signer;
        signer.xmlVerify(data);
        d->signature = signerRecord(signer, 0);
    }
}

bool ScriptProject::readHeader(const QXmlStreamAttributes &attrs, bool *legacy)
{
    qDebug().noquote() << "ScriptProject::load(): qsProjectType=" << attrs.value(QLatin1String("project_type"));
    // Checked before a field is touched, so a document of another generation leaves the header
    // fields as they were.
    if (attrs.value(QLatin1String("generation")) != kGeneration) {
        qWarning().noquote() << "ScriptProject::load(): not a zarn project";
        setError(NotAZarnProject, translated("PROJECT_IS_NOT_AN_QUV_ZARN_PROJECT"));
        return false;
    }

    *legacy = attrs.value(QLatin1String("version")) == QLatin1String("1.0");
    d->loadFlags = attrs.value(QLatin1String("load_flag")).toInt();
    d->name = attrs.value(QLatin1String("name")).toString();
    d->caption = attrs.value(QLatin1String("caption")).toString();
    d->projectVersion = attrs.value(QLatin1String("project_version")).toString();
    d->description = attrs.value(QLatin1String("description")).toString();
    d->author = attrs.value(QLatin1String("author")).toString();
    d->minimalClientVersion = Version(attrs.value(QLatin1String("minimal_client_version")).toString());
    d->encrypted = attrs.value(QLatin1String("encrypted")) == QLatin1String("true");
    const QStringRef type = attrs.value(QLatin1String("project_type"));
    // An unknown or missing type name matches no row and leaves the type the object had,
    // ClientScript if it was built from bytes.
    for (const TypeName &t : kTypeNames) {
        if (type == QLatin1String(t.name)) {
            d->type = t.type;
            break;
        }
    }
    qDebug().noquote() << "ScriptProject::load(): name=" << d->name;
    qDebug().noquote() << "ScriptProject::load(): qsProjectType=" << type;
    d->defaultMainFunction = attrs.value(QLatin1String("main_function")).toString();
    // Comes after the type and the load flags are read, as it may change both.
    if (*legacy)
        upgradeLegacyHeader(attrs);
    return true;
}

// Old descriptors had one server main function and told client from automation projects by
// their type; both kinds are client scripts now, told apart by load flags.
void ScriptProject::upgradeLegacyHeader(const QXmlStreamAttributes &attrs)
{
    const QString serverMain = attrs.value(QLatin1String("main_function_server")).toString();
    // Stored under flag 2; a Mains section read later replaces it if it has an entry for the same
    // flag.
    if (!serverMain.isEmpty())
        d->mains.insert(2, serverMain);
    // Flags are added with OR, so those from the file survive: an AutomationScript with load_flag
    // 4 becomes a ClientScript with 6.
    if (d->type == ClientScript) {
        d->loadFlags |= 1;
    } else if (d->type == AutomationScript) {
        d->type = ClientScript;
        d->loadFlags |= 2;
    }
}

// One child of the root; what it reads stops at the reader's first error, which load then
// reports.
void ScriptProject::readSection(QXmlStreamReader &reader, const QString &element, bool legacy)
{
    // Sections are told apart by name, so their order in the document does not matter; an unknown
    // one is skipped with its whole content.
    if (element == QLatin1String("Files"))
        readFiles(reader, legacy);
    else if (element == QLatin1String("Mains"))
        readMains(reader);
    else if (element == QLatin1String("Permissions"))
        readPermissions(reader);
    else if (element == QLatin1String("Icon"))
        d->icon = readIcon(reader);
    else if (element == QLatin1String("ScriptAuthorizations"))
        readAuthorizations(reader);
    else if (element == QLatin1String("Libraries"))
        readLibraries(reader);
    else
        reader.skipCurrentElement();
}

void ScriptProject::readFiles(QXmlStreamReader &reader, bool legacy)
{
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("File")) {
            ScriptProjectFile file(reader);
            // A file of an old descriptor without load flags gets the sixteen low bits set, so
            // that a test for one of these flags succeeds.
            if (legacy && file.loadFlags() == 0)
                file.setLoadFlags(0xffff);
            addFile(file);
        }
        // Runs after a File element too, so the ScriptProjectFile constructor has to leave the
        // reader inside that element; were its end tag already consumed, this would skip the rest
        // of Files.
        reader.skipCurrentElement();
    }
}

void ScriptProject::readMains(QXmlStreamReader &reader)
{
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("Main")) {
            // Taken before the text is read, because readElementText moves the reader to the end
            // tag, where the attributes are gone. A second Main with the same flag replaces the
            // first.
            const int flag = reader.attributes().value(QLatin1String("load_flag")).toInt();
            d->mains.insert(flag, reader.readElementText(QXmlStreamReader::SkipChildElements));
        } else {
            reader.skipCurrentElement();
        }
    }
}

void ScriptProject::readPermissions(QXmlStreamReader &reader)
{
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("Certificate")) {
            const int flags = reader.attributes().value(QLatin1String("permissions")).toInt();
            const QString text = reader.readElementText(QXmlStreamReader::SkipChildElements);
            // The key is the decoded certificate, so the lookups compare bytes, not Base64 text;
            // an entry repeated for one certificate replaces the earlier one.
            d->permissions.insert(QByteArray::fromBase64(text.toUtf8()), Permissions(QFlag(flags)));
        } else {
            reader.skipCurrentElement();
        }
    }
}

void ScriptProject::readAuthorizations(QXmlStreamReader &reader)
{
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("Authorization")) {
            ScriptAuthorizationDef def;
            // The name is already known to match, so a false result comes from a stream error; the
            // loop ends and load() reports it.
            if (def.deserialize(reader))
                d->authorizations.append(def);
            else if (reader.hasError())
                break;
        } else {
            reader.skipCurrentElement();
        }
    }
}

void ScriptProject::readLibraries(QXmlStreamReader &reader)
{
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("Library"))
            d->libraries.append(ScriptProjectLibrary(reader));
        reader.skipCurrentElement();
    }
}

bool ScriptProject::loadFromFile(const QString &path)
{
    QFile file(path);
    QByteArray data;
    if (file.open(QIODevice::ReadOnly))
        data = file.readAll();
    // Covers both a file that did not open and a read that broke off, since readAll itself returns
    // what it got without a sign of failure.
    if (!file.isOpen() || file.error() != QFileDevice::NoError) {
        qWarning().noquote() << "ScriptProject::loadFromFile():" << path << ", error" << file.errorString();
        setError(NotAProject, translated("FAILED_TO_READ_PROJECT") + QLatin1Char(' ') + file.errorString());
        return false;
    }
    if (!load(data))
        return false;
    // Set after a successful load, so a failed one leaves the former path in place.
    d->fileName = path;
    return true;
}

namespace {

// The Project element's attributes: those that are always written, and the others only when set.
void writeProjectAttributes(QXmlStreamWriter &writer, const ScriptProjectData &p)
{
    // An old descriptor saved again becomes 2.0; its flags were converted on loading and are not
    // converted a second time.
    writer.writeAttribute(QStringLiteral("version"), QStringLiteral("2.0"));
    writer.writeAttribute(QStringLiteral("generation"), kGeneration);
    writer.writeAttribute(QStringLiteral("name"), p.name);
    // Zero and empty strings are left out, since a missing attribute reads back as the same value.
    if (p.loadFlags != 0)
        writer.writeAttribute(QStringLiteral("load_flag"), QString::number(p.loadFlags));
    if (!p.projectVersion.isEmpty())
        writer.writeAttribute(QStringLiteral("project_version"), p.projectVersion);
    if (!p.minimalClientVersion.isNull())
        writer.writeAttribute(QStringLiteral("minimal_client_version"), p.minimalClientVersion.toString());
    if (!p.caption.isEmpty())
        writer.writeAttribute(QStringLiteral("caption"), p.caption);
    if (!p.description.isEmpty())
        writer.writeAttribute(QStringLiteral("description"), p.description);
    if (!p.author.isEmpty())
        writer.writeAttribute(QStringLiteral("author"), p.author);
    writer.writeAttribute(QStringLiteral("encrypted"), p.encrypted ? QStringLiteral("true") : QStringLiteral("false"));
    const QString type = typeName(p.type);
    if (!type.isEmpty())
        writer.writeAttribute(QStringLiteral("project_type"), type);
    if (!p.defaultMainFunction.isEmpty())
        writer.writeAttribute(QStringLiteral("main_function"), p.defaultMainFunction);
}

// The main function of each load flag; a flag without one is left out.
void writeMains(QXmlStreamWriter &writer, const ScriptProjectData &p)
{
    if (p.mains.isEmpty())
        return;
    writer.writeStartElement(QStringLiteral("Mains"));
    for (auto it = p.mains.cbegin(); it != p.mains.cend(); ++it) {
        // setMainFunction with an empty name thus removes a flag from the written descriptor,
        // though the map keeps the entry.
        if (it.value().isEmpty())
            continue;
        writer.writeStartElement(QStringLiteral("Main"));
        writer.writeAttribute(QStringLiteral("load_flag"), QString::number(it.key()));
        writer.writeCharacters(it.value());
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

// Each certificate with the permissions it grants.
void writePermissions(QXmlStreamWriter &writer, const ScriptProjectData &p)
{
    if (p.permissions.isEmpty())
        return;
    writer.writeStartElement(QStringLiteral("Permissions"));
    for (auto it = p.permissions.cbegin(); it != p.permissions.cend(); ++it) {
        writer.writeStartElement(QStringLiteral("Certificate"));
        writer.writeAttribute(QStringLiteral("permissions"), QString::number(uint(int(it.value()))));
        QByteArray text = qToBase64(it.key(), true, QByteArray());
        // The text is cut at a NUL byte, as XML cannot hold one.
        const int nul = text.indexOf('\0');
        if (nul >= 0)
            text.truncate(nul);
        writer.writeCharacters(QString::fromLatin1(text));
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

} // namespace

// Writes the descriptor without a signature and without the path it was loaded from; sign() has
// this output signed. Mains, icon, permissions, authorizations and libraries appear when there is
// something to write, while Files is written even when empty.
QByteArray ScriptProject::serialize() const
{
    QByteArray out;
    QXmlStreamWriter writer(&out);
    writeDeclaration(writer);

    writer.writeStartElement(QStringLiteral("Project"));
    writeProjectAttributes(writer, *d);
    writeMains(writer, *d);
    if (!d->icon.isNull())
        writeIcon(writer, d->icon);

    writer.writeStartElement(QStringLiteral("Files"));
    for (const ScriptProjectFile &file : d->files)
        file.serialize(writer);
    writer.writeEndElement();

    writePermissions(writer, *d);
    if (!d->authorizations.isEmpty()) {
        writer.writeStartElement(QStringLiteral("ScriptAuthorizations"));
        writer.writeAttribute(QStringLiteral("projectName"), d->name);
        for (const ScriptAuthorizationDef &def : d->authorizations)
            def.serialize(writer);
        writer.writeEndElement();
    }

    if (!d->libraries.isEmpty()) {
        writer.writeStartElement(QStringLiteral("Libraries"));
        for (const ScriptProjectLibrary &library : d->libraries)
            library.serialize(writer);
        writer.writeEndElement();
    }

    writer.writeEndElement();
    writer.writeEndDocument();
    return out;
}

// The element is the one that serialize() embeds, here as a document of its own, and it is written
// even without definitions.
QByteArray ScriptProject::authorizationsSerialized() const
{
    QByteArray out;
    QXmlStreamWriter writer(&out);
    writeDeclaration(writer);
    writer.writeStartElement(QStringLiteral("ScriptAuthorizations"));
    writer.writeAttribute(QStringLiteral("projectName"), d->name);
    for (const ScriptAuthorizationDef &def : d->authorizations)
        def.serialize(writer);
    writer.writeEndElement();
    writer.writeEndDocument();
    return out;
}

// Files, their index, permissions and the signature record stay as they are, so the target keeps
// its own content under the other project's header.
void ScriptProject::copyHeaderData(const ScriptProject &other)
{
    d->type = other.d->type;
    d->name = other.d->name;
    d->projectVersion = other.d->projectVersion;
    d->minimalClientVersion = other.d->minimalClientVersion;
    d->fileName = other.d->fileName;
    d->caption = other.d->caption;
    d->description = other.d->description;
    d->icon = other.d->icon;
    d->author = other.d->author;
    d->authorizations = other.d->authorizations;
    d->loadFlags = other.d->loadFlags;
    d->libraries = other.d->libraries;
    d->mains = other.d->mains;
}

ScriptProject::ProjectType ScriptProject::type() const { return d->type; }
void ScriptProject::setType(ProjectType type) { d->type = type; }

// A new plugin type needs a case here as well as a row in kTypeNames; without the case it counts
// as no plugin.
bool ScriptProject::isPlugin() const
{
    switch (d->type) {
    case Plugin:
    case ExchangePlugin:
    case SignaturePlugin:
    case ArchivePlugin:
    case TimestampPlugin:
    case AuthenticationPlugin:
    case MessagingPlugin:
        return true;
    default:
        return false;
    }
}

bool ScriptProject::isForm() const { return d->type == Form; }
bool ScriptProject::isReport() const { return d->type == Report; }
bool ScriptProject::isFormOrReport() const { return d->type == Form || d->type == Report; }
bool ScriptProject::isLibrary() const { return d->type == Library; }

int ScriptProject::loadFlags() const { return d->loadFlags; }
void ScriptProject::setLoadFlags(int flags) { d->loadFlags = flags; }
QString ScriptProject::name() const { return d->name; }
void ScriptProject::setName(const QString &name) { d->name = name; }
QString ScriptProject::caption() const { return d->caption; }
void ScriptProject::setCaption(const QString &caption) { d->caption = caption; }
QImage ScriptProject::icon() const { return d->icon; }
void ScriptProject::setIcon(const QImage &icon) { d->icon = icon; }
QString ScriptProject::projectVersion() const { return d->projectVersion; }
void ScriptProject::setProjectVersion(const QString &version) { d->projectVersion = version; }
Version ScriptProject::minimalClientVersion() const { return d->minimalClientVersion; }
void ScriptProject::setMinimalClientVersion(const Version &version) { d->minimalClientVersion = version; }
QString ScriptProject::description() const { return d->description; }
void ScriptProject::setDescription(const QString &description) { d->description = description; }
QString ScriptProject::author() const { return d->author; }
void ScriptProject::setAuthor(const QString &author) { d->author = author; }
bool ScriptProject::encrypted() const { return d->encrypted; }
void ScriptProject::setEncrypted(bool encrypted) { d->encrypted = encrypted; }
bool ScriptProject::isSigned() const { return d->isSigned; }
CSignature ScriptProject::signature() const { return d->signature; }
QString ScriptProject::defaultMainFunction() const { return d->defaultMainFunction; }
void ScriptProject::setDefaultMainFunction(const QString &function) { d->defaultMainFunction = function; }
QString ScriptProject::fileName() const { return d->fileName; }
void ScriptProject::setFileName(const QString &fileName) { d->fileName = fileName; }
ScriptProject::Error ScriptProject::error() const { return d->error; }
QString ScriptProject::errorString() const { return d->errorString; }

void ScriptProject::setError(Error error, const QString &text)
{
    d->error = error;
    d->errorString = text;
}

QList<ScriptProjectLibrary> ScriptProject::libraries() const { return d->libraries; }
void ScriptProject::setLibraries(const QList<ScriptProjectLibrary> &libraries) { d->libraries = libraries; }
QList<ScriptAuthorizationDef> ScriptProject::authorizations() const { return d->authorizations; }

void ScriptProject::setAuthorizations(const QList<ScriptAuthorizationDef> &authorizations)
{
    d->authorizations = authorizations;
}

// A flag without an entry yields an empty string; defaultMainFunction() is not consulted.
QString ScriptProject::mainFunction(int loadFlag) const
{
    return d->mains.value(loadFlag);
}

void ScriptProject::setMainFunction(int loadFlag, const QString &function)
{
    d->mains.insert(loadFlag, function);
}

QList<ScriptProjectFile> ScriptProject::files() const { return d->files; }
const QList<ScriptProjectFile> &ScriptProject::filesRef() const { return d->files; }
// Suited to editing entries in place, as sign() does with the hashes; setFiles() is the call that
// rebuilds the index after a change of paths or order.
QList<ScriptProjectFile> &ScriptProject::filesRef() { return d->files; }

void ScriptProject::addFile(const ScriptProjectFile &file)
{
    qDebug().noquote() << "ScriptProject::addFile():" << file.path();
    d->files.append(file);
    // A path added twice stays in the list twice, and the index points to the later entry.
    d->fileIndex.insert(file.path(), d->files.size() - 1);
}

void ScriptProject::setFiles(const QList<ScriptProjectFile> &files)
{
    d->fileIndex.clear();
    d->files = files;
    for (int i = 0; i < d->files.size(); ++i)
        d->fileIndex.insert(d->files.at(i).path(), i);
}

ScriptProjectFile ScriptProject::findFile(const QString &path, bool *found, int *index) const
{
    qDebug() << "ScriptProject::findFile():" << d->fileIndex;
    const auto it = d->fileIndex.constFind(path);
    // The position is tested against the list, as entries may have been removed through filesRef()
    // since the index was built.
    const bool ok = it != d->fileIndex.constEnd() && it.value() < d->files.size();
    if (found)
        *found = ok;
    if (!ok)
        return ScriptProjectFile();
    if (index)
        *index = it.value();
    return d->files.at(it.value());
}

// The non-const access detaches this project, so the returned reference points into its own list
// and holds until the list changes. For an unknown path it is ScriptProjectFile::nullFile(), so
// found is to be checked before writing through it.
ScriptProjectFile &ScriptProject::findFileRef(const QString &path, bool *found)
{
    qDebug() << "ScriptProject::findFileRef():" << d->fileIndex;
    const auto it = d->fileIndex.constFind(path);
    const bool ok = it != d->fileIndex.constEnd() && it.value() < d->files.size();
    if (found)
        *found = ok;
    if (!ok)
        return ScriptProjectFile::nullFile();
    return d->files[it.value()];
}

QList<ScriptProjectFile> ScriptProject::filesInPath(const QString &prefix) const
{
    QList<ScriptProjectFile> result;
    for (const ScriptProjectFile &file : d->files) {
        // A plain text comparison: "lib" matches "lib/a.js" and also "library.js", whereas "lib/"
        // matches the first alone.
        if (file.path().startsWith(prefix))
            result.append(file);
    }
    return result;
}

ScriptProject::PermissionMap ScriptProject::permissions() const
{
    return d->permissions;
}

// The argument has to be the same bytes that were used as the key; an unknown certificate has no
// permissions.
ScriptProject::Permissions ScriptProject::permissions(const QByteArray &encodedCertificate) const
{
    return d->permissions.value(encodedCertificate, Permissions());
}

QList<QByteArray> ScriptProject::permissions(Permissions wanted) const
{
    QList<QByteArray> keys;
    for (auto it = d->permissions.cbegin(); it != d->permissions.cend(); ++it) {
        // One shared bit is enough: wanted 3 finds an entry with 2, since 3 & 2 is 2. With wanted
        // 0 nothing is found.
        if (int(it.value() & wanted) != 0)
            keys.append(it.key());
    }
    return keys;
}

void ScriptProject::setPermissions(const QByteArray &encodedCertificate, Permissions flags)
{
    d->permissions.insert(encodedCertificate, flags);
}

bool ScriptProject::checkPermissions(const Certificate &certificate, const QString &password,
                                     Permissions wanted) const
{
    // The permission is looked up first, so for a certificate without one the password is not
    // tried. Here too one shared bit is enough, and checkPassword reports success as 0.
    const auto it = d->permissions.constFind(certificate.certEncoded());
    if (it == d->permissions.cend() || int(it.value() & wanted) == 0)
        return false;
    return certificate.checkPassword(password, false) == 0;
}

QByteArray ScriptProject::sign(const Certificate &certificate, int *status) const
{
    // The signature covers the descriptor only; the digests it carries are what binds the
    // files to it, so a loader can tell a file changed after signing.
    ScriptProject digested(*this);
    // Without a path there is no folder to read from, and the entries are signed with the hashes
    // they already have.
    if (!d->fileName.isEmpty()) {
        const ScriptProjectFileLoader folder(*this);
        for (ScriptProjectFile &file : digested.filesRef()) {
            const QString path = folder.resolvePath(file.path());
            bool ok = false;
            // An unresolvable path leaves ok false, so it is refused like an unreadable file: a
            // signature over a missing digest would not bind that file.
            const QByteArray content = path.isEmpty() ? QByteArray() : fileReadAll(path, &ok);
            if (!ok) {
                qWarning().noquote() << "ScriptProject::sign: project file" << file.path()
                                     << "cannot be read from the project folder, nothing signed";
                if (status)
                    *status = QUVSigner::NoContent;
                return QByteArray();
            }
            // Set in the copy, which detached on the first filesRef(), so this const project keeps
            // its former hashes.
            file.setHash(ScriptProjectFile::contentDigest(content));
        }
    }
    QUVSigner signer(digested.serialize(), nullptr);
    const int result = signer.xmlSignData(certificate, 1, QDateTime::currentDateTime(), false, QStringList());
    if (result != 0)
        qWarning() << "ScriptProject::sign: signing failed, status" << result;
    // status is optional; 0 means success, and the returned bytes count when it is 0.
    if (status)
        *status = result;
    return signer.getSignedData();
}

QDebug operator<<(QDebug debug, const QXmlStreamAttribute &attribute)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "QXmlStreamAttribute(" << attribute.name().toString() << ","
                    << attribute.value().toString() << ")";
    return debug;
}
