#ifndef QUVSQLPROXYCONNECTION_H
#define QUVSQLPROXYCONNECTION_H

#include <QByteArray>
#include <QString>
#include <QVariant>

class DatabaseConnectionParams;

// One firewall entry of the SQL proxy: a database connection a proxy client may reach, and the
// proxy password it must prove it knows. The password is kept enciphered (QUVSymetricCrypt with
// the installation's key) and never leaves through data().
class QUVSqlProxyConnection
{
public:
    QUVSqlProxyConnection() = default;

    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    QString host() const { return m_host; }
    void setHost(const QString &host) { m_host = host; }
    int port() const { return m_port; }
    void setPort(int port) { m_port = port; }
    QString dbName() const { return m_dbName; }
    void setDbName(const QString &name) { m_dbName = name; }
    QString dbType() const { return m_dbType; }
    void setDbType(const QString &type) { m_dbType = type; }
    QString userName() const { return m_userName; }
    void setUserName(const QString &name) { m_userName = name; }

    // The password in clear; empty when none is stored or it does not decipher.
    QString proxyPassword() const;
    void setProxyPassword(const QString &password);
    QByteArray proxyPasswordEncrypted() const { return m_proxyPassword; }
    void setProxyPasswordEncrypted(const QByteArray &data) { m_proxyPassword = data; }

    // A name, a host and a port above 0: the proxy relays TCP, so an entry without an address
    // names nothing it can reach.
    bool isValid() const;
    // {"name", "host", "port", "database", "type", "user"}; no password.
    QVariant data() const;
    // Host, port, database name and type and user from the connection's parameters; the name
    // only when the entry has none.
    void readFrom(const DatabaseConnectionParams &params);

private:
    QString m_name;
    QString m_host;
    int m_port = 0;
    QString m_dbName;
    QString m_dbType;
    QString m_userName;
    QByteArray m_proxyPassword;
};

#endif
