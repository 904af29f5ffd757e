#ifndef QUV_QTUNIXSERVERSOCKET_H
#define QUV_QTUNIXSERVERSOCKET_H

#include <QTcpServer>

// Listening end of a Unix-domain stream socket, served through the ordinary server API.
class QtUnixServerSocket : public QTcpServer
{
    Q_OBJECT
public:
    explicit QtUnixServerSocket(QObject *parent = nullptr);
    QtUnixServerSocket(const QString &path, QObject *parent = nullptr);

    // Binds a new socket file at `path` (a stale file there is removed first) that only the
    // owner may use, and listens on it. Leaves the server not listening on any failure.
    void setPath(const QString &path);
    QString path() const { return m_path; }

    // Stops listening and removes the socket file.
    void close();

private:
    QString m_path;
};

#endif
