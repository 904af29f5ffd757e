#ifndef QUV_SCRIPTPROJECTFILELOADER_H
#define QUV_SCRIPTPROJECTFILELOADER_H

#include "scriptprojectloader.h"

// Loader of a project kept as plain files: the descriptor file and the project's files in its
// folder. A descriptor that was read from a file confines the project to that file's folder:
// listed paths that lead outside it (absolute paths elsewhere, ".." steps, links pointing
// out) are not read. A descriptor built in memory, without a file, names its files itself and
// they are read as given (relative ones against the working directory).
class ScriptProjectFileLoader : public ScriptProjectLoader
{
    Q_OBJECT
public:
    explicit ScriptProjectFileLoader(QObject *parent = nullptr);
    explicit ScriptProjectFileLoader(const ScriptProject &project, QObject *parent = nullptr);
    ~ScriptProjectFileLoader() override;

    QString projectName() const override;
    QStringList codeFiles(int loadFlags) const override;
    QStringList webCodeFiles() const override;
    QStringList translatorQmFiles() const override;
    QByteArray loadFile(const QString &path) override;

    // The file that loadFile reads for a listed path, or empty when the path leads outside
    // the project folder.
    QString resolvePath(const QString &path) const;

private:
    QStringList filesOfType(int type) const;
};

#endif
