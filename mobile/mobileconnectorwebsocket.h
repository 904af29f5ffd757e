#ifndef MOBILECONNECTORWEBSOCKET_H
#define MOBILECONNECTORWEBSOCKET_H

#include "mobilewebsocket.h"
#include "quvsqlproxyconnection.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QEvent>
#include <QVariant>

class MobileConnectorRequestHandler;

// Makes a connector socket send on its own thread: type 1 text, type 2 bytes.
class MobileConnectorWebSocketEvent : public QEvent
{
public:
    enum Type { Text = 1, Binary = 2 };
    MobileConnectorWebSocketEvent(Type type, const QVariant &data);
    static QEvent::Type staticType();
    Type kind() const { return m_type; }
    QVariant data() const { return m_data; }

private:
    Type m_type;
    QVariant m_data;
};

// A desktop connector's socket. Everything it sends goes out as one binary connector frame
// (QDataStream: stream version, format version 1, header {"Action", "RequestId"}, payload);
// binary frames it receives are unwrapped: "Data" goes on to the worker, "Password" it answers
// itself, and only while it is paired with a worker of its user.
class MobileConnectorWebSocket : public MobileWebSocket
{
    Q_OBJECT
public:
    struct Frame
    {
        QString action;
        QString requestId;
        QByteArray payload;
    };

    explicit MobileConnectorWebSocket(MobileConnectorRequestHandler *handler, QObject *parent = nullptr);

    void setMainSqlProxyConnection(const QUVSqlProxyConnection &connection) { m_mainConnection = connection; }
    // The cipher key shared with connectors (empty: the installation's own key).
    void setConnectorKey(const QByteArray &key) { m_connectorKey = key; }
    // How far a request's time may lie in the future (clocks differ); later ones are refused.
    void setAllowedClockSkew(int seconds) { m_clockSkew = seconds; }
    void setPaired(bool paired) { m_paired.storeRelease(paired ? 1 : 0); }
    bool isPaired() const { return m_paired.loadAcquire() != 0; }

    bool sendTextMessage(const QString &text) override;
    bool sendBinaryMessage(const QByteArray &data) override;
    bool sendMessage(const QByteArray &data, bool binary) override;
    bool sendMessage(const QByteArray &payload, bool binary, const QString &action, const QString &requestId);
    void incomingMessage(const QByteArray &data, bool binary) override;

    static QByteArray frame(const QString &action, const QString &requestId, const QByteArray &payload);
    // False for a frame of another format version, or one that ends before its fields do.
    static bool readFrame(const QByteArray &bytes, Frame *frame, QString *problem);
    // A password request is recent (at most 3 s old, at most `skew` seconds ahead) and names
    // the command.
    static bool verifyMessage(const QVariantMap &request, const QString &command, const QDateTime &now, int skew);

protected:
    void customEvent(QEvent *event) override;

private:
    void answerPassword(const Frame &request);

    MobileConnectorRequestHandler *m_handler;
    QUVSqlProxyConnection m_mainConnection;
    QByteArray m_connectorKey;
    int m_clockSkew = 300;
    QAtomicInt m_paired{0};
};

#endif
