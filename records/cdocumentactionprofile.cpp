/*
 * Holds the origin of an audit action in a shared data block and moves it to and from XML.
 * Constructing or copying a profile runs init, which registers the type on first use and stamps
 * the current application name. toXml and fromXml go through Variant, which is given saveStream
 * and loadStream at that registration. The process name is not written, so a loaded profile
 * carries the name of the process that loads it.
 */
#include "cdocumentactionprofile.h"

#include "recordxml.h"
#include "variant.h"

#include <QCoreApplication>
#include <QSharedData>

class CDocumentActionProfileData : public QSharedData
{
public:
    // Held as int, the form in which saveStream writes it and loadStream reads it; caller() casts
    // it back.
    int caller = CDocumentActionProfile::Unknown;
    QString processName;
    QString projectName;
    QString projectFunction;
    QString callingProcessName;
};

namespace {

bool registered = false;

// The position of a name is its case number in loadStream, and saveStream writes the same
// spellings, so change the three together.
const QStringList &elementNames()
{
    static const QStringList names{"caller", "projectName", "projectFunction", "callingProcessName"};
    return names;
}

} // namespace

CDocumentActionProfile::CDocumentActionProfile()
    : d(new CDocumentActionProfileData)
{
    init();
}

// Delegates first, so the data block exists and init has run before the caller is set.
CDocumentActionProfile::CDocumentActionProfile(Caller caller)
    : CDocumentActionProfile()
{
    d->caller = caller;
}

// Shares the other's data only until init writes the process name. That write through
// QSharedDataPointer detaches, so the original keeps its own name.
CDocumentActionProfile::CDocumentActionProfile(const CDocumentActionProfile &other)
    : d(other.d)
{
    init();
}

// Assignment takes the other profile as it is, its process name included.
CDocumentActionProfile &CDocumentActionProfile::operator=(const CDocumentActionProfile &other) = default;
// Defined here because destroying the shared pointer needs the complete data class, which the
// header only declares.
CDocumentActionProfile::~CDocumentActionProfile() = default;

void CDocumentActionProfile::init()
{
    if (!registered) {
        // Set before the registration, so that a profile constructed while it runs would not start
        // it again.
        registered = true;
        qRegisterMetaType<CDocumentActionProfile>("CDocumentActionProfile");
        Variant::registerStreamOperators("CDocumentActionProfile", &CDocumentActionProfile::saveStream,
                                         &CDocumentActionProfile::loadStream);
    }
    // Taken at construction: an application name set later does not reach profiles that already
    // exist.
    d->processName = QCoreApplication::applicationName();
}

CDocumentActionProfile::Caller CDocumentActionProfile::caller() const { return Caller(d->caller); }
QString CDocumentActionProfile::processName() const { return d->processName; }
QString CDocumentActionProfile::projectName() const { return d->projectName; }
QString CDocumentActionProfile::projectFunction() const { return d->projectFunction; }
QString CDocumentActionProfile::callingProcessName() const { return d->callingProcessName; }

QByteArray CDocumentActionProfile::toXml() const
{
    return Variant::variantToByteArrayStream(QVariant::fromValue(*this), QString());
}

CDocumentActionProfile CDocumentActionProfile::fromXml(const QByteArray &bytes)
{
    const QVariant value = Variant::byteArrayToVariantStream(bytes);
    return RecordXml::valueOr<CDocumentActionProfile>(value);
}

void CDocumentActionProfile::saveStream(QXmlStreamWriter &writer, const QVariant &value)
{
    const CDocumentActionProfile profile = RecordXml::valueOr<CDocumentActionProfile>(value);
    RecordXml::writeStream(writer, {
                                       {"caller", int(profile.caller())},
                                       {"projectName", profile.projectName()},
                                       {"projectFunction", profile.projectFunction()},
                                       {"callingProcessName", profile.callingProcessName()},
                                   });
}

QVariant CDocumentActionProfile::loadStream(QXmlStreamReader &reader)
{
    CDocumentActionProfile profile;
    RecordXml::readStream(reader, elementNames(), [&profile](const QString &name, const QVariant &v) {
        // "projectFunction" has index 2 and so fills projectFunction in case 2; an unlisted name
        // gives -1 and is ignored.
        switch (elementNames().indexOf(name)) {
        case 0: profile.d->caller = v.toInt(); break;
        case 1: profile.d->projectName = v.toString(); break;
        case 2: profile.d->projectFunction = v.toString(); break;
        case 3: profile.d->callingProcessName = v.toString(); break;
        default: break;
        }
    });
    return QVariant::fromValue(profile);
}
