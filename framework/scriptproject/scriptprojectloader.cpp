/*
 * Provides what script project loaders have in common: the held project and signature, the filter,
 * a cache of file contents and the HTML page that starts a project's web code. Derived loaders
 * supply the file access: getFile turns to loadFile only when the cache has no entry for the path,
 * and the page builder asks projectName and webCodeFiles. The page refers to the project's scripts
 * by address and does not contain their text.
 */
#include "scriptprojectloader.h"

#include <QDebug>
#include <QUrl>

namespace {

// Counts files, not bytes, because getFile inserts each one at cost 1 whatever its size.
const int kCacheSize = 100;

// toHtmlEscaped converts double quotes as well as angle brackets and ampersands, so the result
// fits both element text and a double-quoted attribute. The bytes are UTF-8, as the page's charset
// line declares.
QByteArray html(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

} // namespace

ScriptProjectLoader::ScriptProjectLoader(QObject *parent)
    : QObject(parent)
    , m_fileCache(kCacheSize)
    , m_project(ScriptProject::ClientScript)
{
}

ScriptProjectLoader::~ScriptProjectLoader() = default;

ScriptProject ScriptProjectLoader::project() const
{
    return m_project;
}

CSignature ScriptProjectLoader::signature() const
{
    return m_signature;
}

void ScriptProjectLoader::setError(ScriptProject::Error error, const QString &text)
{
    m_project.setError(error, text);
}

QStringList ScriptProjectLoader::filter() const
{
    return m_filter;
}

void ScriptProjectLoader::setFilter(const QStringList &filter)
{
    m_filter = filter;
}

void ScriptProjectLoader::setProject(const ScriptProject &project)
{
    m_project = project;
}

void ScriptProjectLoader::setSignature(const CSignature &signature)
{
    m_signature = signature;
}

QString ScriptProjectLoader::adminThemeName()
{
    return QStringLiteral("admin");
}

int ScriptProjectLoader::cacheSize()
{
    return kCacheSize;
}

QByteArray ScriptProjectLoader::getFile(const QString &path)
{
    qDebug().noquote() << "ScriptProjectLoader::getFile:" << path;
    // The pointer belongs to the cache and is null on a miss. Returning by value keeps the
    // caller's bytes valid after the entry is evicted.
    if (const QByteArray *cached = m_fileCache.object(path))
        return *cached;
    qDebug().noquote() << "ScriptProjectLoader::getFile: not cached, load it";
    const QByteArray bytes = loadFile(path);
    // The cache takes ownership of the new array, which shares its bytes with the returned one.
    // Once 100 files are held, inserting another path drops the least recently used entry.
    m_fileCache.insert(path, new QByteArray(bytes), 1);
    return bytes;
}

QByteArray ScriptProjectLoader::generateWebCodeIndex() const
{
    // Names and paths come from the project's descriptor: they are escaped so that a project
    // cannot put markup into the page or break out of an attribute.
    const QByteArray theme = "theme/" + html(adminThemeName()) + "/";
    QByteArray page;
    // Captures the page by reference and appends to it, so the order of the calls below is the
    // order of the page.
    auto line = [&page](const QByteArray &text) {
        page += text;
        page += '\n';
    };
    line("<!DOCTYPE html>");
    line("<html lang=\"en\">");
    line("<head>");
    line("<meta charset=\"utf-8\">");
    line("<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">");
    line("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
         "minimum-scale=1.0, user-scalable=no\" />");
    line("<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">");
    line("<meta name=\"apple-mobile-web-app-title\" content=\"" + html(projectName()) + "\">");
    line("<title>" + html(projectName()) + "</title>");
    line("<link href=\"" + theme + "bootstrap/dist/css/bootstrap.min.css\" rel=\"stylesheet\">");
    line("<link href=\"" + theme + "css/animate.css\" rel=\"stylesheet\">");
    line("<link href=\"" + theme + "css/style.css\" rel=\"stylesheet\">");
    line("<link href=\"" + theme + "css/colors/default.css\" id=\"theme\" rel=\"stylesheet\">");
    line("<link href=\"" + theme
         + "less/icons/material-design-iconic-font/css/materialdesignicons.min.css\" rel=\"stylesheet\">");
    line("<link href=\"icons/Custom-Icons/style.css\" rel=\"stylesheet\">");
    line("<link href=\"theme/plugins/bower_components/sweetalert/sweetalert.css\" rel=\"stylesheet\">");
    line("<link href=\"WebComponents.css\" rel=\"stylesheet\">");
    line("<link href=\"quvmobile.css\" rel=\"stylesheet\">");
    // Scripts without async or defer run in document order, so these are loaded before the
    // project's own files, which follow. The bracketed part of a name goes into the page as it
    // stands; nothing in this method replaces it.
    static const char *const kScripts[] = {
        "compatibility.js", "pdf.js", "mark.es6.min.js", "fuse.min.js", "html2canvas.min.js",
        "modern-screenshot.min.js", "paper-full.min.js", "bson.bundle.js", "translations.js",
        "WebComponents[QUVCLIENT_VERSION_STRING].js", "scriptprojectfrontend[QUVCLIENT_VERSION_STRING].js",
    };
    // The first piece has to be a QByteArray, since + cannot join two plain C strings.
    for (const char *script : kScripts)
        line(QByteArray("<script type=\"text/javascript\" src=\"") + script + "\"></script>");
    const QStringList webFiles = webCodeFiles();
    for (const QString &file : webFiles) {
        // The path stays a path (its "/" kept); the name is one query value.
        const QByteArray src = QUrl::toPercentEncoding(file, "/") + "?scriptproject="
            + QUrl::toPercentEncoding(projectName());
        // Percent-encoding leaves no quotes, angle brackets or ampersands, so src needs no html()
        // call. The file "my app/a.js" of a project "R&D" gives
        // "my%20app/a.js?scriptproject=R%26D".
        line("<script type=\"text/javascript\" src=\"" + src + "\"></script>");
    }
    line("<script type=\"text/javascript\">");
    // Placed after the project's scripts so that an appClass set by one of them is kept; the
    // default is filled in only when there is none.
    line("    if( !qz.application.Application.appClass ) qz.application.Application.appClass = "
         "scriptproject.Application;");
    line("    window.onload = qz.application.Application.startup;");
    line("</script>");
    line("</head>");
    line("<body>");
    line("</body>");
    line("</html>");
    return page;
}
