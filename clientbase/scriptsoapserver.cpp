/*
 * Takes web-service requests from its own HTTP listener or from a pool's client and turns each
 * into a response in answer(), which asks the service server. Each source sends the response back
 * in its own way and calls served() last, so the base class may end the program only after the
 * answer is handed over. Set the certificate before listening with TLS, and the service server
 * before setListener(), which announces the published paths at once.
 */
#include "scriptsoapserver.h"

#include "httpproxyclient.h"
#include "httpserver.h"
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "scriptserviceserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtDebug>

ScriptSOAPServer::ScriptSOAPServer(QObject *parent)
    : ScriptServerBase(parent)
{
}

ScriptSOAPServer::~ScriptSOAPServer() = default;

void ScriptSOAPServer::setCertificate(const QSslCertificate &certificate, const QSslKey &key)
{
    m_certificate = certificate;
    m_key = key;
}

bool ScriptSOAPServer::listen(const QHostAddress &address, quint16 port, bool useSsl, QString *errorString)
{
    // Built once and kept, so that a repeated listen() does not connect the handler again.
    if (!m_http) {
        m_http = new HttpServer(this);
        connect(m_http, &HttpServer::newRequest, this,
                [this](const QHttpRequestHeader &request, const QByteArray &body, const QString &socketId) {
                    QHttpResponseHeader header;
                    QByteArray responseBody;
                    answer(request, body, &header, &responseBody);
                    m_http->sendResponse(header, responseBody, socketId);
                    // Must precede served(), which may end the event loop: the base class waits
                    // only for the pool's client, not for this socket.
                    m_http->flushSocket(socketId);
                    served();
                });
    }
    if (useSsl) {
        // Checked before the port is opened, so a TLS server without certificate or key fails here
        // with a reason.
        if (m_certificate.isNull() || m_key.isNull()) {
            if (errorString)
                *errorString = QStringLiteral("no server certificate configured");
            return false;
        }
        m_http->setServerCertificate(m_certificate);
        m_http->setServerPrivateKey(m_key);
    }
    if (!m_http->listen(address, port, useSsl ? HttpServer::ModeTls : HttpServer::ModePlain, errorString))
        return false;
    startIdleTimer();
    return true;
}

quint16 ScriptSOAPServer::serverPort() const
{
    // 0 as long as listen() has not been called.
    return m_http ? m_http->serverPort(QHostAddress::Any) : 0;
}

void ScriptSOAPServer::setListener(HttpProxyClient *client)
{
    // Without this the former client's requests would still arrive, and their answers would leave
    // through the new client, since the handlers below send through m_listener.
    if (m_listener)
        disconnect(m_listener, nullptr, this, nullptr);
    m_listener = client;
    if (!client)
        return;
    connect(client, &HttpProxyClient::httpRequest, this,
            [this](const QString &requestId, const QByteArray &headerText, const QByteArray &body) {
                QHttpResponseHeader header;
                QByteArray responseBody;
                answer(QHttpRequestHeader(QString::fromUtf8(headerText)), body, &header, &responseBody);
                // sendResponse() takes no request id, so the id has to be set as a property before
                // it.
                m_listener->setProperty("RequestId", requestId);
                m_listener->sendResponse(header, responseBody);
                served();
            });
    // A pool's calls come as they are, and are answered so.
    connect(client, &HttpProxyClient::httpCall, this, [this](const ProxyHttpMessage &call) {
        QHttpResponseHeader header;
        QByteArray responseBody;
        answer(call.requestHeader(), call.body, &header, &responseBody);
        m_listener->sendAnswer(call.requestId, header, responseBody);
        served();
    });
    watchPool(client);
    announcePaths();
    startIdleTimer();
}

void ScriptSOAPServer::announcePaths()
{
    // Before the worker reports ready: a front end routes no GET of these paths to its own
    // pages from then on.
    const QVariantList paths = m_services ? m_services->publishedPaths() : QVariantList();
    qDebug() << "ScriptSOAPServer::announcePaths:" << paths;
    m_listener->sendMessage({{QStringLiteral("Action"), QStringLiteral("Paths")}},
                            QJsonDocument(QJsonArray::fromVariantList(paths)).toJson(QJsonDocument::Compact));
}

void ScriptSOAPServer::setServiceServer(ScriptServiceServer *services)
{
    // Does not announce anything by itself, and the pointer is weak: once the service server is
    // deleted, requests get the 404 of answer().
    m_services = services;
}

void ScriptSOAPServer::answer(const QHttpRequestHeader &request, const QByteArray &body, QHttpResponseHeader *header,
                              QByteArray *responseBody) const
{
    if (m_services) {
        const ScriptHttpReply reply = m_services->handle(request, body);
        *header = QHttpResponseHeader(reply.status, QString(), 1, 1);
        if (!reply.contentType.isEmpty())
            header->setValue(QStringLiteral("Content-Type"), QString::fromLatin1(reply.contentType));
        *responseBody = reply.body;
        // Taken from the body just stored, so length and content agree.
        header->setContentLength(responseBody->size());
        return;
    }
    // No script service is registered with this program: every path is unknown.
    qDebug().noquote() << "ScriptSOAPServer: " + request.method() + " " + request.path() + " has no script service";
    *header = QHttpResponseHeader(404, QStringLiteral("Not Found"), 1, 1);
    header->setValue(QStringLiteral("Content-Type"), QStringLiteral("text/plain; charset=utf-8"));
    *responseBody = QByteArrayLiteral("Not Found");
    header->setContentLength(responseBody->size());
}

