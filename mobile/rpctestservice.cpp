/*
 * Answers a fixed set of small JSON-RPC calls that echo a parameter, test its type, return sample
 * values or wait. POST and message calls both go through invoke, which finds the method by name in
 * a table built from the meta-object and runs it directly. A method that wants to wait calls
 * answerLater, which registers the call with the parent RpcProcessor and leaves a key in
 * m_deferKey; invoke then throws that key instead of returning a result.
 */
#include "rpctestservice.h"

#include "mobilelog.h"
#include "rpcprocessor.h"
#include "rpcresponse.h"
#include "simpleexception.h"

#include <QDateTime>
#include <QHash>
#include <QMetaMethod>

namespace {

QVariant firstParameter(const QVariant &params)
{
    // Params that are not a list, such as a JSON object of named parameters, and an empty list
    // both give an invalid QVariant, so callers need no size check.
    if (params.type() != QVariant::List)
        return QVariant();
    return params.toList().value(0);
}

// The calls a client may make by name: the methods that take one QVariant and give one back.
// Looked up once; normalising a signature for every call cost more than most calls themselves.
QHash<QString, int> callableMethods(const QMetaObject &meta)
{
    QHash<QString, int> methods;
    for (int i = 0; i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        // The meta-object also lists what QObject declares, such as deleteLater(); this signature
        // test keeps that out of a client's reach. A new Q_INVOKABLE method of the same shape
        // becomes callable by clients without further registration.
        if (method.parameterCount() == 1 && method.parameterType(0) == QMetaType::QVariant
            && method.returnType() == QMetaType::QVariant)
            methods.insert(QString::fromLatin1(method.name()), i);
    }
    return methods;
}

} // namespace

Test::Test(QObject *parent) : QObject(parent)
{
    // Stable for this object's life, and no address of the process handed out.
    static QAtomicInt counter;
    m_objectId = counter.fetchAndAddRelaxed(1) + 1;
}

void Test::init(RpcServerInterface *) {}
QString Test::version() const { return QString(); }
QString Test::info() const { return QString(); }

QVariant Test::invoke(const QString &method, const QVariant &params, bool &invoked)
{
    static const QHash<QString, int> methods = callableMethods(staticMetaObject);
    QVariant result;
    // A key left by an earlier parked call would make this one throw as well, even if its method
    // answered at once.
    m_deferKey.clear();
    const int index = methods.value(method, -1);
    // An unknown name gives -1 and skips the meta-call. For a parked call invoked is already true
    // when the exception leaves.
    invoked = index >= 0
        && staticMetaObject.method(index).invoke(this, Qt::DirectConnection, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, params));
    if (!invoked)
        return RpcResponse::errorObject(RpcResponse::ServerOrigin, RpcResponse::MethodNotFound, QStringLiteral("Method Not Found"));
    // Thrown here rather than inside the method, so that no exception crosses the meta-call.
    if (!m_deferKey.isEmpty())
        throw SimpleException(m_deferKey);
    return result;
}

QVariant Test::processPostRequest(const QHttpRequestHeader &, const QString &method, const QVariant &params,
                                  QHttpResponseHeader &, bool &invoked)
{
    qCDebug(lcGateway) << "Test::processPostRequest(): begin";
    const QVariant result = invoke(method, params, invoked);
    qCDebug(lcGateway) << "Test::processPostRequest(): end";
    return result;
}

QVariant Test::processRpcMessage(const QString &method, const QVariant &params, bool &invoked)
{
    qCDebug(lcGateway) << "Test::processRpcMessage(): begin";
    const QVariant result = invoke(method, params, invoked);
    qCDebug(lcGateway) << "Test::processRpcMessage(): end";
    return result;
}

QByteArray Test::processGetRequest(const QHttpRequestHeader &, const QString &method, const QVariantMap &params,
                                   QHttpResponseHeader &responseHeader)
{
    qCDebug(lcGateway) << "Test::processGetRequest(): begin";
    QByteArray body;
    const QByteArray signature = QMetaObject::normalizedSignature((method.toLatin1() + "(QVariantMap,QHttpResponseHeader&)").constData());
    // Looked up first because invokeMethod logs a warning when no method matches. A miss leaves
    // the body empty.
    const bool found = metaObject()->indexOfMethod(signature.constData()) >= 0
        && QMetaObject::invokeMethod(this, method.toLatin1().constData(), Qt::DirectConnection,
                                                 Q_RETURN_ARG(QByteArray, body), Q_ARG(QVariantMap, params),
                                                 Q_ARG(QHttpResponseHeader &, responseHeader));
    qCDebug(lcGateway) << "Test::processGetRequest(): end" << found;
    return body;
}

QVariant Test::answerLater(int seconds, const QVariant &result)
{
    // Without a processor as parent nothing could answer later, so the result goes back at once
    // and no key is set.
    auto *processor = qobject_cast<RpcProcessor *>(parent());
    if (!processor)
        return result;
    m_deferKey = RpcProcessor::newDeferralKey();
    // Widened to 64 bits before multiplying: 3000000 seconds are 3000000000 ms, more than an int
    // holds. The limit is applied before narrowing back, and the result stays the same even when
    // the wait is cut short.
    processor->answerLater(m_deferKey, int(qMin(qint64(seconds) * 1000, qint64(processor->testWaitLimit()))), result);
    return QVariant();
}

QVariant Test::echo(const QVariant &params) { return firstParameter(params); }
QVariant Test::sink(const QVariant &) { return answerLater(240, QVariant()); }

QVariant Test::sleep(const QVariant &params)
{
    // Text that is no number converts to 0, and 0 or less is answered at once. [5] parks the call
    // for at most 5000 ms and then answers 5.
    const int seconds = firstParameter(params).toInt();
    if (seconds <= 0)
        return seconds;
    return answerLater(seconds, seconds);
}

QVariant Test::getInteger(const QVariant &) { return 1; }
QVariant Test::getFloat(const QVariant &) { return 1.0 / 3.0; }
QVariant Test::getString(const QVariant &) { return QStringLiteral("Hello world"); }
QVariant Test::getArrayInteger(const QVariant &) { return QVariantList{1, 2, 3, 4}; }

QVariant Test::getArrayString(const QVariant &)
{
    return QVariantList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"), QStringLiteral("four")};
}

QVariant Test::getObject(const QVariant &) { return QVariantMap{{QStringLiteral("id"), m_objectId}}; }

QVariant Test::getTrue(const QVariant &) { return true; }
QVariant Test::getFalse(const QVariant &) { return false; }
QVariant Test::getNull(const QVariant &) { return QVariant(); }
QVariant Test::isInteger(const QVariant &params)
{
    // The JSON reader gives every number as a double: a whole one in range counts as integer.
    const QVariant value = firstParameter(params);
    if (value.type() == QVariant::Int)
        return true;
    if (value.type() != QVariant::Double && value.type() != QVariant::LongLong)
        return false;
    const double number = value.toDouble();
    // The range test comes first because casting a double outside the qint32 range is undefined.
    // 3.0 passes, 3.5 is cut to 3 and fails, and 2147483648 fails the range.
    return number >= -2147483648.0 && number <= 2147483647.0 && number == double(qint32(number));
}
QVariant Test::isFloat(const QVariant &params) { return firstParameter(params).type() == QVariant::Double; }
QVariant Test::isString(const QVariant &params) { return firstParameter(params).type() == QVariant::String; }
QVariant Test::isBoolean(const QVariant &params) { return firstParameter(params).type() == QVariant::Bool; }
QVariant Test::isArray(const QVariant &params) { return firstParameter(params).type() == QVariant::List; }
QVariant Test::isObject(const QVariant &params) { return firstParameter(params).type() == QVariant::Map; }
QVariant Test::isNull(const QVariant &params)
{
    // The JSON reader gives null as a null pointer value rather than as no value.
    const QVariant value = firstParameter(params);
    // An absent parameter counts as null too: [] and [null] both give true.
    return !value.isValid() || value.userType() == QMetaType::Nullptr;
}
QVariant Test::getParams(const QVariant &params) { return params; }
QVariant Test::getParam(const QVariant &params) { return firstParameter(params); }

QVariant Test::getCurrentTimestamp(const QVariant &)
{
    return QVariantMap{{QStringLiteral("json"), quint32(QDateTime::currentSecsSinceEpoch())},
                       {QStringLiteral("now"), QDateTime::currentDateTime()}};
}

QVariant Test::getNow(const QVariant &) { return QDateTime::currentDateTime(); }
