#ifndef QUV_SCRIPTSERVICESERVER_H
#define QUV_SCRIPTSERVICESERVER_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>

class CUserEx;
class HttpServer;
class QHttpRequestHeader;
class ScriptRESTService;
class ScriptSOAPService;

// An HTTP answer of the script server.
struct ScriptHttpReply
{
    int status = 200;
    QByteArray contentType;
    QByteArray body;
};

// The script server's side of the registered services: where each one is published and how a
// call reaches its handler. Per service name N (paths below the root):
//   GET  /N?wsdl, GET /N/wsdl        the WSDL of the SOAP service N
//   POST /N                          a SOAP call (SOAPAction names the method)
//   GET  /N/openapi.json             the OpenAPI description of the REST service N
//   any  /N/<path>                   a REST call
// The path of a service's endpoint (SOAP endpoint, REST server URL) serves as well while no
// other service of that endpoint is registered. Each call is authorised on its own: the
// credentials of its HTTP Basic header go to the authoriser with ok false, and only a user
// accepted for this call reaches the handler. A REST operation that checks its caller itself
// gets the credentials instead and no user.
class ScriptServiceServer : public QObject
{
    Q_OBJECT
public:
    // Asks whether (user id, password) may call; gives the accepted user or null.
    using Authorizer = std::function<const CUserEx *(const QString &userId, const QString &password)>;

    explicit ScriptServiceServer(QObject *parent = nullptr);
    ~ScriptServiceServer() override;

    void setAuthorizer(const Authorizer &authorizer) { m_authorizer = authorizer; }
    // A service of the same company and name replaces the one registered before.
    void registerSOAPService(const QString &companyId, ScriptSOAPService *service);
    void registerRESTService(const QString &companyId, ScriptRESTService *service);
    QList<ScriptSOAPService *> soapServices() const;
    QList<ScriptRESTService *> restServices() const;
    // A fixed file served by GET at that path.
    void addStaticFile(const QString &path, const QByteArray &content, const QByteArray &contentType);
    // What a front end must leave to this server: one entry {"operation": "get", "path": an
    // anchored pattern, "rx": true} per service name, endpoint path and fixed file, in the
    // form of a pool's "Paths" message. A pattern never matches a path outside its service,
    // so that the front end keeps its own pages.
    QVariantList publishedPaths() const;

    ScriptHttpReply handle(const QString &method, const QString &target, const QByteArray &body,
                           const QByteArray &authorization, const QByteArray &soapAction);
    ScriptHttpReply handle(const QHttpRequestHeader &header, const QByteArray &body);

    // Serves over HTTP on that address (port 0: any free one); the port, 0 when it failed.
    quint16 listen(const QHostAddress &address, quint16 port);
    HttpServer *httpServer() const { return m_http; }

private:
    struct Entry
    {
        QString companyId;
        QPointer<ScriptSOAPService> soap;
        QPointer<ScriptRESTService> rest;
    };
    // The user id and password of a Basic header; both empty for any other header.
    static void credentials(const QByteArray &authorization, QString *userId, QString *password);
    const CUserEx *authorize(const QByteArray &authorization);
    ScriptSOAPService *soapFor(const QString &path) const;
    ScriptRESTService *restFor(const QString &path, QString *rest) const;
    void onRequest(const class QHttpRequestHeader &header, const QByteArray &body, const QString &socketId);

    Authorizer m_authorizer;
    QList<Entry> m_soap;
    QList<Entry> m_rest;
    QList<QPair<QString, QPair<QByteArray, QByteArray>>> m_static;
    HttpServer *m_http = nullptr;
};

#endif
