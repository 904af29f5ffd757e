#ifndef QUV_QTSERVICESYSPRIVATE_H
#define QUV_QTSERVICESYSPRIVATE_H

#include "qtunixserversocket.h"

#include <QByteArray>
#include <QMap>
#include <QString>

class QTcpSocket;

// The control-socket server of a daemon. Each connection carries command lines ended by "\r\n"
// and gets one answer, "true" or "false" without a line end, per command, in order ("home":
// the instance's settings folder).
class QtServiceSysPrivate : public QtUnixServerSocket
{
    Q_OBJECT
public:
    explicit QtServiceSysPrivate(int serviceFlags, QObject *parent = nullptr);
    ~QtServiceSysPrivate() override;

    void setServiceFlags(int flags) { m_serviceFlags = flags; }
    // The system-log identity; the system logger keeps a pointer to it, so it lives here.
    QByteArray &logIdentity() { return m_identity; }

    // The answer to one command; runs the command's effect first. "home" is answered with the
    // settings folder of the running instance, so that a second run and the command-line
    // actions can tell whose socket this is.
    QByteArray handleCommand(const QString &command);

    // Commands are a few bytes; a connection that sends this much without a line end is not a
    // client of ours and is closed.
    static constexpr int MaxPendingInput = 4096;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private Q_SLOTS:
    void slotReady();
    void slotClosed();

private:
    // Answers every complete line of the connection's input; false when the connection is gone.
    bool takeCommands(QTcpSocket *socket);

    QByteArray m_identity;
    int m_serviceFlags;
    // Input of a connection not yet ended by a line end, and how much of it has been searched
    // for one already.
    struct Pending
    {
        QByteArray bytes;
        int searched = 0;
    };
    QMap<QTcpSocket *, Pending> m_pending;
};

#endif
