#ifndef QUV_SCRIPTPROJECT_H
#define QUV_SCRIPTPROJECT_H

#include "scriptauthorizationdef.h"
#include "scriptprojectfile.h"
#include "scriptprojectlibrary.h"

#include <QByteArray>
#include <QFlags>
#include <QImage>
#include <QList>
#include <QMap>
#include <QSharedDataPointer>
#include <QString>

class Certificate;
class CSignature;
class QDebug;
class QUVSigner;
class QXmlStreamAttribute;
class QXmlStreamAttributes;
class QXmlStreamReader;
class ScriptProjectData;
class Version;

// The descriptor of a script project: its kind, the run contexts it is loaded in, names and
// texts, main functions, files, libraries, certificate permissions, authorization definitions,
// whether the descriptor was signed and by whom, and the last load error. Implicitly shared.
//
// The XML form is written by serialize() and read by load(); see docs/architecture.md
// ("Script projects", the descriptor icon) for what we fixed ourselves (the icon element).
class ScriptProject
{
public:
    enum ProjectType {
        ClientScript = 1,
        AutomationScript = 2,
        ScriptRunner = 4,
        Form = 8,
        Report = 16,
        Plugin = 32,
        ExchangePlugin = 64,
        SignaturePlugin = 128,
        ArchivePlugin = 256,
        TimestampPlugin = 512,
        AuthenticationPlugin = 1024,
        MessagingPlugin = 2048,
        Library = 4096
    };

    enum Error {
        NoError = 0,
        NotAProject = 1,        // no "Project" root, an unreadable file, or a broken document
        ScriptException = 3,    // set by the script runtime when the project's code threw
        NotAZarnProject = 4     // the root's "generation" is not "zarn"
    };

    // Rights of certificates on the project; the bits are the caller's, carried as numbers.
    enum Permission { NoPermission = 0 };
    typedef QFlags<Permission> Permissions;
    typedef QMap<QByteArray, Permissions> PermissionMap;

    explicit ScriptProject(ProjectType type = ClientScript);
    // An empty ClientScript descriptor, then load(data); see error() for the outcome.
    explicit ScriptProject(const QByteArray &data);
    ScriptProject(const ScriptProject &other);
    ScriptProject &operator=(const ScriptProject &other);
    ~ScriptProject();

    bool load(const QByteArray &data);
    bool loadFromFile(const QString &path);
    QByteArray serialize() const;
    QByteArray authorizationsSerialized() const;

    // Copies the header fields (type, names, versions, texts, icon, authorizations, load flags,
    // libraries and mains) of another descriptor, leaving files, permissions, flags and errors.
    void copyHeaderData(const ScriptProject &other);

    ProjectType type() const;
    void setType(ProjectType type);
    bool isPlugin() const;
    bool isForm() const;
    bool isReport() const;
    bool isFormOrReport() const;
    bool isLibrary() const;

    int loadFlags() const;
    void setLoadFlags(int flags);
    QString name() const;
    void setName(const QString &name);
    QString caption() const;
    void setCaption(const QString &caption);
    QImage icon() const;
    void setIcon(const QImage &icon);
    QString projectVersion() const;
    void setProjectVersion(const QString &version);
    Version minimalClientVersion() const;
    void setMinimalClientVersion(const Version &version);
    QString description() const;
    void setDescription(const QString &description);
    QString author() const;
    void setAuthor(const QString &author);
    bool encrypted() const;
    void setEncrypted(bool encrypted);
    bool isSigned() const;
    CSignature signature() const;
    QString defaultMainFunction() const;
    void setDefaultMainFunction(const QString &function);
    QString fileName() const;
    void setFileName(const QString &fileName);
    Error error() const;
    QString errorString() const;
    void setError(Error error, const QString &text);
    QList<ScriptProjectLibrary> libraries() const;
    void setLibraries(const QList<ScriptProjectLibrary> &libraries);
    QList<ScriptAuthorizationDef> authorizations() const;
    void setAuthorizations(const QList<ScriptAuthorizationDef> &authorizations);

    // The main function of exactly this load-flag bit; no fall-back to the default one.
    QString mainFunction(int loadFlag) const;
    void setMainFunction(int loadFlag, const QString &function);

    QList<ScriptProjectFile> files() const;
    const QList<ScriptProjectFile> &filesRef() const;
    // Modifiable list; the path index is not updated.
    QList<ScriptProjectFile> &filesRef();
    void addFile(const ScriptProjectFile &file);
    void setFiles(const QList<ScriptProjectFile> &files);
    ScriptProjectFile findFile(const QString &path, bool *found = nullptr, int *index = nullptr) const;
    // The file in the list, or the shared null file (never to be modified) for an unknown path.
    ScriptProjectFile &findFileRef(const QString &path, bool *found = nullptr);
    QList<ScriptProjectFile> filesInPath(const QString &prefix) const;

    PermissionMap permissions() const;
    // The flags granted to an encoded certificate; 0 when it has no entry.
    Permissions permissions(const QByteArray &encodedCertificate) const;
    // The encoded certificates granted at least one of the wanted bits, in byte order.
    QList<QByteArray> permissions(Permissions wanted) const;
    void setPermissions(const QByteArray &encodedCertificate, Permissions flags);
    // True when the certificate holds one of the wanted rights and the password is the one
    // stored for it; the password is checked only after the rights match.
    bool checkPermissions(const Certificate &certificate, const QString &password, Permissions wanted) const;

    // The descriptor as a signed XML document, signed with the certificate now. The signing
    // status goes to *status when given (0 is success). For a descriptor read from a file
    // (fileName set) each listed file is read from the descriptor's folder and its digest
    // (ScriptProjectFile::contentDigest) written as its "hash"; a file that cannot be read
    // there signs nothing (status QUVSigner::NoContent). Otherwise the hashes stand as set.
    QByteArray sign(const Certificate &certificate, int *status = nullptr) const;

    // The signer record of a signed XML document that `signer` has verified (signer 0), with
    // the given certificate state (1 valid for its authority, -1 not, 0 not judged).
    static CSignature signerRecord(const QUVSigner &signer, int certState);

private:
    // load by phase: the signer record, the root's attributes (false after setting the error),
    // then each child of the root.
    void readSignature(const QByteArray &data);
    bool readHeader(const QXmlStreamAttributes &attrs, bool *legacy);
    void upgradeLegacyHeader(const QXmlStreamAttributes &attrs);
    void readSection(QXmlStreamReader &reader, const QString &element, bool legacy);
    void readFiles(QXmlStreamReader &reader, bool legacy);
    void readMains(QXmlStreamReader &reader);
    void readPermissions(QXmlStreamReader &reader);
    void readAuthorizations(QXmlStreamReader &reader);
    void readLibraries(QXmlStreamReader &reader);

    QSharedDataPointer<ScriptProjectData> d;
};

QDebug operator<<(QDebug debug, const QXmlStreamAttribute &attribute);

#endif
