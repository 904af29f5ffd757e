#ifndef QUV_CAPPLICATIONBASE_H
#define QUV_CAPPLICATIONBASE_H

#include "documentbuffers.h"
#include "scriptedapplicationinterface.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

class CUserEx;
class ScriptRESTService;
class ScriptServiceServer;
class ScriptSOAPService;
class AuthenticationManagerBase;
class AuthorizationModel;
class CCommunicator;
class CScriptManager;
class CScriptObject;
class CSession;
class CSessionBase;
class DatabaseDriver;
class DatabaseSettingsModel;
class MessengerObject;
class QScriptEngine;
class ScriptExchangePluginList;
class ScriptSOAPServer;
class ScriptExchangePlugin;
class ScriptExchangeServer;
class ProxyClientBase;
class ScriptDatabaseEventServer;
class QLocalServer;
class QSslCertificate;
class QSslKey;

// The script objects of one company: the application object first, then what was added below it.
using CScriptObjectSet = QList<CScriptObject *>;

// The application object of a client program: its database session over the connections of
// the process-wide settings file, the user model, the send-and-receive communicator, the
// messenger, the authentication manager and the script manager (whose host it is), and the
// jobs that a program's modes run. A program derives its own application from it.
class CApplicationBase : public QObject, public ScriptedApplicationInterface
{
    Q_OBJECT
public:
    explicit CApplicationBase(QObject *parent = nullptr);
    ~CApplicationBase() override;

    CSession *session() const;
    AuthorizationModel *authorizationModel() const;
    CCommunicator *communicator() const;
    MessengerObject *messengerObject() const;
    // Null until initScripting.
    CScriptManager *scriptManager() const;
    AuthenticationManagerBase *authenticationManager() const;
    void setAuthenticationManager(AuthenticationManagerBase *manager);
    bool isLoggedIn() const;
    // Set when whoever started the run asked it to stop.
    bool stopFlag() const { return m_stopFlag; }
    void setStopFlag(bool stop) { m_stopFlag = stop; }

    // Connections of the settings file. A connection that is found but does not open leaves a
    // warning in the run report (the operator of an unattended run reads nothing else); one
    // that the file does not have is only logged, so that a caller can try the next way to
    // name it. With showErrors an interactive program would also show the failure; programs
    // without a display ignore it. *error receives the reason of a failure.
    bool dbConnect(const QString &connectionName, bool showErrors, QString *error = nullptr);
    // The default connection: the first of the file.
    bool dbConnect(bool showErrors, QString *error = nullptr);
    bool dbConnectById(const QString &connectionId, Qt::CaseSensitivity cs, bool showErrors,
                       QString *error = nullptr);
    // A back end on stand-by opens the first connection of the settings before it registers,
    // so that a hand-over naming that connection does not wait for the database server to set
    // up a session: the next dbConnect of the same connection keeps it when it still answers.
    // Nothing is reported: a failure here is the hand-over's own connect's to report.
    bool openConnectionAhead();

    void initScripting();
    void reloadAuthenticationPlugins();
    void reloadSavingRules();
    void reloadSendReceiveRules();
    void registerScriptMessagingPlugin(const QString &companyId, QObject *plugin, QScriptEngine *engine);
    QObject *scriptMessagingPlugin(const QString &companyId) const;

    // The database and ids under which a worker of a service reports itself, and the
    // parameters its parent handed over.
    void setServiceStatistics(const QSqlDatabase &db, DatabaseDriver *driver, const QString &serviceId,
                              const QString &processMonitorId, const QVariant &parameters);
    QSqlDatabase statisticsDatabase() const;
    DatabaseDriver *statisticsDriver() const;
    QString serviceId() const;
    QString processMonitorId() const;
    QVariant statisticsParameters() const;

    void runScriptProjectFromDisk(const QString &path);
    void setScriptDebug(bool debug, quint16 port);

    // The company's script objects, made on first use (createScriptObjectApplication, then
    // addSubScriptObjects); the first member is the root.
    CScriptObjectSet scriptObjects(const QString &companyId) const;

    // The exchange plug-ins of the company, made empty on first use.
    ScriptExchangePluginList *exchangePluginList(const QString &companyId) const;

    // Script web services (capplicationbasescriptservices.cpp): the script server publishing
    // the registered services, and the registration of one service for a company.
    ScriptServiceServer *scriptServiceServer() const;
    void registerSOAPService(const QString &companyId, ScriptSOAPService *service);
    void registerRESTService(const QString &companyId, ScriptRESTService *service);
    // The document types, read from the session's database by reloadDocTypes.
    DocTypeBuffer *docTypeBuffer() const;
    bool reloadDocTypes();
    ScriptExchangePluginList *scriptExchangePlugins(const QString &companyId) const { return exchangePluginList(companyId); }

    virtual CScriptObject *createScriptObjectApplication();
    virtual void addSubScriptObjects(const CScriptObjectSet &set) const;
    virtual QObject *createProgressWidget() const;

    // Jobs of the one-shot modes. Each writes one debug line with its name and arguments.
    virtual int runSupervisorRules(const QStringList &rules);
    virtual void runExternArchiveRules(const QString &companyId, const QStringList &rules);
    virtual void updateSearchIndex(CSessionBase *session, int maxCount);
    virtual void recreateSearchIndex(int maxCount);
    virtual void updateTableContextual(int count);
    virtual void renewSupportingData(int count);
    virtual void updateAllDocumentsSignatureData();
    virtual void checkCertValidity();

    // Script web-service server. init makes the server object (the one of a former init goes)
    // without a request source; the starts give it one: the port on every address, the
    // pool's channel at the spawner address (the pool hands the requests over), or the port
    // of setScriptSOAPPort. TLS needs setScriptSOAPCertificate; behind a pool the front end
    // holds the TLS connection, so there the flag is only kept.
    virtual bool initScriptSOAPServer(bool useSsl, int maxServeCount, int quitAfterIdle);
    virtual bool startScriptSOAPServer(int port, bool useSsl, int maxServeCount);
    virtual bool startToListenScriptSOAPServer(const QString &spawner, bool useSsl, int maxServeCount, int quitAfterIdle);
    virtual bool serveScriptSOAPServer(bool useSsl, int maxServeCount);
    // The server behind a local socket of that name; this build has no such listener.
    virtual bool prepareToListenScriptSOAPServer(const QString &name, int port, bool useSsl, int maxServeCount);
    ScriptSOAPServer *scriptSOAPServer() const { return m_soapServer; }
    // The database-event server object, made without a request source as above.
    virtual bool initScriptDatabaseEventServer(int maxServeCount, int quitAfterIdle);
    // The pool's database-event channel at the address becomes the server's source.
    virtual bool startToListenScriptDatabaseEventServer(const QString &name, int maxServeCount, int quitAfterIdle);
    ScriptDatabaseEventServer *scriptDatabaseEventServer() const { return m_dbEventServer; }
    void setScriptSOAPPort(quint16 port) { m_scriptSoapPort = port; }
    void setScriptSOAPCertificate(const QSslCertificate &certificate, const QSslKey &key);
    // The exchange plug-in server of one protocol of the project's plug-ins; false when no
    // plug-in of the company offers that protocol.
    virtual bool runScriptExchangePluginServer(const QString &server, const QString &project, const QString &protocol,
                                               const QString &companyId, const QString &transferType,
                                               int maxServeCount, int quitAfterIdle);
    // The plug-in that serves the protocol (capability 1) among those of the company, or of
    // every company when it is empty; the one named after the project when several do. Null
    // when none serves it.
    ScriptExchangePlugin *servingExchangePlugin(const QString &protocol, const QString &project,
                                                const QString &companyId) const;
    // The requests of the pool's client go to the plug-in from now on; replaces an earlier one.
    ScriptExchangeServer *startScriptExchangeServer(ScriptExchangePlugin *plugin, const QString &protocol,
                                                    ProxyClientBase *client, int maxServeCount, int quitAfterIdle);
    ScriptExchangeServer *scriptExchangeServer() const { return m_exchangeServer; }
    virtual void runAllCompaniesExternArchiveRules(const QStringList &rules);

    // Whether a send and receive run prints the documents it leaves waiting; this program has no
    // printer of its own, so the flag is only kept for the plug-ins that ask for it.
    void setPrintingWaitingDocumentsEnabled(bool enabled) { m_printWaitingDocuments = enabled; }
    bool isPrintingWaitingDocumentsEnabled() const { return m_printWaitingDocuments; }

    // Starts a send and receive run over the exchange plug-ins of every company of the model;
    // false when nobody is logged in. The communicator's sentReceived ends the run.
    virtual bool sendReceiveBegin();

    // ScriptedApplicationInterface
    QString textByKey(const QString &key) const override;
    CScriptObject *topObject(const QString &companyId) const override;
    QSqlDatabase sessionDatabase() const override;
    bool sessionFindEntries(const QString &table, const CCriteria &condition, CLightList *list) override;
    bool findEntries(const CObjectLight *prototype, const QStringList &fields, const QStringList &conditions,
                     CLightList *list) override;
    void registerScriptPlugin(const QString &owner, QObject *plugin, QScriptEngine *engine) override;
    QString serviceName() const override;
    QString processIdText() const override;
    QSqlDatabase monitorDatabase() const override;

public slots:
    virtual void sendEnvelope(const QByteArray &content);
    virtual void sendReceiveTask(const QByteArray &task);
    virtual void sendReceiveEnd(int status);
    virtual void sendReceiveFinishedInternal(int code);
    virtual void logout(bool force);

signals:
    void loggedIn();
    void loginComplete();
    void callStatus(const QString &status, bool error);
    void signalProgress(int value, int total, const QString &task);
    void signalTaskNum(int count);
    void signalSetTask(int number, const QString &name);
    void signalTaskStatus(int status, const QString &name);

protected:
    // The user that the last call of the slot authorizeScriptMethod accepted; the script server
    // asks for it only right after that call said ok.
    virtual const CUserEx *scriptMethodUser() const { return nullptr; }
    void setLoggedIn(bool loggedIn);
    // What the client base keeps about the kind of program (2: unattended automation).
    void setClientType(int type);
    int clientType() const;

private:
    enum class Match { ByName, ById };
    bool connectMatching(Match match, const QString &key, Qt::CaseSensitivity cs, QString *error);
    bool connectRow(const DatabaseSettingsModel &model, int row, QString *error);
    // True when the connection opened ahead is the one of that URL and still answers.
    bool keepConnectionAhead(const QString &url);
    // The parent's connections to the wait socket, one listener at a time.
    void acceptWaitConnections(QLocalServer *server);

    CSession *m_session;
    AuthorizationModel *m_authorizationModel;
    CCommunicator *m_communicator;
    MessengerObject *m_messengerObject;
    CScriptManager *m_scriptManager = nullptr;
    QPointer<AuthenticationManagerBase> m_authenticationManager;
    bool m_loggedIn = false;
    bool m_stopFlag = false;
    int m_clientType = 0;
    mutable ScriptServiceServer *m_scriptServices = nullptr;
    mutable DocTypeBuffer m_docTypes;
    QHash<QString, QPointer<QObject>> m_messagingPlugins;
    mutable QHash<QString, CScriptObjectSet> m_scriptObjects;
    mutable QHash<QString, ScriptExchangePluginList *> m_exchangePlugins;
    QSqlDatabase m_statsDb;
    QPointer<DatabaseDriver> m_statsDriver;
    QString m_serviceId;
    QString m_processMonitorId;
    QVariant m_statsParameters;
    ScriptSOAPServer *m_soapServer = nullptr;
    // The local socket of -servescriptwait, on which a parent hands this process its requests.
    QLocalServer *m_scriptWaitServer = nullptr;
    ScriptDatabaseEventServer *m_dbEventServer = nullptr;
    ScriptExchangeServer *m_exchangeServer = nullptr;
    quint16 m_scriptSoapPort = 0;
    bool m_printWaitingDocuments = false;
    QString m_aheadUrl;
    QScopedPointer<QSslCertificate> m_soapCertificate;
    QScopedPointer<QSslKey> m_soapKey;
};

#endif
