#ifndef QUV_AUTOMATIONAPPLICATION_H
#define QUV_AUTOMATIONAPPLICATION_H

#include "capplicationbase.h"
#include "crule.h"
#include "documentbuffers.h"
#include "documentstatements.h"
#include "scriptrestservice.h"
#include "scriptsoapservice.h"
#include "triplet.h"
#include "wsrecords.h"

#include <QDir>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QScopedPointer>
#include <QString>

class CUserEx;
class DatabaseEventProxyClient;
class HttpProxyClient;
class HttpSocket;
class SocketProxyClient;
class QHttpResponseHeader;

// The one application object of the automation program: the client application base with the
// database connection step of the program, its settings home and the script object scripts
// see as the application. The communicator's progress reaches it through the slots below;
// telling that progress to the parent belongs to the task-status channel.
class AutomationApplication : public CApplicationBase
{
    Q_OBJECT
public:
    explicit AutomationApplication(QObject *parent = nullptr);
    ~AutomationApplication() override;

    // Connects the named connection (by name, then by id), or the default one when the name
    // is empty. A failure shows in what later needs the database.
    void init(const QString &connection);
    // The settings folder: "/etc/quvzarn", or its existing sub-folder named by the home.
    QDir home() const;
    void setHome(const QString &home);

    CScriptObject *createScriptObjectApplication() override;
    void addSubScriptObjects(const CScriptObjectSet &set) const override;
    QObject *createProgressWidget() const override;

    // The task name of the last nextTask.
    QString taskName() const;

    // Opens the task-status channel to the scheduler listening on 127.0.0.1 at the port; false
    // when it cannot be reached within the wait, and the run goes on without reports.
    bool initStatusSocket(quint16 port);
    bool hasStatusSocket() const;
    // How long one report (and the channel's connect) may take; after a report that did not
    // leave within it the channel is closed. Tests shorten it.
    static void setStatusWait(int msecs);
    static int statusWait();

    // The rules of the run; a rule with the condition "connectFailed" and the action
    // "mailAddress" mails its addresses when the exchange server cannot be reached.
    CRuleList &ruleList() { return m_ruleList; }

    // The user accepted by the last authorizeScriptMethod; null before one.
    CUserEx *webServiceUser() const { return m_webServiceUser; }

    // Document web services (documentwebservices.cpp): one SOAP and one REST service per
    // document type selected in GenericWsSettings, registered at the end of every login. Their
    // handlers call the operations (documentoperations.cpp), which check a caller themselves
    // (webservicecallers.cpp) and read content forms (documentcontentform.h); nothing of those
    // calls back, so each of the files can be read without the one above it.
    enum class QueryMappingKey { DocumentColumn = 1, ContentField = 5 };
    using ContentFieldMapping = QMap<QString, QPair<QString, QueryMappingKey>>;
    void initSystemServices();
    void initSystemServices(const CDocType &docType);
    // The content struct or object "Data" of a type from its content form, with the fields
    // that queries may name.
    ContentFieldMapping fillSupportingData(const QString &companyId, const QString &docType, const QString &ns,
                                           ScriptSOAPStruct &data);
    ContentFieldMapping fillSupportingData(const QString &companyId, const QString &docType, ScriptRESTObject &data);
    // The namespace of every document service: the setting documentServiceNamespace.
    static QString documentServiceNamespace();
    QMap<QString, QString> documentPropertyNames;
    QMap<QString, Triplet<QString, QueryMappingKey, int>> queryMapping;
    QMap<QString, ContentFieldMapping> contentFieldMappings;
    // The operations behind the handlers; user is the caller accepted for this very call.
    WS::Result webServiceInsertDocument(const QString &docType, const QString &companyId, const WS::InsertRequest &request,
                                        const QVariant &context, const CUserEx *user);
    WS::Result webServiceUpdateDocument(const QString &companyId, const QString &docType, const WS::UpdateRequest &request,
                                        const QVariant &context, const CUserEx *user);
    // Query, get and delete act within the service's own owner company and document type.
    WS::Result webServiceQueryDocuments(const QString &docType, const QString &companyId, const WS::QueryRequest &request,
                                        const QVariant &context, const CUserEx *user);
    // The same for a caller not yet checked: the credential check rides on the query's own
    // statement (the same user and certificate rows read, the same refusal), so the call costs
    // one database round trip; the rows found are read only once it is accepted. Criteria on
    // content values are checked first, apart, as they read every candidate's stored values.
    WS::Result webServiceQueryDocuments(const QString &docType, const QString &companyId, const WS::QueryRequest &request,
                                        const QVariant &context, const QString &callerId, const QString &callerPassword);
    QVariant webServiceGetDocument(const QString &docType, const QString &companyId, const WS::GetRequest &request,
                                   const QVariant &context, const CUserEx *user);
    WS::Result webServiceDeleteDocument(const QString &docType, const QString &companyId, const WS::DeleteRequest &request,
                                        const QVariant &context, const CUserEx *user);
    // The insertion's fill steps: each reads its member of the request's Document (the forward
    // step the request's Forward list) into the document hash that the store takes.
    using DocumentHash = QHash<QString, QVariant>;
    void webServiceFillConnections(DocumentHash &hash, const QVariantMap &document, const CUserEx *user);
    void webServiceFillInsertions(DocumentHash &hash, const QVariantMap &document, const CUserEx *user);
    void webServiceFillCases(DocumentHash &hash, const QVariantMap &document, const CUserEx *user);
    void webServiceFillAttachments(DocumentHash &hash, const QVariantMap &document);
    void webServiceFillSupporting(DocumentHash &hash, const QVariantMap &document);
    void webServiceFillContent(DocumentHash &hash, const QVariantMap &document);
    void webServiceFillAccess(DocumentHash &hash, const QVariantMap &document);
    void webServiceFillForward(DocumentHash &hash, const WS::InsertRequest &request);
    void webServiceFillClassification(DocumentHash &hash, const QVariantMap &document);
    // The codes a failed build or store of an insertion raises, and their translated texts
    // (context CApplicationBase), built on the first use.
    enum QUV_DocumentInsertErrors {
        INTERNAL_ERROR = 1,
        CONTENT_TYPE_IS_NOT_DEFINED = 4,
        CONTENT_VISUALIZATION_IS_NOT_DEFINED = 5,
        NO_EFORM_IN_SYSTEM = 6,
        NO_SCHEMA_IN_SYSTEM = 7,
        CONTENT_IS_NOT_VALID_BY_SCHEMA = 8,
        OWNER_NOT_DEFINED = 24
    };
    static QString insertErrorText(int code);
    // A new document as the store takes it, built from the document hash: its id, the row of
    // quv_documents (in the insert's column order) and the rows it links to.
    struct ClientDocument
    {
        QString id;
        QVariantList row;
        QList<QVariantList> connections, links, access, receivers;
        QVariantList attachments;
    };
    // The insertion's phases once nothing refuses it: the fill steps, which give the content
    // stored, then the build and the store of the document.
    QByteArray fillInsertion(DocumentHash &hash, const QVariantMap &doc, const WS::InsertRequest &request, const CUserEx *user,
                             int formAge);
    WS::Result storeInsertion(const DocumentHash &hash, const CUserEx *user, int contentBytes);
    // Builds the new document for the user; raises INTERNAL_ERROR without one.
    ClientDocument createClientDocument(const DocumentHash &hash, const CUserEx *user) const;
    // Stores it with everything it links to in one transaction: false when the document row is
    // refused, INTERNAL_ERROR raised when a linked row is.
    bool saveClientDocument(const ClientDocument &document);
    // The group ids that access texts name: organisation groups, then nodes, then users.
    QStringList accessGroups(const QStringList &access) const;
    // The caller as the document's user and forward receiver when the request named none; the
    // receivers' names go into the hash as "receivers".
    bool setDefaultReceivers(DocumentHash &hash, const CUserEx *user);

public slots:
    // A named user logs in with the password of its certificate-store entry; an empty user id
    // selects the system user. True when logged in.
    bool login(const QString &qsUserId = QString(), const QString &qsPassword = QString());
    bool readUserAssignments(CUserEx *user);
    bool readUserAssignments(CUserEx *user, const QString &qsPermUserId);
    void loginLoop();
    void authorizeScriptMethod(const QString &qsUserId, const QString &qsPassword, bool &ok);
    // Writes each pending automation response as "<indir>/<doc type>_custom_tax_<doc id>.res";
    // a response leaves the session once its file is in place, or when its document is gone.
    void dumpAutomationResponses();
    // Writes data (text as UTF-8, bytes as they are) to a temporary file in tempDir (else the
    // "tempdir" setting, else the target's folder) and renames it over fileName; the old file
    // stays until the new one replaces it. True when the file is in place.
    bool writeToFile(const QVariant &data, const QString &fileName, const QString &tempDir);
    // Makes the folders "indir", "outdir", "tempdir" and "reportdir" of the settings (one level).
    void checkDirectories();
    void setParallelSendReceive(bool parallel);
    void sendReceiveTask(const QByteArray &task) override;
    void sendReceiveEnd(int status) override;
    void sendReceiveFinishedInternal(int code) override;
    void slotConnectFailed();
    void slotEnvelopeSent(int count);
    // Sends one mail over the SMTP server of the setting "smtpServer"; blocks until it is done.
    void sendMail(const QString &receiver, const QString &subject, const QString &contents);
    void logout(bool force) override;

    // Stand-by: join the pool's channel under the name and wait for its "StartConnection"; the
    // handler below then connects, logs in and starts the server, or ends the event loop with
    // 101 (login refused) or 100 (no server). False when the channel cannot be joined.
    bool waitOnStandBySOAPServer(const QString &qsPort, bool useSsl, int maxServeCount, int quitAfterIdle);
    bool waitOnStandByDatabaseEventServer(const QString &qsPort, int maxServeCount, int quitAfterIdle);
    bool waitOnStandByExchange(const QString &qsPort, int maxServeCount, int quitAfterIdle);
    bool waitOnStandByExchangeServer(const QString &qsPort, int maxServeCount, int quitAfterIdle);
    // What an exchange server on stand-by serves when the hand-over names no protocol, and the
    // plug-in it prefers (-exchangeprotocol, -exchangeproject).
    void setExchangeServerChoice(const QString &protocol, const QString &project)
    {
        m_exchangeProtocol = protocol;
        m_exchangeProject = project;
    }
    // The console commands for the mobile service's settings file "quvmobileservice.ini" in
    // home(): an administrator logs in on the console first (root alone may skip it while the
    // installation has no administrator).
    bool cmdAdminLogin();
    void manageProxyPassword(const QString &command);
    void installHttpCertificate(const QString &path);
    QString mobileSettingsPath() const;
    // Fresh memory figures in the process-monitor row (when the diagnostics database is open
    // and the row was written), with the connection and the name when they are given.
    void updateMonitorRow(const QVariant &connectionId = QVariant(), const QVariant &name = QVariant());

signals:
    void sendReceiveFinished(int code);

protected slots:
    void nextTask(int number, const QString &name);
    void taskStatus(int s, const QString &taskName = QString());
    void communicatorLoginFailed(const QString &qsErrorString);
    void communicatorConnectFailed();
    void communicatorNetworkDown();
    void communicatorSent(int value, int total, const QString &task = QString());
    void communicatorReceived(int value, int total, const QString &task = QString());
    void communicatorTaskProgress(int value, int total, const QString &task = QString());
    void communicatorTaskNum(int count);
    void communicatorSubtaskNum(int count);
    void communicatorSubtask(int number);
    void communicatorFault(const QString &text, const QString &task = QString());
    void communicatorEndpointName(const QString &name);
    void communicatorCallBegin();
    void communicatorCallFinished();
    void slotCallStatus(const QString &qsStatus, bool bError = false);
    void statusSocketResponse(const QHttpResponseHeader &header, const QByteArray &body);
    void handleStartConnectionSOAPServer(const QString &connectionId);
    void handleStartConnectionDatabaseEventServer(const QString &connectionId);
    void handleStartConnectionExchange(const QString &connectionId);
    void handleStartConnectionExchangeServer(const QString &connectionId, const QVariantMap &data);

protected:
    const CUserEx *scriptMethodUser() const override { return m_webServiceUser; }

private:
    // Whether any protocol of any company's exchange plug-ins serves (capability 1); every
    // protocol is logged after the prefix.
    bool hasServingProtocol(const QString &logPrefix);

    void reportConnectFault();
    // The phases of login: a named user's checks, the user's standing as the store holds it,
    // then what runs for the logged-in user.
    bool checkNamedLogin(const QString &qsUserId, const QString &qsPassword, CUserEx *named);
    void readLoginAuthorization(CUserEx *user);
    void startLoggedInUser(CUserEx *user);
    // dumpAutomationResponses without its guard against exceptions: all pending responses (false
    // when there are none or no "indir"), then one of them (true when it leaves the session).
    bool dumpPendingAutomationResponses();
    bool dumpAutomationResponse(const QString &indir, const QPair<QString, QString> &response);
    void loginFailed(const char *logLine, bool warning, const char *reportKey, const char *channelKey);
    // The certificate-store row of one of the user's certificates (the user id bound); null
    // when there is none.
    class CCertificateEntry *userCertificateEntry(const QString &userId);
    // The credential check of web-service callers (webservicecallers.cpp).
    // The user row and its certificate-store row in one statement; found is false when the
    // user does not exist, a found user without certificate leaves entry untouched (hasCert false).
    bool webServiceCredentials(const QString &userId, CUserEx *user, class CCertificateEntry *entry, bool *found,
                               bool *hasCert);
    // The statement of the credential check: the user row and its certificate-store rows of
    // the user id bound last, first by certificate id, with the six columns readCredentialRow
    // reads first; columns, join and order add to it for a statement that carries more.
    static QString credentialStatement(const QString &columns, const QString &join, const QString &order);
    static void readCredentialRow(const QSqlQuery &q, const QString &userId, CUserEx *user, class CCertificateEntry *entry,
                                  bool *hasCert);
    // The check's last step for a user found: a certificate and a password it accepts; then
    // the user (taken) is the caller of this call.
    bool acceptWebServiceCaller(const QString &password, QScopedPointer<CUserEx> &user, const class CCertificateEntry &entry,
                                bool hasCert);
    // authorizeScriptMethod for one call: the accepted user, null when refused.
    const CUserEx *webServiceCaller(const QString &userId, const QString &password);
    // A document query taken apart: its conditions over quv_documents and its sort keys
    // (column, direction) with the values bound in order, and the criteria on content values
    // that the rows read must pass.
    struct DocumentQuery
    {
        QString conditions;
        QList<QPair<QString, QString>> order;
        QVariantList values;
        QList<WS::QueryCriteria> contentCriteria;
        int limit = 0;
        // The SELECT of the ids (named idColumn), then the stored values when content criteria
        // need them, then with sortKeys each sort key as k0, k1...
        QString select(const QString &idColumn, bool sortKeys) const;
        // Adds the id in that column of a row that passes the content criteria (their values in
        // the next column); false once the limit is reached.
        bool take(const QSqlQuery &q, int column, QStringList *ids) const;
    };
    // The workplaces below the company whose permissions on the type (by name) hold the right,
    // from the organisation tree the last login read; empty when the company has none.
    QStringList grantingWorkplaces(const QString &docType, const QString &companyId, int right) const;
    // Whether the caller holds the right on the type's documents of the company: one of its
    // workplaces, as the store holds them now, is among the granting ones.
    bool webServiceMay(const CUserEx *user, const QString &docType, const QString &companyId, int right);
    // The insertion's refusals before anything is built: an owner other than the service's,
    // then form, PDF and content values (which come back converted; form, PDF and schema go
    // into the hash); status OK when there is none.
    WS::Result insertOwnerRefusal(const QVariantMap &doc, const QString &companyId);
    WS::Result insertContentRefusal(QVariantMap &doc, DocumentHash &hash, int *formAge);
    static QMap<int, QString> s_errors;
    // False with the refusal for a request that names no criteria or one the services do not offer.
    bool documentQuery(const QString &docType, const QString &companyId, const WS::QueryRequest &request,
                       DocumentQuery *query, WS::Result *refusal);
    void sendStatus(const QString &action, const QByteArray &body = QByteArray());
    void sendStatus(const QString &action, const QVariant &value);

    void connectCommunicator();
    void connectOwnSignals();

    QString m_taskName;
    QString m_home;
    QPointer<HttpSocket> m_statusSocket;
    CUserEx *m_loggedInUser = nullptr;
    bool m_task = false;
    CRuleList m_ruleList;
    CUserEx *m_webServiceUser = nullptr;
    DocumentStatements m_statements;
    QByteArray m_statusToken;
    HttpProxyClient *m_httpProxyClient = nullptr;
    DatabaseEventProxyClient *m_dbProxyClient = nullptr;
    SocketProxyClient *m_socketProxyClient = nullptr;
    bool m_serveUseSsl = true;
    int m_serveMaxCount = -1;
    int m_serveQuitAfterIdle = 0;
    QString m_exchangeProtocol;
    QString m_exchangeProject;
};

// Receives every error report of the database layer for the application.
void databaseError(const QString &message, void *context);

#endif
