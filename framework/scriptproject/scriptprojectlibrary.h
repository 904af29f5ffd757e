#ifndef QUV_SCRIPTPROJECTLIBRARY_H
#define QUV_SCRIPTPROJECTLIBRARY_H

#include <QSharedDataPointer>
#include <QString>

class QXmlStreamReader;
class QXmlStreamWriter;
class ScriptProjectLibraryData;

// A library project that a script project uses (one "Library" element of the descriptor).
// Implicitly shared.
class ScriptProjectLibrary
{
public:
    ScriptProjectLibrary();
    ScriptProjectLibrary(const QString &name, const QString &projectPath, int buildType);
    // Reads the attributes of the "Library" start element the reader stands on and leaves it there.
    explicit ScriptProjectLibrary(QXmlStreamReader &reader);
    ScriptProjectLibrary(const ScriptProjectLibrary &other);
    ScriptProjectLibrary &operator=(const ScriptProjectLibrary &other);
    ~ScriptProjectLibrary();

    bool operator==(const ScriptProjectLibrary &other) const;
    bool operator!=(const ScriptProjectLibrary &other) const { return !(*this == other); }

    QString name() const;
    void setName(const QString &name);
    QString projectPath() const;
    void setProjectPath(const QString &path);
    int buildType() const;
    void setBuildType(int buildType);

    void serialize(QXmlStreamWriter &writer) const;

private:
    QSharedDataPointer<ScriptProjectLibraryData> d;
};

#endif
