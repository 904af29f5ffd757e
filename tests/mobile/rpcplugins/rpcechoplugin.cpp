// A JSON-RPC service plug-in as an outside developer builds one: it links only Qt and takes
// the message records from the program that loads it.
#include "rpcrequest.h"
#include "rpcresponse.h"
#include "rpcserviceinterface.h"

#include <QObject>

// Shows a test what reaches a plug-in: the calls hand back their own method and parameters instead
// of doing any work, and a few method names select special behaviour.
class RpcEchoPlugin : public QObject, public RpcServiceInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID RpcServiceInterface_iid)
    Q_INTERFACES(RpcServiceInterface)
public:
    // Keeps the pointer without owning it; it is only compared with null, to report that init()
    // ran before the call.
    void init(RpcServerInterface *server) override { m_server = server; }

    QByteArray processGetRequest(const QHttpRequestHeader &, const QString &method, const QVariantMap &params,
                                 QHttpResponseHeader &) override
    {
        RpcResponse response;
        response.setResult(QVariantMap{{QStringLiteral("method"), method}, {QStringLiteral("params"), params}});
        return response.toJSon();
    }

    // Answers with the call it saw, rebuilt through the program's request record.
    QVariant processPostRequest(const QHttpRequestHeader &, const QString &method, const QVariant &params,
                                QHttpResponseHeader &responseHeader, bool &invoked) override
    {
        // Gives the caller both signs of a failed call at once: invoked is false and the result is
        // a map with origin and code.
        if (method == QLatin1String("fail")) {
            invoked = false;
            return QVariantMap{{QStringLiteral("origin"), 2}, {QStringLiteral("code"), 99}};
        }
        // The first parameter becomes the content type, so params ["text/csv"] answers as
        // text/csv. The call is still echoed below.
        if (method == QLatin1String("contentType"))
            responseHeader.setContentType(params.toList().value(0).toString());
        RpcRequest request;
        request.setMethod(method);
        request.setArguments(params);
        invoked = true;
        QVariantMap seen = request.toMap();
        seen.insert(QStringLiteral("initialised"), m_server != nullptr);
        return seen;
    }

    QVariant processRpcMessage(const QString &, const QVariant &, bool &invoked) override
    {
        // Messages are declined whatever their name, with an invalid variant as the result.
        invoked = false;
        return QVariant();
    }
    QString version() const override { return QStringLiteral("2"); }
    QString info() const override { return QStringLiteral("echo"); }

private:
    RpcServerInterface *m_server = nullptr;
};

#include "rpcechoplugin.moc"
