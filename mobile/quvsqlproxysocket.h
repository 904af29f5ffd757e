#ifndef QUVSQLPROXYSOCKET_H
#define QUVSQLPROXYSOCKET_H

#include "quvsqlproxyconnection.h"

#include <QBasicTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <atomic>
#include <memory>

class QTcpSocket;
class QUVSqlProxySessionInterface;
class RelayPump;
class QUVSqlProxySettings;
class SqlProxyWebSocket;

// One proxied database connection: set-up messages on the SQL proxy WebSocket pass the
// firewall (entry, challenge-response proxy password, session limits), then raw bytes are
// relayed between the WebSocket and a TCP connection to the database until one side closes or
// a reset fires.
class QUVSqlProxySocket : public QObject
{
    Q_OBJECT
public:
    // Set-up messages above this are refused instead of parsed.
    static constexpr int MaxSetupMessage = 64 * 1024;
    static constexpr int ConnectTimeoutMsecs = 30000;
    // The keyword of address requests unless the gateway's settings name another.
    static constexpr qint32 DefaultAddressKeyword = 0x5155565A;

    // Takes the WebSocket (which becomes its child) and the settings record (deleted with it).
    QUVSqlProxySocket(SqlProxyWebSocket *webSocket, QUVSqlProxySettings *settings, QObject *parent = nullptr);
    ~QUVSqlProxySocket() override;

    QString id() const;
    void setId(const QString &id);
    void setSessionHandler(QUVSqlProxySessionInterface *handler);
    void setHostAddress(const QHostAddress &address);
    bool isPassed() const;

    // How long a refused or answered-only WebSocket stays open for its reply (10 s).
    static void setCloseDelay(int msecs);
    static void setAddressKeyword(qint32 keyword);
    // The detailed traces of QUV_DEBUG_SQLPROXY_SOCKET ("true"; read once): set-up steps,
    // sizes and digests of relayed messages, resets and totals. Settable for tests.
    static bool detailedTrace();
    static void setDetailedTrace(bool on);
    static qint32 addressKeyword();

    bool connectionAllowed(const QVariantMap &setup, const QHostAddress &client, QUVSqlProxyConnection *entry,
                           QString *reason) const;
    QVariantMap connectionData(const QVariantMap &setup) const;
    static bool isQUVServiceConnection(const QString &name);
    // A set-up message as the firewall reads it: the JSON object before its first NUL byte;
    // empty when there is none.
    static QVariantMap readSetup(const QByteArray &message);
    // The traffic log's form of relayed client bytes: printable bytes kept, others as 0xB7, and
    // authentication messages (PostgreSQL 'p') by their size alone.
    static QByteArray printableTraffic(const QByteArray &bytes, bool fromClient);

signals:
    void error(const QString &id, const QString &reason);
    void data(const QString &id, const QVariantMap &setup);
    // Once the relay runs on its own thread (plain TCP both ways, no traffic log), the two
    // traffic signals come from that thread.
    void inTraffic(const QString &id, qint64 bytes);
    void outTraffic(const QString &id, qint64 bytes);
    void closed(const QString &id);

public slots:
    void newServerSocketMessage(const QByteArray &message, bool binary);
    void readClientSocket();
    void serverSocketDisconnected();
    void clientSocketDisconnected();
    void closeServerSocket();
    void closeClientSocket();
    void serverSocketDestroyed();
    void clientSocketDestroyed();
    void serverSocketError(int code, const QString &text);
    void checkForSockets();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void handleSetup(const QByteArray &message);
    void refuse(const QString &reason);
    void openDatabase(QUVSqlProxyConnection entry);
    void connectFinished(bool connected);
    void reply(const QVariantMap &answer);
    void scheduleClose();
    void restartIdleTimer();
    void idleTimerFired();
    void relayToDatabase(const QByteArray &message);
    void traceTraffic(const char *direction, const QByteArray &bytes, bool fromClient);
    bool goDirect();
    void directEnded(quint16 closeCode);

    QString m_id;
    bool m_passed = false;
    bool m_disposed = false;
    bool m_connecting = false;
    bool m_refused = false;      // set-up refused or its connect failed: no further set-up
    QPointer<SqlProxyWebSocket> m_serverSocket;
    QPointer<QTcpSocket> m_clientSocket;
    QHostAddress m_hostAddress;
    QBasicTimer m_idleTimer;
    // When the client last sent (milliseconds of the monotonic clock): the idle timer is armed
    // once and checks this when it fires, instead of being restarted for every relayed message.
    std::atomic<qint64> m_clientActive{0};
    QBasicTimer m_resetAllTimer;
    QBasicTimer m_closeTimer;
    QBasicTimer m_connectTimer;
    QUVSqlProxySettings *m_settings;
    QUVSqlProxySessionInterface *m_sessionHandler = nullptr;
    QUVSqlProxyConnection m_entry;
    QString m_connectHost;
    int m_connectPort = 0;
    QString m_instance;
    std::atomic<qint64> m_bytesIn{0};
    std::atomic<qint64> m_bytesOut{0};
    // The relay of both descriptors once it left the sockets (see goDirect).
    std::unique_ptr<RelayPump> m_pump;
    QByteArray m_early; // client bytes that came while the database connection was being made
};

#endif
