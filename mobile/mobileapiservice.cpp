/*
 * Describes the methods "Login" and "Logout" twice, once to a SOAP service and once to a JSON
 * service, and reads from an HTTP request which method and session it names. Both constructors
 * build the two services, whose answers leave through the one sendResponse signal. The headers
 * alone decide which service a request belongs to. A SOAP call is then parsed by its service,
 * while a JSON call names its method and session in the URL's query, so its body is not read for
 * them.
 */
#include "mobileapiservice.h"

#include "mobilelog.h"
#include "quvwebdomain.h"
#include "scriptjsonservice.h"
#include "scriptsoapservice.h"

#include <QDebug>
#include <QUrl>
#include <QUrlQuery>

namespace {
constexpr int StringType = 4;
} // namespace

MobileApiService::MobileApiService(QObject *parent)
    : MobileApiService(nullptr, parent)
{
}

MobileApiService::MobileApiService(QObject *receiver, QObject *parent)
    : QObject(parent)
{
    initSoapService(receiver);
    initJsonService(receiver);
}

QString MobileApiService::targetNamespace()
{
    return QStringLiteral(QUV_WEB_DOMAIN "/WebApi");
}

void MobileApiService::initSoapService(QObject *receiver)
{
    const QString ns = targetNamespace();
    m_soap = new ScriptSOAPService(this);
    m_soap->setUseNativeHTTPApi(false);
    m_soap->setName(QStringLiteral("WebApi"), ns);
    const ScriptSOAPDataType text(StringType);
    // Spelled so: clients generated from the published description know it by this name.
    ScriptSOAPStruct exception(QStringLiteral("APIExpception"), ns);
    exception.addMember(QStringLiteral("Error"), ns, text);
    exception.addMember(QStringLiteral("Method"), ns, text);

    ScriptSOAPMethod login(QStringLiteral("Login"), ns);
    login.setSoapAction(ns + QStringLiteral("/Login"));
    login.addInputParameter(ScriptSOAPParameter(QStringLiteral("username"), ns, text));
    login.addInputParameter(ScriptSOAPParameter(QStringLiteral("password"), ns, text));
    login.addOutputParameter(ScriptSOAPParameter(QStringLiteral("sessionId"), ns, text));
    login.setFaultDetail(exception);
    m_soap->addMethod(login, receiver);

    ScriptSOAPMethod logout(QStringLiteral("Logout"), ns);
    logout.setSoapAction(ns + QStringLiteral("/Logout"));
    // The session travels as a SOAP header, not as an input parameter; parseRequest looks it up
    // under this same name, so the two strings must stay equal.
    logout.addHeaderParameter(ScriptSOAPParameter(QStringLiteral("sessionId"), ns, text));
    logout.setFaultDetail(exception);
    m_soap->addMethod(logout, receiver);
    connect(m_soap, &ScriptSOAPService::sendResponse, this, &MobileApiService::sendResponse);
}

void MobileApiService::initJsonService(QObject *receiver)
{
    m_json = new ScriptJSONService(this);
    m_json->setUseNativeHTTPApi(false);
    m_json->setName(QStringLiteral("WebApi"));
    m_json->addMethod(QStringLiteral("Login"), receiver);
    m_json->addMethod(QStringLiteral("Logout"), receiver);
    connect(m_json, &ScriptJSONService::sendResponse, this, &MobileApiService::sendResponse);
}

namespace {

bool soapType(const QString &type)
{
    return type.startsWith(QLatin1String("application/soap+xml"), Qt::CaseInsensitive);
}

// Only the start is compared, so "application/json; charset=utf-8" counts as well. Plain text is
// taken as JSON too.
bool jsonType(const QString &type)
{
    return type.startsWith(QLatin1String("application/json"), Qt::CaseInsensitive)
        || type.startsWith(QLatin1String("text/plain"), Qt::CaseInsensitive);
}

// Whether QUrl would give back the query items of target as they stand: a path-absolute target
// of printable ASCII without "%", the one character a decoding turns into others. Anything else
// (an authority, spaces, control or non-ASCII characters, escapes) is left to QUrl's tolerant
// parse, which decides what it means.
bool plainTarget(const QString &target)
{
    if (!target.startsWith(QLatin1Char('/')) || target.startsWith(QLatin1String("//")))
        return false;
    for (const QChar c : target) {
        const ushort u = c.unicode();
        // Lets 0x21 to 0x7e through except "%": "/api?method=Login" passes, while
        // "/api?method=Log%69n" goes to QUrlQuery, which decodes it to "Login".
        if (u <= 0x20 || u >= 0x7f || u == '%')
            return false;
    }
    return true;
}

// The first "method" and "sessionId" items of a plain target's query, as QUrlQuery reads them
// (pairs split at "&", a pair at its first "="), without a QUrl and a list of every item made
// for each call.
void plainCallItems(const QString &target, QString *method, QString *sessionId)
{
    // A "#" ends the query. In "/api?method=Login#x" the "?" is at 4 and the "#" at 17, so the one
    // pair runs from 5 up to 17.
    const int fragment = target.indexOf(QLatin1Char('#'));
    const int end = fragment < 0 ? target.size() : fragment;
    const int question = target.indexOf(QLatin1Char('?'));
    bool methodFound = false;
    bool sessionFound = false;
    *method = QString();
    *sessionId = QString();
    if (question < 0 || question > end)
        return;
    // from may equal end, which gives an empty pair that matches neither key; the step after it
    // puts from past end and stops the loop.
    for (int from = question + 1; from <= end && !(methodFound && sessionFound);) {
        int to = target.indexOf(QLatin1Char('&'), from);
        if (to < 0 || to > end)
            to = end;
        const QStringRef pair = target.midRef(from, to - from);
        const int equals = pair.indexOf(QLatin1Char('='));
        const QStringRef key = equals < 0 ? pair : pair.left(equals);
        // Only the first "=" splits, so "sessionId=a=b" gives "a=b"; a key without "=" gives a
        // null string.
        const QString value = equals < 0 ? QString() : pair.mid(equals + 1).toString();
        // The flags, not the values, mark an item as found: in "method=&method=Login" the empty
        // first one counts and the second is passed over.
        if (!methodFound && key == QLatin1String("method")) {
            *method = value;
            methodFound = true;
        } else if (!sessionFound && key == QLatin1String("sessionId")) {
            *sessionId = value;
            sessionFound = true;
        }
        from = to + 1;
    }
}

} // namespace

// A non-empty SOAPAction decides before the content type is looked at: with it, even an
// "application/json" request is a SoapCall.
MobileApiService::CallKind MobileApiService::callKind(const QHttpRequestHeader &header)
{
    if (!header.value(QStringLiteral("SOAPAction")).isEmpty())
        return SoapCall;
    const QString type = header.value(QStringLiteral("Content-Type"));
    if (soapType(type))
        return SoapCall;
    return jsonType(type) ? JsonCall : NoCall;
}

bool MobileApiService::isSoapCall(const QHttpRequestHeader &header)
{
    return !header.value(QStringLiteral("SOAPAction")).isEmpty() || soapType(header.value(QStringLiteral("Content-Type")));
}

// Looks at the content type alone, so it can be true for a call that callKind names SoapCall;
// where both are possible, SOAP has to be asked for first.
bool MobileApiService::isJsonCall(const QHttpRequestHeader &header)
{
    return jsonType(header.value(QStringLiteral("Content-Type")));
}

void MobileApiService::parseRequest(const QHttpRequestHeader &header, const QByteArray &body, QString *method,
                                    QString *sessionId) const
{
    const CallKind kind = callKind(header);
    qCDebug(lcGateway).noquote() << "MobileApiService::parseRequest: isSoap=" + QString::fromLatin1(kind == SoapCall ? "true" : "false");
    qCDebug(lcGateway).noquote() << "MobileApiService::parseRequest: isJson=" + QString::fromLatin1(isJsonCall(header) ? "true" : "false");
    if (kind == SoapCall) {
        ScriptSOAPMethod parsed;
        QVariant request;
        QVariant headerValues;
        m_soap->parseRequest(header, body, &parsed, &request, &headerValues);
        *method = parsed.name();
        *sessionId = headerValues.toMap().value(QStringLiteral("sessionId")).toString();
    } else if (kind == JsonCall) {
        QString target = header.path();
        // Without the slash plainTarget would refuse the target, and QUrl could take text before a
        // ":" for a scheme.
        if (!target.startsWith(QLatin1Char('/')))
            target.prepend(QLatin1Char('/'));
        if (plainTarget(target)) {
            plainCallItems(target, method, sessionId);
            return;
        }
        const QUrlQuery query(QUrl(target, QUrl::TolerantMode));
        *method = query.queryItemValue(QStringLiteral("method"), QUrl::FullyDecoded);
        *sessionId = query.queryItemValue(QStringLiteral("sessionId"), QUrl::FullyDecoded);
    }
}

// A request that is neither SOAP nor JSON falls through: neither service sees it, so no answer
// comes of it here.
void MobileApiService::serveRequest(const QHttpRequestHeader &header, const QByteArray &body)
{
    if (isSoapCall(header))
        m_soap->serveRequest(header, body);
    else if (isJsonCall(header))
        m_json->serveRequest(header, body);
}

// A call already taken apart needs no HTTP header; it goes to the JSON service by name, and
// invoked is passed straight on.
QVariant MobileApiService::serveRequest(const QString &method, const QVariant &parameters, bool *invoked)
{
    return m_json->serveRequest(method, parameters, invoked);
}
