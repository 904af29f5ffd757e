// A Qt plug-in whose root object is no JSON-RPC service.
#include <QObject>
#include <QtPlugin>

class RpcNoInterfacePlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "quv.test.NotAService/1.0")
};

#include "rpcnointerfaceplugin.moc"
