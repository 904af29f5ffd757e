#ifndef QUV_CSESSIONBASE_H
#define QUV_CSESSIONBASE_H

#include "cdocumentaction.h"
#include "cdocumentactions.h"
#include "certificate.h"
#include "databaseconnectionparams.h"
#include "databasetable.h"

#include <QDataStream>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QScriptable>
#include <QSqlDatabase>
#include <QStringList>
#include <QTime>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class BackupColumns;
class BackupFileReader;
class QFile;
class BackupRunLock;
class BundleEntry;
class CBackupEntry;
class DataStreamSessionSource;
class DatabaseSessionSource;
class DatabaseDriver;
class FileSessionSource;
class PartialBackupFile;
class PgPageReader;
class PgRowLanes;
class QSqlQuery;
class SessionSource;
class ShardSessions;
class SqlProxyChannel;

// The database session: one Qt SQL connection (its own, opened from the connection
// parameters directly or through the SQL proxy, or one adopted from another component), the
// SQL dialect driver for it, nested transactions with a broken mark, the last error, global
// settings and extra connections with the same parameters.
//
// Operations are slots so that callers can invoke them by name, with exceptions that scripts
// must not reach: the password getters, connectionUrl (it carries the password), the raw-SQL
// operations execQuery and execSelect, and the operations that make users and databases or
// change a schema are plain methods. The global settings that hold keys and passwords are
// refused to a script that calls the settings slots (QScriptable tells such a call).
class CSessionBase : public QObject, public QScriptable
{
    Q_OBJECT
    Q_PROPERTY(QString connectionName READ connectionName WRITE setConnectionName)
    Q_PROPERTY(QString databaseType READ databaseType WRITE setDatabaseType)
    Q_PROPERTY(QString databaseName READ databaseName WRITE setDatabaseName)
    Q_PROPERTY(QString databaseUserName READ databaseUserName WRITE setDatabaseUserName)
    Q_PROPERTY(QString databaseHost READ databaseHost WRITE setDatabaseHost)
    Q_PROPERTY(int databasePort READ databasePort WRITE setDatabasePort)
    Q_PROPERTY(bool openExclusive READ openExclusive WRITE setOpenExclusive)
    Q_PROPERTY(QString databaseFilePath READ databaseFilePath WRITE setDatabaseFilePath)
    Q_PROPERTY(QString lastError READ lastError)

public:
    enum Feature { FullTextSearch = 0 };
    Q_ENUM(Feature)

    explicit CSessionBase(QObject *parent = nullptr);
    ~CSessionBase() override;

    // Takes the other session's connection and settings, with a fresh driver of its type.
    CSessionBase &operator=(const CSessionBase &other);

    // Handler that may take over error reports: it gets the text through the pointer, may change
    // it there, and returns true to keep the report from going further (no queryError, no driver
    // reaction).
    void setErrorCallback(std::function<bool(QString *errorString)> cb);

    // Secrets: plain methods, neither slots nor properties.
    QString databasePassword() const;
    QByteArray databasePasswordEncrypted() const;
    QString proxyPassword() const;
    QByteArray proxyPasswordEncrypted() const;
    // The parameters as a URL, password included.
    QUrl connectionUrl() const;
    // The database URL a helper process opens: the connection URL without the items that only
    // name the connection for this program (ConnectType, ConnectionId), which Database::open refuses.
    QUrl helperConnectionUrl() const;

    // Raw SQL, for native callers only.
    bool execQuery(QString qsQuery);
    // The rows as a QVariantList of QVariantMap (empty for no rows); QVariant(false) on failure.
    QVariant execSelect(QString qsQuery);

    // Error report for a failed query (the text form is a slot, below).
    virtual void setLastError(const QSqlQuery &query, const QString &qsFunction) const;

    // Schema upkeep (csessionbaseschema.cpp). The statements come from the given driver and run
    // on the session's connection.
    bool createTable(const DatabaseTable &table, DatabaseDriver *p_pDriver);
    bool dropTable(const QString &qsTableName, DatabaseDriver *p_pDriver);
    bool renameColumn(const QString &qsOldName, const QString &qsNewName, const QString &qsTableName,
                      DatabaseDriver *p_pDriver);
    // One table on db: created when qslExistingTables lacks it, else brought up to the definition.
    // p_pWhatHappened: 0 failed, 1 existed, 2 created, 3 existed and got a column.
    bool updateDatabaseTable(QSqlDatabase db, const DatabaseTable &table, const QStringList &qslExistingTables,
                             const QVariant &indexList, const QStringList &qslSequences, DatabaseDriver *driver,
                             bool bDropColumns, int *p_pWhatHappened);
    // How long an update waits for a table that another connection holds for a schema change:
    // iAttempts tests after a pause of iIntervalMs each (1000 ms and 11 unless set).
    void setLockWait(int iIntervalMs, int iAttempts);

    // Users, databases and schema changes (csessionbaseschema.cpp), for native callers only.
    bool createUser(QString qsUserName, QString qsPassword, QString qsPwdEncAlg);
    bool createUser(QString qsUserName, QString qsPassword, QString qsPwdEncAlg, int iFlags);
    bool createDatabase(QString qsName, QString qsOwner, QString qsEncoding, QString qsTableSpace);
    void vacuumDatabase();
    bool updateDatabase(QList<DatabaseTable> tables);
    bool updateDatabase(QSqlDatabase db, QList<DatabaseTable> tables);
    bool updateDatabaseTable(DatabaseTable table, int *p_pWhatHappened = nullptr);
    bool updateDatabaseTable(QSqlDatabase db, DatabaseTable table, int *p_pWhatHappened = nullptr);

    // Whether a script may read or write a global setting: not those that hold keys or
    // passwords ("auditlog_cert" and what follows it, messaging accounts, database connections).
    static bool isScriptReadableSetting(const QString &qsKey);

    // The audit-trail signing certificate with its private key, made and stored when missing
    // (csessionbaseaudit.cpp); null when it cannot be read, opened or stored.
    Certificate auditLogCertificate();

    // Backup support (csessionbasebackup.cpp): the tables of the list that the connected user can
    // read, in list order. *p_bOk is false (and the last error set) when the connection failed,
    // which is not the same as a list of tables nobody may read.
    QStringList filterTablesByPermissions(const QStringList &qslTables, bool *p_bOk = nullptr);

    // The file holding the password that protects the audit-trail signing key in the global
    // settings (csessionbaseaudit.cpp): QUV_AUDIT_KEY_PASSWORD_FILE, else
    // "/etc/quvzarn/auditlog.pwd"; an empty path restores that. Made with a random password
    // the first time a certificate is made, and a secret file like the cipher key file.
    static void setAuditKeyPasswordFile(const QString &path);
    static QString auditKeyPasswordFile();

    const DatabaseConnectionParams &databaseConnectionParams() const { return m_connectionParams; }

    // The password of zip backups (a secret: a plain method, no slot); "kiv5086" unless set.
    QString zipBackupPassword() const;
    void setZipBackupPassword(const QString &password);

    // The Qt connection string of the SQL Server ODBC kinds ("msql", "msqlfstr") and of the
    // Access kinds ("access", "test").
    static QString msqlConnectString(const QString &host, int port, const QString &databaseName);
    static QString accessConnectString(const QString &filePath, bool openExclusive);
    // The text under which dbConnect names the session to the database server.
    static QString applicationName();

public slots:
    virtual bool dbConnect(const DatabaseConnectionParams *p_connectionItem);
    virtual bool dbConnect(const QUrl &url);
    virtual bool dbConnect();
    virtual void dbDisconnect();
    virtual void dbClose();
    virtual void dbAdopt(QSqlDatabase p_db, DatabaseDriver *p_pDriver);
    virtual QSqlDatabase database() const;
    virtual QString databaseConnectionName() const;
    virtual QSqlDatabase newDatabase(const QString &qsId, bool bOpen = true, bool bNeedCachedDriver = false);
    virtual bool isConnected() const;
    virtual QString lastError() const;
    virtual void clearLastError();
    virtual QString databaseType() const;
    virtual bool beginTransaction();
    virtual bool commitTransaction(QString *error = nullptr);
    virtual bool rollbackTransaction();
    virtual bool inTransaction() const;
    virtual void setLastError(const QString &error, const QString &qsFunction) const;

    // Connection parameters.
    QString connectionName() const;
    void setConnectionName(const QString &name);
    QString connectionId() const;
    void setConnectionId(const QString &id);
    void setDatabaseType(const QString &type);
    QString databaseConnectType() const;
    void setDatabaseConnectType(const QString &type);
    QString databaseName() const;
    void setDatabaseName(const QString &name);
    QString databaseUserName() const;
    void setDatabaseUserName(const QString &name);
    void setDatabasePassword(const QString &password);
    void setDatabaseEncryptedPassword(const QByteArray &data);
    QString databaseHost() const;
    void setDatabaseHost(const QString &host);
    int databasePort() const;
    void setDatabasePort(int port);
    bool useProxy() const;
    void setUseProxy(bool on);
    QString proxyMode() const;
    void setProxyMode(const QString &mode);
    QString proxyConnection() const;
    void setProxyConnection(const QString &name);
    QString proxyHost() const;
    void setProxyHost(const QString &host);
    int proxyPort() const;
    void setProxyPort(int port);
    void setProxyPassword(const QString &password);
    void setProxyEncryptedPassword(const QByteArray &data);
    QString proxyProtocol() const;
    void setProxyProtocol(const QString &protocol);
    QString proxyPath() const;
    void setProxyPath(const QString &path);
    QString proxyServerCert() const;
    void setProxyServerCert(const QString &cert);
    QString databaseFilePath() const;
    void setDatabaseFilePath(const QString &path);
    QString connectOptions() const;
    void setConnectOptions(const QString &options);

    // Session state.
    QString databaseQType() const;
    bool isUsingProxy() const;
    bool openExclusive() const;
    void setOpenExclusive(bool on);
    void setDatabaseConnectionName(const QString &name);
    void setSqlNotificationsDisabled(bool on);
    DatabaseDriver *driver() const;
    ShardSessions *shardSessions() const;
    void clearDatabase();
    bool hasFeature(CSessionBase::Feature feature) const;
    void initShardConnections(bool p_bProxify = false);
    void setOffset(int iOffset, double fRatio = 1.0, bool bProcess = false);
    void cancelProcessing();

    void setConnectionUrl(const QUrl &url);
    void setConnectionUrl(const QString &qsUrl);
    void proxifyConnection(DatabaseConnectionParams *p_pParams, const QString &p_qsProxyConnectionName);
    QString proxifyConnection(QString p_qsConnctionName, QString p_qsConnctionUrl, QString p_qsProxyConnectionName);
    QVariantMap proxifyConnections(QVariantMap p_mapConnections, QString p_qsProxyConnectionName);

    bool getGlobalSettingsValue(QString qsKey, QByteArray &qbaValue);
    QByteArray getGlobalSettingsValue(QString qsKey);
    bool setGlobalSettingsValue(QString qsKey, QByteArray qbaValue, bool bPublic = false);

    // Schema reading and upkeep (csessionbaseschema.cpp).
    QStringList tableFields(QString qsTableName);
    QList<DatabaseTable> readDatabaseTables();
    DatabaseTable readDatabaseTable(QString qsTableName);
    DatabaseTable readDatabaseTable(QSqlDatabase db, QString qsTableName);
    DatabaseTable readDatabaseTable(QSqlDatabase db, QString qsDriverName, QString qsTableName);
    virtual int readColumnLength(QString qsTable, QString qsField);
    void rebuildIndex(DatabaseIndex index);
    // Backup support (csessionbasebackup.cpp).
    void incrementalAggregation(QString qsField, QString qsTable, QMap<QString, int> &aggregation);

    // Full backup (csessionbasefullbackup.cpp): the session's tables into a binary, XML or zip
    // file (by the file name's suffix), or one file per table. A script cannot call them: the
    // file holds the whole database, so a call from a script engine
    // (told by QScriptable::context) is refused. The file name must be a plain name inside qsBackupDir; the
    // file is made readable by its owner only.
    bool backupDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag,
                        const QStringList &qslOnlyTheseTables, CBackupEntry *backupEntry);
    bool backupDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag, CBackupEntry *backupEntry);
    bool backupDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag,
                        const QStringList &qslOnlyTheseTables, bool bSplit);
    // One table into any source; iCount tables written before (the base of the progress values).
    // SQL failures and rejected rows do not stop it (they go to the last error); a section left
    // with another number of rows than it announced is noted for the caller's result.
    bool backupTable(QSqlDatabase db, const QString &qsTableName, SessionSource *destination,
                     const DatabaseDriver *driver, int iCount, const QString &qsDomainTable, const QString &qsWhere);
    bool backupTable(const QString &qsTableName, SessionSource *destination, const DatabaseDriver *driver,
                     int iCount, const QString &qsDomainTable);


    // Restore (csessionbaserestore.cpp): the tables of a binary backup file through a destination,
    // by default straight into the session's database. Refused to script engines like the
    // backup. Tables that fail, rows that are refused or a flush that fails do not stop the
    // run, but make its result false with a summary in the last error; a short or corrupt
    // section stops it at once.
    bool restoreDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag,
                         const QStringList &qslTables, SessionSource *dest);
    bool restoreDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag, const QStringList &qslTables);
    bool restoreDatabase(const QString &qsBackupDir, const QString &qsFileName, int flag);
    // One table whose name has been read from s already.
    bool restoreTable(const QString &qsTableName, const QStringList &qslExistingTables, int iVersion,
                      const DatabaseDriver *driver, QDataStream &s, SessionSource *dest, int iCount, bool bUpdateTable);

    // Incremental backup (csessionbaseincremental.cpp): the object tables' rows not yet in one of
    // the folder's .dib files go into new ones of bounded size ("client_incr_backup_limit"),
    // and each owner row is stamped with its file once that file is complete; time is the
    // clock of the whole backup, which starts no bundle after about four hours. The restore
    // brings back the object rows the database lacks from the files their stamps name. Refused
    // to script engines like the backup.
    bool incrementalBackup(const QString &qsBackupDir, CBackupEntry *backupEntry, QTime &time);
    bool incrementalRestore(const QString &qsBackupDir);

    // Backup file statistics (csessionbasestatistics.cpp): per table of a binary backup file its
    // definition, columns and records count into stat, the database untouched. With the table
    // index (flag bit 1) only the section headers are read, else every row through restoreTable.
    // False when the file cannot be opened, is of another type than the flag asks, or ends early.
    bool backupFileStatistics(const QString &qsBackupDir, const QString &qsFileName, int flag, SessionSource *stat);

    // Copies (csessionbasecopy.cpp), each table through backupTable. Into a source: the readable
    // tables, sorted, narrowed to the list (each name as given, lower or upper case); the first
    // table that fails stops the copy. Into another database: every table not excluded (compared
    // without case), into tables that exist there; a failed table is passed over, and the result
    // is false with the failed tables named in the last error. Both clear an earlier cancel.
    bool copyDatabase(SessionSource *destination, const QStringList &tables);
    bool copyDatabase(QSqlDatabase destDB, const QStringList &qslExcludeTables);
    bool copyDatabase(QSqlDatabase destDB);
    // One table between two databases: the rows matching the where clause (all when empty),
    // completed with the default values for the columns the source lacks; with update, a row
    // whose id fields match one in the target updates it, the others are inserted.
    bool copyTable(QSqlDatabase sourceDB, QSqlDatabase destDB, const QString &qsTableName,
                   const QMap<QString, QVariant> &p_mapDefaultValues, const QString &qsWhere);
    bool copyTableWithUpdate(QSqlDatabase sourceDB, QSqlDatabase destDB, const QString &qsTableName,
                             const QStringList &qslIdFields, const QString &qsWhere);

    // The signed per-document audit trail (csessionbaseaudit.cpp).
    virtual bool addAuditAction(CDocumentAction &action, bool bGenerateArchiveXml, bool bTransaction);
    virtual bool addAuditAction(CDocumentAction &action, bool bGenerateArchiveXml, QByteArray *p_pAuditActions,
                                bool bTransaction);
    bool getAuditActions(CDocumentAction obj, QStringList qslKeys, CDocumentActions &actions);

signals:
    void connected();
    void connectionDown(bool &reconnect) const;
    void beforeDisconnect();
    void disconnected();
    void recordCount(int);
    void recordCount(int, QString);
    void totalCount(int);
    void progressStatus(QString);
    void queryError(QString qsError, QString qsQuery) const;
    void bytesRead(qlonglong);
    void nextTable(QString qsTable, int iRecordsCount);
    void transactionBegin();
    void transactionCommit();
    void transactionRollback();
    // An audit action was stored completely (and committed, in transaction mode).
    void addedAuditAction(CDocumentAction p_action);

protected slots:
    void updateDriver(const QString &p_qsDbType);

protected:
    QSqlDatabase m_db;
    QHash<QString, QSqlDatabase> m_hashDatabases;
    QString m_qsDbConnectionName;
    QString m_qsQtDbType;
    QString m_qsQtDbConnectType;
    mutable QString m_qsLastError;
    std::function<bool(QString *)> m_errorCallback;
    bool m_bSqlNotificationsDisabled = false;
    bool m_bOpenExclusive = false;
    bool m_isUsingProxy = false;
    DatabaseConnectionParams m_connectionParams;
    ShardSessions *m_pShardSessions = nullptr;
    int m_iOffset = 0;
    float m_fRatio = 0;
    bool m_bProcess = false;
    bool m_bCancelled = false;
    QStringList m_qslLargeTables;
    QHash<QString, QString> m_hashBackupFileColumns;
    QHash<QString, QStringList> m_hashBlobColumns;
    DatabaseDriver *m_pDriver = nullptr;
    int m_iTransactionRef = 0;
    bool m_bTransactionBroken = false;
    QStringList m_qslExistingTables;
    int m_iLockWaitInterval = 1000;
    int m_iLockWaitAttempts = 11;
    QString m_qsZipBackupPassword = QStringLiteral("kiv5086");
    bool m_bZipBackupPasswordSet = false;
    // Tables of the running backup whose sections hold fewer or more rows than announced, or
    // whose rows were not all read or accepted.
    QStringList m_qslIncompleteTables;
    // What the running restore could not do: records refused by the destination, and whether the
    // file ended early or held something that is no part of the format.
    int m_iRestoreRejected = 0;
    bool m_bRestoreStreamBroken = false;
    // The direct sink that the running restore made for itself, which takes rows in batches.
    DatabaseSessionSource *m_pDirectSink = nullptr;

private:
    friend class ShardSessions;

    void init();
    // The progress of a table read whole (restore, statistics): its closing status and two
    // steps, and the pending events when the caller asked for them.
    void reportTableRead(const QString &table, int records, int &step);
    // The statistics of an open backup file: its header, its table positions, its tables.
    bool readBackupStatistics(QFile &file, const QString &qsFileName, int flag, SessionSource *stat);
    // The statistics of the tables of a backup file once its header is read: each table's
    // section header (indexed) or its rows. False when the file ends early, or when the run was
    // cancelled, which *cancelled tells apart.
    bool readTableStatistics(QFile &file, QDataStream &s, BackupFileReader &reader, const QStringList &archived,
                             const QMap<QString, qint64> &positions, bool indexed, qint32 version, SessionSource *stat,
                             bool *cancelled);
    // The restore once the header is read: the destination, the tables, the incremental part.
    bool restoreFromFile(QDataStream &s, const QString &qsBackupDir, const QString &qsFileName, int flag, qint32 version,
                         const QStringList &archived, const QMap<QString, qint64> &positions, const QStringList &qslTables,
                         SessionSource *dest);
    // Inside a catch block: the exception's text to the exception handler and, so that the
    // caller learns why the run stopped, as the last error of function.
    void reportCurrentException(const QString &where, const QString &function);
    // The settings table without the script check, for the session's own work (also when a
    // script started it).
    bool readGlobalSetting(const QString &qsKey, QByteArray &qbaValue);
    bool writeGlobalSetting(const QString &qsKey, const QByteArray &qbaValue, bool bPublic);
    // True, with the last error set, when a script asks for a setting it may not touch.
    bool refusedToScript(const QString &qsKey, const char *function);
    // The dialect type (connect type, else database type) and the Qt driver name.
    QString dialectType() const;
    QString qtDriverName() const;
    // What the Qt connection gets as its database name for a dialect type.
    QString connectDatabaseName(const QString &dialect, const QString &host, int port) const;
    void releaseExtraConnections();
    // Replaces the driver by a new one for the type, on the session's connection, reporting
    // through setLastError; false (and no driver) when the layer knows no such type.
    bool makeDriver(const QString &type);

    // addAuditAction by phase. AuditTrailList holds the document's stored list while one append
    // reads, checks, extends and signs it. Each returns false when the append must fail.
    struct AuditTrailList;
    bool addAuditRows(CDocumentAction &action, ShardSessions *shards, const QString &shardId);
    // The signed list of the document; a document without a row has none and is no failure.
    bool updateAuditActionList(const CDocumentAction &action, ShardSessions *shards, const QString &shardId,
                               bool bTransaction, QByteArray *p_pAuditActions);
    // Locks the document row and reads its list with the trail's mark (*found false: no row).
    bool readAuditActionList(AuditTrailList *list, bool *found);
    // Takes the list only when the audit certificate, or one it replaced, signed it.
    bool verifyAuditActionList(AuditTrailList *list);
    bool mergeAuditActions(const CDocumentAction &action, AuditTrailList *list);
    // Signs and stores the list, and marks the trail signed the first time.
    bool writeAuditActionList(AuditTrailList *list, bool bTransaction, QByteArray *p_pAuditActions);
    // auditLogCertificate by phase. *renew: the stored one is near its end and was kept among
    // the replaced ones; a null certificate without it is a failure already reported.
    Certificate storedAuditCertificate(const QByteArray &stored, const QString &password, bool *renew);
    Certificate newAuditCertificate(const QString &password);
    // The details of the actions ids, read in batches; false when a batch could not be read.
    bool readAuditDetails(ShardSessions *shards, const QString &shardId, const QStringList &ids,
                          CDocumentActionDetails *details);

    // dbConnect by phase. ConnectTarget holds what is opened: host, port, database, user,
    // password, Qt driver, dialect and options.
    struct ConnectTarget;
    void logConnectParameters() const;
    // Names the connection on first use, never with a name another session holds.
    void chooseConnectionName();
    // Asks the SQL proxy for a channel; false after reporting why.
    bool openProxyChannel(QUrl *proxied, SqlProxyChannel **channel);
    // What the proxy's answer replaces in the target; the session then counts as proxied.
    void takeProxiedTarget(const QUrl &proxied, ConnectTarget *target);
    // The dialect driver for the connection; returns the options with the layer's own added.
    QString makeConnectDriver(const QString &dialect, QString options);
    bool openConnection(const ConnectTarget &target);
    bool reopenThroughProxy(const QUrl &proxied, ConnectTarget *target);
    // A failed open: the channel handed back, the error reported, the connection name freed.
    void abandonConnection(SqlProxyChannel *channel);
    // Closes the session's connection when the channel under it ends.
    void watchProxyChannel(SqlProxyChannel *channel);
    void logDriverFeatures() const;

    // Full backup by phase (csessionbasefullbackup.cpp).
    // The readable tables of the connection, schema prefixes cut, sorted, narrowed to the
    // selection (each name as given, lower or upper case).
    QStringList backupTableList(const QStringList &qslOnlyTheseTables, bool *p_bOk);
    // A failed main-form run: false, with the log record's status, description and details.
    bool failBackup(CBackupEntry *backupEntry, const QString &description);
    QString effectiveZipBackupPassword();
    // The checks before anything is written: no script, a connection, a driver, a plain name.
    bool backupAllowed(const QString &qsFileName, CBackupEntry *backupEntry);
    // The source of the file's kind (by the final name) on path, opened for its owner only;
    // null (the run failed) when it cannot be written.
    std::unique_ptr<FileSessionSource> openBackupFile(const QString &path, const QString &qsFileName,
                                                      CBackupEntry *backupEntry);
    // The header (the binary file's version as its unfinished mark) and the tables to write,
    // with a quv_temp left by an earlier run dropped; *p_bOk false when the list failed.
    QStringList startBackupFile(FileSessionSource *source, const QStringList &qslOnlyTheseTables, bool *p_bOk);
    // The names of backupTable quoted for statements; false, with the last error, when a name
    // is none the layer quotes, or the destination or the driver is missing.
    bool backupTableNames(const QString &qsTableName, SessionSource *destination, const DatabaseDriver *driver,
                          const QString &qsDomainTable, QString *table, QString *domain);
    // Closes the file and, when every table is whole, writes its completion record and gives it
    // its name.
    bool finishBackupFile(FileSessionSource *source, PartialBackupFile *partial, CBackupEntry *backupEntry,
                          qint64 elapsed);
    bool writeBackupTables(SessionSource *source, const QStringList &tables, int flag);
    // The ids of the table's rows of the where clause (or of the domain table) into quv_temp, for paging.
    bool fillTempTable(QSqlDatabase db, const QString &qsTableName, const QString &qsDomainTable,
                       const DatabaseDriver *driver, const QString &qsWhere, PgRowLanes *lanes);
    // The indexes of a quv_temp made and filled just now.
    bool indexTempTable(QSqlDatabase db, const DatabaseDriver *driver, PgRowLanes *lanes);
    void backupProgress(const QString &qsTableName, int done, int count, int iCount);
    // The rows a table section announces: those of the where clause (0 when the count fails).
    int countBackupRows(QSqlDatabase db, const QString &quotedTable, const QString &qsWhere);
    // Whether the table is read in pages of quv_temp, and (split) whether the dump helper may
    // append them.
    bool pagingWanted(QSqlDatabase db, const QString &qsTableName, bool domain, int count, int docLimit, int recordLimit,
                      bool *split);
    // The rows of the table into the destination by this process, the section's count made to
    // match what it took.
    bool backupTableDirect(QSqlDatabase db, const QString &qsTableName, const QString &qsWhere,
                           SessionSource *destination, DataStreamSessionSource *file, qint64 countPosition,
                           const BackupColumns &layout, const DatabaseDriver *driver, int docLimit, bool paged,
                           bool domain, int count, int iCount);
    // The direct way's rows of a table: whole, or its pages of quv_temp and then its rows
    // without an id. The taker gets each row and answers the rows done so far, or -1 to stop.
    enum RowsRead { RowsDone, RowsFailed, RowsCancelled };
    using RowTaker = std::function<int(const QVariantList &)>;
    // For a file destination, pages read on further connections come encoded there (the rows'
    // bytes, where each row's end), for a copy's target spelled there (the lines of its bulk
    // load), and are taken a page at a time; -1 stops, as for a row. The rows may be moved from.
    struct PageTaker
    {
        std::function<void(std::vector<QVariantList> *rows, QByteArray *bytes, std::vector<int> *ends)> encode;
        std::function<int(std::vector<QVariantList> *rows, const QByteArray &bytes, const std::vector<int> &ends)> take;
    };
    // The direct way's rows of one table: what reached the destination, and how a row or an
    // encoded page gets there, with the same progress, cancel and refusals either way.
    class TableRows
    {
    public:
        TableRows(CSessionBase *session, const QString &table, SessionSource *destination, DataStreamSessionSource *file,
                  int count, int iCount);
        // The rows done, or -1 once a cancel was asked for.
        int take(QVariantList row);
        int takePage(std::vector<QVariantList> *rows, const QByteArray &bytes, const std::vector<int> &ends);
        // False when the destination takes no encoded pages (neither a binary file nor a sink
        // that has its rows spelled ahead).
        bool pageTaker(PageTaker *taker);

        int done = 0;       // rows read, for the progress and the pages
        int written = 0;    // rows the destination took
        int rejected = 0;
        bool complete = true;

    private:
        void stored(bool ok, int rows);
        bool progressDue() const;
        // Rows [first, last] of a page, whose bytes are bytes[from, to), to the destination.
        bool storeRun(std::vector<QVariantList> *rows, int first, int last, const QByteArray &bytes, int from, int to);

        CSessionBase *m_session;
        const QString &m_table;
        SessionSource *m_destination;
        DataStreamSessionSource *m_file;
        // A database destination that may take its rows spelled ahead.
        DatabaseSessionSource *m_sink;
        const int m_count;
        const int m_iCount;
        const int m_step;
    };
    RowsRead readBackupRows(QSqlDatabase db, const QString &qsTableName, const QString &qsWhere,
                            const BackupColumns &layout, const DatabaseDriver *driver, int docLimit, bool paged,
                            bool domain, int count, const RowTaker &take, const PageTaker *pageTaker);
    RowsRead readBackupPages(QSqlDatabase db, const QString &qsTableName, const BackupColumns &layout,
                             const DatabaseDriver *driver, int docLimit, int count, const RowTaker &take,
                             const PageTaker *pageTaker, int *done);
    // The pages through libpq: on further connections when the table has several, else on db's.
    RowsRead readPgPages(PgPageReader *reader, QSqlDatabase db, const QString &qsTableName, int docLimit, int count,
                         const RowTaker &take, const PageTaker *pageTaker, int *done);
    // The further connections for the pages of a table of db; null when the pages are read on db's.
    PgRowLanes *rowLanesFor(QSqlDatabase db, int docLimit, int count);
    // While one lives, the further connections opened for the row statements of backed-up or
    // copied pages stay open for the next table; the outermost one closes them.
    struct RowLaneRun
    {
        explicit RowLaneRun(CSessionBase *session) : m_session(session) { ++session->m_iRowLaneRuns; }
        ~RowLaneRun();
        RowLaneRun(const RowLaneRun &) = delete;
        RowLaneRun &operator=(const RowLaneRun &) = delete;
        CSessionBase *m_session;
    };
    std::unique_ptr<PgRowLanes> m_pRowLanes;
    // The connection for which none could be opened in this run: not tried again for each table.
    const void *m_pRowLanesRefused = nullptr;
    int m_iRowLaneRuns = 0;
    // While one lives, the session holds the backup lock of db's database (per connection), so
    // that no second backup or copy runs on it; the outermost takes the lock and frees it.
    // When another run holds it, held() is false and the session's last error says so.
    class BackupLockHold
    {
    public:
        BackupLockHold(CSessionBase *session, QSqlDatabase db, const QString &function);
        ~BackupLockHold();
        BackupLockHold(const BackupLockHold &) = delete;
        BackupLockHold &operator=(const BackupLockHold &) = delete;
        bool held() const { return m_bHeld; }

    private:
        CSessionBase *m_session;
        QString m_qsConnection;
        bool m_bHeld = false;
    };
    struct HeldBackupLock
    {
        std::unique_ptr<BackupRunLock> lock;
        int holds = 0;
    };
    std::map<QString, HeldBackupLock> m_backupLocks;
    // A split table of a binary backup appended by the dump helper, a page per run.
    bool backupTableByHelper(QSqlDatabase db, const QString &qsTableName, DataStreamSessionSource *file,
                             const BackupColumns &layout, bool domainless, int docLimit, int count, int iCount,
                             qint64 countPosition);
    bool runDumpHelpers(QSqlDatabase db, const QString &qsTableName, const QString &path, int docLimit, int count,
                        int iCount, int *done);
    // The table's rows whose id is NULL, which no page of quv_temp holds, added to the file.
    bool appendNullIdRows(QSqlDatabase db, const QString &qsTableName, const BackupColumns &layout,
                          DataStreamSessionSource *file, int *done);
    // Incremental backup by phase (csessionbaseincremental.cpp).
    struct BackupBundle;
    int incrementalBundleLimit();
    // The object table's rows to archive, measured in the database, added to the current bundle
    // and closing it into bundles at the limit.
    bool collectBundles(const QString &objectTable, const QStringList &archives, int limit,
                        QList<BackupBundle> *bundles, BackupBundle *current);
    // quv_incremental_backup made anew with the entry's ids, the domain of its table's rows.
    bool fillIncrementalHelper(const BundleEntry &entry);
    // One bundle into a new file named not in taken (which gets it); its owner rows are stamped
    // only once the file is complete.
    bool writeBundle(const QString &qsBackupDir, const BackupBundle &bundle, QStringList *taken);
    // Closes the bundle's file and, when every row is in, writes its completion record and
    // gives it its name; false, with the last error, otherwise.
    bool finishBundleFile(DataStreamSessionSource *file, PartialBackupFile *partial, const QString &name);
    bool stampBundle(const BackupBundle &bundle, const QString &fileName);
    void recordIncrementalDependencies(const QString &qsBackupDir, CBackupEntry *backupEntry);
    // One table of another connection through the sink, with a driver of that connection's
    // kind (csessionbasecopy.cpp); false also when the sink refused rows.
    bool copyOneTable(QSqlDatabase sourceDB, const QString &qsTableName, SessionSource *sink, const QString &qsWhere,
                      const char *function);
    // Restore by phase (csessionbaserestore.cpp).
    // The file's type (as the flag asks), version, table list and, in a full backup, its table
    // positions, checked; false with the last error.
    bool readRestoreHeader(QDataStream &s, int flag, qint32 *version, QStringList *archived,
                           QMap<QString, qint64> *positions);
    // The run's own destination: the helper, or the direct sink where it is asked for or the
    // helper is missing.
    std::unique_ptr<SessionSource> createRestoreSink(const QStringList &qslTables);
    // The row of quv_restore_state that marks the database as half-restored, and its removal
    // (with the table) once a restore has completed.
    bool markRestoreStarted(const QString &qsFileName);
    bool clearRestoreMark();
    // False (the last error says why) when a table that must have a section has none, or the
    // positions do not rise through the file from its first section.
    bool tablePositionsValid(const QStringList &archived, const QMap<QString, qint64> &positions, qint64 firstSection,
                             qint64 fileSize);
    bool restoreTables(QDataStream &s, const QStringList &archived, const QMap<QString, qint64> &positions,
                       int version, const QStringList &qslTables, SessionSource *dest, int *failedTables);
    bool restoreTableDefinition(BackupFileReader *reader, const QString &qsTableName, const QStringList &qslExistingTables,
                                const DatabaseDriver *driver, SessionSource *dest, bool bUpdateTable, bool *outcome);
    bool readRestoredSection(BackupFileReader *reader, const QString &qsTableName, qint32 *count, QStringList *columns);
    bool restoreRows(const QString &qsTableName, QDataStream &s, SessionSource *dest, int iCount, int count,
                     int removedColumn, int columnCount, bool insert);
    // The rows read for the run's own direct sink, stored together; refusals are counted.
    void storeRestoredBatch(DatabaseSessionSource *sink, QList<QVariantList> *batch);
};

#endif
