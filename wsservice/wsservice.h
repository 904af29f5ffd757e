#ifndef QUV_WSSERVICE_H
#define QUV_WSSERVICE_H

#include "quvservicebase.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QStringList>

class WSProxyServer;

// The web-services service: a front end on the HTTP and HTTPS ports with a pool of automation
// back ends that serve the web services the script projects publish.
class WSService : public QUVServiceBase
{
    Q_OBJECT
public:
    WSService(int argc, char **argv, const QString &name);
    ~WSService() override;

    // What the back ends are started with, from the per-service settings.
    struct BackendSettings
    {
        QString maxServeCount;
        int httpPort = 0;
        int httpsPort = 0;
        QString wsServer;
        QString loggingDeleteCount;
        QString loggingBinaryData;
    };
    static QJsonObject diagnostics(const BackendSettings &settings);
    // The fixed arguments before the script-debug ones, and after them.
    static QStringList leadingArguments(const QString &iniPath, const BackendSettings &settings);
    static QStringList trailingArguments(const QString &serviceId, const BackendSettings &settings);

    Q_INVOKABLE QByteArray getCertificateChain(const QByteArray &qbaCert);
    // The server certificate (PEM) and its issuers found in the database, leaf first, as PEM:
    // qualified certificates of the store (type 5), then the trusted authorities.
    static QByteArray certificateChain(QSqlDatabase db, const QByteArray &qbaCert);
    WSProxyServer *proxyServer() const { return m_wsProxyServer; }
    // The -port and -initialpoolsize options; 0: the settings decide.
    void setPortOverride(int port) { m_portOption = port; }
    void setInitialPoolSizeOverride(int size) { m_poolSizeOption = size; }

protected:
    void start() override;
    void stop() override;
    void processInternalCommand(const QHttpRequestHeader &header, const QByteArray &data,
                                QHttpResponseHeader &responseHeader, QByteArray &responseData) override;

public slots:
    void httpProxyStopped(int code);
    void dbEvenProxyStopped(int code);
    void reloadWS();

private:
    void failStart(const QString &text, const QString &notification = QString(),
                   ServiceError::ErrorType type = ServiceError::ServiceStartFailed);
    void removeOwnRows();
    // The phases of the start after the framework's; each fails the start itself.
    bool readListenSettings(BackendSettings *settings);
    bool readCertificate(bool ssl, QByteArray *certificate);
    bool startFrontEnd(const BackendSettings &settings, const QByteArray &certificate, const QString &logFolder);
    bool startListening(const BackendSettings &settings);
    int settingInt(const QString &key, int fallback = 0) const;

    WSProxyServer *m_wsProxyServer = nullptr;
    int m_portOption = 0;
    int m_poolSizeOption = 0;
};

#endif
