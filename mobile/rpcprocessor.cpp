/*
 * Turns the bytes, query or map of a call into a request, finds the service it names and hands
 * back what that service produced. The POST overloads all end in the one taking a header and an
 * RpcRequest, which wraps the value or error in an RpcResponse; GET calls skip that envelope.
 * Services made here stay in m_services for later calls, while m_owned lists the objects to
 * delete. The id and peer belong to the call in progress, so the peer must be set before the call.
 */
#include "rpcprocessor.h"

#include "httpserver.h"
#include "json.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "rpcresponse.h"
#include "rpcscriptservice.h"
#include "rpcserviceinterface.h"
#include "rpctestservice.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPluginLoader>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextCodec>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

RpcProcessor::RpcProcessor(QObject *parent) : QObject(parent) {}

RpcProcessor::~RpcProcessor()
{
    // Holds the test service, scripts and plug-in roots made here; services given to
    // registerService are not in it and are not deleted. Deleting the test service also takes it
    // off this object's child list.
    qDeleteAll(m_owned);
    m_services.clear();
}

void RpcProcessor::registerService(const QString &name, RpcServiceInterface *service)
{
    // Neither init nor a name check runs here. An entry of the same name is replaced but not
    // deleted, and loadService finds this one before it looks at files.
    m_services.insert(name, service);
}

void RpcProcessor::setFileServices(const QStringList &names) { m_fileServices = names; }
QStringList RpcProcessor::fileServices() const { return m_fileServices; }
void RpcProcessor::setTestServiceEnabled(bool enabled) { m_testServiceEnabled = enabled; }
bool RpcProcessor::testServiceEnabled() const { return m_testServiceEnabled; }

// The whole name must match and hold at least one character: "a.b" passes, while "", "a/b" and
// "a..b" fail.
bool RpcProcessor::validServiceName(const QString &name)
{
    // Anchored whole: a plain "$" would also let a name end in a line feed.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_.]+")));
    return plain.match(name).hasMatch() && !name.contains(QLatin1String(".."));
}

void RpcProcessor::setCurrentPeer(const QString &peerAddress, bool secure)
{
    m_peerServer = nullptr;
    m_peerAddress = peerAddress;
    m_peerSecure = secure;
}

// The old address and flag are cleared at once: should the server object go before a service asks,
// the QPointer turns null and the caller reads as unknown and not secure, not as the previous one.
void RpcProcessor::setCurrentConnection(HttpServer *http, const QString &socketId, const QString &forwardedFor,
                                        const QList<QHostAddress> &trusted)
{
    m_peerServer = http;
    m_peerSocketId = socketId;
    m_peerForwardedFor = forwardedFor;
    m_trustedProxies = trusted;
    m_peerAddress.clear();
    m_peerSecure = false;
}

void RpcProcessor::resolvePeer() const
{
    if (!m_peerServer)
        return;
    const QHostAddress client = MobileProxyServer::clientAddress(QHostAddress(m_peerServer->peerAddress(m_peerSocketId)),
                                                                 m_peerForwardedFor, m_trustedProxies);
    m_peerAddress = client.isNull() ? QString() : client.toString();
    m_peerSecure = m_peerServer->isSslConnection(m_peerSocketId);
    // A null server marks the lookup as done; later questions get the stored address and flag.
    m_peerServer = nullptr;
}

QString RpcProcessor::currentPeerAddress() const
{
    resolvePeer();
    return m_peerAddress;
}

bool RpcProcessor::currentPeerSecure() const
{
    resolvePeer();
    return m_peerSecure;
}

RpcServiceInterface *RpcProcessor::loadService(const QString &name)
{
    // A service registered under this name wins over the built-in one. With neither there, the
    // search ends here and does not reach the files.
    if (name == QLatin1String(TestServiceName) && !m_services.contains(name)) {
        if (!m_testServiceEnabled)
            return nullptr;
        auto *test = new Test(this);
        m_owned.append(test);
        m_services.insert(name, test);
    }
    if (RpcServiceInterface *service = m_services.value(name))
        return service;
    return loadFileService(name);
}

RpcServiceInterface *RpcProcessor::loadFileService(const QString &name)
{
    // The name becomes a file name: nothing outside the program's folder, nothing it does not
    // list, and the test service's name never names a file.
    if (!validServiceName(name) || name == QLatin1String(TestServiceName) || !m_fileServices.contains(name)) {
        qCDebug(lcGateway).noquote() << "RpcProcessor::loadService: not a service that may be loaded: " + name.left(100);
        return nullptr;
    }
    const QString dir = QCoreApplication::applicationDirPath();
    const QString scriptPath = dir + QLatin1Char('/') + name + QStringLiteral(".js");
    const QString pluginPath = dir + QStringLiteral("/lib") + name + QStringLiteral(".so");
    // A script wins over a library: for "a.b" the program's folder is searched for a.b.js first,
    // then for liba.b.so.
    if (QFileInfo::exists(scriptPath)) {
        auto *script = new RpcScriptService(scriptPath, nullptr);
        script->init(this);
        m_owned.append(script);
        m_services.insert(name, script);
        return script;
    }
    // The loader may go at the end of this method: its destructor does not unload the library, so
    // the service's code stays usable.
    QPluginLoader loader(pluginPath);
    if (QObject *root = loader.instance()) {
        if (auto *service = qobject_cast<RpcServiceInterface *>(root)) {
            service->init(this);
            m_owned.append(root);
            m_services.insert(name, service);
            return service;
        }
        qWarning() << "Object does not implement RpcServiceInterface: " << root;
        delete root;
    }
    qWarning().noquote() << "Service not loaded: " + name + QLatin1Char(' ') + pluginPath + QLatin1Char(' ') + loader.errorString();
    return nullptr;
}

QHttpResponseHeader RpcProcessor::jsonResponseHeader()
{
    QHttpResponseHeader header(200, QString(), 1, 1);
    header.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    header.setContentType(QStringLiteral("application/json; charset=UTF-8"));
    return header;
}

// Versions are compared only when both sides give one, and then as plain text. A call with id "5"
// asking for "2" from a service of version "1" is not run and gets
// {"error":{"code":7,"origin":1},"id":"5","t":"rs"}. Nothing is caught here, so an exception from
// the service passes to the caller.
QByteArray RpcProcessor::processPostRequest(const QHttpRequestHeader &header, const RpcRequest &request,
                                            QHttpResponseHeader &responseHeader)
{
    m_currentId = request.id();
    RpcResponse response(request);
    RpcServiceInterface *service = loadService(request.service());
    if (!service) {
        response.setError(RpcResponse::ServerOrigin, RpcResponse::ServiceNotFound);
    } else if (!request.version().isEmpty() && !service->version().isEmpty() && service->version() != request.version()) {
        response.setError(RpcResponse::ServerOrigin, RpcResponse::VersionMismatch);
    } else {
        // Starts as false, so a service that leaves it alone has its return value sent as the
        // error. A null value is left out by toJSon, leaving just the id and "t".
        bool invoked = false;
        const QVariant value = service->processPostRequest(header, request.method(), request.arguments(), responseHeader, invoked);
        if (invoked)
            response.setResult(value);
        else
            response.setError(value);
    }
    if (!responseHeader.hasContentType())
        responseHeader.setContentType(QStringLiteral("application/json; charset=UTF-8"));
    else if (responseHeader.value(QStringLiteral("Content-Type")) == QLatin1String("x"))
        responseHeader.setContentType(QString());
    return response.toJSon();
}

QVariantMap RpcProcessor::parseBody(const QString &contentType, const QByteArray &body) const
{
    qCDebug(lcGateway).noquote() << "RpcProcessor::processPostRequest: CONTENT_TYPE" << contentType;
    if (!contentType.startsWith(QLatin1String("application/json")))
        return QVariantMap();
    QTextCodec *codec = nullptr;
    // The charset name starts 8 characters on, after "charset=", and runs to the end of the value.
    // An unknown name yields no codec, and the body is then read as UTF-8.
    const int charset = contentType.indexOf(QLatin1String("charset="));
    if (charset >= 0)
        codec = QTextCodec::codecForName(contentType.mid(charset + 8).trimmed().toLatin1());
    const QString text = codec ? codec->toUnicode(body) : QString::fromUtf8(body.constData());
    bool ok = false;
    const QVariant value = JSon::parse(text, &ok);
    if (!ok)
        qWarning("RpcProcessor::processPostRequest: error parse JSON");
    // A failed parse is only logged. A value that is no object, such as a list, becomes an empty
    // map.
    return value.toMap();
}

RpcRequest RpcProcessor::readRequest(const QString &contentType, const QByteArray &body) const
{
    // A UTF-8 object, the usual call, is read from the bytes as they came and its members taken
    // straight from the JSON object. Whatever that reader refuses (a NUL, bytes that are no
    // UTF-8, no object) goes the general way, which decides as it always did.
    const bool utf8 = contentType.startsWith(QLatin1String("application/json"))
        && (!contentType.contains(QLatin1String("charset="))
            || contentType.endsWith(QLatin1String("charset=UTF-8"), Qt::CaseInsensitive));
    if (utf8) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(body, &error);
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            const QJsonObject object = document.object();
            // A number becomes text, 7 as "7", and a missing member becomes empty text. The
            // members read here must match those of fromMap in rpcrequest.cpp, or the two ways
            // would give different requests.
            const auto text = [&object](const char *key) { return object.value(QLatin1String(key)).toVariant().toString(); };
            RpcRequest request;
            request.setId(text("id"));
            request.setService(text("service"));
            request.setTarget(text("target"));
            request.setMethod(text("method"));
            request.setVersion(text("version"));
            request.setArguments(object.value(QLatin1String("params")).toVariant());
            return request;
        }
    }
    return RpcRequest(parseBody(contentType, body));
}

QByteArray RpcProcessor::processPostRequest(const QHttpRequestHeader &header, const QByteArray &body,
                                            QHttpResponseHeader &responseHeader)
{
    // The whole value: the media type alone would lose the charset.
    const RpcRequest request(readRequest(header.value(QStringLiteral("Content-Type")), body));
    return processPostRequest(header, request, responseHeader);
}

QByteArray RpcProcessor::processPostRequest(const RpcRequest &request, QHttpResponseHeader &responseHeader)
{
    return processPostRequest(QHttpRequestHeader(), request, responseHeader);
}

QByteArray RpcProcessor::processPostRequest(const QByteArray &body, QHttpResponseHeader &responseHeader)
{
    // The content type comes from the environment, as under CGI; unset, it counts as no JSON and
    // the request stays empty.
    const RpcRequest request(parseBody(QString::fromLatin1(qgetenv("CONTENT_TYPE")), body));
    return processPostRequest(QHttpRequestHeader(), request, responseHeader);
}

QByteArray RpcProcessor::processPostRequest(const QVariantMap &map)
{
    QHttpResponseHeader responseHeader;
    return processPostRequest(QHttpRequestHeader(), RpcRequest(map), responseHeader);
}

// There is no version check, and the service's bytes go out as they are. An unknown service gives
// an empty array.
QByteArray RpcProcessor::processGetRequest(const QString &serviceName, const QString &method, const QVariant &params,
                                           QHttpResponseHeader &responseHeader)
{
    RpcServiceInterface *service = loadService(serviceName);
    if (!service)
        return QByteArray();
    return service->processGetRequest(QHttpRequestHeader(), method, params.toMap(), responseHeader);
}

// Decoded, "q=1%26r%3D2" reads "q=1&r=2" and gives two parameters. The leading "?" makes QUrl take
// the text as a query.
QByteArray RpcProcessor::processGetRequest(const QByteArray &query, QHttpResponseHeader &responseHeader)
{
    // Decoded before it is split, so an encoded "&" or "=" inside a value separates too.
    const QUrl url(QLatin1Char('?') + QString::fromUtf8(QByteArray::fromPercentEncoding(query)), QUrl::TolerantMode);
    const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::PrettyDecoded);
    const QVariantMap params = toMap(items);
    const QString service = params.value(QStringLiteral("service")).toString();
    qCDebug(lcGateway).noquote() << "RpcProcessor::processGetRequest: service=" + service;
    if (service.isEmpty())
        return QByteArray();
    return processGetRequest(service, params.value(QStringLiteral("method")).toString(), params, responseHeader);
}

QString RpcProcessor::newDeferralKey()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toHex());
}

void RpcProcessor::answerLater(const QString &key, int msecs, const QVariant &result)
{
    RpcResponse response;
    response = QVariantMap{{QStringLiteral("id"), m_currentId}};
    response.setResult(result);
    // Written now, not when the timer fires, because m_currentId may belong to another call by
    // then.
    const QByteArray body = response.toJSon();
    // Even with 0 ms the signal comes from the event loop, after the parked call has unwound. With
    // this object as context, nothing is emitted once the processor is destroyed.
    QTimer::singleShot(msecs, this, [this, key, body] { emit deferredResponse(key, jsonResponseHeader(), body); });
}

QVariantMap toMap(const QList<QPair<QString, QString>> &pairs)
{
    QVariantMap map;
    // A name that comes twice keeps its last value: a=1 and a=2 give a=2.
    for (const auto &pair : pairs)
        map.insert(pair.first, pair.second);
    return map;
}
