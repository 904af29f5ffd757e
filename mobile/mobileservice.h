#ifndef MOBILESERVICE_H
#define MOBILESERVICE_H

#include "databaseconnectionparams.h"
#include "quvservicebase.h"
#include "rpcserviceinterface.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class AcmeClientWrapper;
class CCertificateEntry;
class Certificate;
class HttpProxyServer;
class MobileProxyServer;
class QTimer;
class QUVSqlProxySettings;
struct SharePortalState;

// The gateway's extra tracing and the SQL-proxy relay's traffic tracing, read from the
// environment when the program loads (only the exact word "true" switches either on).
extern bool s_bDebugProxyServer;
extern bool s_bDebugSqlProxySocket;
// When the program was loaded (UTC); pages of the gateway carry it as their last change.
extern const QDateTime m_qdtStartTime;

// The mobile gateway service: it builds the gateway core with its handlers and worker pool,
// listens on the plain and HTTPS ports, tells the SQL proxy which databases it may reach and
// answers its internal commands. It is also the JSON-RPC service "shareportal" (share
// password login, the receiver's share list, the remote-signing rendezvous).
class MobileService : public QUVServiceBase, public RpcServiceInterface
{
    Q_OBJECT
    Q_INTERFACES(RpcServiceInterface)
public:
    // One connection of the archive (shard) list; the main connection is among them as
    // "__LIVE__".
    struct ArchiveConnection
    {
        QString id;
        int status = 0;
        DatabaseConnectionParams params;
    };

    MobileService(int argc, char **argv, const QString &name);
    ~MobileService() override;

    // The -loaddeveloperform option: handed on to every worker.
    void loadDeveloperFormFromDisk(const QString &path) { m_qsDeveloperForm = path; }
    // The -port and -initialpoolsize options; below 1 the settings decide.
    void setPortOverride(int port) { m_portOption = port; }
    void setInitialPoolSizeOverride(int size) { m_poolSizeOption = size; }

    // The one-shot install of a server certificate from a file (PKCS#12, or PEM with its key)
    // as a new qualified row of the certificate store; prints what it did. The password is
    // asked on the terminal without echo.
    bool installHttpCertificate(const QString &path);
    // The server certificate (PEM) followed by its issuers from the store and the trusted
    // authorities, as PEM certificates.
    Q_INVOKABLE QByteArray getCertificateChain(const QByteArray &qbaCert);
    // A server certificate (or an issuer of one) as a qualified row of the certificate store.
    static void fillServerCertificateRow(CCertificateEntry *row, const Certificate &certificate, const QByteArray &bytes);

    // Whether the automatic renewal replaces this certificate (none, or fewer than 7 days left),
    // and the domain it asks a certificate for: the host of the public address, else the text
    // before its first colon.
    static bool renewalDue(const Certificate &current, const QDateTime &nowUtc);
    static QString renewalDomain(const QString &mobileServer);

    QList<ArchiveConnection> archiveConnections(QSqlDatabase db) const;
    QList<ArchiveConnection> archiveConnections() const;
    QVariantMap externalConnections() const;
    QString findDependentConnection(const QString &companyId) const;
    // A single-user worker pool; nothing starts it.
    HttpProxyServer *createProxyServer(const QString &userId, const QString &password, const QString &companyId);
    // The gateway's settings from this service's file: trusted proxies, the connector key and
    // clock skew, the endpoint registration peers, the CGI time limit and browser projects.
    void applyEntryPointSettings(MobileProxyServer *gateway) const;
    void applySqlProxySettings() const;

    MobileProxyServer *proxyServer() const { return m_proxyServer; }

    // What the workers are started with: the fixed arguments before the key argument.
    static QStringList workerArguments(const QString &settingsDir, const QString &serviceId,
                                       const QStringList &scriptDebugArguments, const QString &developerForm,
                                       int loggingDeleteCount);
    // The function bits of the gateway from the four switches (only "false" clears one).
    static int functionBits(const QString &edgeApps, const QString &webApi, const QString &webApp, const QString &portal);

    // The companies of the organisation schema (unit type 5): their ids in query order and the
    // map from alias to id (a later company with the same alias takes it over).
    static void readCompanies(QSqlDatabase db, QStringList *ids, QMap<QString, QString> *aliases);

    // The share portal's JSON-RPC side.
    void init(RpcServerInterface *server) override;
    QByteArray processGetRequest(const QHttpRequestHeader &header, const QString &method, const QVariantMap &params,
                                 QHttpResponseHeader &responseHeader) override;
    QVariant processPostRequest(const QHttpRequestHeader &header, const QString &method, const QVariant &params,
                                QHttpResponseHeader &responseHeader, bool &invoked) override;
    QVariant processRpcMessage(const QString &method, const QVariant &params, bool &invoked) override;
    QString version() const override;
    QString info() const override;

    Q_INVOKABLE QVariant login(const QHttpRequestHeader &header, const QVariant &var);
    Q_INVOKABLE QVariant sharesList(const QHttpRequestHeader &header, const QVariant &var);
    Q_INVOKABLE QVariant startRemoteSign(const QHttpRequestHeader &header, const QVariant &var);
    Q_INVOKABLE QVariant verifyRemoteSign(const QHttpRequestHeader &header, const QVariant &var);
    Q_INVOKABLE QVariant remoteSignImage(const QHttpRequestHeader &header, const QVariant &var);
    // Registers this service as "shareportal" with the gateway's JSON-RPC processor; its
    // remote signing answers through that gateway's RPC handler.
    void registerSharePortal(MobileProxyServer *gateway);
    // The portal's clock in milliseconds (its own monotonic clock unless set), by which login
    // locks, share sessions and a pending signing's PIN expire.
    void setSharePortalClock(const std::function<qint64()> &msecs);
    bool writeResponse(const QByteArray &qbaResponse, const QString &httpSocketId, bool close, bool bFlush = true);

public slots:
    void fillFirewallSettings(QUVSqlProxySettings *settings);
    // The daily check of the automatic certificate and the outcome of the ACME client's run.
    void renewCertificate();
    void renewCertificateFinished(bool ok);

protected:
    void start() override;
    void stop() override;
    void processInternalCommand(const QHttpRequestHeader &header, const QByteArray &data,
                                QHttpResponseHeader &responseHeader, QByteArray &responseData) override;
    QStringList iniKeysFromDb() const override;

protected slots:
    void newInternalRequest(const QHttpRequestHeader &header, const QByteArray &data, const QString &httpSocketId) override;

private:
    void failStart(const QString &text, const QString &notification = QString(),
                   ServiceError::ErrorType type = ServiceError::ServiceStartFailed);
    QString setting(const QString &key) const;
    // A comma-separated list of addresses; words that are none are warned about and skipped.
    QList<QHostAddress> addressSetting(const QString &key) const;

    int settingInt(const QString &key, int fallback = 0) const;
    // The phases of the start after the framework's; each fails the start itself.
    struct ListenSettings
    {
        int httpPort = 0;
        int httpsPort = 0;
        bool acme = false;
        bool tls = false;
    };
    bool readListenSettings(ListenSettings *listen);
    bool checkSecretSettings();
    bool readServerCertificate(bool acme, QByteArray *certificate);
    bool createGateway(bool tls, const QByteArray &certificate, const QString &logDir);
    bool applyGatewayCertificate(bool tls, const QByteArray &certificate);
    bool startGatewayListening(const ListenSettings &listen, const QByteArray &certificate);
    QByteArray externalDatabaseTest(const QByteArray &data);
    // The main connection of the common settings, deciphered; false when there is none.
    bool mainConnection(DatabaseConnectionParams *params) const;
    QString workerLogDir() const;
    bool storeRenewedCertificate(const QByteArray &bytes, Certificate *server, CCertificateEntry *row);

    MobileProxyServer *m_proxyServer = nullptr;
    QTimer *m_renewTimer = nullptr;
    AcmeClientWrapper *m_acmeClient = nullptr;
    // Whether the running renewal opened the plain listener (and so closes it again).
    bool m_acmePlainOpened = false;
    QString m_qsDeveloperForm;
    int m_portOption = 0;
    int m_poolSizeOption = 0;
    // The peer of the internal request being answered.
    QString m_internalPeer;
    // Login throttles, share sessions and the pending remote signing (mobileshareportal.cpp).
    QSharedPointer<SharePortalState> m_sharePortal;
    QPointer<MobileProxyServer> m_portalGateway;
    SharePortalState &sharePortal();
};

#endif
