#include "mobileconnectorrequesthandler.h"

MobileConnectorRequestHandler::MobileConnectorRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("worker");
}

bool MobileConnectorRequestHandler::canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &)
{
    return false;
}

void MobileConnectorRequestHandler::handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &, MobileRequestPath)
{
}

void MobileConnectorRequestHandler::registerProcess(quint64 id, const QVariantMap &session)
{
    m_processes.insert(id, session);
}

void MobileConnectorRequestHandler::unregisterProcess(quint64 id)
{
    m_processes.remove(id);
}

QMap<quint64, QVariantMap> MobileConnectorRequestHandler::registeredProcesses() const
{
    return m_processes;
}
