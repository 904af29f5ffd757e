/*
 * Runs one database session on top of Qt's SQL classes: it holds the connection parameters, opens
 * the connection directly or through a proxy channel, and keeps errors, nested transactions and
 * global settings in one place. dbConnect copies the parameters into a ConnectTarget, lets a
 * proxy's answer replace parts of it, opens the connection under a chosen name and then builds the
 * DatabaseDriver for the dialect. The handle m_db, the driver and the connection name are shared
 * state, and Qt wants copies of a handle dropped before its name is removed, which sets the order
 * in the closing code. Query failures go through setLastError, where a callback may take them over
 * before signals and the driver see them. Transactions are counted, so that nested begins share
 * one real transaction.
 */
#include "csessionbase.h"

#include "backuprunlock.h"
#include "database.h"
#include "databasedetail.h"
#include "databasedriver.h"
#include "databasedriverfactory.h"
#include "databasehelper.h"
#include "pgrowlanes.h"
#include "programparameters.h"
#include "quvsymetriccrypt.h"
#include "shardsessions.h"
#include "sqlproxychannel.h"
#include "sqlproxyclient.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QUrlQuery>

#include <new>
#include <stdexcept>

namespace {
// Spelled in Qt's normalized form, because watchProxyChannel looks it up with indexOfSignal, which
// compares text. The SIGNAL() and SLOT() strings there must change together with it.
const char ReverseSignal[] = "reverseConnectionPort(uint16_t*,std::atomic_bool*)";

const char *boolText(bool b)
{
    return b ? "true" : "false";
}

// Connect options may hold a password of their own ("sslpassword=..."): log its key only.
QString maskedOptions(const QString &options)
{
    QStringList items = options.split(QLatin1Char(';'));
    for (QString &item : items) {
        const int eq = item.indexOf(QLatin1Char('='));
        // The key test ignores case and matches anywhere in the key:
        // "sslpassword=abc;connect_timeout=5" is logged as "sslpassword=*****;connect_timeout=5".
        // An item with no "=" or with nothing before it has no key and stays as it is.
        if (eq > 0 && item.left(eq).contains(QLatin1String("password"), Qt::CaseInsensitive))
            item = item.left(eq + 1) + QStringLiteral("*****");
    }
    return items.join(QLatin1Char(';'));
}

// Not for log output alone: chooseConnectionName builds the Qt connection name from this text, so
// a change of its form also renames the connections.
QString hiddenUrl(const QUrl &url)
{
    return Database::urlHidePassword(url.toString(QUrl::FullyEncoded));
}

// The engine families whose connections are set up differently, by dialect type.
enum class DialectKind { Other, Access, Msql, Sqlite, PostgreSql };

// Exact, case-sensitive comparison, which is why the type setters store lower case. An empty or
// unknown dialect is Other and is then opened with its plain database name.
DialectKind dialectKind(const QString &dialect)
{
    if (dialect == QLatin1String("test") || dialect == QLatin1String("access"))
        return DialectKind::Access;
    if (dialect == QLatin1String("msql") || dialect == QLatin1String("msqlfstr"))
        return DialectKind::Msql;
    if (dialect == QLatin1String("sqlite"))
        return DialectKind::Sqlite;
    if (dialect == QLatin1String("postgresql"))
        return DialectKind::PostgreSql;
    return DialectKind::Other;
}
}

CSessionBase::CSessionBase(QObject *parent)
    : QObject(parent)
{
    init();
}

// The driver is created without a parent in makeDriver and makeConnectDriver, so it has to be
// deleted by hand. A clone from dbAdopt does have the session as its parent; deleting it here
// takes it off the child list before QObject would delete it a second time.
CSessionBase::~CSessionBase()
{
    delete m_pDriver;
}

void CSessionBase::init()
{
    m_qslLargeTables << QStringLiteral("quv_documents_objects") << QStringLiteral("quv_addressbook")
                     << QStringLiteral("quv_doc_attachments_objects");
    // The key is the table with the large objects; the value names, as "table.column", where the
    // file name of such an object's backup is found, which is in a different table.
    m_hashBackupFileColumns.insert(QStringLiteral("quv_documents_objects"), QStringLiteral("quv_documents.backup_filename"));
    m_hashBackupFileColumns.insert(QStringLiteral("quv_doc_attachments_objects"),
                                   QStringLiteral("quv_doc_attachments.backup_filename"));
    m_hashBlobColumns.insert(QStringLiteral("quv_documents_objects"),
                             {QStringLiteral("object"), QStringLiteral("document"), QStringLiteral("attachments"),
                              QStringLiteral("paraphs"), QStringLiteral("comment_ex"),
                              QStringLiteral("liquidation_comment"), QStringLiteral("connections"),
                              QStringLiteral("messages"), QStringLiteral("email_body"), QStringLiteral("sections"),
                              QStringLiteral("prepared_receivers"), QStringLiteral("doc_path"),
                              QStringLiteral("xml_data"), QStringLiteral("original_doc"),
                              QStringLiteral("dynnamic_tags"), QStringLiteral("annotations")});
    m_hashBlobColumns.insert(QStringLiteral("quv_doc_attachments_objects"), {QStringLiteral("attachment")});
}

// Both sessions then refer to the same Qt connection, since a QSqlDatabase is a shared handle:
// closing it in one closes it for the other. The transaction count, proxy flag, error callback,
// shard sessions and extra connections are not taken over.
CSessionBase &CSessionBase::operator=(const CSessionBase &other)
{
    if (this == &other)
        return *this;
    m_db = other.m_db;
    m_qsDbConnectionName = other.m_qsDbConnectionName;
    m_qsLastError = other.m_qsLastError;
    m_qsQtDbType = other.m_qsQtDbType;
    m_qsQtDbConnectType = other.m_qsQtDbConnectType;
    m_bOpenExclusive = other.m_bOpenExclusive;
    m_connectionParams = other.m_connectionParams;
    m_iOffset = other.m_iOffset;
    m_fRatio = other.m_fRatio;
    m_bProcess = other.m_bProcess;
    m_bCancelled = other.m_bCancelled;
    // The driver is built anew instead of copied, so each session deletes its own. This has to
    // follow the copies of m_db and the parameters, because makeDriver hands m_db to the new
    // driver and the type comes from the parameters.
    makeDriver(databaseType());
    return *this;
}

// ---- connection parameters -------------------------------------------------------------

QString CSessionBase::connectionName() const { return m_connectionParams.connectionName(); }
void CSessionBase::setConnectionName(const QString &name) { m_connectionParams.setConnectionName(name); }
QString CSessionBase::connectionId() const { return m_connectionParams.connectionId(); }
void CSessionBase::setConnectionId(const QString &id) { m_connectionParams.setConnectionId(id); }
QString CSessionBase::databaseType() const { return m_connectionParams.databaseType(); }

// Lower case is needed by the comparisons in dialectKind. The Qt driver name is derived from the
// type and has to be renewed with it, or the next connect would open the new type with the old
// driver.
void CSessionBase::setDatabaseType(const QString &type)
{
    m_connectionParams.setDatabaseType(type.toLower());
    m_qsQtDbType = Database::qtDbType(m_connectionParams.databaseType());
}

QString CSessionBase::databaseConnectType() const { return m_connectionParams.databaseConnectType(); }

void CSessionBase::setDatabaseConnectType(const QString &type)
{
    m_connectionParams.setDatabaseConnectType(type.toLower());
    m_qsQtDbConnectType = Database::qtDbType(m_connectionParams.databaseConnectType());
}

QString CSessionBase::databaseName() const { return m_connectionParams.databaseName(); }
void CSessionBase::setDatabaseName(const QString &name) { m_connectionParams.setDatabaseName(name); }
QString CSessionBase::databaseUserName() const { return m_connectionParams.userName(); }
void CSessionBase::setDatabaseUserName(const QString &name) { m_connectionParams.setUserName(name); }
QString CSessionBase::databasePassword() const { return m_connectionParams.password(); }
QByteArray CSessionBase::databasePasswordEncrypted() const { return m_connectionParams.passwordEncrypted(); }

// Encrypts the UTF-8 bytes before they are stored. setDatabaseEncryptedPassword is for bytes that
// are in that form already and stores them untouched; mixing the two up would encrypt twice or not
// at all.
void CSessionBase::setDatabasePassword(const QString &password)
{
    m_connectionParams.setPasswordEncrypted(QUVSymetricCrypt::encrypt(password.toUtf8(), QByteArray()));
}

void CSessionBase::setDatabaseEncryptedPassword(const QByteArray &data) { m_connectionParams.setPasswordEncrypted(data); }
QString CSessionBase::databaseHost() const { return m_connectionParams.host(); }
void CSessionBase::setDatabaseHost(const QString &host) { m_connectionParams.setHost(host); }
int CSessionBase::databasePort() const { return m_connectionParams.port(); }
void CSessionBase::setDatabasePort(int port) { m_connectionParams.setPort(port); }
bool CSessionBase::useProxy() const { return m_connectionParams.useProxy(); }
void CSessionBase::setUseProxy(bool on) { m_connectionParams.setUseProxy(on); }
QString CSessionBase::proxyMode() const { return m_connectionParams.proxyMode(); }
void CSessionBase::setProxyMode(const QString &mode) { m_connectionParams.setProxyMode(mode); }
QString CSessionBase::proxyConnection() const { return m_connectionParams.proxyConnection(); }
void CSessionBase::setProxyConnection(const QString &name) { m_connectionParams.setProxyConnection(name); }
QString CSessionBase::proxyHost() const { return m_connectionParams.proxyHost(); }
void CSessionBase::setProxyHost(const QString &host) { m_connectionParams.setProxyHost(host); }
int CSessionBase::proxyPort() const { return m_connectionParams.proxyPort(); }
void CSessionBase::setProxyPort(int port) { m_connectionParams.setProxyPort(port); }
QString CSessionBase::proxyPassword() const { return m_connectionParams.proxyPassword(); }
QByteArray CSessionBase::proxyPasswordEncrypted() const { return m_connectionParams.proxyPasswordEncrypted(); }
void CSessionBase::setProxyPassword(const QString &password) { m_connectionParams.setProxyPassword(password); }
void CSessionBase::setProxyEncryptedPassword(const QByteArray &data) { m_connectionParams.setProxyPasswordEncrypted(data); }
QString CSessionBase::proxyProtocol() const { return m_connectionParams.proxyProtocol(); }
void CSessionBase::setProxyProtocol(const QString &protocol) { m_connectionParams.setProxyProtocol(protocol); }
QString CSessionBase::proxyPath() const { return m_connectionParams.proxyPath(); }
void CSessionBase::setProxyPath(const QString &path) { m_connectionParams.setProxyPath(path); }
QString CSessionBase::proxyServerCert() const { return m_connectionParams.proxyServerCert(); }
void CSessionBase::setProxyServerCert(const QString &cert) { m_connectionParams.setProxyServerCert(cert); }
QString CSessionBase::databaseFilePath() const { return m_connectionParams.databaseFilePath(); }
void CSessionBase::setDatabaseFilePath(const QString &path) { m_connectionParams.setDatabaseFilePath(path); }
QString CSessionBase::connectOptions() const { return m_connectionParams.dbParamsString(); }

void CSessionBase::setConnectOptions(const QString &options)
{
    QMap<QString, QString> driverOptions;
    QMap<QString, QString> layerOptions;
    Database::parseConnectOptionsUrl(options, driverOptions, layerOptions);
    m_connectionParams.setConnectOptions(driverOptions, layerOptions);
}

// ---- session state ---------------------------------------------------------------------

QString CSessionBase::databaseQType() const { return m_qsQtDbType; }
bool CSessionBase::isUsingProxy() const { return m_isUsingProxy; }
bool CSessionBase::openExclusive() const { return m_bOpenExclusive; }
void CSessionBase::setOpenExclusive(bool on) { m_bOpenExclusive = on; }
QString CSessionBase::databaseConnectionName() const { return m_qsDbConnectionName; }
void CSessionBase::setDatabaseConnectionName(const QString &name) { m_qsDbConnectionName = name; }
void CSessionBase::setSqlNotificationsDisabled(bool on) { m_bSqlNotificationsDisabled = on; }
QUrl CSessionBase::connectionUrl() const { return m_connectionParams.url(); }

// The session's own URL without the ConnectType and ConnectionId items; the remaining query items
// are kept.
QUrl CSessionBase::helperConnectionUrl() const
{
    QUrl url = connectionUrl();
    QUrlQuery query(url);
    query.removeAllQueryItems(QStringLiteral("ConnectType"));
    query.removeAllQueryItems(QStringLiteral("ConnectionId"));
    // A null string removes the query part altogether, so that a URL left without items does not
    // end in a bare "?".
    url.setQuery(query.isEmpty() ? QString() : query.query(QUrl::FullyEncoded));
    return url;
}
DatabaseDriver *CSessionBase::driver() const { return m_pDriver; }
ShardSessions *CSessionBase::shardSessions() const { return m_pShardSessions; }
QSqlDatabase CSessionBase::database() const { return m_db; }
bool CSessionBase::isConnected() const { return m_db.isOpen(); }
void CSessionBase::clearDatabase() {}

void CSessionBase::setOffset(int iOffset, double fRatio, bool bProcess)
{
    m_iOffset = iOffset;
    m_fRatio = float(fRatio);
    m_bProcess = bProcess;
}

// Sets a flag and nothing more: a statement that is running at the moment is not interrupted by
// it.
void CSessionBase::cancelProcessing()
{
    m_bCancelled = true;
}

// Translates the session's feature to the driver's own enumeration. A feature without a
// translation here counts as absent, and so does each feature while there is no driver, as after
// dbDisconnect.
bool CSessionBase::hasFeature(CSessionBase::Feature feature) const
{
    if (!m_pDriver) {
        qWarning() << "CSessionBase::hasFeature(): no driver for " << databaseType();
        return false;
    }
    if (feature == FullTextSearch)
        return m_pDriver->hasFeature(DatabaseDriver::FullTextSearch);
    return false;
}

void CSessionBase::initShardConnections(bool p_bProxify)
{
    qDebug() << "CSessionBase::initShardConnections: begin" << boolText(p_bProxify);
    // No caller attaches shard sessions, so a session that is asked to set them up makes its own.
    if (!m_pShardSessions) {
        qDebug() << "CSessionBase::initShardConnections: create shard sessions";
        // Owned by the session as its QObject child. A later call finds it and only runs init on
        // it again.
        m_pShardSessions = new ShardSessions(this);
    }
    m_pShardSessions->init(p_bProxify);
    qDebug() << "CSessionBase::initShardConnections: end";
}

// When no driver exists for the type, the session is left without one, not with the previous one,
// because makeDriver deletes that first. The connection itself is not touched.
void CSessionBase::updateDriver(const QString &p_qsDbType)
{
    qDebug() << "CSessionBase::updateDriver(): begin" << p_qsDbType;
    if (!makeDriver(p_qsDbType))
        qWarning() << "CSessionBase::updateDriver(): no driver for" << p_qsDbType;
    qDebug() << "CSessionBase::updateDriver(): end";
}

// Replaces the driver and gives it the present m_db, so it must run again, or the driver be told,
// when m_db becomes another connection. False means that m_pDriver is now null.
bool CSessionBase::makeDriver(const QString &type)
{
    delete m_pDriver;
    m_pDriver = DatabaseDriverFactory::createDriver(type, nullptr);
    if (!m_pDriver)
        return false;
    m_pDriver->setDatabase(m_db);
    // Errors the driver meets on its own end up in the same place as those of the session's
    // queries. The overload has to be named, since setLastError also exists for a QSqlQuery.
    connect(m_pDriver, &DatabaseDriver::queryError, this,
            qOverload<const QString &, const QString &>(&CSessionBase::setLastError));
    return true;
}

// Takes over a connection that is already set up. The handle is shared with the giver, while the
// driver is cloned, so the giver may delete its own at any time afterwards. p_pDriver must not be
// this session's present driver, which is deleted before the clone is made.
void CSessionBase::dbAdopt(QSqlDatabase p_db, DatabaseDriver *p_pDriver)
{
    m_db = p_db;
    delete m_pDriver;
    m_pDriver = nullptr;
    if (p_pDriver) {
        m_pDriver = p_pDriver->clone();
        m_pDriver->setParent(this);
        m_pDriver->setDatabase(m_db);
    } else {
        // The giver's driver may be gone already; the connection is still good for plain work.
        qWarning() << "CSessionBase::dbAdopt(): no driver given, the session works without one on"
                   << p_db.connectionName();
    }
    // Read from the connection itself, because the session's parameters are not changed by an
    // adoption and may describe something else.
    m_qsQtDbType = p_db.driverName();
}

// Closes the connections made by newDatabase and takes their names out of Qt's registry. It does
// nothing when there are none, so the closing methods call it without a check.
void CSessionBase::releaseExtraConnections()
{
    QStringList names;
    for (auto it = m_hashDatabases.begin(); it != m_hashDatabases.end(); ++it) {
        it.value().close();
        names << it.value().connectionName();
    }
    // The hash holds copies of the handles. Qt warns that a connection is still in use when it is
    // removed while copies exist, so the names are collected first, the copies dropped here, and
    // only then are the names removed.
    m_hashDatabases.clear();
    for (const QString &name : qAsConst(names)) {
        if (!name.isEmpty() && QSqlDatabase::contains(name))
            QSqlDatabase::removeDatabase(name);
    }
}

// Lighter than dbDisconnect: the name, the driver and the registration with Qt stay, so a
// following dbConnect finds the same connection by its name and opens it again. No signal is sent.
void CSessionBase::dbClose()
{
    qDebug() << "CSessionBase::dbClose(): begin";
    m_db.close();
    // Extra connections made with the session's parameters end with it.
    releaseExtraConnections();
    qDebug() << "CSessionBase::dbClose(): end";
}

void CSessionBase::dbDisconnect()
{
    // Read once at the start, since it decides between the full teardown with its signals and the
    // short path for a connection that is closed already. The short path leaves the driver and the
    // connection name in place.
    const bool open = m_db.isOpen();
    qDebug() << "CSessionBase::dbDisconnect(): begin; is open " << boolText(open);
    if (!open) {
        // The own connection may have been closed under the session (a dropped proxy channel,
        // dbClose); the extra connections are still registered and must not outlive the call.
        releaseExtraConnections();
        qDebug() << "CSessionBase::dbDisconnect(): end";
        return;
    }
    // Sent while the connection is still open, so that directly connected listeners can finish
    // work on it.
    emit beforeDisconnect();
    qDebug() << "CSessionBase::dbDisconnect(): now close";
    m_db.close();
    qDebug() << "CSessionBase::dbDisconnect(): Database closed...";
    // An empty handle in place of the session's own copy, for the same reason as in
    // releaseExtraConnections: removeDatabase below expects no copy to be left.
    m_db = QSqlDatabase();
    // The driver and the watchers of a proxy channel hold copies of the connection, which
    // must go before its name.
    delete m_pDriver;
    m_pDriver = nullptr;
    // These are the helpers made by watchProxyChannel, which are direct children of the session.
    // Deleting them also ends their signal connections to the channel, so a channel that ends
    // later no longer reaches them.
    qDeleteAll(findChildren<DatabaseHelper *>(QString(), Qt::FindDirectChildrenOnly));
    if (!m_qsDbConnectionName.isEmpty() && QSqlDatabase::contains(m_qsDbConnectionName))
        QSqlDatabase::removeDatabase(m_qsDbConnectionName);
    releaseExtraConnections();
    // With the name gone, the next dbConnect chooses a new one from the parameters as they are
    // then.
    m_qsDbConnectionName.clear();
    m_isUsingProxy = false;
    // Comes after the whole state is reset, so that a listener sees a session without connection
    // or driver and may connect it again.
    emit disconnected();
    qDebug() << "CSessionBase::dbDisconnect(): proxy" << boolText(m_isUsingProxy);
    qDebug() << "CSessionBase::dbDisconnect(): end";
}

// ---- errors ----------------------------------------------------------------------------

void CSessionBase::setErrorCallback(std::function<bool(QString *)> cb)
{
    m_errorCallback = std::move(cb);
}

QString CSessionBase::lastError() const { return m_qsLastError; }
void CSessionBase::clearLastError() { m_qsLastError.clear(); }

// The callback gets a copy of the text and may change it. If it returns true, the error counts as
// handled: the changed text is stored, but no signal is sent and the driver is not told.
void CSessionBase::setLastError(const QString &error, const QString &qsFunction) const
{
    qWarning().nospace() << "CSessionBase::setLastError(): " << qsFunction << ", error " << error;
    if (m_errorCallback) {
        QString text = error;
        if (m_errorCallback(&text)) {
            m_qsLastError = text;
            return;
        }
    }
    // When the callback declines, the original text is stored; whatever it did to its copy is
    // dropped.
    m_qsLastError = error;
    emit queryError(m_qsLastError, QString());
    if (m_pDriver)
        m_pDriver->handleQueryError(m_db, error);
}

// Same course as the text form, with two additions: the signal carries the executed statement, and
// the driver gets the whole QSqlError with its type and native code instead of the bare text.
void CSessionBase::setLastError(const QSqlQuery &query, const QString &qsFunction) const
{
    const QSqlError error = Database::queryError(query);
    qWarning().nospace() << "CSessionBase::setLastError(): " << qsFunction << ", type " << int(error.type())
                         << ", number " << error.nativeErrorCode() << ", error " << error.text();
    if (m_errorCallback) {
        QString text = error.text();
        if (m_errorCallback(&text)) {
            m_qsLastError = text;
            return;
        }
    }
    // Read after the callback had its turn, so the statement of an error it has handled is not
    // logged.
    const QString executed = query.executedQuery();
    if (!executed.isEmpty())
        qWarning().nospace() << "CSessionBase::setLastError(): query " << executed;
    m_qsLastError = error.text();
    emit queryError(m_qsLastError, executed);
    if (m_pDriver)
        m_pDriver->handleQueryError(m_db, error);
}

// ---- transactions ----------------------------------------------------------------------
// A count never goes below 0: an unbalanced commit or rollback closes nothing that is not
// open, so the next begin starts a real database transaction again.

bool CSessionBase::beginTransaction()
{
    // After an inner rollback the work of the outer levels is gone as well. A new begin is refused
    // as long as the flag is set, so that later statements are not taken for a part of the lost
    // transaction.
    if (m_bTransactionBroken) {
        qWarning() << "CSessionBase::beginTransaction(): transaction is broken!!";
        return false;
    }
    bool result = true;
    // A nested begin only counts; the database is asked for the outermost one alone. The signal is
    // sent for nested begins too, so listeners get one for each level.
    if (m_iTransactionRef > 0) {
        ++m_iTransactionRef;
        emit transactionBegin();
    } else if (m_db.transaction()) {
        m_bTransactionBroken = false;
        m_iTransactionRef = 1;
        emit transactionBegin();
    } else {
        qWarning() << "CSessionBase::beginTransaction(): failed: " << m_db.lastError().text();
        m_bTransactionBroken = false;
        result = false;
    }
    qDebug() << "CSessionBase::beginTransaction(): m_iTransactionRef " << m_iTransactionRef;
    return result;
}

// True from an inner level says only that the count went down; the work is kept or lost with the
// outermost commit. *error is filled just when the database refuses that commit, not when the
// transaction was broken by a rollback.
bool CSessionBase::commitTransaction(QString *error)
{
    bool result = true;
    --m_iTransactionRef;
    if (m_iTransactionRef < 0) {
        qWarning() << "CSessionBase::commitTransaction(): commit without begin";
        m_iTransactionRef = 0;
    }
    if (m_bTransactionBroken) {
        qWarning() << "CSessionBase::commitTransaction(): transaction is broken!!";
        result = false;
    } else if (m_iTransactionRef == 0) {
        qDebug() << "CSessionBase::commitTransaction(): call commit transaction";
        result = m_db.commit();
        if (!result) {
            // Fetched before the rollback further down, which may replace the connection's last
            // error with its own.
            const QString text = m_db.lastError().text();
            qWarning() << "CSessionBase::commitTransaction(): failed: " << text;
            if (error)
                *error = text;
            // Some engines keep the transaction open after a refused commit; end it, so that
            // the connection agrees with the idle session and the next begin can start one.
            // Listeners learn what happened to the work: it was not committed.
            m_db.rollback();
            emit transactionRollback();
        } else {
            // Sent for the outermost commit alone, unlike transactionBegin, so a listener must not
            // pair the two signals one to one.
            emit transactionCommit();
        }
        m_bTransactionBroken = false;
    }
    qDebug() << "CSessionBase::commitTransaction(): end" << boolText(result) << "m_iTransactionRef "
             << m_iTransactionRef;
    return result;
}

bool CSessionBase::rollbackTransaction()
{
    // There are no savepoints: a rollback at an inner level undoes the whole database transaction,
    // including what the outer levels wrote before it.
    const bool result = m_db.rollback();
    if (!result)
        qWarning() << "CSessionBase::rollbackTransaction(): failed: " << m_db.lastError().text();
    emit transactionRollback();
    m_iTransactionRef = qMax(0, m_iTransactionRef - 1);
    // With two begins, the first rollback takes the count from 2 to 1 and marks the transaction
    // broken; the second takes it to 0 and clears the mark, after which a begin starts a real
    // transaction again. A surplus rollback leaves the count at 0.
    m_bTransactionBroken = m_iTransactionRef > 0;
    qDebug() << "CSessionBase::rollbackTransaction(): " << boolText(result);
    qDebug() << "CSessionBase::rollbackTransaction(): m_iTransactionRef " << m_iTransactionRef;
    return result;
}

bool CSessionBase::inTransaction() const
{
    return m_iTransactionRef > 0;
}

// ---- plain queries ---------------------------------------------------------------------

bool CSessionBase::execQuery(QString qsQuery)
{
    QSqlQuery query(m_db);
    if (!query.exec(qsQuery)) {
        qWarning() << "CSessionBase::execQuery: exec failed, error=" << query.lastError().text() << "query=" << qsQuery;
        setLastError(query, QStringLiteral("execQuery"));
        return false;
    }
    qDebug() << "CSessionBase::execQuery: query.numRowsAffected=" << query.numRowsAffected();
    return true;
}

// Returns a list with one map per row, by column name. A failed statement gives the boolean false
// and an empty result an empty list, so a caller has to look at the type of the variant to tell
// them apart.
QVariant CSessionBase::execSelect(QString qsQuery)
{
    QSqlQuery query(m_db);
    // The rows are read once from first to last, so Qt need not cache them for moving backwards.
    query.setForwardOnly(true);
    if (!query.exec(qsQuery)) {
        setLastError(query, QStringLiteral("execSelect"));
        return QVariant(false);
    }
    QVariantList rows;
    const QSqlRecord record = query.record();
    const int n = record.count();
    while (query.next()) {
        // A map has one place per name: with two result columns called "id", the value of the
        // later one is kept. Statements that join tables need aliases to get both.
        QVariantMap row;
        for (int i = 0; i < n; ++i)
            row.insert(record.fieldName(i), query.value(i));
        rows << row;
    }
    return QVariant(rows);
}

// ---- global settings -------------------------------------------------------------------

bool CSessionBase::isScriptReadableSetting(const QString &qsKey)
{
    // Two kinds of protected keys: these match by their beginning, the ones below only as a whole.
    // The comparison respects case. The same answer decides about writing, since
    // setGlobalSettingsValue asks through refusedToScript too.
    static const QStringList secretPrefixes{QStringLiteral("auditlog_cert"), QStringLiteral("messaging|")};
    static const QStringList secretKeys{QStringLiteral("SE_ShardDatabaseConnections"),
                                        QStringLiteral("ExternalDatabaseConnections"),
                                        QStringLiteral("dependent_companies")};
    if (secretKeys.contains(qsKey))
        return false;
    for (const QString &prefix : secretPrefixes) {
        if (qsKey.startsWith(prefix))
            return false;
    }
    return true;
}

// True means refused. A call with a null context() passes whatever the key is; only one with a
// context is held to the list. The refusal is also recorded as the last error, so the caller's
// plain false has an explanation.
bool CSessionBase::refusedToScript(const QString &qsKey, const char *function)
{
    if (!context() || isScriptReadableSetting(qsKey))
        return false;
    qWarning().nospace() << "CSession::" << function << "(): a script asked for the protected setting " << qsKey;
    setLastError(QStringLiteral("the global setting %1 is not open to scripts").arg(qsKey), QLatin1String(function));
    return true;
}

bool CSessionBase::getGlobalSettingsValue(QString qsKey, QByteArray &qbaValue)
{
    if (refusedToScript(qsKey, "getGlobalSettingsValue"))
        return false;
    // The check belongs to the public method only. Code that calls readGlobalSetting directly
    // reads protected settings as well, so it must not pass their values on to a script.
    return readGlobalSetting(qsKey, qbaValue);
}

bool CSessionBase::readGlobalSetting(const QString &qsKey, QByteArray &qbaValue)
{
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("select settings_value from quv_global_settings where settings_key = ?"))) {
        setLastError(query, QStringLiteral("getGlobalSettingsValue"));
        qWarning() << "CSession::getGlobalSettingsValue(): last query " << query.lastQuery();
        return false;
    }
    query.addBindValue(qsKey);
    if (!query.exec()) {
        setLastError(query, QStringLiteral("getGlobalSettingsValue"));
        qWarning() << "CSession::getGlobalSettingsValue(): last query " << query.lastQuery();
        return false;
    }
    // A key that does not exist gives false without setting an error, and qbaValue keeps what the
    // caller had in it. A default put there beforehand therefore survives.
    if (!query.next())
        return false;
    qbaValue = query.value(0).toByteArray();
    return true;
}

// Convenience form: a missing key, a refused one, a failed query and an empty value all look the
// same here. Callers that must know the difference use the form with two arguments.
QByteArray CSessionBase::getGlobalSettingsValue(QString qsKey)
{
    QByteArray value;
    getGlobalSettingsValue(qsKey, value);
    return value;
}

bool CSessionBase::setGlobalSettingsValue(QString qsKey, QByteArray qbaValue, bool bPublic)
{
    if (refusedToScript(qsKey, "setGlobalSettingsValue"))
        return false;
    return writeGlobalSetting(qsKey, qbaValue, bPublic);
}

// bPublic counts only when the key is new. On a conflict just settings_value is updated, so an
// existing row keeps its owner and its is_gui_editable as they were.
bool CSessionBase::writeGlobalSetting(const QString &qsKey, const QByteArray &qbaValue, bool bPublic)
{
    static const QString Function = QStringLiteral("CSession::setGlobalSettingsValue");
    try {
        // One statement: a second writer of the same new key updates instead of failing on the
        // key, and an unchanged value still counts as the row written.
        const QString sql = bPublic
            ? QStringLiteral("insert into quv_global_settings (settings_key, settings_value, owner, is_gui_editable)"
                             " values (?,?,?,1) on conflict (settings_key) do update set settings_value = excluded.settings_value")
            : QStringLiteral("insert into quv_global_settings (settings_key, settings_value, owner)"
                             " values (?,?,?) on conflict (settings_key) do update set settings_value = excluded.settings_value");
        QSqlQuery query(m_db);
        bool ok = query.prepare(sql);
        if (ok) {
            query.addBindValue(qsKey);
            query.addBindValue(qbaValue);
            query.addBindValue(QString(QLatin1String("")));
            ok = query.exec();
        }
        if (!ok) {
            setLastError(query.lastError().text(), QStringLiteral("setGlobalSettingsValue"));
            qWarning() << "CSession::setGlobalSettingsValue(): write failed, query=" << query.lastQuery();
            return false;
        }
        return query.numRowsAffected() > 0;
    } catch (const std::bad_alloc &e) {
        qWarning().noquote() << QStringLiteral("***** Bad Allocation Exception %1 - %2").arg(Function, QString::fromLocal8Bit(e.what()));
    } catch (const std::exception &e) {
        qWarning().noquote() << QStringLiteral("***** Standard Exception %1 - %2").arg(Function, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        qWarning().noquote() << QStringLiteral("***** Generic Exception %1").arg(Function);
    }
    // Reached only after one of the exceptions above. They are logged and turned into false, but
    // the last error is not set for them.
    return false;
}

// ---- connection set-up -----------------------------------------------------------------

QString CSessionBase::dialectType() const
{
    // A connect type, when given, overrides the database type in the choice of dialect.
    // qtDriverName prefers in the same order, so that the dialect and the Qt driver describe the
    // same engine.
    const QString connectType = m_connectionParams.databaseConnectType();
    return connectType.isEmpty() ? m_connectionParams.databaseType() : connectType;
}

QString CSessionBase::qtDriverName() const
{
    return m_qsQtDbConnectType.isEmpty() ? m_qsQtDbType : m_qsQtDbConnectType;
}

// The name the server is given for this connection in makeConnectDriver. A program "backup" of
// version "2.1" in process 4711 gives "backup-2.1 - 4711"; the process number tells several
// running copies apart. Without a program name the result is empty and no name is sent.
QString CSessionBase::applicationName()
{
    QString name = program_name.isEmpty() ? QCoreApplication::applicationName() : program_name;
    if (name.isEmpty())
        return QString();
    if (!program_version.isEmpty())
        name += QLatin1Char('-') + program_version;
    return name + QStringLiteral(" - ") + QString::number(QCoreApplication::applicationPid());
}

QString CSessionBase::msqlConnectString(const QString &host, int port, const QString &databaseName)
{
    QString driver = QStringLiteral("SQL Server");
    const QByteArray driverEnv = qgetenv("QUV_MSSQL_CONNECT_DRIVER");
    if (!driverEnv.isEmpty())
        driver = QString::fromLatin1(driverEnv);
    // A template from the environment replaces the built-in string completely. The placeholders
    // are filled one after the other, so text put in by an earlier one is searched again for the
    // later ones.
    const QByteArray templ = qgetenv("QUV_MSSQL_CONNECT_STRING");
    if (!templ.isEmpty()) {
        QString text = QString::fromLocal8Bit(templ);
        qDebug() << "CSessionBase::dbConnect(): QUV_MSSQL_CONNECT_STRING=" << text;
        text.replace(QLatin1String("$DRIVER"), driver);
        text.replace(QLatin1String("$SERVER"), host);
        text.replace(QLatin1String("$PORT"), QString::number(port));
        text.replace(QLatin1String("$DATABASE"), databaseName);
        return text;
    }
    // A backslash in the host marks a named instance, which is addressed without a port. Host
    // "db1" with port 1433 becomes "db1,1433", whereas "db1\sales" stays as it is and the port is
    // ignored.
    const QString server = host.contains(QLatin1Char('\\')) ? host : host + QLatin1Char(',') + QString::number(port);
    // The form of arg() with several strings fills all places in one pass, so a "%1" inside a
    // driver or database name is not taken for a placeholder.
    return QStringLiteral("DRIVER={%1};SERVER=%2;DATABASE=%3").arg(driver, server, databaseName);
}

QString CSessionBase::accessConnectString(const QString &filePath, bool openExclusive)
{
    return QStringLiteral("DRIVER={Microsoft Access Driver (*.mdb)};FIL={MS Access};%1DBQ=%2")
        .arg(openExclusive ? QStringLiteral("ReadOnly=1;") : QString(), filePath);
}

// Gives what QSqlDatabase::setDatabaseName needs, which is not a name for each engine: a whole
// connection string for Access and msql, a file path for SQLite. Host and port are arguments
// because they may be those of a proxy instead of the parameters' own.
QString CSessionBase::connectDatabaseName(const QString &dialect, const QString &host, int port) const
{
    switch (dialectKind(dialect)) {
    case DialectKind::Access:
        return accessConnectString(m_connectionParams.databaseFilePath(), m_bOpenExclusive);
    case DialectKind::Msql:
        return msqlConnectString(host, port, m_connectionParams.databaseName());
    case DialectKind::Sqlite:
        return m_connectionParams.databaseFilePath();
    case DialectKind::PostgreSql:
    case DialectKind::Other:
        break;
    }
    return m_connectionParams.databaseName();
}

// The two Qt driver names are derived from the types in the URL, so they are renewed here, as in
// the type setters. Without that the session would open the new URL with the driver of the
// previous one.
void CSessionBase::setConnectionUrl(const QUrl &url)
{
    m_connectionParams.readFromUrl(url);
    m_qsQtDbType = Database::qtDbType(m_connectionParams.databaseType());
    m_qsQtDbConnectType = Database::qtDbType(m_connectionParams.databaseConnectType());
}

void CSessionBase::setConnectionUrl(const QString &qsUrl)
{
    // The tolerant mode lets QUrl mend common slips, such as a stray percent sign, where the
    // strict one would reject the URL.
    setConnectionUrl(QUrl::fromEncoded(qsUrl.toUtf8(), QUrl::TolerantMode));
}

// A null pointer means that the parameters already set are used. The Qt driver names are worked
// out again in either case.
bool CSessionBase::dbConnect(const DatabaseConnectionParams *p_connectionItem)
{
    if (p_connectionItem)
        m_connectionParams = *p_connectionItem;
    m_qsQtDbType = Database::qtDbType(m_connectionParams.databaseType());
    m_qsQtDbConnectType = Database::qtDbType(m_connectionParams.databaseConnectType());
    // -1 stands for a port that was not given. The engine's default is then stored in the
    // parameters, so connectionUrl and later calls see it too. The forms of dbConnect without a
    // parameter item do not fill it in.
    if (m_connectionParams.port() == -1) {
        if (const DatabaseDetail *detail = DatabaseDetail::findDatabaseByInternal(m_connectionParams.databaseType()))
            m_connectionParams.setPort(detail->defaultPort());
    }
    const bool ok = dbConnect();
    qDebug() << "CSessionBase::dbConnect(ConnectionItem*): ok=" << boolText(ok);
    return ok;
}

bool CSessionBase::dbConnect(const QUrl &url)
{
    setConnectionUrl(url);
    return dbConnect();
}

// What the session opens: taken from the parameters, then replaced piece by piece by what a
// proxy channel hands back.
struct CSessionBase::ConnectTarget
{
    QString host;
    int port = -1;
    QString dbName;
    QString qtDriver;
    // The dialect decides how the connection string is built and which DatabaseDriver is made,
    // while qtDriver is the name of the Qt plugin. The two are changed together.
    QString dialect;
    QString options;
    QString user;
    QString password;
};

// Neither the database password nor the proxy's is written, and the options go through
// maskedOptions. A parameter added here that can hold a secret needs the same treatment.
void CSessionBase::logConnectParameters() const
{
    const DatabaseConnectionParams &p = m_connectionParams;
    qDebug() << "CSessionBase::dbConnect(): database type" << p.databaseType();
    qDebug() << "CSessionBase::dbConnect(): qt database type" << m_qsQtDbType;
    qDebug() << "CSessionBase::dbConnect(): connect type" << p.databaseConnectType();
    qDebug() << "CSessionBase::dbConnect(): qt connect type" << m_qsQtDbConnectType;
    qDebug() << "CSessionBase::dbConnect(): database name" << p.databaseName();
    qDebug() << "CSessionBase::dbConnect(): user name" << p.userName();
    qDebug() << "CSessionBase::dbConnect(): host" << p.host();
    qDebug() << "CSessionBase::dbConnect(): port" << p.port();
    qDebug() << "CSessionBase::dbConnect(): open exclusive" << boolText(m_bOpenExclusive);
    qDebug() << "CSessionBase::dbConnect(): use proxy" << boolText(p.useProxy());
    qDebug() << "CSessionBase::dbConnect(): proxy connection" << p.proxyConnection();
    qDebug() << "CSessionBase::dbConnect(): proxy host" << p.proxyHost();
    qDebug() << "CSessionBase::dbConnect(): proxy port" << p.proxyPort();
    qDebug() << "CSessionBase::dbConnect(): proxy mode" << p.proxyMode();
    qDebug() << "CSessionBase::dbConnect(): proxy protocol" << p.proxyProtocol();
    qDebug() << "CSessionBase::dbConnect(): proxy path" << p.proxyPath();
    qDebug() << "CSessionBase::dbConnect(): database file path" << p.databaseFilePath();
    qDebug() << "CSessionBase::dbConnect(): connect options" << maskedOptions(connectOptions());
}

// A name set by setDatabaseConnectionName, or left from an earlier connect, is kept. That is what
// lets a session find its registered connection again after dbClose.
void CSessionBase::chooseConnectionName()
{
    if (m_qsDbConnectionName.isEmpty()) {
        m_qsDbConnectionName = QStringLiteral("Global") + hiddenUrl(connectionUrl());
        // A fresh name that is registered already belongs to another session with the same
        // parameters (perhaps on another thread); sharing it would let that session close ours.
        if (QSqlDatabase::contains(m_qsDbConnectionName)) {
            static QAtomicInt s_counter;
            const QString base = m_qsDbConnectionName;
            do {
                // The counter is shared by all sessions of the process, and fetchAndAddRelaxed
                // returns the old value: the first clash gets "#1", the next "#2", even when their
                // base names differ. The loop passes over names that somebody registered by hand.
                m_qsDbConnectionName = base + QLatin1Char('#') + QString::number(s_counter.fetchAndAddRelaxed(1) + 1);
            } while (QSqlDatabase::contains(m_qsDbConnectionName));
        }
    }
    qDebug() << "CSessionBase::dbConnect(): connection name" << m_qsDbConnectionName;
}

// Asks the proxy client for a channel and gets back the URL under which the database is now
// reached. The connection name must have been chosen before, as it is handed to the client. On
// success the caller has to release the channel, which dbConnect does after opening and
// abandonConnection after a failure.
bool CSessionBase::openProxyChannel(QUrl *proxied, SqlProxyChannel **channel)
{
    qDebug() << "CSessionBase::dbConnect(): new proxy connection" << this;
    QString error;
    QObject *proxyObject = nullptr;
    if (!SqlProxyClient::instance()->newConnection(m_qsDbConnectionName, connectionUrl(), *proxied, error,
                                                   proxyObject)) {
        qDebug() << "CSessionBase::dbConnect(): proxy connection failed";
        setLastError(QStringLiteral("Proxy error: ") + error, QStringLiteral("dbConnect"));
        return false;
    }
    *channel = qobject_cast<SqlProxyChannel *>(proxyObject);
    return true;
}

// Host and port always come from the proxy, since the connection must go to its end. User,
// password, database name and options are replaced only where the answer contains them; otherwise
// those of the parameters stay.
void CSessionBase::takeProxiedTarget(const QUrl &proxied, ConnectTarget *target)
{
    // Through the firewall the real engine is only known from the proxy's answer.
    if (DatabaseDetail::isQUVFirewall(target->dialect)) {
        target->dialect = proxied.scheme();
        // Written back to the parameters as well, so that databaseType() names the real engine
        // from now on and no longer the firewall.
        setDatabaseType(target->dialect);
        target->qtDriver = Database::qtDbType(target->dialect);
        // For an engine without a known Qt driver the name in capitals is tried: a scheme "foo"
        // asks Qt for a driver "FOO".
        if (target->qtDriver.isEmpty())
            target->qtDriver = target->dialect.toUpper();
    }
    const QString proxiedUser = proxied.userName(QUrl::FullyDecoded);
    if (!proxiedUser.isEmpty())
        target->user = proxiedUser;
    const QString proxiedPassword = proxied.password(QUrl::FullyDecoded);
    if (!proxiedPassword.isEmpty())
        target->password = proxiedPassword;
    const QString path = proxied.path(QUrl::FullyDecoded);
    // The path of a URL starts with a slash that is no part of the name: "/docs" means the
    // database "docs".
    if (!path.isEmpty())
        target->dbName = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    target->host = proxied.host(QUrl::FullyDecoded);
    target->port = proxied.port(-1);
    const QUrlQuery query(proxied);
    const QString proxiedOptions = Database::connectOptionsUrlToString(
        query.queryItemValue(QStringLiteral("ConnectOptions"), QUrl::FullyEncoded));
    if (!proxiedOptions.isEmpty())
        target->options = proxiedOptions;
    m_isUsingProxy = true;
    qDebug() << "CSessionBase::dbConnect(): from proxy qsDatabaseHost " << target->host;
    qDebug() << "CSessionBase::dbConnect(): from proxy iDatabasePort " << target->port;
}

// Returns the options for Qt and, as a side effect, leaves a driver for the dialect in m_pDriver.
// That driver is needed before the connection exists, to spell the options in the engine's own
// way; after a successful open dbConnect replaces it through updateDriver.
QString CSessionBase::makeConnectDriver(const QString &dialect, QString options)
{
    delete m_pDriver;
    m_pDriver = DatabaseDriverFactory::createDriver(dialect, nullptr);
    qDebug() << "CSessionBase::dbConnect(): ddriver " << (m_pDriver ? m_pDriver->name() : QStringLiteral("none"));
    if (m_pDriver) {
        QVariantMap layerOptions;
        layerOptions.insert(QStringLiteral("timeout"), 5);
        const QString app = applicationName();
        if (!app.isEmpty())
            layerOptions.insert(QStringLiteral("application_name"), app);
        const QString text = m_pDriver->sqlText(DatabaseDriver::ConnectOptionsText, layerOptions).toString();
        if (!text.isEmpty() && !options.isEmpty())
            options += QLatin1Char(';') + text;
    }
    return options;
}

bool CSessionBase::openConnection(const ConnectTarget &target)
{
    qDebug() << "CSessionBase::dbConnect(): qt driver" << target.qtDriver;
    // The second argument keeps Qt from opening the connection during the lookup. A registered one
    // is reused, because addDatabase with a name already in use would throw out the old
    // connection; it then keeps the Qt driver it was registered with.
    m_db = QSqlDatabase::database(m_qsDbConnectionName, false);
    if (!m_db.isValid())
        m_db = QSqlDatabase::addDatabase(target.qtDriver, m_qsDbConnectionName);

    const DialectKind kind = dialectKind(target.dialect);
    if (kind == DialectKind::Sqlite) {
        // SQLite creates a missing file but not the folder it should lie in, so that is made
        // beforehand with all its parents. A failure is only logged here; the open below then
        // fails and reports it.
        const QString folder = QFileInfo(m_connectionParams.databaseFilePath()).absolutePath();
        if (!QDir(folder).exists() && !QDir().mkpath(folder))
            qWarning() << "CSessionBase::dbConnect(): failed to make directory path" << folder;
    }
    // File databases and msql get a composed string, made from the parameters' file path or
    // database name. The other engines take the name in target, which may have come from the
    // proxy.
    const QString databaseName = DatabaseConnectionParams::isFileDatabase(target.dialect) || kind == DialectKind::Msql
        ? connectDatabaseName(target.dialect, target.host, target.port)
        : target.dbName;
    if (kind == DialectKind::Msql)
        qDebug() << "CSessionBase::dbConnect(): msql connect string=" << databaseName;

    // Qt reads these settings when the connection is opened, so all of them have to be in place
    // before open().
    m_db.setDatabaseName(databaseName);
    m_db.setUserName(target.user);
    m_db.setPassword(target.password);
    m_db.setHostName(target.host);
    m_db.setPort(target.port);
    m_db.setConnectOptions(makeConnectDriver(target.dialect, target.options));
    qDebug() << "CSessionBase::dbConnect(): connect options " << maskedOptions(m_db.connectOptions());
    qDebug() << "CSessionBase::dbConnect(): before open";
    // A connection found under a given name may be open already. It is then used as it is, and the
    // settings made above take effect only when it is next opened.
    const bool opened = m_db.isOpen() || m_db.open();
    qDebug() << "CSessionBase::dbConnect(): opened=" << boolText(opened);
    return opened;
}

// The second attempt after a direct connection failed. Only host and port change; user, password,
// database name, options and driver stay as openConnection set them, so this must run after it and
// on the same m_db.
bool CSessionBase::reopenThroughProxy(const QUrl &proxied, ConnectTarget *target)
{
    target->host = proxied.host(QUrl::FullyDecoded);
    target->port = proxied.port(-1);
    m_isUsingProxy = true;
    qDebug() << "CSessionBase::dbConnect(): retry through the proxy, host" << target->host << "port" << target->port
             << "proxy" << boolText(m_isUsingProxy);
    // For msql the server and the port are part of the connection string, so changing the host
    // name and port of m_db would not be enough.
    if (dialectKind(target->dialect) == DialectKind::Msql)
        m_db.setDatabaseName(msqlConnectString(target->host, target->port, m_connectionParams.databaseName()));
    m_db.setHostName(target->host);
    m_db.setPort(target->port);
    return m_db.isOpen() || m_db.open();
}

void CSessionBase::abandonConnection(SqlProxyChannel *channel)
{
    // A channel that will not carry the connection is ended and handed back.
    if (channel) {
        // Queued, because the channel may live in another thread and has to close there.
        QMetaObject::invokeMethod(channel, "close", Qt::QueuedConnection);
        channel->release();
    }
    // The error text belongs to the connection and must be read before the handle is dropped. The
    // handle in turn goes before the name is removed, as Qt requires.
    setLastError(m_db.lastError().text(), QStringLiteral("dbConnect"));
    m_db = QSqlDatabase();
    m_isUsingProxy = false;
    QSqlDatabase::removeDatabase(m_qsDbConnectionName);
}

// Ties the life of the connection to that of its channel: when the channel ends, the helper closes
// the database and then deletes itself. The helper holds a copy of m_db and is a child of the
// session, so dbDisconnect can find and delete it before it removes the connection name.
void CSessionBase::watchProxyChannel(SqlProxyChannel *channel)
{
    auto helper = new DatabaseHelper(m_db, this);
    connect(channel, &SqlProxyChannel::disconnected, helper, &DatabaseHelper::dbClose);
    connect(channel, &SqlProxyChannel::disconnected, helper, &QObject::deleteLater);
    QSqlDriver *sqlDriver = m_db.driver();
    // The signal exists only in some SQL drivers and is not part of QSqlDriver, so it is looked up
    // at run time and connected by its text.
    if (sqlDriver && sqlDriver->metaObject()->indexOfSignal(ReverseSignal) >= 0) {
        // The signal passes pointers that the channel fills for the waiting driver, so the driver
        // must not go on before the slot is done. Between threads a blocking connection ensures
        // that; within one thread it would wait for itself for ever, so the slot is called
        // directly.
        const Qt::ConnectionType type = sqlDriver->thread() == channel->thread() ? Qt::DirectConnection
                                                                                  : Qt::BlockingQueuedConnection;
        connect(sqlDriver, SIGNAL(reverseConnectionPort(uint16_t*,std::atomic_bool*)), channel,
                SLOT(reverseConnectionPort(uint16_t*,std::atomic_bool*)), type);
    }
    // The channel may have ended while the connection opened; its signal is then gone.
    if (channel->hasEnded())
        helper->dbClose();
}

void CSessionBase::logDriverFeatures() const
{
    static const QSqlDriver::DriverFeature features[] = {
        QSqlDriver::Transactions, QSqlDriver::QuerySize, QSqlDriver::BLOB, QSqlDriver::Unicode,
        QSqlDriver::PreparedQueries, QSqlDriver::NamedPlaceholders, QSqlDriver::PositionalPlaceholders,
        QSqlDriver::LastInsertId, QSqlDriver::BatchOperations, QSqlDriver::SimpleLocking,
        QSqlDriver::LowPrecisionNumbers};
    static const char *const featureNames[] = {
        "Transactions", "QuerySize", "BLOB", "Unicode", "PreparedQueries", "NamedPlaceholders",
        "PositionalPlaceholders", "LastInsertId", "BatchOperations", "SimpleLocking", "LowPrecisionNumbers"};
    // The two arrays run in parallel and the length of the first one ends the loop. A feature
    // added to one needs its name at the same place in the other.
    for (size_t i = 0; i < sizeof(features) / sizeof(features[0]); ++i)
        qDebug() << "CSessionBase::dbConnect(): has " << featureNames[i] << boolText(m_db.driver()->hasFeature(features[i]));
    qDebug() << "CSessionBase::dbConnect(): proxy" << boolText(m_isUsingProxy);
}

// An open session returns true at once, without a new connection and without the signal. A missing
// database type returns false before anything is set up and leaves the last error unchanged.
bool CSessionBase::dbConnect()
{
    qDebug() << "CSessionBase::dbConnect(): begin";
    if (isConnected())
        return true;
    logConnectParameters();
    const DatabaseConnectionParams &p = m_connectionParams;
    if (p.databaseType().isEmpty()) {
        qDebug() << "CSessionBase::dbConnect(): database type is not defined!!";
        return false;
    }
    // Filled by position, so the values must stand in the order in which ConnectTarget declares
    // its fields.
    ConnectTarget target{p.host(), p.port(), p.databaseName(), qtDriverName(), dialectType(),
                         connectOptions(), p.userName(), p.password()};
    SqlProxyChannel *channel = nullptr;
    // Has to come before the proxy is asked, since openProxyChannel passes the name to the client.
    chooseConnectionName();

    // The proxy comes first when the parameters ask for it always or the engine sits behind the
    // firewall; otherwise it is the way round a direct connection that failed.
    const bool proxyWanted = p.proxyMode() == QLatin1String("always") || DatabaseDetail::isQUVFirewall(target.dialect);
    // Both conditions are needed: with useProxy off, no channel is opened even in mode "always" or
    // behind the firewall, and the direct attempt is the only one.
    if (proxyWanted && p.useProxy()) {
        QUrl proxied;
        if (!openProxyChannel(&proxied, &channel))
            return false;
        takeProxiedTarget(proxied, &target);
    }
    bool opened = openConnection(target);
    // A connection that already went through the proxy is not tried again, so at most one channel
    // is opened per call.
    if (!opened && !proxyWanted && p.useProxy()) {
        QUrl proxied;
        if (!openProxyChannel(&proxied, &channel))
            return false;
        opened = reopenThroughProxy(proxied, &target);
    }
    if (!opened) {
        abandonConnection(channel);
        return false;
    }

    qDebug() << "CSessionBase::dbConnect(): Database opened...";
    // The watcher is connected while this call still holds the channel, which it gives up with
    // release() further down.
    if (channel)
        watchProxyChannel(channel);
    logDriverFeatures();
    qDebug() << "CSessionBase::dbConnect(): update driver";
    // Run after the open, so that the lasting driver gets the opened connection and its errors are
    // linked to setLastError, which makeConnectDriver does not do for the first one.
    updateDriver(target.dialect);
    qDebug() << "CSessionBase::dbConnect(): updated driver name=" << (m_pDriver ? m_pDriver->name() : QString());

    if (channel) {
        // Possible only now, as the feature is a property of the driver just made. Without a
        // driver it is switched off. The call is queued for the thread of the channel.
        QMetaObject::invokeMethod(channel, "setReverseConnectionEnabled", Qt::QueuedConnection,
                                  Q_ARG(bool, m_pDriver && m_pDriver->hasFeature(DatabaseDriver::ReverseConnection)));
        channel->release();
    }
    qDebug() << "CSessionBase::dbConnect(): emit connected";
    // Comes last, so that listeners find the driver in place and can run queries at once.
    emit connected();
    qDebug() << "CSessionBase::dbConnect(): end";
    return true;
}

// Makes or finds an extra connection with the session's parameters; it ends with dbClose or
// dbDisconnect. The handle is returned even if opening failed, so callers check isOpen(). qsId
// must not be empty, or the name below would be that of the session's own connection.
QSqlDatabase CSessionBase::newDatabase(const QString &qsId, bool bOpen, bool bNeedCachedDriver)
{
    const QString key = m_connectionParams.connectionName() + qsId;
    qDebug() << "CSessionBase::newDatabase(): " << key;
    QSqlDatabase db;
    if (m_hashDatabases.contains(key)) {
        qDebug() << "CSessionBase::newDatabase(): already there";
        db = m_hashDatabases.value(key);
    } else {
        QString qtDriver = qtDriverName();
        const QString dialect = dialectType();
        // For PostgreSQL a driver of the same name with "_C" added is preferred on request,
        // QPSQL_C for QPSQL for example, but only if Qt has it registered. Otherwise the plain
        // driver is used without notice.
        if (bNeedCachedDriver && dialectKind(dialect) == DialectKind::PostgreSql
            && QSqlDatabase::drivers().contains(qtDriver + QStringLiteral("_C")))
            qtDriver += QStringLiteral("_C");
        qDebug() << "CSessionBase::newDatabase(): qsQtDbType " << qtDriver;
        const QString name = m_qsDbConnectionName + qsId;
        db = QSqlDatabase::database(name, false);
        if (!db.isValid())
            db = QSqlDatabase::addDatabase(qtDriver, name);
        db.setDatabaseName(connectDatabaseName(dialect, m_connectionParams.host(), m_connectionParams.port()));
        db.setUserName(m_connectionParams.userName());
        db.setPassword(m_connectionParams.password());
        db.setHostName(m_connectionParams.host());
        db.setPort(m_connectionParams.port());
        // Kept before it is opened: if the open below fails, a later call with the same id finds
        // the handle here and tries again.
        m_hashDatabases.insert(key, db);
    }
    if (db.isValid()) {
        if (bOpen && !db.isOpen()) {
            qDebug() << "CSessionBase::newDatabase(): open!";
            if (!db.open())
                setLastError(db.lastError().text(), QStringLiteral("newDatabase"));
        }
    } else {
        qDebug() << "CSessionBase::newDatabase(): database is not valid";
    }
    return db;
}

// ---- proxy rewriting -------------------------------------------------------------------

void CSessionBase::proxifyConnection(DatabaseConnectionParams *p_pParams, const QString &p_qsProxyConnectionName)
{
    // A session that reached its database directly changes nothing, since other connections can
    // then be reached the same way.
    if (!p_pParams || !m_isUsingProxy)
        return;
    // Parameters that bring a proxy of their own keep it. Those of type "quvfw" are rewritten even
    // so, and then go through this session's proxy.
    if (p_pParams->useProxy() && p_pParams->databaseType() != QLatin1String("quvfw"))
        return;
    // The placeholders let one pattern serve many connections: "<connectionName>-ro" for a
    // connection called "archive" gives "archive-ro". A pattern without placeholders gives each of
    // them the same proxy connection.
    QString name = p_qsProxyConnectionName;
    name.replace(QLatin1String("<connectionName>"), p_pParams->connectionName());
    name.replace(QLatin1String("<connectionId>"), p_pParams->connectionId());
    // Replaces the real type. A session opened with these parameters learns the engine from the
    // proxy's answer, in takeProxiedTarget.
    p_pParams->setDatabaseType(QStringLiteral("quvfw"));
    p_pParams->setUseProxy(true);
    p_pParams->setProxyMode(m_connectionParams.proxyMode());
    p_pParams->setProxyConnection(name);
    p_pParams->setProxyHost(m_connectionParams.proxyHost());
    p_pParams->setProxyPort(m_connectionParams.proxyPort());
    p_pParams->setProxyPasswordEncrypted(m_connectionParams.proxyPasswordEncrypted());
    p_pParams->setProxyProtocol(m_connectionParams.proxyProtocol());
    p_pParams->setProxyPath(m_connectionParams.proxyPath());
    p_pParams->setProxyServerCert(m_connectionParams.proxyServerCert());
}

QString CSessionBase::proxifyConnection(QString p_qsConnctionName, QString p_qsConnctionUrl,
                                        QString p_qsProxyConnectionName)
{
    qDebug() << "CSessionBase::proxifyConnection: begin, main db type=" << databaseType() << p_qsProxyConnectionName;
    QString result = p_qsConnctionUrl;
    if (m_isUsingProxy) {
        DatabaseConnectionParams params;
        params.readFromUrl(p_qsConnctionUrl);
        // Set before the rewriting, because the placeholder for the connection name is filled from
        // the parameters.
        params.setConnectionName(p_qsConnctionName);
        proxifyConnection(&params, p_qsProxyConnectionName);
        // Written from the parsed parameters even when the rewriting left them alone, so the text
        // may differ in form from the one passed in. Only a session without a proxy returns the
        // URL untouched.
        result = params.urlString();
    }
    qDebug() << "CSessionBase::proxifyConnection: end" << Database::urlHidePassword(result);
    return result;
}

// The keys are the connection names and the values their URLs. The result has the same keys, each
// with its URL rewritten on its own.
QVariantMap CSessionBase::proxifyConnections(QVariantMap p_mapConnections, QString p_qsProxyConnectionName)
{
    qDebug() << "CSessionBase::proxifyConnections: begin";
    QVariantMap result;
    for (auto it = p_mapConnections.constBegin(); it != p_mapConnections.constEnd(); ++it)
        result.insert(it.key(), proxifyConnection(it.key(), it.value().toString(), p_qsProxyConnectionName));
    qDebug() << "CSessionBase::proxifyConnections: end";
    return result;
}
