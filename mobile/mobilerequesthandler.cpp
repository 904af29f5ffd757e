/*
 * Gives a concrete handler its defaults: on for both connection kinds, answering on the gateway's
 * thread, taking no ready worker and holding no waiting connection.
 */
#include "mobilerequesthandler.h"

MobileRequestHandler::MobileRequestHandler(MobileProxyServer *server, QObject *parent)
    : QObject(parent)
    , m_server(server)
{
}

MobileRequestHandler::~MobileRequestHandler() = default;

MobileProxyServer *MobileRequestHandler::server() const
{
    return m_server;
}

bool MobileRequestHandler::enabled(bool tls) const
{
    return tls ? m_tlsEnabled : m_plainEnabled;
}

void MobileRequestHandler::setEnabled(bool tls, bool value)
{
    (tls ? m_tlsEnabled : m_plainEnabled) = value;
}

bool MobileRequestHandler::answersOnConnectionThread() const
{
    return false;
}

// The two switches are separate atomics, so a thread routing a request between the stores can see
// one kind already changed and the other not yet.
void MobileRequestHandler::setEnabled(bool value)
{
    m_plainEnabled = value;
    m_tlsEnabled = value;
}

QString MobileRequestHandler::name() const
{
    return m_name;
}

bool MobileRequestHandler::useReadyProcess(ProxyServerProcess *)
{
    return false;
}

void MobileRequestHandler::discardPendingConnections()
{
}

void MobileRequestHandler::sendResponseForKey(const QString &, const QHttpResponseHeader &, const QByteArray &)
{
}
