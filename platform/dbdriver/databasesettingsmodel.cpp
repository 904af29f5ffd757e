/*
 * Reads the database connections of a settings file into memory and builds connection URLs from
 * them. load works out how many connections there are, reads the keys of each through readKey,
 * which picks plain or deciphered reading, and replaces the list that the getters use. The
 * encryption setting, the encrypted keys and the custom keys take effect only while load runs, so
 * they have to be set before it. Rows count from 0, and a row outside the list gives an empty
 * string.
 */
#include "databasesettingsmodel.h"

#include "databasedetail.h"
#include "inisettings.h"

#include <QUrl>
#include <QtDebug>

namespace {
// The keys that prove a connection is present when connectionCount probes a row; one of them is
// enough.
const char *const ConnectionKeys[] = {"connectionId", "connectionName", "dbType", "host", "port", "dbName", "username",
                                      "password"};

// A connection count that is missing or no number still describes the one main connection.
// A count is only a claim: it is cut to the connections the file holds (and to a bound), so a
// stray "2147483647" cannot have the start allocate and read for ever.
int connectionCount(const IniSettings &ini)
{
    const QString text = ini.value(QStringLiteral("companiesCount"));
    bool ok = false;
    const int claimed = text.toInt(&ok);
    // Zero, negative numbers and numbers too large for an int also end here and give one
    // connection.
    if (!ok || claimed < 1)
        return 1;
    // Row 0 is taken as present without a probe. The highest row found sets the count, so gaps are
    // kept: with a claim of 5 and keys for rows 0, 1 and 3 the result is 4, and row 2 is still
    // loaded.
    int present = 1;
    const int bound = qMin(claimed, DatabaseSettingsModel::MaxConnections);
    for (int row = 1; row < bound; ++row) {
        for (const char *key : ConnectionKeys) {
            if (ini.contains(DatabaseSettingsModel::connectionKey(QLatin1String(key), row))) {
                present = row + 1;
                break;
            }
        }
    }
    // Also true for a claim above MaxConnections, since present cannot exceed the bound.
    if (present < claimed)
        qWarning().noquote() << QStringLiteral("DatabaseSettingsModel::load: companiesCount %1 in %2 cut to the %3 "
                                               "connection(s) present")
                                    .arg(text.trimmed(), ini.filename())
                                    .arg(present);
    return present;
}

QString internalType(const QString &type)
{
    // The settings may hold either the internal name or the other name of a type. The internal one
    // is tried first, and an unknown text passes through unchanged.
    if (const DatabaseDetail *detail = DatabaseDetail::findDatabaseByInternal(type))
        return detail->internal();
    if (const DatabaseDetail *detail = DatabaseDetail::findDatabaseByName(type))
        return detail->internal();
    return type;
}
}

DatabaseSettingsModel::DatabaseSettingsModel(const QSharedPointer<IniSettings> &ini, QObject *parent)
    : QObject(parent)
    , m_ini(ini)
{
}

DatabaseSettingsModel::~DatabaseSettingsModel() = default;

QSharedPointer<IniSettings> DatabaseSettingsModel::ini() const
{
    return m_ini;
}

void DatabaseSettingsModel::setPasswordEncrypted(bool on)
{
    m_passwordEncrypted = on;
}

bool DatabaseSettingsModel::passwordEncrypted() const
{
    return m_passwordEncrypted;
}

void DatabaseSettingsModel::setEncryptedKeys(const QStringList &keys)
{
    // Replaces the list, and the keys are given without a row number. A list that is not empty has
    // to name "password" itself, or the password is read as plain text.
    m_encryptedKeys = keys;
}

void DatabaseSettingsModel::addCustomKeys(const QStringList &keys)
{
    for (const QString &key : keys) {
        if (!m_customKeys.contains(key))
            m_customKeys.append(key);
    }
}

QString DatabaseSettingsModel::connectionKey(const QString &key, int row)
{
    // "host" stays "host" for row 0 and becomes "host2" for row 2.
    return row == 0 ? key : key + QString::number(row);
}

QString DatabaseSettingsModel::readKey(const QString &key, int row) const
{
    // The number goes only into the name looked up in the file; the test for a secret uses the
    // bare key, so one entry covers the key in all rows. m_ini is not checked here, because load
    // has done so.
    const QString name = connectionKey(key, row);
    // Without a list of its own, a model that deciphers treats "password" as the secret.
    const bool secret = m_passwordEncrypted
        && (m_encryptedKeys.isEmpty() ? key == QLatin1String("password") : m_encryptedKeys.contains(key));
    return secret ? m_ini->encryptedValue(name) : m_ini->value(name);
}

bool DatabaseSettingsModel::load()
{
    // Cleared before the check, so a load without settings leaves no connections from an earlier
    // one.
    m_connections.clear();
    if (!m_ini)
        return false;
    const int count = connectionCount(*m_ini);
    for (int row = 0; row < count; ++row) {
        Connection c;
        c.id = readKey(QStringLiteral("connectionId"), row);
        c.name = readKey(QStringLiteral("connectionName"), row);
        c.type = internalType(readKey(QStringLiteral("dbType"), row).trimmed());
        c.host = readKey(QStringLiteral("host"), row);
        // Kept as text; connectionUrl turns it into a number and copes with one that is none.
        c.port = readKey(QStringLiteral("port"), row).trimmed();
        c.dbName = readKey(QStringLiteral("dbName"), row);
        c.userName = readKey(QStringLiteral("username"), row);
        c.password = readKey(QStringLiteral("password"), row);
        for (const QString &key : m_customKeys)
            c.custom.insert(key, readKey(key, row));
        m_connections.append(c);
    }
    return true;
}

int DatabaseSettingsModel::connectionsCount() const
{
    return m_connections.size();
}

QString DatabaseSettingsModel::connectionId(int row) const
{
    return row >= 0 && row < m_connections.size() ? m_connections.at(row).id : QString();
}

QString DatabaseSettingsModel::connectionName(int row) const
{
    return row >= 0 && row < m_connections.size() ? m_connections.at(row).name : QString();
}

QString DatabaseSettingsModel::dbType(int row) const
{
    return row >= 0 && row < m_connections.size() ? m_connections.at(row).type : QString();
}

QString DatabaseSettingsModel::customValue(int row, const QString &key) const
{
    // The key is the bare one given to addCustomKeys; one that was not added before load gives an
    // empty string.
    return row >= 0 && row < m_connections.size() ? m_connections.at(row).custom.value(key) : QString();
}

QString DatabaseSettingsModel::connectionUrl(int row) const
{
    if (row < 0 || row >= m_connections.size())
        return QString();
    const Connection &c = m_connections.at(row);
    // Built through QUrl, so that every part is percent-encoded and a password holding '@',
    // ':' or '/' cannot change where the connection goes.
    if (c.type.isEmpty())
        return QString();
    if (c.type == QLatin1String("sqlite"))
        return QStringLiteral("sqlite://") + QString::fromUtf8(QUrl::toPercentEncoding(c.dbName, "/"));
    QUrl url;
    url.setScheme(c.type);
    url.setHost(c.host, QUrl::DecodedMode);
    bool ok = false;
    const int port = c.port.toInt(&ok);
    // A port that is empty, no number or 0 is left out of the URL.
    if (ok && port > 0)
        url.setPort(port);
    url.setUserName(c.userName, QUrl::DecodedMode);
    // DecodedMode takes the text literally, so a '%' in it is not read as the start of an escape:
    // "p@ss" ends up as "p%40ss" and "100%" as "100%25".
    url.setPassword(c.password, QUrl::DecodedMode);
    url.setPath(QLatin1Char('/') + c.dbName, QUrl::DecodedMode);
    return url.toString(QUrl::FullyEncoded);
}
