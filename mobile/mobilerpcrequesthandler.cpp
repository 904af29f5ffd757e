#include "mobilerpcrequesthandler.h"

#include "httpserver.h"
#include "mobilelog.h"
#include "mobileproxyserver.h"
#include "mobilerpcprocess.h"

#include <QDateTime>
#include <QProcessEnvironment>

MobileRpcRequestHandler::MobileRpcRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("rpc");
}

bool MobileRpcRequestHandler::canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &path)
{
    return path.cgi();
}

void MobileRpcRequestHandler::handleRequest(const QHttpRequestHeader &header, const QByteArray &body,
                                            const QString &httpSocketId, MobileRequestPath path)
{
    if (path.cgi())
        rpcCall(header, body, httpSocketId, path);
}

QStringList MobileRpcRequestHandler::cgiArguments(const QString &connectionId, const QDateTime &now) const
{
    QStringList arguments = server()->arguments();
    arguments << QStringLiteral("-rpccall");
    if (!connectionId.isEmpty())
        arguments << QStringLiteral("-connection") << connectionId;
    const QString timestamp = now.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss-zzz"));
    const QString self = QString::number(quintptr(this));
    for (const QStringList &generated : server()->generatedArguments()) {
        const QString name = generated.value(0);
        QString value = generated.value(1);
        if (name.isEmpty() || value.isEmpty())
            continue;
        value.replace(QLatin1String("$TIMESTAMP"), timestamp);
        value.replace(QLatin1String("$THIS"), self);
        arguments << name << value;
    }
    return arguments;
}

void MobileRpcRequestHandler::rpcCall(const QHttpRequestHeader &header, const QByteArray &body,
                                      const QString &httpSocketId, const MobileRequestPath &path)
{
    const QString connectionId = header.value(QStringLiteral("ConnectionId"));
    if (!connectionId.isEmpty() && !server()->connectionIds().contains(connectionId)) {
        qCWarning(lcGateway) << "MobileRpcRequestHandler::rpcCall: unknown connection in the ConnectionId header";
        QHttpResponseHeader refusal(400, QStringLiteral("Bad Request"), 1, 1);
        refusal.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
        refusal.setContentLength(0);
        emit sendResponse(refusal, QByteArray(), httpSocketId);
        return;
    }
    // Header values reach the program only as environment values, never on its command line
    // or through a shell.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("REQUEST_METHOD"), header.method());
    environment.insert(QStringLiteral("CONTENT_LENGTH"), QString::number(header.contentLength()));
    environment.insert(QStringLiteral("QUERY_STRING"), path.queryString());
    environment.insert(QStringLiteral("CONTENT_TYPE"), header.contentType());
    environment.insert(QStringLiteral("REMOTE_ADDR"), server()->httpServer()->peerAddress(httpSocketId));
    environment.insert(QStringLiteral("CONNECTION_ID"), path.connectionId());

    auto *process = new MobileRpcProcess(httpSocketId, this);
    process->setProcessEnvironment(environment);
    process->setTimeLimit(m_cgiTimeLimit);
    connect(process, &MobileRpcProcess::sendResponse, this, &MobileRequestHandler::sendResponse);
    process->run(server()->program(), cgiArguments(connectionId, QDateTime::currentDateTime()), body);
    qCDebug(lcGateway) << "MobileRpcRequestHandler::rpcCall: started";
}
