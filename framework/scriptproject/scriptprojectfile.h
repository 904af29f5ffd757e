#ifndef QUV_SCRIPTPROJECTFILE_H
#define QUV_SCRIPTPROJECTFILE_H

#include <QSharedDataPointer>
#include <QString>

class QXmlStreamReader;
class QXmlStreamWriter;
class ScriptProjectFileData;

// One file of a script project, as one "File" element of the descriptor lists it. Types are
// plain numbers (1 folder, 2 code, 3 form, 4 resource, 5 icon, 6 eform, 7 report,
// 8 translation_ts, 9 translation_qm, 13 web_code; 0 is an empty entry). Implicitly shared.
class ScriptProjectFile
{
public:
    enum FileType {
        Folder = 1,
        Code = 2,
        Form = 3,
        Resource = 4,
        Icon = 5,
        EForm = 6,
        Report = 7,
        TranslationTs = 8,
        TranslationQm = 9,
        WebCode = 13
    };

    ScriptProjectFile();
    ScriptProjectFile(const QString &path, int type, bool preprocess);
    // Reads the attributes of the "File" start element the reader stands on and leaves it there.
    explicit ScriptProjectFile(QXmlStreamReader &reader);
    ScriptProjectFile(const ScriptProjectFile &other);
    ScriptProjectFile &operator=(const ScriptProjectFile &other);
    ~ScriptProjectFile();

    bool operator==(const ScriptProjectFile &other) const;
    bool operator!=(const ScriptProjectFile &other) const { return !(*this == other); }

    QString path() const;
    void setPath(const QString &path);
    QString alias() const;
    void setAlias(const QString &alias);
    int type() const;
    void setType(int type);
    bool preprocess() const;
    void setPreprocess(bool preprocess);
    int loadFlags() const;
    void setLoadFlags(int flags);
    QString hash() const;
    void setHash(const QString &hash);

    void serialize(QXmlStreamWriter &writer) const;

    // Descriptor name of a file type, empty for a value without one.
    static QString typeName(int type);
    // The "hash" that signing writes for a file: lower-case hex SHA-256 of its plain content
    // (after deciphering, for an encrypted project).
    static QString contentDigest(const QByteArray &content);
    // The program-wide empty file that lookups of unknown paths refer to; never modify it.
    static ScriptProjectFile &nullFile();

private:
    QSharedDataPointer<ScriptProjectFileData> d;
};

#endif
