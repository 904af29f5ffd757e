#ifndef QUV_QTSERVICESYSPRIVATE_H
#define QUV_QTSERVICESYSPRIVATE_H

#include "qtunixserversocket.h"

#include <QByteArray>
#include <QMap>
#include <QString>

class QTcpSocket;

// The control-socket server of a daemon. Each connection carries command lines ended by "\r\n"
// and gets one answer, "true" or "false" without a line end, per command, in order.
class QtServiceSysPrivate : public QtUnixServerSocket
{
    Q_OBJECT
public:
    explicit QtServiceSysPrivate(int serviceFlags, QObject *parent = nullptr);
    ~QtServiceSysPrivate() override;

    void setServiceFlags(int flags) { m_serviceFlags = flags; }
    // The system-log identity; the system logger keeps a pointer to it, so it lives here.
    QByteArray &logIdentity() { return m_identity; }

    // The answer to one command; runs the command's effect first.
    QString handleCommand(const QString &command);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private Q_SLOTS:
    void slotReady();
    void slotClosed();

private:
    QByteArray m_identity;
    int m_serviceFlags;
    QMap<QTcpSocket *, QString> m_pending;
};

#endif
