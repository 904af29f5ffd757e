#ifndef QUV_DATABASECONNECTIONPARAMS_H
#define QUV_DATABASECONNECTIONPARAMS_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

// Everything needed to open one database connection, directly or through the SQL proxy.
// Passwords are held only enciphered (QUVSymetricCrypt with the process key); the clear
// getters decipher on each call.
//
// URL form (url, urlString, readFromUrl): the layer's database URL (see Database) with the
// proxy and identity fields as further query items, written only when set:
//   postgresql://user:password@host:port/dbname?ConnectOptions=...&UseProxy=1&ProxyHost=...
// Items: ConnectType, ConnectionId, UseProxy (1), ProxyMode, ProxyConnection, ProxyHost,
// ProxyPort, ProxyPassword (Base64 of the enciphered bytes), ProxyProtocol, ProxyPath,
// ProxyServerCert. File databases (sqlite, access, test) carry their file as the URL path.
class DatabaseConnectionParams
{
public:
    DatabaseConnectionParams() = default;

    QString connectionName() const { return m_connectionName; }
    void setConnectionName(const QString &name) { m_connectionName = name; }
    QString connectionId() const { return m_connectionId; }
    void setConnectionId(const QString &id) { m_connectionId = id; }

    QString databaseType() const { return m_databaseType; }
    void setDatabaseType(const QString &type) { m_databaseType = type; }
    QString databaseConnectType() const { return m_connectType; }
    void setDatabaseConnectType(const QString &type) { m_connectType = type; }
    QString databaseName() const { return m_databaseName; }
    void setDatabaseName(const QString &name) { m_databaseName = name; }
    QString userName() const { return m_userName; }
    void setUserName(const QString &name) { m_userName = name; }
    QString host() const { return m_host; }
    void setHost(const QString &host) { m_host = host; }
    // -1 when no port is set.
    int port() const { return m_port; }
    void setPort(int port) { m_port = port; }
    QString databaseFilePath() const { return m_filePath; }
    void setDatabaseFilePath(const QString &path) { m_filePath = path; }

    QString password() const;
    void setPassword(const QString &password);
    QByteArray passwordEncrypted() const { return m_password; }
    void setPasswordEncrypted(const QByteArray &data) { m_password = data; }

    bool useProxy() const { return m_useProxy; }
    void setUseProxy(bool on) { m_useProxy = on; }
    QString proxyMode() const { return m_proxyMode; }
    void setProxyMode(const QString &mode) { m_proxyMode = mode; }
    QString proxyConnection() const { return m_proxyConnection; }
    void setProxyConnection(const QString &name) { m_proxyConnection = name; }
    QString proxyHost() const { return m_proxyHost; }
    void setProxyHost(const QString &host) { m_proxyHost = host; }
    int proxyPort() const { return m_proxyPort; }
    void setProxyPort(int port) { m_proxyPort = port; }
    QString proxyPassword() const;
    void setProxyPassword(const QString &password);
    QByteArray proxyPasswordEncrypted() const { return m_proxyPassword; }
    void setProxyPasswordEncrypted(const QByteArray &data) { m_proxyPassword = data; }
    QString proxyProtocol() const { return m_proxyProtocol; }
    void setProxyProtocol(const QString &protocol) { m_proxyProtocol = protocol; }
    QString proxyPath() const { return m_proxyPath; }
    void setProxyPath(const QString &path) { m_proxyPath = path; }
    QString proxyServerCert() const { return m_proxyServerCert; }
    void setProxyServerCert(const QString &cert) { m_proxyServerCert = cert; }

    // Connect options: the items for the Qt driver and the layer's own items ("timeout",
    // "application_name"), as Database::parseConnectOptionsUrl splits them.
    QMap<QString, QString> driverOptions() const { return m_driverOptions; }
    QMap<QString, QString> layerOptions() const { return m_layerOptions; }
    void setConnectOptions(const QMap<QString, QString> &driverOptions, const QMap<QString, QString> &layerOptions);
    // The driver items as "key=value;...", the text a Qt connection takes as its connect options.
    QString dbParamsString() const;

    // Replaces every field by what the URL holds; fields the URL does not name are reset.
    // False (fields reset) for a URL without a scheme and for one that names no database
    // (missingDatabase).
    bool readFromUrl(const QUrl &url);
    bool readFromUrl(const QString &url);
    QUrl url() const;
    QString urlString() const;

    // True for the kinds whose database is a file named by databaseFilePath.
    static bool isFileDatabase(const QString &type);
    // Why a URL of a kind this layer opens itself names no database ("sqlite://" and
    // "postgresql://host/" say nothing of which one: SQLite would open a temporary database
    // that is gone at the close), with its password masked; empty when it names one.
    static QString missingDatabase(const QUrl &url);

    // A host as stored in a firewall entry or a URL: percent-encoding undone, blanks trimmed.
    static QString decodeHost(const QString &host);
    // "server\\instance": the part after the first backslash (empty without one) and the part
    // before it (the whole host without one).
    static QString decodeInstance(const QString &host);
    static QString decodeHostName(const QString &host);

private:
    QString m_connectionName;
    QString m_connectionId;
    QString m_databaseType;
    QString m_connectType;
    QString m_databaseName;
    QString m_userName;
    QByteArray m_password;
    QString m_host;
    int m_port = -1;
    bool m_useProxy = false;
    QString m_proxyMode;
    QString m_proxyConnection;
    QString m_proxyHost;
    int m_proxyPort = -1;
    QByteArray m_proxyPassword;
    QString m_proxyProtocol;
    QString m_proxyPath;
    QString m_proxyServerCert;
    QString m_filePath;
    QMap<QString, QString> m_driverOptions;
    QMap<QString, QString> m_layerOptions;
};

#endif
