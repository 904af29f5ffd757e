#ifndef QUV_SCRIPTEXCHANGESERVER_H
#define QUV_SCRIPTEXCHANGESERVER_H

#include "scriptserverbase.h"

#include <QPointer>
#include <QString>

class ProxyClientBase;
class ScriptExchangePlugin;

// An exchange server of the automation program: the requests that its pool hands it on one
// protocol go to the exchange plug-in that serves that protocol, and the plug-in's answers go
// back through the pool. A pool of the "http" transfer type hands whole HTTP requests
// ("HttpRequest"), any other relays each connection's bytes ("SocketData"); the server answers
// what comes, on whichever client of the pool's channel it was given.
// The plug-in's script answers through two functions of its own:
//   serveRequest({protocol, method, path, headers, body}) -> {status, headers, body}
//   serveData({protocol, socketId, data}) -> the bytes to send back ("" for none)
// A plug-in without the function, or whose function throws, answers 500 (HTTP) or nothing.
class ScriptExchangeServer : public ScriptServerBase
{
    Q_OBJECT
public:
    ScriptExchangeServer(ScriptExchangePlugin *plugin, const QString &protocol, QObject *parent = nullptr);

    void setListener(ProxyClientBase *client);
    QString protocol() const { return m_protocol; }

private:
    void handleMessage(const QVariantMap &header, const QByteArray &payload);
    void serveRequest(const QString &requestId, const QByteArray &headerText, const QByteArray &body);
    void serveData(const QString &socketId, const QByteArray &data);

    QPointer<ProxyClientBase> m_client;
    QPointer<ScriptExchangePlugin> m_plugin;
    QString m_protocol;
};

#endif
