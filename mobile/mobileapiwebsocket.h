#ifndef MOBILEAPIWEBSOCKET_H
#define MOBILEAPIWEBSOCKET_H

#include "mobilewebsocket.h"

#include <QPointer>

class MobileApiRequestHandler;

// The web API's socket: its first "Login" call names the session, and so the worker, that
// the socket belongs to. Frames before it that are not such a call are dropped.
class MobileApiWebSocket : public MobileWebSocket
{
    Q_OBJECT
public:
    MobileApiWebSocket(MobileApiRequestHandler *handler, QObject *parent = nullptr);
    void incomingMessage(const QByteArray &data, bool binary) override;

private:
    QPointer<MobileApiRequestHandler> m_handler;
    bool m_firstCall = true;
};

#endif
