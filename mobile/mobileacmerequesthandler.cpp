#include "mobileacmerequesthandler.h"

MobileAcmeRequestHandler::MobileAcmeRequestHandler(MobileProxyServer *server, QObject *parent)
    : MobileRequestHandler(server, parent)
{
    m_name = QStringLiteral("acme");
}

void MobileAcmeRequestHandler::setChallengeDirectory(const QString &directory)
{
    m_challengeDirectory = directory;
}

QString MobileAcmeRequestHandler::challengeDirectory() const
{
    return m_challengeDirectory;
}

bool MobileAcmeRequestHandler::canHandleRequest(const QHttpRequestHeader &, const MobileRequestPath &)
{
    return false;
}

void MobileAcmeRequestHandler::handleRequest(const QHttpRequestHeader &, const QByteArray &, const QString &, MobileRequestPath)
{
}
