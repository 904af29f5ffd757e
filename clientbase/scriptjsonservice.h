#ifndef QUV_SCRIPTJSONSERVICE_H
#define QUV_SCRIPTJSONSERVICE_H

#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "scriptservice.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QVariant>

// A JSON service: methods by name, each answered by the receiver's slot of that name,
// QVariant name(QVariant parameters). A call names its method in the query item "method" of
// its path and carries its parameters as the JSON body.
class ScriptJSONService : public ScriptService
{
    Q_OBJECT
public:
    explicit ScriptJSONService(QObject *parent = nullptr) : ScriptService(parent) {}
    void setName(const QString &name) { m_name = name; }

    // Without a receiver the method is only declared (its calls are served elsewhere).
    void addMethod(const QString &method, QObject *receiver);
    QStringList methods() const;

    // The method's answer; invoked tells whether a receiver's slot ran at all.
    QVariant serveRequest(const QString &method, const QVariant &parameters, bool *invoked);
    // An HTTP call: the query items other than "method" join the body's parameters (the body
    // wins). The answer, 200 with {"result": value} or 404 with {"error": text} for a method
    // nobody answers, leaves through sendResponse.
    void serveRequest(const QHttpRequestHeader &header, const QByteArray &body);

signals:
    void sendResponse(const QHttpResponseHeader &header, const QByteArray &body, bool error);

private:
    struct Entry
    {
        QString name;
        QPointer<QObject> receiver;
    };
    QList<Entry> m_methods;
};

#endif
