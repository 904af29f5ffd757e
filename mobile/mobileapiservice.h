#ifndef MOBILEAPISERVICE_H
#define MOBILEAPISERVICE_H

#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"

#include <QObject>
#include <QVariant>

class ScriptJSONService;
class ScriptSOAPService;

// The description of the gateway's web API ("WebApi": "Login" and "Logout") for SOAP and
// JSON callers. The gateway reads which method and session a call names from it and publishes
// its documents and faults; the calls themselves are run by the workers.
class MobileApiService : public QObject
{
    Q_OBJECT
public:
    explicit MobileApiService(QObject *parent = nullptr);
    // The methods answered by the receiver's slots "Login" and "Logout".
    MobileApiService(QObject *receiver, QObject *parent);

    ScriptSOAPService *soapService() const { return m_soap; }
    ScriptJSONService *jsonService() const { return m_json; }
    // The namespace the service's types and actions live in.
    static QString targetNamespace();

    enum CallKind { NoCall, SoapCall, JsonCall };
    // SOAP wins where a call would be both; two header look-ups, asked once per call.
    static CallKind callKind(const QHttpRequestHeader &header);
    static bool isSoapCall(const QHttpRequestHeader &header);
    static bool isJsonCall(const QHttpRequestHeader &header);
    // The method and session a call names; both left as they are for a call that is neither
    // SOAP nor JSON.
    void parseRequest(const QHttpRequestHeader &header, const QByteArray &body, QString *method, QString *sessionId) const;

    void serveRequest(const QHttpRequestHeader &header, const QByteArray &body);
    QVariant serveRequest(const QString &method, const QVariant &parameters, bool *invoked);

signals:
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &body, bool flag);

private:
    void initSoapService(QObject *receiver);
    void initJsonService(QObject *receiver);

    ScriptSOAPService *m_soap = nullptr;
    ScriptJSONService *m_json = nullptr;
};

#endif
