/*
 * Routes an HTTP request to a registered SOAP or REST service or to a fixed file, and returns
 * status, content type and body. The long handle() tries fixed files, WSDL, the OpenAPI
 * description, a SOAP call and a REST call in that order, and ends in 404. Services are held by
 * weak pointers, so a deleted one drops out of the lookups by itself. listen() feeds the same
 * handle() from an HTTP listener, while a caller with a transport of its own can use handle()
 * directly.
 */
#include "scriptserviceserver.h"

#include "httpserver.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "scriptrestservice.h"
#include "scriptsoapservice.h"

#include <QRegularExpression>
#include <QUrl>
#include <QtDebug>

namespace {
// The path of a URL less one trailing slash: "/a/b/" gives "/a/b", while "/" stays as it is.
// handle() trims the request path in the same way, so the two can be compared.
QString pathOf(const QString &url)
{
    const QString path = QUrl(url).path();
    return path.size() > 1 && path.endsWith(QLatin1Char('/')) ? path.left(path.size() - 1) : path;
}

// A service answers at /<name> and at the path of its endpoint; the endpoint only while it is
// the single service there, since types of one name but two owners share their endpoint.
template <typename Service>
Service *findService(const QList<QPair<QString, Service *>> &candidates, const QString &path, QString *rest)
{
    // Names win over endpoints. The slash in the prefix test keeps "/Orders" from catching
    // "/OrdersOld"; "/Orders/12" leaves "/12" in *rest, and "/Orders" leaves it empty.
    for (const auto &c : candidates) {
        const QString base = QLatin1Char('/') + c.second->name();
        if (path == base || path.startsWith(base + QLatin1Char('/'))) {
            *rest = path.mid(base.size());
            return c.second;
        }
    }
    Service *found = nullptr;
    QString foundRest;
    int matches = 0;
    for (const auto &c : candidates) {
        const QString &base = c.first;
        // An empty endpoint would match any path that begins with a slash, so it takes no part.
        if (base.isEmpty() || base == QLatin1String("/"))
            continue;
        if (path == base || path.startsWith(base + QLatin1Char('/'))) {
            ++matches;
            found = c.second;
            foundRest = path.mid(base.size());
        }
    }
    // Nested endpoints count as well: with "/a" and "/a/b" registered, "/a/b/c" matches twice and
    // no service is chosen. *rest is then left as it was.
    if (matches != 1)
        return nullptr;
    *rest = foundRest;
    return found;
}

ScriptHttpReply reply(int status, const QByteArray &type, const QByteArray &body)
{
    ScriptHttpReply r;
    r.status = status;
    r.contentType = type;
    r.body = body;
    return r;
}
} // namespace

ScriptServiceServer::ScriptServiceServer(QObject *parent) : QObject(parent) {}
ScriptServiceServer::~ScriptServiceServer() = default;

void ScriptServiceServer::registerSOAPService(const QString &companyId, ScriptSOAPService *service)
{
    // Runs backwards so that removeAt() does not shift entries still to be looked at. Entries
    // whose service has been deleted are swept out too; that test stands first because the next
    // one reads the name through the pointer.
    for (int i = m_soap.size() - 1; i >= 0; --i)
        if (!m_soap[i].soap || (m_soap[i].companyId == companyId && m_soap[i].soap->name() == service->name()))
            m_soap.removeAt(i);
    m_soap.append(Entry{companyId, service, nullptr});
    qDebug().noquote() << "ScriptServiceServer::registerSOAPService: " + service->name();
}

void ScriptServiceServer::registerRESTService(const QString &companyId, ScriptRESTService *service)
{
    for (int i = m_rest.size() - 1; i >= 0; --i)
        if (!m_rest[i].rest || (m_rest[i].companyId == companyId && m_rest[i].rest->name() == service->name()))
            m_rest.removeAt(i);
    m_rest.append(Entry{companyId, nullptr, service});
    qDebug().noquote() << "ScriptServiceServer::registerRESTService: " + service->name();
}

QList<ScriptSOAPService *> ScriptServiceServer::soapServices() const
{
    QList<ScriptSOAPService *> list;
    for (const Entry &e : m_soap)
        if (e.soap)
            list << e.soap.data();
    return list;
}

QList<ScriptRESTService *> ScriptServiceServer::restServices() const
{
    QList<ScriptRESTService *> list;
    for (const Entry &e : m_rest)
        if (e.rest)
            list << e.rest.data();
    return list;
}

void ScriptServiceServer::addStaticFile(const QString &path, const QByteArray &content, const QByteArray &contentType)
{
    // Nothing is replaced here: of two files at one path, handle() serves the one added first. The
    // path has to come without a trailing slash (other than "/"), since handle() strips it from
    // the request.
    m_static.append(qMakePair(path, qMakePair(content, contentType)));
}

QVariantList ScriptServiceServer::publishedPaths() const
{
    QStringList bases;
    // An empty or root base is left out, because its pattern would claim the front end's own
    // pages; a base shared by several services is listed once.
    auto add = [&bases](const QString &base) {
        if (!base.isEmpty() && base != QLatin1String("/") && !bases.contains(base))
            bases.append(base);
    };
    for (const Entry &e : m_soap) {
        if (e.soap) {
            add(QLatin1Char('/') + e.soap->name());
            add(pathOf(e.soap->endpoint()));
        }
    }
    for (const Entry &e : m_rest) {
        if (e.rest) {
            add(QLatin1Char('/') + e.rest->name());
            if (!e.rest->servers().isEmpty())
                add(pathOf(e.rest->servers().first().first));
        }
    }
    QVariantList paths;
    // The pattern for "/Orders" matches "/Orders" and "/Orders/12" but not "/OrdersOld". Escaping
    // keeps a dot in a name from matching any character.
    for (const QString &base : qAsConst(bases))
        paths.append(QVariantMap{{QStringLiteral("operation"), QStringLiteral("get")},
                                 {QStringLiteral("path"), QStringLiteral("^%1(/|$)").arg(QRegularExpression::escape(base))},
                                 {QStringLiteral("rx"), true}});
    for (const auto &s : m_static)
        paths.append(QVariantMap{{QStringLiteral("operation"), QStringLiteral("get")},
                                 {QStringLiteral("path"), QStringLiteral("^%1$").arg(QRegularExpression::escape(s.first))},
                                 {QStringLiteral("rx"), true}});
    return paths;
}

ScriptSOAPService *ScriptServiceServer::soapFor(const QString &path) const
{
    QList<QPair<QString, ScriptSOAPService *>> candidates;
    for (const Entry &e : m_soap)
        if (e.soap)
            candidates.append(qMakePair(pathOf(e.soap->endpoint()), e.soap.data()));
    QString rest;
    ScriptSOAPService *s = findService(candidates, path, &rest);
    // A SOAP service owns its bare path and "/wsdl" below it. Anything deeper gives null and is
    // left to a REST service of that path.
    return s && (rest.isEmpty() || rest == QLatin1String("/wsdl")) ? s : nullptr;
}

ScriptRESTService *ScriptServiceServer::restFor(const QString &path, QString *rest) const
{
    QList<QPair<QString, ScriptRESTService *>> candidates;
    // Only the first server URL counts as the endpoint. A service without one gets an empty
    // endpoint and is reached by its name alone.
    for (const Entry &e : m_rest)
        if (e.rest)
            candidates.append(qMakePair(e.rest->servers().isEmpty() ? QString() : pathOf(e.rest->servers().first().first),
                                        e.rest.data()));
    return findService(candidates, path, rest);
}

void ScriptServiceServer::credentials(const QByteArray &authorization, QString *userId, QString *password)
{
    userId->clear();
    password->clear();
    const QByteArray value = authorization.trimmed();
    if (value.size() > 6 && value.left(6).toLower() == "basic ") {
        const QByteArray decoded = QByteArray::fromBase64(value.mid(6).trimmed());
        // Split at the first colon, so that a password may contain more of them: "u:a:b" gives
        // user "u" and password "a:b". Without a colon both stay empty.
        const int colon = decoded.indexOf(':');
        if (colon >= 0) {
            *userId = QString::fromUtf8(decoded.left(colon));
            *password = QString::fromUtf8(decoded.mid(colon + 1));
        }
    }
}

const CUserEx *ScriptServiceServer::authorize(const QByteArray &authorization)
{
    QString userId;
    QString password;
    credentials(authorization, &userId, &password);
    // The authoriser is asked even when the credentials are empty. A null result does not stop the
    // request here; handle() passes it on as the user of the call.
    return m_authorizer ? m_authorizer(userId, password) : nullptr;
}

ScriptHttpReply ScriptServiceServer::handle(const QString &method, const QString &target, const QByteArray &body,
                                            const QByteArray &authorization, const QByteArray &soapAction)
{
    const QUrl url(target);
    QString path = url.path();
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString verb = method.toUpper();
    // The whole query has to be "wsdl", in upper or lower case; "?wsdl&x=1" does not count.
    const bool wsdlQuery = url.query().compare(QLatin1String("wsdl"), Qt::CaseInsensitive) == 0;

    if (verb == QLatin1String("GET")) {
        for (const auto &s : qAsConst(m_static))
            if (s.first == path)
                return reply(200, s.second.second, s.second.first);
        // Only a WSDL request looks for its SOAP service: every other GET is a REST call.
        if (wsdlQuery || path.endsWith(QLatin1String("/wsdl"))) {
            // When no SOAP service fits, the request goes on to the REST part below, so a REST
            // path may end in "/wsdl" too.
            if (ScriptSOAPService *soap = soapFor(path))
                return reply(200, "text/xml; charset=utf-8", soap->wsdl());
        }
    }
    QString rest;
    ScriptRESTService *restService = restFor(path, &rest);
    // Answered ahead of the REST call, so a GET operation that a service defines at
    // "/openapi.json" is not reached.
    if (verb == QLatin1String("GET") && restService && rest == QLatin1String("/openapi.json"))
        return reply(200, "application/json", restService->openApi());

    ScriptSOAPService *soap = verb == QLatin1String("POST") ? soapFor(path) : nullptr;
    // A POST to a path that a SOAP and a REST service both claim goes to the SOAP service.
    if (soap && !path.endsWith(QLatin1String("/wsdl"))) {
        ScriptCall call;
        call.companyId = soap->companyId();
        call.serviceName = soap->name();
        // Bounded before anything is parsed or anyone asked.
        if (body.size() > ScriptSOAPService::MaxBodyBytes)
            return reply(413, "text/xml; charset=utf-8", ScriptSOAPService::fault(QStringLiteral("Client"), QStringLiteral("Request too large")));
        call.user = authorize(authorization);
        const ScriptSOAPReply r = soap->call(body, QString::fromUtf8(soapAction), call);
        return reply(r.httpStatus, "text/xml; charset=utf-8", r.body);
    }
    // An empty rest names the service but no operation, and ends in the 404 below.
    if (restService && !rest.isEmpty()) {
        ScriptCall call;
        call.companyId = restService->companyId();
        call.serviceName = restService->name();
        if (body.size() > ScriptRESTService::MaxBodyBytes)
            return reply(413, "application/json", "{\"error\":\"Request too large\"}");
        // Decoded just to turn away a body that is no JSON before anyone is asked about
        // credentials; call() below gets the original bytes.
        QVariant decoded;
        if (!ScriptRESTService::decodeBody(body, &decoded))
            return reply(400, "application/json", "{\"error\":\"The body is no JSON document\"}");
        // An operation that checks its caller itself does so in its own statement's round trip.
        if (restService->checksCaller(verb, rest))
            credentials(authorization, &call.callerId, &call.callerPassword);
        else
            call.user = authorize(authorization);
        // The query goes on percent-encoded, so that an encoded "&" inside a value is not taken
        // for a separator.
        const ScriptRESTReply r = restService->call(verb, rest, url.query(QUrl::FullyEncoded), body, call);
        return reply(r.httpStatus, "application/json", r.body);
    }
    return reply(404, "text/plain", "Not found");
}

ScriptHttpReply ScriptServiceServer::handle(const QHttpRequestHeader &header, const QByteArray &body)
{
    return handle(header.method(), header.path(), body, header.value(QStringLiteral("Authorization")).toUtf8(),
                  header.value(QStringLiteral("SOAPAction")).toUtf8());
}

quint16 ScriptServiceServer::listen(const QHostAddress &address, quint16 port)
{
    // Created and connected once and kept for later listen() calls; a second connection would
    // answer each request twice.
    if (!m_http) {
        m_http = new HttpServer(this);
        HttpLimits limits = m_http->limits();
        // The listener does not know which service a body is for, so it admits the larger of the
        // two limits; handle() then applies the one that fits.
        limits.maxBody = qMax(ScriptSOAPService::MaxBodyBytes, ScriptRESTService::MaxBodyBytes);
        m_http->setLimits(limits);
        connect(m_http, &HttpServer::newRequest, this, &ScriptServiceServer::onRequest);
    }
    if (!m_http->listen(address, port))
        return 0;
    return m_http->serverPort(address);
}

void ScriptServiceServer::onRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &socketId)
{
    const ScriptHttpReply r = handle(header, body);
    QHttpResponseHeader response(r.status, QString());
    response.setValue(QStringLiteral("Content-Type"), QString::fromLatin1(r.contentType));
    response.setContentLength(r.body.size());
    m_http->sendResponse(response, r.body, socketId);
}
