#ifndef QUV_QUVSCRIPTENGINE_H
#define QUV_QUVSCRIPTENGINE_H

#include <QHash>
#include <QList>
#include <QScriptEngine>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

// The QtScript engine of one script project: it knows the company the project runs for,
// the project's name, the classes made known to scripts, and the script functions that
// callers from outside may execute.
class QUVScriptEngine : public QScriptEngine
{
    Q_OBJECT
public:
    typedef std::function<QVariant(const QList<QVariant> &)> Function;

    explicit QUVScriptEngine(const QString &companyId, QObject *parent = nullptr);
    ~QUVScriptEngine() override;

    QString companyId() const;
    // The name under which the owner published the project (the "projectName" property).
    QString projectName() const;

    // Makes the class known to scripts: a global named by the class holds its enumerators.
    // A global of that name that exists already is left alone.
    void registerMetaObject(const QMetaObject *metaObject);
    QList<const QMetaObject *> registeredMetaObjects() const;

    // A script function of `engine` that hands its arguments to `function` as variants and
    // returns its result.
    static QScriptValue createFunction(QScriptEngine *engine, const Function &function);

    void setAllowExecuteFunction(const QString &name, bool allow);
    QStringList allowedExecuteFunctions() const;

    // Calls the global script function `name` with the arguments; the objects are published as
    // globals under their object names for the call. Only allowed functions are called unless
    // `anyFunction` is set, which callers use for scripts they ran themselves. A thrown script
    // exception is reported through `exception` and gives ok false with its text as error.
    QVariant executeFunction(const QString &name, const QList<QObject *> &objects, const QVariantList &arguments,
                             bool &ok, QString &error, bool anyFunction = false);
    QVariant executeFunction(const QString &name, const QVariantList &arguments, bool &ok, QString &error,
                             bool anyFunction = false);

signals:
    void exception(int iLine, const QString &qsLine, const QString &qsError, const QStringList &qslBacktrace);
    void loadLibrary(const QString &qsLibrary, QScriptEngine *engine);
    void logDebug(const QString &qs);
    void logWarning(const QString &qs);
    void guiAction(const QString &qsAction, const QVariant &args, bool blocking, QVariant *result);

private:
    QString m_companyId;
    QStringList m_allowed;
    QHash<QString, const QMetaObject *> m_metaObjects;
};

#endif
