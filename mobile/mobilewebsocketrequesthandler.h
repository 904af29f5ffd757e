#ifndef MOBILEWEBSOCKETREQUESTHANDLER_H
#define MOBILEWEBSOCKETREQUESTHANDLER_H

#include "mobilerequesthandler.h"

// The browser WebSocket handler (name "websocket"). It claims nothing until what it serves is built.
class MobileWebSocketRequestHandler : public MobileRequestHandler
{
    Q_OBJECT
public:
    MobileWebSocketRequestHandler(MobileProxyServer *server, QObject *parent);

    bool canHandleRequest(const QHttpRequestHeader &header, const MobileRequestPath &path) override;
    void handleRequest(const QHttpRequestHeader &header, const QByteArray &body, const QString &httpSocketId,
                       MobileRequestPath path) override;
};

#endif
