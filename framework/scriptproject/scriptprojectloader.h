#ifndef QUV_SCRIPTPROJECTLOADER_H
#define QUV_SCRIPTPROJECTLOADER_H

#include "csignature.h"
#include "scriptproject.h"

#include <QByteArray>
#include <QCache>
#include <QObject>
#include <QString>
#include <QStringList>

// Source of one script project's content for the script runtime: the descriptor, the code
// files in evaluation order, web code and translation files, and any file's bytes through a
// cache of the 100 most recently used files. A concrete loader fills the descriptor (and, when
// it checks signatures, the signer record) in its constructor and reads single files on
// request through loadFile().
class ScriptProjectLoader : public QObject
{
    Q_OBJECT
public:
    explicit ScriptProjectLoader(QObject *parent = nullptr);
    ~ScriptProjectLoader() override;

    virtual QString projectName() const = 0;
    // Paths of the code files to evaluate for these load flags, in evaluation order.
    virtual QStringList codeFiles(int loadFlags) const = 0;
    virtual QStringList webCodeFiles() const = 0;
    virtual QStringList translatorQmFiles() const = 0;
    // The bytes of one project file, empty when it cannot be read (the loader logs why).
    virtual QByteArray loadFile(const QString &path) = 0;

    ScriptProject project() const;
    CSignature signature() const;
    void setError(ScriptProject::Error error, const QString &text);
    QStringList filter() const;
    void setFilter(const QStringList &filter);

    // The file's bytes, read once through loadFile() and then served from the cache; failures
    // are cached too.
    QByteArray getFile(const QString &path);

    // Start page of the project's web front end.
    QByteArray generateWebCodeIndex() const;

    // Folder of the admin theme within the web resources.
    static QString adminThemeName();
    static int cacheSize();

protected:
    void setProject(const ScriptProject &project);
    void setSignature(const CSignature &signature);

    QCache<QString, QByteArray> m_fileCache;
    ScriptProject m_project;
    CSignature m_signature;
    QStringList m_filter;
};

#endif
