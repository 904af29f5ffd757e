#ifndef QUV_CSCRIPTENGINE_H
#define QUV_CSCRIPTENGINE_H

#include <QByteArray>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QScriptValue>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class CScriptManager;
class CScriptObject;
class ICriteria;
class QScriptContext;
class QScriptEngine;
class QUVScriptEngine;
class ScriptProjectLoader;

Q_DECLARE_OPAQUE_POINTER(ICriteria *)
Q_DECLARE_METATYPE(ICriteria *)

// The run-time home of one script project: its QtScript engine with the globals every project
// sees, the project's loader and settings, the objects exposed to its scripts, and the run of
// the project (translations, code files, getInfo with its exported functions, main function).
// Script failures come back as the `exception` signal and false results, never as C++
// exceptions.
class CScriptEngine : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("ScriptType", "Global")
    Q_CLASSINFO("GlobalFunction", "QByteArray loadResource( String resourcePath );")
    Q_CLASSINFO("GlobalFunction", "QIcon loadIcon( String iconPath );")
public:
    CScriptEngine(const QString &companyId, CScriptManager *manager, ScriptProjectLoader *loader = nullptr);
    ~CScriptEngine() override;

    QScriptEngine *engine() const;
    QUVScriptEngine *quvEngine() const;
    ScriptProjectLoader *projectLoader() const;
    CScriptManager *manager() const;

    QVariantMap projectSettings() const;
    QStringList formClassNames() const;

    bool authorized(const QString &authId) const;
    QStringList authorizedNodes(const QString &authId) const;

    void addScriptConstructor(const QString &name, QScriptValue (*function)(QScriptContext *, QScriptEngine *));
    void addGlobalFunction(const QString &name, const std::function<QVariant(const QList<QVariant> &)> &function);
    void importExtension(const QString &extension);

    bool execScript(const QString &script, const QString &fileName);
    QString evaluatingScript() const;
    QString evaluatingScriptLine(int line) const;
    static QString scriptLine(const QString &text, int line);
    static QString scriptLine(const QByteArray &text, int line);
    // Text of the line that threw: taken from the script of the file the exception (or the
    // first backtrace entry) names, which need not be the script last evaluated; the evaluating
    // script when the file is unknown.
    QString exceptionLineText(const QScriptValue &exception, const QStringList &backtrace, int line) const;

    QByteArray loadFile(const QString &path) const;
    QIcon loadIcon(const QString &path) const;

    bool addObject(CScriptObject *object);
    bool addScriptChild(QScriptValue parentValue, QObject *object);
    static QList<QObject *> descendants(QObject *object, const QStringList &classNames);
    void registerChild(CScriptObject *parent, CScriptObject *child);

    // The script functions installed as globals; each serves the CScriptEngine that owns the
    // calling QtScript engine.
    static QScriptValue scriptLoadResource(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue scriptLoadIcon(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue scriptAuthorized(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue scriptAuthorizedNodes(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue settings(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue postMessage(QScriptContext *context, QScriptEngine *engine);

signals:
    void aboutToEvaluate(const QString &qsFileName);
    void exception(int iLine, const QString &qsLine, const QString &qsError, const QStringList &qslBacktrace);
    void message(const QScriptValue &value);
    void executed();
    void authorized(const QString &qsProjectName, const QString &p_qsAuthId, bool &ret) const;
    void authorizedNodes(const QString &qsProjectName, const QString &p_qsAuthId, QStringList &qsl) const;
    void loadLibrary(const QString &qsLibrary, QScriptEngine *engine);

public slots:
    void setProject(ScriptProjectLoader *projectLoader);
    void setProjectSettings(const QVariantMap &mapSettings);
    bool execProject(const QString &qsLang, int iLoadFlags = 0);
    bool execProject(const QString &qsMainFunction, const QString &qsLang, int iLoadFlags = 0);
    void reportException(const QScriptValue &p_exception);

private:
    static CScriptEngine *owner(QScriptEngine *engine);
    void publishProject(bool fromConstructor);
    void installTranslations(const QString &language);
    // The phases of execProject after the translations: the code files, then getInfo().
    bool execCodeFiles(int iLoadFlags);
    bool readProjectInfo();
    void logException(const char *where, int line, const QString &text, const QString &error,
                      const QStringList &backtrace) const;

    CScriptManager *m_pManager;
    QUVScriptEngine *m_pEngine;
    QString m_qsEvaluatingScript;
    QStringList m_qslFormClassNames;
    ScriptProjectLoader *m_pLoader;
    QList<QByteArray> m_translationData;
    QVariantMap m_mapProjectSettings;
    QHash<QString, QString> m_scriptsByFile;
    bool m_bReadOnlyProjectGlobals;
};

QScriptValue toScriptValueICriteria(QScriptEngine *engine, ICriteria *const &criteria);
void fromScriptValueICriteria(const QScriptValue &value, ICriteria *&criteria);
void debugValue(const QScriptValue &value, const QString &prefix, int depth);
void debugObject(QObject *object, const QString &prefix, int depth);

#endif
