#ifndef HTTPLISTENER_H
#define HTTPLISTENER_H

#include <QHostAddress>
#include <QTcpServer>

#include <functional>

// A listening TCP socket that hands each accepted descriptor to its owner, who decides whether
// the connection becomes a plain or a TLS socket.
class HttpListener : public QTcpServer
{
public:
    using Accept = std::function<void(qintptr descriptor, HttpListener *listener)>;

    HttpListener(int mode, const Accept &accept, QObject *parent = nullptr)
        : QTcpServer(parent)
        , m_mode(mode)
        , m_accept(accept)
    {
    }

    int mode() const { return m_mode; }
    QHostAddress requestedAddress() const { return m_address; }
    void setRequestedAddress(const QHostAddress &address) { m_address = address; }

protected:
    void incomingConnection(qintptr descriptor) override { m_accept(descriptor, this); }

private:
    int m_mode;
    Accept m_accept;
    QHostAddress m_address;
};

#endif
