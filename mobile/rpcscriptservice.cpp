/*
 * Runs a script file in an engine of its own and offers the script's global functions as a
 * service. The file is evaluated once, in the constructor, so its global variables last from call
 * to call. Parameters cross into the engine and results back out through the scriptjson helpers,
 * and pending exceptions are cleared after each call.
 */
#include "rpcscriptservice.h"

#include "mobilelog.h"
#include "scriptjson.h"

#include <QFile>
#include <QScriptEngine>

Q_DECLARE_METATYPE(QByteArray *)

RpcScriptService::RpcScriptService(const QString &path, QObject *parent)
    : QObject(parent)
    , m_engine(new QScriptEngine(this))
{
    qRegisterMetaType<QByteArray *>("QByteArray*");
    QFile file(path);
    // A file that cannot be opened leaves the engine without functions, and the calls below then
    // take their "not a function" way out.
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        // Errors in the script are its author's: the service then simply lacks the functions.
        m_engine->evaluate(QString::fromUtf8(bytes.constData()), path, 1);
        m_engine->clearExceptions();
    }
}

void RpcScriptService::init(RpcServerInterface *server) { m_server = server; }

// A missing function gives empty text. For version() this means that RpcProcessor skips its
// version check.
QString RpcScriptService::callText(const char *function) const
{
    QScriptValue fn = m_engine->globalObject().property(QLatin1String(function));
    if (!fn.isFunction())
        return QString();
    const QString text = fn.call().toString();
    m_engine->clearExceptions();
    return text;
}

QString RpcScriptService::version() const { return callText("version"); }
QString RpcScriptService::info() const { return callText("info"); }

QVariant RpcScriptService::processPostRequest(const QHttpRequestHeader &, const QString &method, const QVariant &params,
                                              QHttpResponseHeader &, bool &invoked)
{
    // Without this function invoked stays as the caller set it; RpcProcessor starts it as false,
    // so the call ends as an error without a value.
    QScriptValue fn = m_engine->globalObject().property(QStringLiteral("processPostRequest"));
    if (!fn.isFunction())
        return QVariant();
    const QScriptValue result = fn.call(QScriptValue(), {QScriptValue(method), writeJSonToScriptValue(m_engine, params)});
    if (m_engine->hasUncaughtException()) {
        // Read before clearExceptions drops it. The thrown value becomes the error of the answer:
        // a script that throws {code: 4} has {"code":4} sent, and a thrown text passes unchanged.
        QVariant error = readJSonFromScriptValue(m_engine->uncaughtException());
        m_engine->clearExceptions();
        invoked = false;
        // The engine marks a thrown object with where it was thrown: the server's file path and
        // engine internals are nothing for the caller, only for this log.
        if (error.type() == QVariant::Map) {
            QVariantMap map = error.toMap();
            qCDebug(lcGateway).noquote() << "RpcScriptService::processPostRequest: thrown at "
                    + map.value(QStringLiteral("fileName")).toString() + QLatin1Char(':')
                    + map.value(QStringLiteral("lineNumber")).toString();
            for (const char *key : {"fileName", "lineNumber", "sourceId", "expressionBeginOffset", "expressionEndOffset",
                                    "expressionCaretOffset", "stack"})
                map.remove(QLatin1String(key));
            error = map;
        }
        return error;
    }
    invoked = true;
    return readJSonFromScriptValue(result);
}

QByteArray RpcScriptService::processGetRequest(const QHttpRequestHeader &, const QString &method, const QVariantMap &params,
                                               QHttpResponseHeader &)
{
    QScriptValue fn = m_engine->globalObject().property(QStringLiteral("processGetRequest"));
    if (!fn.isFunction())
        return QByteArray();
    const QScriptValue result = fn.call(QScriptValue(), {QScriptValue(method), writeJSonToScriptValue(m_engine, params)});
    m_engine->clearExceptions();
    const QVariant value = result.toVariant();
    // Only a byte array counts as an answer. Text, a number or a thrown value ends as an empty
    // array.
    if (value.userType() == qMetaTypeId<QByteArray *>()) {
        if (QByteArray *bytes = value.value<QByteArray *>())
            return *bytes;
    }
    return QByteArray();
}

QVariant RpcScriptService::processRpcMessage(const QString &, const QVariant &, bool &invoked)
{
    // Messages are not passed to the script; false tells the caller that nothing ran.
    invoked = false;
    return QVariant();
}
