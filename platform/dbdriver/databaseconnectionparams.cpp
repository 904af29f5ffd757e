#include "databaseconnectionparams.h"

#include "database.h"
#include "databasedetail.h"
#include "quvsymetriccrypt.h"

#include <QUrlQuery>

namespace {
const QString ConnectOptionsKey = QStringLiteral("ConnectOptions");

QString joinOptions(const QMap<QString, QString> &options)
{
    QStringList items;
    for (auto it = options.constBegin(); it != options.constEnd(); ++it)
        items << (it.value().isEmpty() ? it.key() : it.key() + QLatin1Char('=') + it.value());
    return items.join(QLatin1Char(';'));
}

QString decipher(const QByteArray &data)
{
    if (data.isEmpty())
        return QString();
    return QString::fromUtf8(QUVSymetricCrypt::decrypt(data));
}

QByteArray encipher(const QString &text)
{
    if (text.isEmpty())
        return QByteArray();
    return QUVSymetricCrypt::encrypt(text.toUtf8());
}

// Query values are written fully encoded, so '&', '=', '+' and '%' inside them survive.
void addItem(QUrlQuery &query, const QString &key, const QString &value)
{
    if (!value.isEmpty())
        query.addQueryItem(key, QString::fromUtf8(QUrl::toPercentEncoding(value)));
}
}

QString DatabaseConnectionParams::password() const
{
    return decipher(m_password);
}

void DatabaseConnectionParams::setPassword(const QString &password)
{
    m_password = encipher(password);
}

QString DatabaseConnectionParams::proxyPassword() const
{
    return decipher(m_proxyPassword);
}

void DatabaseConnectionParams::setProxyPassword(const QString &password)
{
    m_proxyPassword = encipher(password);
}

void DatabaseConnectionParams::setConnectOptions(const QMap<QString, QString> &driverOptions,
                                                 const QMap<QString, QString> &layerOptions)
{
    m_driverOptions = driverOptions;
    m_layerOptions = layerOptions;
}

QString DatabaseConnectionParams::dbParamsString() const
{
    return joinOptions(m_driverOptions);
}

bool DatabaseConnectionParams::isFileDatabase(const QString &type)
{
    return type == QLatin1String("sqlite") || type == QLatin1String("access") || type == QLatin1String("test");
}

bool DatabaseConnectionParams::readFromUrl(const QString &url)
{
    return readFromUrl(QUrl(url, QUrl::TolerantMode));
}

QString DatabaseConnectionParams::missingDatabase(const QUrl &url)
{
    const QString type = url.scheme().toLower();
    const QString path = url.path(QUrl::FullyDecoded);
    bool missing = false;
    if (isFileDatabase(type))
        missing = path.isEmpty() || path.endsWith(QLatin1Char('/'));
    else if (DatabaseDetail::findDatabaseByInternal(type))
        missing = path.mid(1).isEmpty();
    if (!missing)
        return QString();
    return QStringLiteral("the database URL names no database: %1")
        .arg(Database::urlHidePassword(url.toString(QUrl::FullyEncoded)));
}

bool DatabaseConnectionParams::readFromUrl(const QUrl &url)
{
    *this = DatabaseConnectionParams();
    if (!url.isValid() || url.scheme().isEmpty() || !missingDatabase(url).isEmpty())
        return false;
    m_databaseType = url.scheme().toLower();
    if (isFileDatabase(m_databaseType)) {
        m_filePath = url.path(QUrl::FullyDecoded);
    } else {
        m_host = url.host(QUrl::FullyDecoded);
        m_port = url.port(-1);
        m_databaseName = url.path(QUrl::FullyDecoded).mid(1);
    }
    m_userName = url.userName(QUrl::FullyDecoded);
    setPassword(url.password(QUrl::FullyDecoded));

    const QUrlQuery query(url);
    const auto items = query.queryItems(QUrl::FullyEncoded);
    for (const auto &item : items) {
        const QString key = QUrl::fromPercentEncoding(item.first.toUtf8());
        const QString value = QUrl::fromPercentEncoding(item.second.toUtf8());
        if (key == ConnectOptionsKey)
            Database::parseConnectOptionsUrl(value, m_driverOptions, m_layerOptions);
        else if (key == QLatin1String("ConnectType"))
            m_connectType = value.toLower();
        else if (key == QLatin1String("ConnectionId"))
            m_connectionId = value;
        else if (key == QLatin1String("UseProxy"))
            m_useProxy = value == QLatin1String("1") || value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        else if (key == QLatin1String("ProxyMode"))
            m_proxyMode = value;
        else if (key == QLatin1String("ProxyConnection"))
            m_proxyConnection = value;
        else if (key == QLatin1String("ProxyHost"))
            m_proxyHost = value;
        else if (key == QLatin1String("ProxyPort")) {
            bool ok = false;
            const int port = value.toInt(&ok);
            m_proxyPort = ok && port >= 0 && port <= 65535 ? port : -1;
        } else if (key == QLatin1String("ProxyPassword"))
            m_proxyPassword = QByteArray::fromBase64(value.toLatin1());
        else if (key == QLatin1String("ProxyProtocol"))
            m_proxyProtocol = value;
        else if (key == QLatin1String("ProxyPath"))
            m_proxyPath = value;
        else if (key == QLatin1String("ProxyServerCert"))
            m_proxyServerCert = value;
    }
    return true;
}

QUrl DatabaseConnectionParams::url() const
{
    QUrl u;
    u.setScheme(m_databaseType);
    if (isFileDatabase(m_databaseType)) {
        // An empty authority keeps "sqlite:///path" in the form the layer opens.
        u.setHost(QString());
        u.setPath(m_filePath, QUrl::DecodedMode);
    } else {
        u.setHost(m_host, QUrl::DecodedMode);
        if (m_port >= 0)
            u.setPort(m_port);
        u.setPath(QLatin1Char('/') + m_databaseName, QUrl::DecodedMode);
    }
    if (!m_userName.isEmpty())
        u.setUserName(m_userName, QUrl::DecodedMode);
    const QString pw = password();
    if (!pw.isEmpty())
        u.setPassword(pw, QUrl::DecodedMode);

    QUrlQuery query;
    QMap<QString, QString> all = m_driverOptions;
    for (auto it = m_layerOptions.constBegin(); it != m_layerOptions.constEnd(); ++it)
        all.insert(it.key(), it.value());
    addItem(query, ConnectOptionsKey, joinOptions(all));
    addItem(query, QStringLiteral("ConnectType"), m_connectType);
    addItem(query, QStringLiteral("ConnectionId"), m_connectionId);
    if (m_useProxy)
        addItem(query, QStringLiteral("UseProxy"), QStringLiteral("1"));
    addItem(query, QStringLiteral("ProxyMode"), m_proxyMode);
    addItem(query, QStringLiteral("ProxyConnection"), m_proxyConnection);
    addItem(query, QStringLiteral("ProxyHost"), m_proxyHost);
    if (m_proxyPort >= 0)
        addItem(query, QStringLiteral("ProxyPort"), QString::number(m_proxyPort));
    addItem(query, QStringLiteral("ProxyPassword"), QString::fromLatin1(m_proxyPassword.toBase64()));
    addItem(query, QStringLiteral("ProxyProtocol"), m_proxyProtocol);
    addItem(query, QStringLiteral("ProxyPath"), m_proxyPath);
    addItem(query, QStringLiteral("ProxyServerCert"), m_proxyServerCert);
    if (!query.isEmpty())
        u.setQuery(query);
    return u;
}

QString DatabaseConnectionParams::urlString() const
{
    return url().toString(QUrl::FullyEncoded);
}

QString DatabaseConnectionParams::decodeHost(const QString &host)
{
    return QUrl::fromPercentEncoding(host.toUtf8()).trimmed();
}

QString DatabaseConnectionParams::decodeInstance(const QString &host)
{
    const int at = host.indexOf(QLatin1Char('\\'));
    return at < 0 ? QString() : host.mid(at + 1);
}

QString DatabaseConnectionParams::decodeHostName(const QString &host)
{
    const int at = host.indexOf(QLatin1Char('\\'));
    return at < 0 ? host : host.left(at);
}
