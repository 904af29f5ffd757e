/*
 * Serves a script project from plain files on disk, with the descriptor's file list as the index.
 * The listing methods only walk that list and return paths without touching the disk. loadFile
 * sends a path through two checks before reading: the project must list it, and resolvePath must
 * turn it into a file name that is not empty. Failures there are logged as warnings, not thrown.
 */
#include "scriptprojectfileloader.h"

#include "fileio.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

ScriptProjectFileLoader::ScriptProjectFileLoader(QObject *parent)
    : ScriptProjectLoader(parent)
{
}

ScriptProjectFileLoader::ScriptProjectFileLoader(const ScriptProject &project, QObject *parent)
    : ScriptProjectLoader(parent)
{
    setProject(project);
}

ScriptProjectFileLoader::~ScriptProjectFileLoader() = default;

QString ScriptProjectFileLoader::projectName() const
{
    return m_project.name();
}

QStringList ScriptProjectFileLoader::codeFiles(int loadFlags) const
{
    qDebug().noquote() << "ScriptProjectFileLoader::codeFiles(): filter" << m_filter << ", flags=" << loadFlags;
    QStringList result;
    for (const ScriptProjectFile &file : m_project.filesRef()) {
        const QString path = file.path();
        // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole path; "src/main.js"
        // gives "main.js".
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        qDebug().noquote() << "ScriptProjectFileLoader::codeFiles(): next" << path << name << file.type()
                           << file.loadFlags() << file.preprocess();
        if (file.type() != ScriptProjectFile::Code)
            continue;
        // An empty filter lets every code file through. Otherwise an entry may hold either the
        // full listed path or just the file name.
        if (!m_filter.isEmpty() && !m_filter.contains(path) && !m_filter.contains(name))
            continue;
        // A zero argument switches this check off. Otherwise one common bit is enough: 6 accepts a
        // file with flags 2, but not one with 1 or 0.
        if (loadFlags != 0 && (loadFlags & file.loadFlags()) == 0)
            continue;
        // Preprocess files go ahead of the others, and prepending reverses their own order: a, P1,
        // b, P2 in the descriptor gives P2, P1, a, b.
        if (file.preprocess())
            result.prepend(path);
        else
            result.append(path);
    }
    qDebug().noquote() << "ScriptProjectFileLoader::codeFiles():" << result;
    return result;
}

QStringList ScriptProjectFileLoader::filesOfType(int type) const
{
    QStringList result;
    for (const ScriptProjectFile &file : m_project.filesRef()) {
        if (file.type() == type)
            result.append(file.path());
    }
    return result;
}

QStringList ScriptProjectFileLoader::webCodeFiles() const
{
    return filesOfType(ScriptProjectFile::WebCode);
}

QStringList ScriptProjectFileLoader::translatorQmFiles() const
{
    return filesOfType(ScriptProjectFile::TranslationQm);
}

QString ScriptProjectFileLoader::resolvePath(const QString &path) const
{
    const QString descriptor = m_project.fileName();
    if (descriptor.isEmpty())
        return QFileInfo(path).isAbsolute() ? path : QDir::current().absoluteFilePath(path);

    const QDir folder = QFileInfo(descriptor).absoluteDir();
    // absoluteFilePath keeps an absolute path as it is, and cleanPath folds ".." steps in the text
    // only. The candidate may therefore still lie outside the folder, which the comparison below
    // decides.
    const QString candidate = QDir::cleanPath(folder.absoluteFilePath(path));
    // Compared after resolving links on both sides, so that neither "..", a link inside the
    // project nor a linked project folder can lead the comparison astray.
    const QString root = folder.canonicalPath();
    const QString real = QFileInfo(candidate).canonicalFilePath();
    // Canonical paths are empty for something that does not exist, so a missing file ends here
    // too, not only one outside the folder.
    if (root.isEmpty() || real.isEmpty())
        return QString();
    // The added slash keeps out sibling folders with a longer name: for the root "/p/app", the
    // file "/p/app2/x.js" does not match.
    if (!real.startsWith(root + QLatin1Char('/')))
        return QString();
    return real;
}

QByteArray ScriptProjectFileLoader::loadFile(const QString &path)
{
    qDebug().noquote() << "ScriptProjectFileLoader::loadFile():" << path;
    bool found = false;
    // Called for its found flag alone; the entry it returns is not needed.
    m_project.findFile(path, &found);
    if (!found) {
        qWarning().noquote() << "ScriptProjectFileLoader::loadFile(): file not found in project" << path;
        return QByteArray();
    }
    const QString fileName = resolvePath(path);
    if (fileName.isEmpty()) {
        qWarning().noquote() << "ScriptProjectFileLoader::loadFile(): file missing or outside the project folder"
                             << path;
        return QByteArray();
    }
    qDebug().noquote() << "ScriptProjectFileLoader::loadFile(): qsFileName=" << fileName;
    bool ok = false;
    const QByteArray bytes = fileReadAll(fileName, &ok);
    if (!ok)
        qWarning().noquote() << "ScriptProjectFileLoader::loadFile(): failed to read file" << fileName;
    qDebug().noquote() << "ScriptProjectFileLoader::loadFile():" << bytes.size();
    return bytes;
}
