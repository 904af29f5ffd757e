#ifndef QUV_SCRIPTEXCHANGESERVER_H
#define QUV_SCRIPTEXCHANGESERVER_H

#include "scriptserverbase.h"

#include <QPointer>
#include <QString>
#include <QVariant>

class ProxyClientBase;
class ScriptExchangePlugin;

// An exchange server of the automation program: the requests that its pool hands it on one
// protocol go to the exchange plug-in that serves that protocol, and the plug-in's answers go
// back through the pool. A pool of the "http" transfer type hands whole HTTP requests
// ("HttpRequest"), any other relays each connection's bytes ("SocketData"); the server answers
// what comes, on whichever client of the pool's channel it was given.
// The plug-in's script answers through two functions of its own:
//   serveRequest({protocol, method, path, headers, body, bodyBytes}) -> {status, headers, body | bodyBytes}
//   serveData({protocol, socketId, data, dataBytes}) -> text, or {data | dataBytes}, ("" for none)
// Partners send documents, mostly binary: "bodyBytes" and "dataBytes" are byte strings (one
// character per byte, codes 0 to 255) that carry every byte as it came, "body" and "data" the same
// bytes read as UTF-8 for plug-ins that speak text. An answer in "bodyBytes"/"dataBytes" goes out
// as those bytes; a text answer goes out as its UTF-8.
// A plug-in without the function, or whose function throws, answers 500 (HTTP) or nothing; so
// does one whose byte string holds a character above 255, which no byte can carry.
class ScriptExchangeServer : public ScriptServerBase
{
    Q_OBJECT
public:
    ScriptExchangeServer(ScriptExchangePlugin *plugin, const QString &protocol, QObject *parent = nullptr);

    void setListener(ProxyClientBase *client);
    QString protocol() const { return m_protocol; }

    // The bytes of a byte string (false when a character is above 255). A value the script
    // handed back as bytes (a QByteArray) is taken as it is.
    static bool fromByteString(const QVariant &value, QByteArray *bytes);
    // What an answer of the plug-in sends: the bytes field when present, else the text as UTF-8.
    static bool answerBytes(const QVariant &bytesField, const QVariant &textField, QByteArray *bytes);

private:
    void handleMessage(const QVariantMap &header, const QByteArray &payload);
    void serveRequest(const QString &requestId, const QByteArray &headerText, const QByteArray &body);
    void serveData(const QString &socketId, const QByteArray &data);
    void sendResponse(const QString &requestId, int status, const QVariantMap &headers, const QByteArray &body);

    QPointer<ProxyClientBase> m_client;
    QPointer<ScriptExchangePlugin> m_plugin;
    QString m_protocol;
};

#endif
