/*
 * Wraps one QtScript engine, fills its global object with native functions and project values,
 * runs a project's code files in it and publishes QObject trees to its scripts. The native
 * functions are static and find their instance through the QtScript engine's parent, so that
 * parent link has to stay as the constructor sets it. A run goes from translations to code files,
 * then getInfo, then an optional main script, and a failing phase stops the later ones. Each
 * evaluated file's text is kept, so that an error raised afterwards can still be shown with its
 * source line.
 */
#include "cscriptengine.h"

#include "cscriptmanager.h"
#include "cscriptobject.h"
#include "csignature.h"
#include "quvscriptengine.h"
#include "scriptedapplicationinterface.h"
#include "scriptjson.h"
#include "scriptprojectloader.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QMetaEnum>
#include <QPixmap>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValueIterator>
#include <QTranslator>

namespace {

// Compared with the exact class name in descendants(), so a subclass of one of these is found only
// if its own name is listed as well. The constructor copies the list and can extend it from the
// environment.
const char *const kFormClassNames[] = {
    "TextField", "DateTimeField", "DateField", "TimeField", "IntegerField", "DecimalField",
    "BooleanField", "LovField", "ScriptComboField", "ScriptLovField", "DatabaseLovField",
    "DatabaseComboField", "DatabaseTableWidget", "ComboField", "QLineEdit", "QComboBox",
    "QTextEdit", "QPushButton", "QToolButton", "QWidget", "QFrame", "QDialog",
};

const char kRun[] = "CScriptEngine::execProject(QString,QString,int):";

int criteriaTypeId()
{
    // The static initializer registers the type once and later calls return the same id, which
    // fromScriptValueICriteria compares against.
    static const int id = qRegisterMetaType<ICriteria *>("ICriteriaPtr");
    return id;
}

void registerSignatureType()
{
    static const int id = qRegisterMetaType<CSignature>("CSignature");
    Q_UNUSED(id)
}

// File name of a backtrace entry "function() at file:line".
QString backtraceFile(const QString &entry)
{
    // For "run() at main.js:12" the marker is at 5 and the colon at 16, so seven characters from
    // position 9 give "main.js". An entry without the marker, or without a colon after it, gives
    // an empty name, and exceptionLineText() then falls back to the script being evaluated.
    const int at = entry.lastIndexOf(QLatin1String(" at "));
    const int colon = entry.lastIndexOf(QLatin1Char(':'));
    if (at < 0 || colon < at + 4)
        return QString();
    return entry.mid(at + 4, colon - at - 4);
}

QString fileNamePart(const QString &path)
{
    // Without a slash lastIndexOf() gives -1, so the cut starts at 0 and the whole path is
    // returned.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QScriptValue toScriptValueICriteria(QScriptEngine *engine, ICriteria *const &criteria)
{
    // QVariant takes the address of the value to copy, here the address of the pointer. The
    // variant therefore holds the pointer only, and ownership of the criteria object does not move
    // to the script.
    return engine->newVariant(QVariant(criteriaTypeId(), &criteria));
}

void fromScriptValueICriteria(const QScriptValue &value, ICriteria *&criteria)
{
    // Set first, so that each path that finds no usable value leaves the caller with null rather
    // than an old pointer.
    criteria = nullptr;
    if (!value.isVariant())
        return;
    QVariant v = value.toVariant();
    if (v.userType() == criteriaTypeId()) {
        criteria = v.value<ICriteria *>();
        return;
    }
    // A variant of another type is still accepted if Qt has a conversion to the pointer type;
    // convert() changes v in place.
    if (v.convert(criteriaTypeId()))
        criteria = v.value<ICriteria *>();
}

CScriptEngine::CScriptEngine(const QString &companyId, CScriptManager *manager, ScriptProjectLoader *loader)
    : QObject(manager)
    , m_pManager(manager)
    , m_pEngine(nullptr)
    , m_pLoader(loader)
    , m_bReadOnlyProjectGlobals(false)
{
    qDebug().noquote() << "CScriptEngine::CScriptEngine: begin, this=" << this;
    // Being the parent does two jobs: it deletes the engine together with this object, and it is
    // what owner() follows from a running script back to this instance.
    m_pEngine = new QUVScriptEngine(companyId, this);
    connect(m_pEngine, SIGNAL(exception(int,QString,QString,QStringList)),
            this, SIGNAL(exception(int,QString,QString,QStringList)));
    connect(m_pEngine, SIGNAL(loadLibrary(QString,QScriptEngine*)), this, SIGNAL(loadLibrary(QString,QScriptEngine*)));

    criteriaTypeId();
    qScriptRegisterMetaType<ICriteria *>(m_pEngine, toScriptValueICriteria, fromScriptValueICriteria, QScriptValue());

    QScriptValue global = m_pEngine->globalObject();
    // The 0 is only the function's reported length. Scripts may still pass arguments, which the
    // callbacks take from the context.
    global.setProperty(QStringLiteral("loadResource"), m_pEngine->newFunction(scriptLoadResource, 0));
    global.setProperty(QStringLiteral("loadIcon"), m_pEngine->newFunction(scriptLoadIcon, 0));
    global.setProperty(QStringLiteral("authorized"), m_pEngine->newFunction(scriptAuthorized, 0));
    global.setProperty(QStringLiteral("authorizedNodes"), m_pEngine->newFunction(scriptAuthorizedNodes, 0));
    global.setProperty(QStringLiteral("projectSettings"), m_pEngine->newFunction(settings, 0));
    global.setProperty(QStringLiteral("postMessage"), m_pEngine->newFunction(postMessage, 0));

    // An exception in a script function connected to a Qt signal is raised outside execScript(),
    // so it has to be picked up through this signal to be reported.
    connect(m_pEngine, &QScriptEngine::signalHandlerException, this, &CScriptEngine::reportException);
    qDebug().noquote() << "CScriptEngine::CScriptEngine: library paths" << QCoreApplication::libraryPaths();

    for (const char *name : kFormClassNames)
        m_qslFormClassNames.append(QLatin1String(name));
    // The variable holds class names separated by commas, taken exactly as written: spaces are not
    // trimmed, and "A,,B" adds three entries, the middle one empty.
    if (qEnvironmentVariableIsSet("QUV_SCRIPT_FORM_DESCENDANTS")) {
        const QString extra = QString::fromLatin1(qgetenv("QUV_SCRIPT_FORM_DESCENDANTS"));
        m_qslFormClassNames.append(extra.split(QLatin1Char(','), Qt::KeepEmptyParts));
    }

    m_pEngine->registerMetaObject(&CScriptEngine::staticMetaObject);
    if (m_pLoader) {
        m_pEngine->setObjectName(m_pLoader->projectName());
        publishProject(true);
        qDebug().noquote() << "CScriptEngine::CScriptEngine: this=" << this << "project=" << m_pLoader->projectName();
    }
    qDebug().noquote() << "CScriptEngine::CScriptEngine: imported extensions" << m_pEngine->importedExtensions();
    qDebug().noquote() << "CScriptEngine::CScriptEngine: end";
}

// The loader is not deleted here but is still asked for its name, so a loader that is set must
// outlive this object or be replaced through setProject() first.
CScriptEngine::~CScriptEngine()
{
    qDebug().noquote() << "CScriptEngine::~CScriptEngine: begin, this=" << this;
    if (m_pLoader)
        qDebug().noquote() << "CScriptEngine::~CScriptEngine: project=" << m_pLoader->projectName();
    qDebug().noquote() << "CScriptEngine::~CScriptEngine: end";
}

// Needs a loader; both callers test for it. The names go to two places: script globals, which may
// be frozen, and dynamic properties of the engine object, which follow each new project.
void CScriptEngine::publishProject(bool fromConstructor)
{
    const QString name = m_pLoader->projectName();
    const QString file = m_pLoader->project().fileName();
    QScriptValue global = m_pEngine->globalObject();
    // Globals the constructor published are read-only and keep their values. QtScript does not
    // keep flags on the global object, so the engine remembers that itself.
    if (fromConstructor || !m_bReadOnlyProjectGlobals) {
        // Built with project A and later given B, the script global projectName stays "A" while
        // the engine's property reads "B". Built without a loader, the globals stay writable and
        // each later setProject() call with a loader replaces them.
        const QScriptValue::PropertyFlags flags = fromConstructor ? QScriptValue::ReadOnly : QScriptValue::PropertyFlags();
        global.setProperty(QStringLiteral("projectName"), name, flags);
        global.setProperty(QStringLiteral("projectFile"), file, flags);
        m_bReadOnlyProjectGlobals = fromConstructor;
    }
    registerSignatureType();
    m_pEngine->setProperty("projectName", name);
    m_pEngine->setProperty("projectFile", file);
    m_pEngine->setProperty("projectSignature", QVariant::fromValue(m_pLoader->signature()));
}

QScriptEngine *CScriptEngine::engine() const
{
    return m_pEngine;
}

QUVScriptEngine *CScriptEngine::quvEngine() const
{
    return m_pEngine;
}

ScriptProjectLoader *CScriptEngine::projectLoader() const
{
    return m_pLoader;
}

CScriptManager *CScriptEngine::manager() const
{
    return m_pManager;
}

QStringList CScriptEngine::formClassNames() const
{
    return m_qslFormClassNames;
}

// Replaces the whole map. Scripts get it converted anew at each projectSettings() call, so a
// change here shows at their next call, and edits to the returned value do not reach this map.
void CScriptEngine::setProjectSettings(const QVariantMap &mapSettings)
{
    qDebug().noquote() << "CScriptEngine::setProjectSettings:" << this;
    m_mapProjectSettings = mapSettings;
}

QVariantMap CScriptEngine::projectSettings() const
{
    qDebug().noquote() << "CScriptEngine::projectSettings:" << this;
    return m_mapProjectSettings;
}

// A null loader leaves the names published earlier in place, but from then on execProject() fails,
// authorized() denies and loadFile() returns nothing.
void CScriptEngine::setProject(ScriptProjectLoader *projectLoader)
{
    m_pLoader = projectLoader;
    if (m_pLoader)
        publishProject(false);
}

bool CScriptEngine::authorized(const QString &authId) const
{
    if (!m_pLoader)
        return false;
    bool ret = false;
    // This is the signal with three arguments, not a recursive call. The receiver answers by
    // writing to ret, so it must be connected directly; with no receiver the answer stays false,
    // and with several the last one to write decides.
    emit authorized(m_pLoader->projectName(), authId, ret);
    return ret;
}

QStringList CScriptEngine::authorizedNodes(const QString &authId) const
{
    if (!m_pLoader)
        return QStringList();
    QStringList nodes;
    // Answered through the reference in the same way as authorized(); the list stays empty when
    // nobody fills it.
    emit authorizedNodes(m_pLoader->projectName(), authId, nodes);
    return nodes;
}

void CScriptEngine::addScriptConstructor(const QString &name, QScriptValue (*function)(QScriptContext *, QScriptEngine *))
{
    m_pEngine->globalObject().setProperty(name, m_pEngine->newFunction(function, 0));
}

void CScriptEngine::addGlobalFunction(const QString &name, const std::function<QVariant(const QList<QVariant> &)> &function)
{
    m_pEngine->globalObject().setProperty(name, QUVScriptEngine::createFunction(m_pEngine, function));
}

void CScriptEngine::importExtension(const QString &extension)
{
    // The call returns undefined on success and the thrown value otherwise. The caller gets
    // neither; the outcome goes to the log only.
    const QScriptValue result = m_pEngine->importExtension(extension);
    qDebug().noquote() << "CScriptEngine::importExtension():" << extension << result.toString() << m_pEngine
                       << m_pEngine->availableExtensions() << m_pEngine->importedExtensions();
}

// Null for an engine that was not created by a CScriptEngine. The callbacks below each handle that
// case, because an engine pointer alone does not show who owns it.
CScriptEngine *CScriptEngine::owner(QScriptEngine *engine)
{
    return engine ? qobject_cast<CScriptEngine *>(engine->parent()) : nullptr;
}

// Script functions ------------------------------------------------------------------------

QScriptValue CScriptEngine::scriptLoadResource(QScriptContext *context, QScriptEngine *engine)
{
    qDebug().noquote() << "CScriptEngine::scriptLoadResource: begin";
    CScriptEngine *self = owner(engine);
    const QByteArray bytes = self ? self->loadFile(context->argument(0).toString()) : QByteArray();
    qDebug().noquote() << "CScriptEngine::scriptLoadResource: end";
    return engine->newVariant(QVariant(bytes));
}

QScriptValue CScriptEngine::scriptLoadIcon(QScriptContext *context, QScriptEngine *engine)
{
    CScriptEngine *self = owner(engine);
    if (!self) {
        qWarning().noquote() << "CScriptEngine::scriptLoadIcon(): no engine!!";
        // A null icon rather than undefined, so the script receives a QIcon variant in this case
        // too.
        return engine->newVariant(QVariant::fromValue(QIcon()));
    }
    return engine->newVariant(QVariant::fromValue(self->loadIcon(context->argument(0).toString())));
}

QScriptValue CScriptEngine::scriptAuthorized(QScriptContext *context, QScriptEngine *engine)
{
    CScriptEngine *self = owner(engine);
    return QScriptValue(engine, self ? self->authorized(context->argument(0).toString()) : false);
}

QScriptValue CScriptEngine::scriptAuthorizedNodes(QScriptContext *context, QScriptEngine *engine)
{
    CScriptEngine *self = owner(engine);
    const QStringList nodes = self ? self->authorizedNodes(context->argument(0).toString()) : QStringList();
    return engine->newVariant(QVariant(nodes));
}

// Installed under the global name projectSettings.
QScriptValue CScriptEngine::settings(QScriptContext *, QScriptEngine *engine)
{
    CScriptEngine *self = owner(engine);
    if (!self)
        return QScriptValue();
    return writeJSonToScriptValue(engine, QVariant(self->projectSettings()));
}

QScriptValue CScriptEngine::postMessage(QScriptContext *context, QScriptEngine *engine)
{
    // Only the first argument is passed on. Receivers connected directly run before the script
    // continues, and the script gets null whether or not anyone listened.
    if (CScriptEngine *self = owner(engine))
        emit self->message(context->argument(0));
    return engine->nullValue();
}

// Project files ---------------------------------------------------------------------------

QByteArray CScriptEngine::loadFile(const QString &path) const
{
    return m_pLoader ? m_pLoader->getFile(path) : QByteArray();
}

QIcon CScriptEngine::loadIcon(const QString &path) const
{
    qDebug().noquote() << "CScriptEngine::loadIcon():" << path;
    const QByteArray bytes = loadFile(path);
    // Only logs here; the return for empty data comes after the GUI test, so a process without a
    // GUI reports the failed load as well.
    if (bytes.isEmpty())
        qDebug().noquote() << "CScriptEngine::loadIcon(): icon not loaded!!";
    // Pixmaps need the GUI application object; a service has only the core one, and making a
    // pixmap there ends the process.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        qWarning().noquote() << "CScriptEngine::loadIcon(): no GUI in this process, null icon for" << path;
        return QIcon();
    }
    if (bytes.isEmpty())
        return QIcon();
    QPixmap pixmap;
    // The image format is detected from the data itself, not from the path's suffix. Data that is
    // no readable image gives a null icon, the same result as a missing file.
    if (!pixmap.loadFromData(bytes))
        return QIcon();
    return QIcon(pixmap);
}

// Running ---------------------------------------------------------------------------------

bool CScriptEngine::execProject(const QString &qsLang, int iLoadFlags)
{
    // The empty main function means that only the code files and getInfo() run.
    return execProject(QString(), qsLang, iLoadFlags);
}

// Needs a loader and a non-empty language: with an empty one the first test would look for just
// ".qm" and accept practically every file. Both conditions are checked by execProject().
void CScriptEngine::installTranslations(const QString &language)
{
    const QStringList qmFiles = m_pLoader->translatorQmFiles();
    for (const QString &path : qmFiles) {
        qDebug().noquote() << "CScriptEngine::execProject(): next qm" << path;
        const QString name = fileNamePart(path);
        // For "de", "app_de.qm" matches through "de.qm" and "app_de_AT.qm" through "de_", while
        // "app_en.qm" matches neither. Several files can match, and each gets its own translator.
        if (!name.contains(language + QLatin1String(".qm"), Qt::CaseInsensitive)
            && !name.contains(language + QLatin1Char('_'), Qt::CaseInsensitive))
            continue;
        const QByteArray bytes = m_pLoader->getFile(path);
        qDebug().noquote() << "CScriptEngine::execProject(): match" << bytes.size();
        if (bytes.isEmpty())
            continue;
        // The translator reads from these bytes for as long as it lives.
        m_translationData.append(bytes);
        auto *translator = new QTranslator(this);
        // The pointer given to load() must stay valid while later files are appended. Growing the
        // list moves the QByteArray handles but not the heap data they refer to, and the const
        // reference avoids a detaching copy.
        const QByteArray &kept = m_translationData.last();
        translator->load(reinterpret_cast<const uchar *>(kept.constData()), kept.size(), QString());
        QCoreApplication::installTranslator(translator);
        // An invalid object means the global object, so qsTr() and its relatives become global
        // functions. This is reached only when a matching file had content.
        m_pEngine->installTranslatorFunctions(QScriptValue());
    }
}

// The project's code files in their order; false at the first one that fails, whose rest is
// not run. An empty file is skipped, and a file's text ends at its first NUL byte.
bool CScriptEngine::execCodeFiles(int iLoadFlags)
{
    const QStringList codeFiles = m_pLoader->codeFiles(iLoadFlags);
    qDebug().noquote() << kRun << "qslCodeFiles" << codeFiles;
    for (const QString &path : codeFiles) {
        qDebug().noquote() << kRun << "next file=" << path;
        const QByteArray bytes = m_pLoader->getFile(path);
        qDebug().noquote() << kRun << "file size=" << bytes.size();
        if (bytes.isEmpty()) {
            qWarning().noquote() << kRun << "got empty file";
            continue;
        }
        qDebug().noquote() << kRun << "execScript";
        const int nul = bytes.indexOf('\0');
        const QString script = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
        // The path goes along as the file name, because execScript() stores the text under it and
        // exceptionLineText() later looks it up by the name the exception carries.
        if (!execScript(script, path)) {
            qWarning().noquote() << kRun << "failed to exec script file=" << path;
            return false;
        }
    }
    return true;
}

// The functions the project's getInfo() exports may be called from outside; a project without
// getInfo exports none. False when getInfo throws.
bool CScriptEngine::readProjectInfo()
{
    // Looked up only after the code files have run, since they are what defines it.
    QScriptValue getInfo = m_pEngine->globalObject().property(QStringLiteral("getInfo"));
    if (!getInfo.isFunction()) {
        qDebug().noquote() << kRun << "getInfo not found!";
        return true;
    }
    const QScriptValue info = getInfo.call(m_pEngine->globalObject());
    if (m_pEngine->hasUncaughtException()) {
        qWarning().noquote() << kRun << "exception=" << m_pEngine->uncaughtException().toString();
        // Without this the exception would still be pending for whoever next asks the engine about
        // one.
        m_pEngine->clearExceptions();
        return false;
    }
    // A result of {exportFunctions: ["calc", "print"]} allows those two names; a result without
    // that key gives an empty list. Names are only added here, so those allowed by an earlier run
    // are not withdrawn.
    const QStringList exported = readJSonFromScriptValue(info).toMap().value(QStringLiteral("exportFunctions")).toStringList();
    for (const QString &name : exported)
        m_pEngine->setAllowExecuteFunction(name, true);
    return true;
}

bool CScriptEngine::execProject(const QString &qsMainFunction, const QString &qsLang, int iLoadFlags)
{
    qDebug().noquote() << kRun << "begin; qsMainFunction=" << qsMainFunction << ", lang=" << qsLang
                       << ", load flags=" << iLoadFlags;
    if (!m_pLoader) {
        qWarning().noquote() << "CScriptEngine::execProject(): no project!";
        return false;
    }

    QString language = qsLang;
    if (m_pManager && m_pManager->application()) {
        // A stored text for the project takes precedence over the caller's language: for project
        // "sales" the key is "sales_lang". An empty text leaves qsLang in force.
        const QString userLanguage = m_pManager->application()->textByKey(m_pLoader->projectName() + QLatin1String("_lang"));
        if (!userLanguage.isEmpty())
            language = userLanguage;
    }
    qDebug().noquote() << kRun << "qsUserLang=" << language;
    // Done before any project code runs, so that top-level statements in the code files already
    // see translated texts.
    if (!language.isEmpty())
        installTranslations(language);

    bool result = execCodeFiles(iLoadFlags) && readProjectInfo();
    if (result && !qsMainFunction.isEmpty()) {
        // Evaluated as script text, so it has to be a call such as "main()"; a bare "main" would
        // only name the function without running it. With no file name, the text is not stored for
        // later lookups.
        result = execScript(qsMainFunction, QString());
        qDebug().noquote() << kRun << "main function executed";
    }

    // Sent after failed runs too, so receivers cannot take it as a sign of success. Only the early
    // return for a missing project skips it.
    emit executed();
    qDebug().noquote() << kRun << "end";
    return result;
}

bool CScriptEngine::execScript(const QString &script, const QString &fileName)
{
    qDebug().noquote() << "CScriptEngine::execScript(): begin; filename=" << fileName;
    if (script.isEmpty()) {
        qWarning().noquote() << "CScriptEngine::execScript: can't exec empty script";
        // Counts as success, and the previously evaluated script stays the current one.
        return true;
    }
    // Set before the evaluation, so that code called during it can ask for the current script. It
    // is kept afterwards as the fallback for exceptions whose file is unknown.
    m_qsEvaluatingScript = script;
    if (!fileName.isEmpty()) {
        // Evaluating the same file name again replaces the stored text, so errors are matched with
        // the latest version.
        m_scriptsByFile.insert(fileName, script);
        emit aboutToEvaluate(fileName);
    }
    qDebug().noquote() << "CScriptEngine::execScript(): filename=" << fileName;
    // Numbering starts at 1, which is how scriptLine() counts.
    m_pEngine->evaluate(script, fileName, 1);

    bool result = true;
    if (m_pEngine->hasUncaughtException()) {
        result = false;
        qWarning().noquote() << "CScriptEngine::execScript(): failed to execute script";
        // Everything about the exception is read before clearExceptions(), because the engine
        // forgets it there.
        const QScriptValue thrown = m_pEngine->uncaughtException();
        const int line = m_pEngine->uncaughtExceptionLineNumber();
        const QStringList backtrace = m_pEngine->uncaughtExceptionBacktrace();
        const QString text = exceptionLineText(thrown, backtrace, line);
        const QString error = thrown.toString();
        logException("CScriptEngine::execScript():", line, text, error, backtrace);
        // Cleared so that the next evaluation and the getInfo call start without it.
        m_pEngine->clearExceptions();
        // Sent after clearing, so receivers must use the arguments; the engine no longer holds the
        // exception.
        emit exception(line, text, error, backtrace);
    }
    qDebug().noquote() << "CScriptEngine::execScript(): end=" << (result ? "true" : "false");
    return result;
}

void CScriptEngine::reportException(const QScriptValue &p_exception)
{
    qWarning().noquote() << "CScriptEngine::reportException: got script exception"
                         << readJSonFromScriptValue(p_exception) << this;
    if (m_pLoader)
        qWarning().noquote() << "CScriptEngine::reportException: project" << m_pLoader->projectName();
    const int line = m_pEngine->uncaughtExceptionLineNumber();
    const QStringList backtrace = m_pEngine->uncaughtExceptionBacktrace();
    // Prefers the exception still pending in the engine, which the line number and backtrace above
    // belong to, and uses the argument when none is pending.
    const QScriptValue thrown = m_pEngine->hasUncaughtException() ? m_pEngine->uncaughtException() : p_exception;
    const QString text = exceptionLineText(thrown, backtrace, line);
    const QString error = thrown.toString();
    logException("CScriptEngine::reportException:", line, text, error, backtrace);
    emit exception(line, text, error, backtrace);
}

void CScriptEngine::logException(const char *where, int line, const QString &text, const QString &error,
                                 const QStringList &backtrace) const
{
    qWarning().noquote() << where << "exception: line=" << line << ">>>" << text;
    qWarning().noquote() << where << "exception: error=" << error;
    qWarning().noquote() << where << "exception: backtrace:";
    for (const QString &entry : backtrace)
        qWarning().noquote() << where << "           " << entry;
}

QString CScriptEngine::exceptionLineText(const QScriptValue &exception, const QStringList &backtrace, int line) const
{
    QString file;
    // Only Error objects carry a fileName. For a plain value, as in throw "x", the file comes from
    // the innermost backtrace entry instead.
    if (exception.isError())
        file = exception.property(QStringLiteral("fileName")).toString();
    if (file.isEmpty() && !backtrace.isEmpty())
        file = backtraceFile(backtrace.first());
    const auto it = m_scriptsByFile.constFind(file);
    return scriptLine(it != m_scriptsByFile.constEnd() ? it.value() : m_qsEvaluatingScript, line);
}

QString CScriptEngine::evaluatingScript() const
{
    return m_qsEvaluatingScript;
}

QString CScriptEngine::evaluatingScriptLine(int line) const
{
    return scriptLine(m_qsEvaluatingScript, line);
}

QString CScriptEngine::scriptLine(const QString &text, int line)
{
    // An exception without line information reports a line below 1; it has no text.
    if (line < 1)
        return QString();
    int start = 0;
    for (int i = 1; i < line; ++i) {
        const int lf = text.indexOf(QLatin1Char('\n'), start);
        if (lf < 0)
            return QString();
        start = lf + 1;
    }
    const int end = text.indexOf(QLatin1Char('\n'), start);
    return end < 0 ? text.mid(start) : text.mid(start, end - start);
}

QString CScriptEngine::scriptLine(const QByteArray &text, int line)
{
    // Cut at the first NUL as in execCodeFiles(), so the line comes from the same text that was
    // evaluated.
    const int nul = text.indexOf('\0');
    return scriptLine(QString::fromUtf8(nul < 0 ? text : text.left(nul)), line);
}

// Exposing objects ------------------------------------------------------------------------

bool CScriptEngine::addObject(CScriptObject *object)
{
    qDebug().noquote() << "CScriptEngine::addObject: begin, this=" << this;
    if (!object)
        return false;
    if (m_pLoader)
        qDebug().noquote() << "CScriptEngine::addObject: project=" << m_pLoader->projectName();
    // With the global object as parent, the object becomes a global variable, and its script
    // property "parent" is the global object.
    const bool result = addScriptChild(m_pEngine->globalObject(), object);
    qDebug().noquote() << "CScriptEngine::addObject: end" << (result ? "true" : "false");
    return result;
}

// Publishes object and its subtree below parentValue. QScriptValue is a handle, so setting a
// property on this copy changes the caller's script object.
bool CScriptEngine::addScriptChild(QScriptValue parentValue, QObject *object)
{
    // The object name is required even for a CScriptObject that is published under its objectId.
    // The recursive calls ignore the false result, so an unnamed child is left out together with
    // everything below it.
    if (!object || object->objectName().isEmpty())
        return false;
    // Ownership stays on the C++ side, so script garbage collection does not delete the object.
    // Child objects are excluded from automatic lookup because the code below adds them under
    // names of its own choosing.
    QScriptValue wrapper = m_pEngine->newQObject(object, QScriptEngine::QtOwnership, QScriptEngine::ExcludeChildObjects);
    const QMetaObject *mo = object->metaObject();
    for (int i = 0; i < mo->enumeratorCount(); ++i) {
        const QMetaEnum e = mo->enumerator(i);
        qDebug().noquote() << "CScriptEngine::addScriptChild: next enumerator" << e.name();
        // Makes each enum key readable on the object itself, as in object.Key. The loop starts at
        // 0 and so includes enums inherited from base classes.
        for (int k = 0; k < e.keyCount(); ++k)
            wrapper.setProperty(QString::fromLatin1(e.key(k)), e.value(k), QScriptValue::ReadOnly);
    }

    QString name;
    if (auto *node = qobject_cast<CScriptObject *>(object)) {
        node->setCompanyId(m_pEngine->companyId());
        name = node->objectId();
        if (name.isEmpty()) {
            name = node->objectName();
            qWarning().noquote() << "CScriptEngine::addScriptChild: objectId is empty use object name" << name;
        }
        // A copy, so the loop is not disturbed if the object's child list changes meanwhile.
        const QObjectList children = node->children();
        for (QObject *child : children)
            addScriptChild(wrapper, child);
        const QList<QObject *> virtuals = node->virtualChildren(false);
        for (QObject *child : virtuals)
            addScriptChild(wrapper, child);
    } else {
        name = object->objectName();
        // With the built-in names, a QLineEdit in a QGroupBox of a dialog becomes a direct
        // property of the dialog, because the group box is not listed. In a QFrame it becomes a
        // property of the frame, which is listed and handles its own descendants in the recursive
        // call.
        const QList<QObject *> found = descendants(object, m_qslFormClassNames);
        for (QObject *child : found)
            addScriptChild(wrapper, child);
    }

    if (qstrcmp(mo->className(), "ScriptDbFormPage") == 0) {
        const QList<QObject *> tabs = descendants(object, QStringList{QStringLiteral("QTabWidget")});
        for (QObject *tab : tabs) {
            // Tab widgets get a plain wrapper, without the enum keys and descendants that
            // addScriptChild() would add.
            QScriptValue tabValue = m_pEngine->newQObject(tab, QScriptEngine::QtOwnership, QScriptEngine::ExcludeChildObjects);
            wrapper.setProperty(tab->objectName(), tabValue);
            tabValue.setProperty(QStringLiteral("parent"), wrapper, QScriptValue::ReadOnly);
        }
    }

    m_pEngine->registerMetaObject(mo);
    // Siblings that share a name share one property, so the one added last is what scripts see.
    parentValue.setProperty(name, wrapper);
    wrapper.setProperty(QStringLiteral("parent"), parentValue, QScriptValue::ReadOnly);
    return true;
}

// Searches depth first in child order and does not look below a match; the caller handles that
// level itself. An object that does not match is passed through, and its matching descendants move
// up in its place.
QList<QObject *> CScriptEngine::descendants(QObject *object, const QStringList &classNames)
{
    QList<QObject *> result;
    if (!object)
        return result;
    const QObjectList children = object->children();
    for (QObject *child : children) {
        if (classNames.contains(QString::fromLatin1(child->metaObject()->className())))
            result.append(child);
        else
            result.append(descendants(child, classNames));
    }
    return result;
}

void CScriptEngine::registerChild(CScriptObject *, CScriptObject *)
{
    qDebug().noquote() << "CScriptEngine::registerChild: begin";
    qDebug().noquote() << "CScriptEngine::registerChild: end";
}

// Diagnostics -----------------------------------------------------------------------------

void debugValue(const QScriptValue &value, const QString &prefix, int depth)
{
    // Exposed objects point back to their parents, so the walk stops at a fixed depth.
    if (depth > scriptJSonMaxDepth())
        return;
    const QString indent(2 * depth, QLatin1Char(' '));
    QScriptValue current = value;
    // The iterator lists only an object's own properties, so the prototype chain is followed to
    // show inherited ones as well. It ends at a prototype that is not an object.
    while (current.isObject()) {
        QScriptValueIterator it(current);
        while (it.hasNext()) {
            it.next();
            qDebug().noquote() << prefix + indent + it.name();
            debugValue(it.value(), prefix, depth + 1);
        }
        current = current.prototype();
    }
}

// Needs no depth limit, unlike debugValue(), because a QObject tree has no cycles.
void debugObject(QObject *object, const QString &prefix, int depth)
{
    if (!object) {
        qWarning().noquote() << "debugObject: null object";
        return;
    }
    qDebug().noquote() << prefix + QString(2 * depth, QLatin1Char(' ')) + object->objectName();
    const QObjectList children = object->children();
    for (QObject *child : children)
        debugObject(child, prefix, depth + 1);
}
