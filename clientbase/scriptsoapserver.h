#ifndef QUV_SCRIPTSOAPSERVER_H
#define QUV_SCRIPTSOAPSERVER_H

#include "scriptserverbase.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>

#include "httpproxyclient.h"

class HttpServer;
class ScriptServiceServer;
class QHttpRequestHeader;
class QHttpResponseHeader;

// The script web-service server of a client program. Requests come from its own HTTP
// listener, or from a pool's proxy client handed over as listener; each is answered by the
// script service registered for its path, and with 404 when none is.
class ScriptSOAPServer : public ScriptServerBase
{
    Q_OBJECT
public:
    explicit ScriptSOAPServer(QObject *parent = nullptr);
    ~ScriptSOAPServer() override;

    void setCertificate(const QSslCertificate &certificate, const QSslKey &key);
    // TLS needs the certificate; false (with the reason) when the port cannot be had.
    bool listen(const QHostAddress &address, quint16 port, bool useSsl, QString *errorString = nullptr);
    quint16 serverPort() const;
    // The pool's client becomes the source of the requests; the server answers through it.
    void setListener(HttpProxyClient *client);
    HttpProxyClient *listener() const { return m_listener; }
    // The registered script services that answer the requests (none: every path is unknown).
    void setServiceServer(ScriptServiceServer *services);

private:
    // Tells the pool which GET paths belong to this worker ("Paths").
    void announcePaths();
    void answer(const QHttpRequestHeader &request, const QByteArray &body, QHttpResponseHeader *header,
                QByteArray *responseBody) const;

    HttpServer *m_http = nullptr;
    QPointer<HttpProxyClient> m_listener;
    QPointer<ScriptServiceServer> m_services;
    QSslCertificate m_certificate;
    QSslKey m_key;
};

#endif
