// The service's database connection: opened at the start, checked on a timer, re-opened when
// the server went away.
#include "quvservicebase.h"
#include "quvservicebase_p.h"

#include "database.h"
#include "databasedetail.h"
#include "databasedriverfactory.h"
#include "databasesettingsmodel.h"
#include "inisettingsex.h"

#include <QRegularExpression>
#include <QTimer>
#include <QSqlQuery>
#include <QtDebug>

#include <unistd.h>

// Every secret of the common file is stored enciphered: the password of each connection and
// the enciphered environment entries. A value that reads back unchanged through the cipher is
// still plain text and is stored again. (The per-service file is left alone: it is merged with
// rows of the database, which must not end up in the file.)
void QUVServiceBase::encipherPlainSecrets()
{
    IniSettingsEx *ini = m_commonIni.data();
    DatabaseSettingsModel model(m_commonIni);
    model.load();
    QStringList keys{QStringLiteral("password")};
    for (int row = 1; row < model.connectionsCount(); ++row)
        keys << DatabaseSettingsModel::connectionKey(QStringLiteral("password"), row);
    // Only the entries that are there: the count is a claim like any other value of the file.
    const int environmentCount = settingToInt(ini->value(QStringLiteral("passwordEnvCount")));
    static const QRegularExpression environmentKey(QStringLiteral("^passwordEnv([1-9][0-9]{0,8})$"));
    const QStringList present = ini->keys();
    for (const QString &key : present) {
        const QRegularExpressionMatch m = environmentKey.match(key);
        if (m.hasMatch() && m.captured(1).toInt() <= environmentCount)
            keys << key;
    }
    bool stored = false;
    for (const QString &key : qAsConst(keys)) {
        const QString text = ini->value(key);
        // An empty value has no secret to hide.
        if (text.isEmpty() || text != ini->encryptedValue(key))
            continue;
        if (ini->setEncryptedValue(key, text))
            stored = true;
        else
            qWarning().noquote() << "QUVServiceBase::connectToDatabase: failed to set encrypted value " + key;
    }
    if (stored) {
        const bool written = ini->writeToFile(QString());
        qDebug().noquote() << "QUVServiceBase::connectToDatabase: write ini " + boolText(written);
    }
}

bool QUVServiceBase::connectToDatabase(QString *error)
{
    qDebug("QUVServiceBase::connectToDatabase: begin");
    ensureCommonIni();
    const QStringList encryptedKeys{QStringLiteral("password")};
    encipherPlainSecrets();

    // A reopen replaces the old handle; its name must not stay registered with Qt.
    delete m_driver.data();
    QString url;
    QString type;
    QString failure;
    bool ok = openMainConnection(encryptedKeys, &url, &type, &failure);
    if (ok) {
        m_mainConnectionUrl = url;
        m_driver = DatabaseDriverFactory::createDriver(type, nullptr);
        if (m_driver) {
            m_driver->setDatabase(m_db);
            qDebug() << "QUVServiceBase::connectToDatabase: tables count=" << m_frameworkTables.size();
            for (const DatabaseTable &table : qAsConst(m_frameworkTables)) {
                qDebug().noquote() << "QUVServiceBase::connectToDatabase: update table " + table.tableName();
                if (!m_driver->updateTable(m_db, table, false))
                    qWarning().noquote() << "QUVServiceBase::connectToDatabase: table " + table.tableName() + ": "
                                                + m_driver->lastError().text();
            }
        } else {
            // Without its dialect the service can neither keep its tables nor run its clean-up:
            // the connection is of no use to it.
            qWarning().noquote() << "QUVServiceBase::connectToDatabase: failed to create driver for db type=" + type;
            failure = QStringLiteral("no database driver for the database type \"%1\"").arg(type);
            Database::close(m_db);
            ok = false;
        }
    }
    if (!ok) {
        qWarning().noquote() << "QUVServiceBase::connectToDatabase: failed " + failure;
        logMessage(QStringLiteral("The service %1 could not connect to database %2\n%3")
                       .arg(serviceName(), Database::urlHidePassword(url), failure),
                   Error);
        if (error)
            *error = failure;
    }
    m_connectionCheckTimer->start();
    qDebug().noquote() << "QUVServiceBase::connectToDatabase: end " + boolText(ok);
    if (ok && m_mainConnectionOpened)
        databaseReopened();
    m_mainConnectionOpened = m_mainConnectionOpened || ok;
    return ok;
}

bool QUVServiceBase::openMainConnection(const QStringList &encryptedKeys, QString *url, QString *type, QString *failure)
{
    DatabaseSettingsModel model(m_commonIni);
    model.setPasswordEncrypted(true);
    model.setEncryptedKeys(encryptedKeys);
    model.addCustomKeys({QStringLiteral("serviceConnectionId")});
    model.load();
    *url = model.connectionUrl(0);
    *type = model.dbType(0);

    if (m_db.isValid())
        Database::close(m_db);
    if (!type->isEmpty() && !DatabaseDetail::findDatabaseByInternal(*type)) {
        *failure = QStringLiteral("unknown database type \"%1\" (dbType in %2)").arg(*type, m_commonIni->filename());
        return false;
    }
    if (url->isEmpty()) {
        *failure = QStringLiteral("no database is configured (dbType is empty in %1)").arg(m_commonIni->filename());
        return false;
    }
    bool ok = false;
    m_db = Database::open(*url, &ok);
    if (!ok)
        *failure = Database::lastError();
    return ok;
}

void QUVServiceBase::reconnectDatabase()
{
    ensureCommonIni();
    QString url;
    QString type;
    QString failure;
    if (!openMainConnection(QStringList(), &url, &type, &failure)) {
        qWarning().noquote() << "QUVServiceBase::reconnectDatabase: failed " + failure;
        return;
    }
    // The driver works on its own copy of the handle, which now names a closed connection.
    if (m_driver)
        m_driver->setDatabase(m_db);
}

void QUVServiceBase::setConnectionCheckInterval(int msecs)
{
    m_connectionCheckTimer->setInterval(msecs);
}

int QUVServiceBase::connectionCheckInterval() const
{
    return m_connectionCheckTimer->interval();
}

bool QUVServiceBase::checkConnection(const QString &qsContext)
{
    if (m_db.isOpen()) {
        // An open handle says nothing about the server: a terminated backend or a restarted
        // server leaves it open. One trivial statement asks the server itself.
        QSqlQuery probe(m_db);
        if (probe.exec(QStringLiteral("select 1")))
            return true;
        qWarning().noquote() << "QUVServiceBase::" + qsContext + "(): Database connection lost! " + m_db.connectionName()
                                    + ": " + probe.lastError().text();
    } else {
        qWarning().noquote() << "QUVServiceBase::" + qsContext + "(): Database is not opened! " + m_db.connectionName();
    }
    QString error;
    const bool ok = connectToDatabase(&error);
    if (!ok)
        qWarning().noquote() << "QUVServiceBase::" + qsContext + "(): " + error;
    return ok;
}

void QUVServiceBase::checkConnectionOnTimer()
{
    if (!checkConnection(QStringLiteral("checkConnectionOnTimer")))
        qWarning("QUVServiceBase::checkConnectionOnTimer: db not open");
}
