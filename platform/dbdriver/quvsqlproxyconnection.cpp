/*
 * Holds one proxy entry's conversions: the password is enciphered when set and deciphered at each
 * read, and the address fields are filled from connection parameters or handed out as a map.
 */
#include "quvsqlproxyconnection.h"

#include "databaseconnectionparams.h"
#include "quvsymetriccrypt.h"

#include <QVariantMap>

QString QUVSqlProxyConnection::proxyPassword() const
{
    if (m_proxyPassword.isEmpty())
        return QString();
    return QString::fromUtf8(QUVSymetricCrypt::decrypt(m_proxyPassword));
}

void QUVSqlProxyConnection::setProxyPassword(const QString &password)
{
    // An empty password is stored as no bytes at all, so proxyPassword() can tell that none is set
    // without deciphering.
    m_proxyPassword = password.isEmpty() ? QByteArray() : QUVSymetricCrypt::encrypt(password.toUtf8());
}

bool QUVSqlProxyConnection::isValid() const
{
    return !m_name.isEmpty() && !m_host.isEmpty() && m_port > 0;
}

QVariant QUVSqlProxyConnection::data() const
{
    return QVariantMap{
        {QStringLiteral("name"), m_name},     {QStringLiteral("host"), m_host},
        {QStringLiteral("port"), m_port},     {QStringLiteral("database"), m_dbName},
        {QStringLiteral("type"), m_dbType},   {QStringLiteral("user"), m_userName},
    };
}

// The stored password is left as it is.
void QUVSqlProxyConnection::readFrom(const DatabaseConnectionParams &params)
{
    if (m_name.isEmpty())
        m_name = params.connectionName();
    m_host = params.host();
    m_port = params.port();
    m_dbName = params.databaseName();
    m_dbType = params.databaseType();
    m_userName = params.userName();
}
