#ifndef QUV_QTUNIXSOCKET_H
#define QUV_QTUNIXSOCKET_H

#include <QTcpSocket>

// Client end of a Unix-domain stream socket, driven through the ordinary socket API.
class QtUnixSocket : public QTcpSocket
{
    Q_OBJECT
public:
    explicit QtUnixSocket(QObject *parent = nullptr);

    // Connects to the socket file at `path`; false when the path does not fit an address or
    // nobody listens there.
    bool connectTo(const QString &path);
};

#endif
