/*
 * Runs the automation program from login to the end of a send/receive run. The constructor wires
 * the signals and plugins, init connects the database, and login then checks the user, gathers its
 * workplaces and permissions and starts scripts and services. While a run is going on, the
 * communicator's signals end up in small slots that post them as JSON to the parent process over a
 * loopback HTTP socket, and a "Stop" in an answer halts the run. At the end of a run the pending
 * responses are written as files for other programs, and sendReceiveFinished carries the exit
 * code. The status socket, the task name and the task flag are the state these steps share.
 */
#include "automationapplication.h"

#include "authenticationmanagerbase.h"
#include "authorizationmodel.h"
#include "automationini.h"
#include "ccertificateentry.h"
#include "automationresponse.h"
#include "ccriteria.h"
#include "cdocument.h"
#include "contentid.h"
#include "exceptionhandler.h"
#include "inisettings.h"
#include "certificate.h"
#include "cuserex.h"
#include "emailmessagingplugin.h"
#include "ntptime.h"
#include "ccommunicator.h"
#include "cscriptmanager.h"
#include "cscriptobjectapplicationaut.h"
#include "cscriptobjectreportlogger.h"
#include "csession.h"
#include "httpsocket.h"
#include "json.h"
#include "messengerobject.h"
#include "quvauthenticationplugin.h"
#include "reportlogger.h"
#include "scriptexchangepluginlist.h"
#include "smtp.h"
#include "usersbuffer.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QScopedPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace {

// In milliseconds and shared by the whole process. It bounds both the connection to the parent and
// the wait for a report that the kernel did not take at once.
int g_statusWait = 30000;

// A document value that goes into a file name other programs poll for: kept as it is when it
// is a plain name, refused when it could leave the folder or hide in it.
bool isSafeNamePart(const QString &part)
{
    // "." and ".." hold no separator, so the loop below would let them through.
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
        return false;
    // "INV-7" passes and "../INV-7" fails at the slash. The backslash and control characters are
    // refused too, as they could confuse programs that read the folder.
    for (const QChar c : part) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// The path lies in the folder itself (not below a link out of it), judged on canonical paths.
bool liesInFolder(const QString &path, const QString &folder)
{
    // An empty result means that the folder does not exist. It has to be tested, because a missing
    // parent is empty as well and the two would compare as equal.
    const QString root = QFileInfo(folder).canonicalFilePath();
    // The parent is resolved instead of the file, which usually does not exist yet. If "/srv/in"
    // is a link to "/data/in", both sides become "/data/in" and the path is accepted.
    const QString parent = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    return !root.isEmpty() && parent == root;
}

// The common body of the "Sent", "Received" and "Progress" reports, so that the parent can read
// all three alike.
QVariantMap progressBody(int value, int total, const QString &task)
{
    return QVariantMap{{QStringLiteral("value"), value}, {QStringLiteral("total"), total}, {QStringLiteral("task"), task}};
}

} // namespace

void databaseError(const QString &message, void *context)
{
    Q_UNUSED(context)
    qWarning().noquote() << "AutomationApplication: databaseError " + message;
}

AutomationApplication::AutomationApplication(QObject *parent) : CApplicationBase(parent)
{
    qDebug() << "AutomationApplication::AutomationApplication(): begin";
    // The session is the layer's one door for the program's database errors; the report goes
    // on to the session's own handling.
    session()->setErrorCallback([this](QString *text) {
        databaseError(*text, this);
        return false;
    });
    // The communicator's signals and the application's own ones are connected before scripting and
    // plugins are set up, so what those raise already reaches the slots.
    connectCommunicator();
    qDebug() << "AutomationApplication::AutomationApplication(): 3";
    connectOwnSignals();
    qDebug() << "AutomationApplication::AutomationApplication(): 4";
    UsersBuffer::init(session());
    messengerObject()->setDirectSending(true);
    // Prepared statements live on the server session and must not outlive it.
    connect(session(), &CSessionBase::beforeDisconnect, this, [this] { m_statements.clear(); });
    qDebug() << "AutomationApplication::AutomationApplication(): init scripting";
    initScripting();
    setClientType(2);
    scriptManager()->setScriptContext(CScriptManager::SC_Automation);
    qDebug() << "AutomationApplication::AutomationApplication(): setPluginLoad";
    scriptManager()->setPluginLoad(CScriptManager::PluginLoadFlags(
        CScriptManager::LoadExchangePlugins | CScriptManager::LoadArchivePlugins | CScriptManager::LoadTimestampPlugins
        | CScriptManager::LoadAuthenticationPlugins | CScriptManager::LoadMessagingPlugins));
    // The manager gets its session before the plugin is registered with it, and the plugin knows
    // its manager by then. Both have this object as parent and are deleted with it.
    auto *manager = new AuthenticationManagerBase(this);
    setAuthenticationManager(manager);
    manager->setSession(session());
    auto *plugin = new QUVAuthenticationPlugin(this);
    plugin->setManager(manager);
    manager->registerAuthenticationPlugin(plugin);
    qDebug() << "AutomationApplication::AutomationApplication(): end";
}

AutomationApplication::~AutomationApplication()
{
    qDebug() << "AutomationApplication::~AutomationApplication()";
    // The current user is a pointer kept outside this object. It is cleared while the users still
    // exist, so that nothing reads a deleted record afterwards.
    if (CUserEx::currentUser() == m_loggedInUser || CUserEx::currentUser() == authorizationModel()->systemUser())
        CUserEx::setCurrentUser(nullptr);
    delete m_loggedInUser;
    delete m_webServiceUser;
}

// Login refusals go to the log, the run report and the parent; none of them names the password.
void AutomationApplication::loginFailed(const char *logLine, bool warning, const char *reportKey, const char *channelKey)
{
    // The one way out for a refused login: a detailed line for the log, then a translated text for
    // the report and another for the parent. The caller still has to return false itself.
    const QString line = QStringLiteral("AutomationApplication::login(): ") + QLatin1String(logLine);
    if (warning)
        qWarning().noquote() << line;
    else
        qDebug().noquote() << line;
    ReportLogger::log(ReportLogger::Error, tr(reportKey));
    // Without a status socket this sends nothing; the log and the report have the refusal in
    // either case.
    communicatorLoginFailed(tr(channelKey));
}

// Hands a new object to the caller, who must delete it, or null when there is no matching row.
CCertificateEntry *AutomationApplication::userCertificateEntry(const QString &userId)
{
    auto *entry = new CCertificateEntry;
    // The user's row holds only the hash of its certificate, which leads to the store entry. The
    // user id is bound to the placeholder and not pasted into the statement.
    const CCriteria condition = CCriteria::raw(
        QStringLiteral("cert_hash IN (SELECT cert_hash FROM quv_users_ex WHERE user_id = ?)"), {userId});
    if (!session()->getDatabaseEntry(entry, condition)) {
        delete entry;
        return nullptr;
    }
    return entry;
}

// A named user: its row, its certificate-store entry, the password that entry accepts and a
// certificate that is readable and not expired. The user then carries that certificate.
bool AutomationApplication::checkNamedLogin(const QString &qsUserId, const QString &qsPassword, CUserEx *named)
{
    // Fills the caller's object, which login throws away if one of the later checks fails.
    if (!session()->getUserEx(qsUserId, named)) {
        loginFailed("login failed; system user does not exist", false, "ERROR_AT_LOGIN_SYSTEM_USER_DOES_NOT_EXIST",
                    "SYSTEM_USER_DOESNT_EXIST");
        return false;
    }
    // The entry is needed only for the checks; the scoped pointer frees it on each of the returns
    // below.
    QScopedPointer<CCertificateEntry> entry(userCertificateEntry(qsUserId));
    if (!entry) {
        loginFailed("login failed; user exists but certificate not found!!", true, "ERROR_AT_LOGIN_CANNOT_FIND_CERTIFICATE",
                    "CERTIFICATE_NOT_FOUND");
        return false;
    }
    // An empty password is refused before the entry is asked, so the outcome does not depend on
    // how the entry treats one.
    if (qsPassword.isEmpty() || !entry->isPasswordValid(qsPassword)) {
        loginFailed("login failed; wrong password!!", true, "LOGIN_FAILED_PASSWORD_INCORRECT", "WRONG_PASSWORD");
        return false;
    }
    qDebug() << "AutomationApplication::login(): cert found in db";
    const Certificate cert = Certificate::loadFromMemory(entry->certificate(), Certificate::FormatPem, QString());
    if (cert.isNull()) {
        loginFailed("login failed; found certificate, but failed to read it!!", true, "ERROR_AT_LOGIN_CANNOT_READ_CERTIFICATE",
                    "FAILED_TO_READ_CERTIFICATE");
        return false;
    }
    // The date comes from the NTP-based clock class, and the expiry below is turned into local
    // time as well, so both dates belong to the same calendar.
    const QDate today = NtpTime::currentLocalTime().date();
    const QDate lastDay = cert.validTo().toLocalTime().date();
    qDebug().noquote() << "AutomationApplication::login(): subject=" + cert.subjectName() + " today="
                              + today.toString(Qt::ISODate) + " validTo=" + lastDay.toString(Qt::ISODate);
    // Whole days are compared: a certificate that ends at 10:00 on the 31st is still accepted that
    // evening and refused on the 1st.
    if (lastDay < today) {
        loginFailed("login failed; user exists but certificate has expired!!", true, "ERROR_AT_LOGIN_CERTIFIKATE_IS_EXPIRED",
                    "CERTIFICATE_IS_EXPIRED");
        return false;
    }
    // Set only after the last check, so a user that carries this certificate has passed them all.
    named->setCert(cert);
    return true;
}

// The user's standing in the organisation as the store holds it now: workplaces, the
// certificates known for it, and the permissions every user has on every document type.
void AutomationApplication::readLoginAuthorization(CUserEx *user)
{
    AuthorizationModel *model = authorizationModel();
    // Works on the model that login has just reset. The result is not needed here: a user without
    // workplaces still logs in, with the standing permissions below.
    readUserAssignments(user);

    // The model's own record of the user has the certificate list. For a user the model does not
    // know, this step is left out.
    if (CUserEx *known = model->findUserById(user->id())) {
        user->setUserCertificates(known->userCertificates());
        for (const auto &hashAndCompany : known->userCertificates()) {
            // Two steps: the hash gives the entry, and the second call gives the complete one with
            // the certificate data. A hash that fails at either step is passed over and the others
            // are still set.
            CCertificateEntry *entry = model->certificate(hashAndCompany.first);
            CCertificateEntry *complete = entry ? model->certificate(entry) : nullptr;
            if (complete)
                user->setCert(hashAndCompany.second, complete->certificate(false));
        }
    }

    messengerObject()->setDocTypeBuffer(model->docTypeBuffer());
    CPermissions standing;
    // Each document type gets the same set of permissions.
    for (const QString &docType : model->docTypeBuffer())
        standing.setDocTypePermissions(docType, {2, 3, 4, 6, 11});
    // Joined to what the workplaces gave, not put in its place. This has to follow
    // readUserAssignments for the line logged below to show the full result.
    user->joinPermissions(standing);
    // Both rule sets are read again now that the user's assignments and permissions are complete.
    reloadSavingRules();
    reloadSendReceiveRules();
    qDebug().noquote() << "AutomationApplication::login(): permissions " + user->permissions().toString();
}

// What runs for the logged-in user: the scripts of its companies, their messaging, and the
// document services, which are registered last.
void AutomationApplication::startLoggedInUser(CUserEx *user)
{
    // Comes first, as the scripts and plugins started below may ask for the current user.
    CUserEx::setCurrentUser(user);

    qDebug() << "AutomationApplication::login(): load scripts";
    if (scriptManager()) {
        // The scripts are loaded for the companies of the whole model, whereas the mail plugin
        // below is registered only for the companies of the user.
        const QStringList companies = authorizationModel()->companies();
        scriptManager()->init(QSet<QString>(companies.begin(), companies.end()));
    }
    for (const QString &companyId : user->companiesSet())
        registerScriptMessagingPlugin(companyId, new EmailMessagingPlugin(this), nullptr);

    // Slots connected directly run inside these calls, before the document services are registered
    // and before login sets the logged-in flag.
    emit loggedIn();
    emit loginComplete();
    initSystemServices();
}

// Checks the user, reads the model again, gathers the user's rights and then starts what runs for
// it. Each refusal returns false before the model is touched, and loginFailed or the branch below
// has reported it by then.
bool AutomationApplication::login(const QString &qsUserId, const QString &qsPassword)
{
    qDebug() << "AutomationApplication::login(): begin";
    // Tested before anything is read, since rows read in the middle of an update may not fit
    // together.
    if (session()->isLockedForUpdating()) {
        // A run that did nothing must not end as a success: the scheduler would record it so.
        qWarning() << "AutomationApplication::login(): database is updating";
        //: Login failed: the database is being updated.
        ReportLogger::log(ReportLogger::Error, tr("ERROR_AT_LOGIN_DATABASE_IS_UPDATING"));
        //: The database is being updated.
        communicatorLoginFailed(tr("DATABASE_IS_UPDATING"));
        return false;
    }
    // Owns the named user until login is certain; a refused login frees it on return. It stays
    // null for the system user, which belongs to the model and must not be deleted here.
    QScopedPointer<CUserEx> named;
    // Only an empty user id selects the system user: a named user with an empty password is a
    // wrong password, never a way around the check.
    if (!qsUserId.isEmpty()) {
        named.reset(new CUserEx);
        if (!checkNamedLogin(qsUserId, qsPassword, named.data()))
            return false;
    }
    CUserEx *user = named ? named.data() : authorizationModel()->systemUser();
    if (!user->companyId().isEmpty())
        qWarning().noquote() << "AutomationApplication::login(): no entry for " + user->companyId();

    AuthorizationModel *model = authorizationModel();
    model->setDatabase(session()->database());
    // The model is emptied after it has the session's database, so that the assignments are read
    // from the present rows and not from an earlier state.
    model->reset();
    // The system user is the model's own record, which the reset keeps.
    user = named ? named.data() : model->systemUser();
    readLoginAuthorization(user);
    qDebug() << "AutomationApplication::login(): init archive connections";
    // Has to be done before the services start, which come last in startLoggedInUser.
    session()->initShardConnections(false);

    if (named) {
        // Only now does the new user replace the one of an earlier login. take() passes the
        // ownership on to the member, which the destructor frees; without it the scoped pointer
        // would delete the user at the end of this method.
        delete m_loggedInUser;
        m_loggedInUser = named.take();
        user = m_loggedInUser;
    }
    startLoggedInUser(user);
    qDebug() << "AutomationApplication::login(): end ok";
    // The flag is set when everything above has been started, so it stands for a finished login.
    setLoggedIn(true);
    return true;
}

// Gathers the user's own assignments and then adds those of the people the user stands in for. The
// result speaks only for the user's own workplaces.
bool AutomationApplication::readUserAssignments(CUserEx *user)
{
    // A null user goes to the other overload, which logs it and returns false, so that the case is
    // handled in one place.
    if (!user)
        return readUserAssignments(user, QString());
    // False when the user is known but has no workplace. Replacements are not looked up then, so
    // such a user gains nothing by standing in for somebody.
    const bool result = readUserAssignments(user, user->id());
    if (!result)
        return result;
    QMap<QString, QStringList> replacing;
    if (session()->getReplacingUsers(user->id(), replacing, true, QStringList())) {
        qDebug() << "AutomationApplication::readUserAssignments(): replacing" << replacing;
        user->setReplacingUsers(replacing);
        // The assignments of each replaced user are added to the same user object. A replaced user
        // without workplaces adds nothing and does not change the result.
        for (const QStringList &ids : qAsConst(replacing))
            for (const QString &id : ids)
                readUserAssignments(user, id);
    }
    return result;
}

namespace {

// The organisation a user's workplaces lie in, gathered from each workplace up to the root.
struct Assignments
{
    // Sets, because several workplaces often share a division or a company, which must count once.
    QSet<QString> companies, companyGroups, divisions, divisionGroups, units, unitGroups, supervisorGroups;
    bool headquarters = false;
};

// Follows the parent links upwards from one workplace. It is called once for each workplace with
// the same collection, so the sets grow and the headquarters flag, once set, stays set for the
// remaining workplaces.
void collectAncestors(AuthorizationModel *model, const CUnitNode *workplace, Assignments *a)
{
    // Starts above the workplace and stops before the root, so neither of them is collected. The
    // null test ends the walk for a node that does not hang below the root.
    for (CUnitNode *node = workplace->parent; node && node != model->root(); node = node->parent) {
        switch (node->unitType) {
        case CUnitNode::Division:
            a->divisions.insert(node->id);
            a->divisionGroups.insert(node->groupId);
            break;
        case CUnitNode::OrganizationUnit:
            a->units.insert(node->id);
            a->unitGroups.insert(node->groupId);
            // For a unit marked as headquarters the groups are taken from its parent, which brings
            // in the units beside it. For a normal unit they come from its own subtree only.
            if (node->headquarters) {
                a->supervisorGroups.unite(model->allChildrenGroupIds(node->parent));
                a->headquarters = true;
            } else {
                a->supervisorGroups.unite(model->allChildrenGroupIds(node));
            }
            break;
        case CUnitNode::Company:
            a->companies.insert(node->id);
            a->companyGroups.insert(node->groupId);
            // The walk meets the units before the company, so the flag is already known here.
            // Example: a headquarters unit below the only company first adds its parent's groups,
            // and the company node then empties the set. With two companies below the root the
            // groups stay.
            if (a->headquarters && model->root()->children.size() == 1)
                a->supervisorGroups.clear();
            break;
        default:
            break;
        }
    }
}

} // namespace

// Adds the rights of one person, named by the second argument, to the given user. These may be two
// different people: readUserAssignments with one argument calls it for the user and again for each
// person replaced.
bool AutomationApplication::readUserAssignments(CUserEx *user, const QString &qsPermUserId)
{
    qDebug().noquote() << "AutomationApplication::readUserAssignments(): begin " + qsPermUserId;
    if (!user || qsPermUserId.isEmpty()) {
        qWarning() << "AutomationApplication::readUserAssignments(): no user";
        return false;
    }
    AuthorizationModel *model = authorizationModel();
    // Not a failure: a user unknown to the model has nothing to add, and the caller goes on as
    // after a success.
    if (!model->findUserById(qsPermUserId))
        return true;
    const QSet<QString> workplaces = model->workplaceIds(qsPermUserId);
    // Judged by the stored ids, before they are looked up. A workplace id that leads to no node is
    // skipped with a warning below but still counts here.
    const bool result = !workplaces.isEmpty();
    Assignments a;
    for (const QString &workplaceId : workplaces) {
        CUnitNode *workplace = model->findWorkplaceById(workplaceId);
        if (!workplace) {
            qWarning() << "AutomationApplication::readUserAssignments(): workplace not found!!";
            continue;
        }
        // The permissions are joined twice, once under the company the workplace lies in and once
        // under the person they come from. A workplace with no company above it gets only the
        // second.
        if (CUnitNode *company = workplace->ancestorOfType(CUnitNode::Company))
            user->joinPermissionsCompany(workplace->permissions, company->id);
        user->joinPermissions(workplace->permissions, qsPermUserId);
        collectAncestors(model, workplace, &a);
    }
    // These calls add and do not replace, as the method may run several times for the same user.
    // The stored ids are added as they are, including those without a node.
    user->addWorkplaces(workplaces);
    user->addWorkplacesGroups(model->orgGroupsForNodesSet(workplaces));
    user->addDivisions(a.divisions);
    user->addDivisionsGroups(a.divisionGroups);
    // The headquarters flag goes along with the units, because it is a unit above the workplace
    // that sets it.
    user->addOrganizationUnits(a.units, a.headquarters);
    user->addOrganizationUnitsGroups(a.unitGroups);
    user->addCompanies(a.companies);
    user->addCompaniesGroups(a.companyGroups);
    user->addSupervisorGroups(a.supervisorGroups);
    qDebug() << "AutomationApplication::readUserAssignments(): companies" << a.companies << "supervisor groups"
             << a.supervisorGroups;
    qDebug() << "AutomationApplication::readUserAssignments(): end" << result;
    return result;
}

// Logs in as the system user, which the empty id selects, and ends the program ten seconds after
// login has returned. The event loop runs in between, so started services can work; the timer is
// set even when the login was refused.
void AutomationApplication::loginLoop()
{
    qDebug() << "AutomationApplication::loginLoop";
    login(QString(), QString());
    QTimer::singleShot(10000, qApp, &QCoreApplication::quit);
}

// Connects by signature strings, which the compiler does not check: if a signal or slot is renamed
// or its parameters change, the connection fails at run time with a mere warning. The strings must
// therefore be kept in step with the headers.
void AutomationApplication::connectCommunicator()
{
    CCommunicator *c = communicator();
    connect(c, SIGNAL(sentReceived(int)), this, SLOT(sendReceiveEnd(int)));
    connect(c, SIGNAL(signalSetTask(int, QString)), this, SLOT(nextTask(int, QString)));
    // The task status exists with and without a task name. Without one, taskStatus falls back on
    // the name that nextTask has kept.
    connect(c, SIGNAL(signalTaskStatus(int)), this, SLOT(taskStatus(int)));
    connect(c, SIGNAL(signalTaskStatus(int, QString)), this, SLOT(taskStatus(int, QString)));
    connect(c, SIGNAL(connectFailed()), this, SLOT(communicatorConnectFailed()));
    connect(c, SIGNAL(networkDown()), this, SLOT(communicatorNetworkDown()));
    connect(c, SIGNAL(sent(int, int, QString)), this, SLOT(communicatorSent(int, int, QString)));
    connect(c, SIGNAL(received(int, int, QString)), this, SLOT(communicatorReceived(int, int, QString)));
    connect(c, SIGNAL(signalTaskProgress(int, int, QString)), this, SLOT(communicatorTaskProgress(int, int, QString)));
    connect(c, SIGNAL(signalTaskNum(int)), this, SLOT(communicatorTaskNum(int)));
    connect(c, SIGNAL(signalSubtaskNum(int)), this, SLOT(communicatorSubtaskNum(int)));
    connect(c, SIGNAL(signalSubtask(int)), this, SLOT(communicatorSubtask(int)));
    connect(c, SIGNAL(signalSoapFault(QString, QString)), this, SLOT(communicatorFault(QString, QString)));
    connect(c, SIGNAL(signalEndpointName(QString)), this, SLOT(communicatorEndpointName(QString)));
    connect(c, SIGNAL(signalCallStatus(QString, bool)), this, SLOT(slotCallStatus(QString, bool)));
    connect(c, SIGNAL(callBegin()), this, SLOT(communicatorCallBegin()));
    connect(c, SIGNAL(callFinished()), this, SLOT(communicatorCallFinished()));
    // The end of sending documents does not pass through sendReceiveEnd; it has its own slot,
    // which reports the finish itself.
    connect(c, SIGNAL(documentsSent(int)), this, SLOT(slotEnvelopeSent(int)));
}

// The application's own signals lead to the same slots as those of the communicator, so the parent
// cannot tell which of the two reported.
void AutomationApplication::connectOwnSignals()
{
    connect(this, SIGNAL(callStatus(QString, bool)), this, SLOT(slotCallStatus(QString, bool)));
    connect(this, SIGNAL(signalProgress(int, int, QString)), this, SLOT(communicatorTaskProgress(int, int, QString)));
    connect(this, SIGNAL(signalTaskNum(int)), this, SLOT(communicatorTaskNum(int)));
    connect(this, SIGNAL(signalSetTask(int, QString)), this, SLOT(nextTask(int, QString)));
    connect(this, SIGNAL(signalTaskStatus(int, QString)), this, SLOT(taskStatus(int, QString)));
}

void AutomationApplication::init(const QString &connection)
{
    qDebug() << "AutomationApplication::init(): begin";
    bool connected = false;
    if (!connection.isEmpty()) {
        // The text is tried as a connection first and as the id of a stored connection second, the
        // id with exact case. An empty text takes the branch below, which connects without naming
        // one.
        connected = dbConnect(connection, false);
        if (!connected)
            connected = dbConnectById(connection, Qt::CaseSensitive, false);
    } else {
        connected = dbConnect(false);
    }
    qDebug().noquote() << "AutomationApplication::init(): dbConnect " + connection + " "
                              + (connected ? QStringLiteral("true") : QStringLiteral("false"));
    // Reloading needs the database. After a failed connection the plugin registered in the
    // constructor is what remains; the failure is only logged, as init returns nothing.
    if (connected)
        reloadAuthenticationPlugins();
    qDebug() << "AutomationApplication::init(): end";
}

QDir AutomationApplication::home() const
{
    QDir dir(AutomationIni::settingsDir());
    // A relative path is taken from the settings folder and an absolute one replaces it. If the
    // folder does not exist, cd changes nothing and the settings folder is returned.
    if (!m_home.isEmpty())
        dir.cd(m_home);
    return dir;
}

void AutomationApplication::setHome(const QString &home) { m_home = home; }

CScriptObject *AutomationApplication::createScriptObjectApplication()
{
    // Scripts get an application object and, as its virtual child, a second object under another
    // name that wraps the same application.
    auto *application = new CScriptObjectApplicationAut(this, nullptr);
    // The wrapper goes with the application object; scripts reach it under "explorer".
    auto *wrapper = new CScriptObject(application, nullptr);
    wrapper->setObjectName(QStringLiteral("explorer"));
    wrapper->setObjectId(QStringLiteral("explorer"));
    application->addVirtualChild(wrapper, false);
    // The wrapper has no parent, so it is deleted when the application object goes. Naming the
    // wrapper as the context drops this connection if the wrapper goes first, and so it is not
    // deleted twice.
    connect(application, &QObject::destroyed, wrapper, [wrapper] { delete wrapper; });
    return application;
}

void AutomationApplication::addSubScriptObjects(const CScriptObjectSet &set) const
{
    if (!set.isEmpty())
        new CScriptObjectReportLogger(set.first());
    CApplicationBase::addSubScriptObjects(set);
}

QObject *AutomationApplication::createProgressWidget() const { return nullptr; }

QString AutomationApplication::taskName() const { return m_taskName; }

// One pending response written as its file; true when it leaves the session (its file is in
// place, or its document is gone and nothing will ever answer for it).
bool AutomationApplication::dumpAutomationResponse(const QString &indir, const QPair<QString, QString> &response)
{
    qDebug().noquote() << "AutomationApplication::dumpAutomationResponses(): next " + response.first;
    // The response carries the document id first and a second value that goes out as the external
    // id. The document is loaded to get its type and status, and is freed on return.
    QScopedPointer<CDocument> doc(session()->getDocument(ContentId(response.first, QString()), QString(), false, false));
    if (!doc) {
        qWarning() << "AutomationApplication::dumpAutomationResponses(): no doc with docid";
        return true;
    }
    // Type and id come from the document and become part of a file name. A refused one returns
    // false, which leaves the response in the session.
    if (!isSafeNamePart(doc->docType()) || !isSafeNamePart(doc->docId())) {
        qWarning().noquote() << "AutomationApplication::dumpAutomationResponses(): refused file name for docid "
                                    + response.first + "; kept pending";
        return false;
    }
    // With the folder "/srv/in", type "INVOICE" and id "42" this gives
    // "/srv/in/INVOICE_custom_tax_42.res". All values are filled in by one call, so a percent sign
    // inside a value is not taken for another placeholder.
    const QString fileName = QStringLiteral("%1/%2_custom_tax%3_%4.res").arg(indir, doc->docType(), QString(), doc->docId());
    // A second check on the finished path, which also fails when the folder itself does not exist;
    // nothing is written then.
    if (!liesInFolder(fileName, indir)) {
        qWarning().noquote() << "AutomationApplication::dumpAutomationResponses(): " + fileName
                                    + " lies outside the indir; kept pending";
        return false;
    }
    AutomationResponse out;
    out.setStatus(QStringLiteral("delivered"));
    out.setQuvDocId(doc->docId());
    out.setExternalId(response.second);
    if (response.second == QLatin1String("failed"))
        out.setDescription(CDocument::dataStatusString(doc->dataStatus()));
    // A response whose file did not get written stays for the next run.
    return writeToFile(QVariant(out.serializeToXml()), fileName, QString());
}

// False when there was nothing to write, or nowhere to write it.
bool AutomationApplication::dumpPendingAutomationResponses()
{
    QList<QPair<QString, QString>> responses;
    // The two ways to return false differ in the log: a failed query is warned about, while an
    // empty list is normal and stays silent.
    if (!session()->getAutomationResponses(responses)) {
        qWarning() << "AutomationApplication::dumpAutomationResponses(): failed to select";
        return false;
    }
    if (responses.isEmpty())
        return false;
    IniSettings *ini = IniSettings::instance();
    if (!ini->contains(QStringLiteral("indir"))) {
        qWarning() << "AutomationApplication::dumpAutomationResponses(): no indir in ini file!";
        return false;
    }
    const QString indir = ini->value(QStringLiteral("indir"));
    // Ids of the responses that are finished with. One that could not be written is left out and
    // comes up again in the next run, without holding up those after it.
    QStringList handled;
    for (const auto &response : qAsConst(responses))
        if (dumpAutomationResponse(indir, response))
            handled << response.first;
    // Removed together after the loop. If an exception breaks the loop, none are removed, and the
    // next run writes the files again over those already there.
    session()->removeAutomationResponses(handled);
    return true;
}

void AutomationApplication::dumpAutomationResponses()
{
    const char *where = "AutomationApplication::dumpAutomationResponses()";
    qDebug() << "AutomationApplication::dumpAutomationResponses(): begin";
    // Nothing may leave this method: sendReceiveEnd calls it before it emits sendReceiveFinished,
    // and an exception passing through would suppress that signal.
    try {
        if (!dumpPendingAutomationResponses())
            return;
    } catch (const std::bad_alloc &e) {
        // This handler has to stand before the one for std::exception, its base class, which would
        // otherwise catch the case first.
        ExceptionHandler::instance()->handleException(QStringLiteral("***** Bad Allocation Exception %1 - %2").arg(where, e.what()));
        return;
    } catch (const std::exception &e) {
        ExceptionHandler::instance()->handleException(QStringLiteral("***** Standard Exception %1 - %2").arg(where, e.what()));
        return;
    } catch (...) {
        ExceptionHandler::instance()->handleException(QStringLiteral("***** Generic Exception %1").arg(where));
        return;
    }
    qDebug() << "AutomationApplication::dumpAutomationResponses(): end";
}

namespace {

// Writes the bytes to a new temporary file in the folder and renames it over the target.
bool replaceThrough(const QString &folder, const QString &fileName, const QByteArray &bytes, QString *failure)
{
    // The temporary name starts with the target's name and ends in random characters. In the
    // target's own folder it thus does not end in ".res", so a program that looks for that ending
    // passes over a half-written file.
    QTemporaryFile temp(QDir(folder).filePath(QFileInfo(fileName).fileName() + QStringLiteral(".XXXXXX")));
    temp.setAutoRemove(true);
    // Fails for instance when the folder is missing or not writable. writeToFile then tries the
    // target's folder.
    if (!temp.open()) {
        *failure = QStringLiteral("failed to open ") + temp.fileTemplate();
        return false;
    }
    // Both halves are needed: a write may only reach Qt's buffer, and a full disk then shows up in
    // the flush. The target is untouched when this fails.
    if (temp.write(bytes) != bytes.size() || !temp.flush()) {
        *failure = QStringLiteral("failed to write ") + temp.fileName();
        return false;
    }
    // The file is for other programs to read, so it gets the mode a plain new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // QTemporaryFile makes its file readable by the owner only. With a mask of 022 the mode
    // becomes 0644 (0666 without the group and other write bits). It is set before the rename, so
    // the file never stands under its final name with the narrow mode.
    if (::fchmod(temp.handle(), 0666 & ~mask) != 0) {
        *failure = QStringLiteral("failed to set the mode of ") + temp.fileName();
        return false;
    }
    temp.close();
    // rename(2) replaces the target in one step; QFile::rename would refuse an existing one.
    if (::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(fileName).constData()) != 0) {
        *failure = QStringLiteral("failed to rename from ") + temp.fileName() + QStringLiteral(" to ") + fileName
            + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
        // Auto-remove is still on here, as on the earlier failures, so the temporary file is
        // deleted on return.
        return false;
    }
    // The file now has its final name and the temporary name is gone, so there is nothing left to
    // remove.
    temp.setAutoRemove(false);
    return true;
}

} // namespace

// Returns true only when the complete file is in place under its name; otherwise the old file, if
// there was one, is still there. Failures are logged and exceptions handled here, so callers need
// to look at the result only.
bool AutomationApplication::writeToFile(const QVariant &data, const QString &fileName, const QString &tempDir)
{
    const char *where = "AutomationApplication::writeToFile()";
    qDebug() << "AutomationApplication::writeToFile(): begin";
    try {
        // Text is written as UTF-8 and a byte array as it is. A value of another type leaves this
        // empty and makes an empty file.
        QByteArray bytes;
        if (data.type() == QVariant::String)
            bytes = data.toString().toUtf8();
        else if (data.type() == QVariant::ByteArray)
            bytes = data.toByteArray();
        const QString ownFolder = QFileInfo(fileName).absolutePath();
        // The folder for the temporary file is the caller's choice, else the "tempdir" setting,
        // else the folder of the target.
        QString folder = tempDir.isEmpty() ? IniSettings::instance()->value(QStringLiteral("tempdir")) : tempDir;
        if (folder.isEmpty())
            folder = ownFolder;
        QString failure;
        // Fails at the rename, for example, when "tempdir" is on another disk than the target. The
        // second attempt below covers that and is left out if it would use the same folder again.
        bool done = replaceThrough(folder, fileName, bytes, &failure);
        // A rename cannot cross file systems; the target's own folder is always on the right one.
        if (!done && QFileInfo(folder).absoluteFilePath() != ownFolder) {
            qWarning().noquote() << "AutomationApplication::writeToFile(): " + failure + "; trying the target's folder";
            // The first reason is already logged, so the second attempt may overwrite it.
            done = replaceThrough(ownFolder, fileName, bytes, &failure);
        }
        if (!done) {
            qWarning().noquote() << "AutomationApplication::writeToFile(): " + failure;
            return false;
        }
    } catch (const std::bad_alloc &e) {
        ExceptionHandler::instance()->handleException(QStringLiteral("***** Bad Allocation Exception %1 - %2").arg(where, e.what()));
        return false;
    } catch (const std::exception &e) {
        ExceptionHandler::instance()->handleException(QStringLiteral("***** Standard Exception %1 - %2").arg(where, e.what()));
        return false;
    } catch (...) {
        ExceptionHandler::instance()->handleException(QStringLiteral("***** Generic Exception %1").arg(where));
        return false;
    }
    qDebug() << "AutomationApplication::writeToFile(): end";
    return true;
}

void AutomationApplication::checkDirectories()
{
    qDebug() << "AutomationApplication::checkDirectories(): begin";
    // A folder that cannot be had is warned about and the loop goes on with the next one; the
    // caller is not told.
    for (const char *key : {"indir", "outdir", "tempdir", "reportdir"}) {
        const QString value = IniSettings::instance()->value(QLatin1String(key));
        if (!value.isEmpty() && QFileInfo::exists(value))
            continue;
        // mkdir makes one level only: for "/srv/auto/in" the folder "/srv/auto" must be there
        // already. An unset key is never passed to mkdir and ends in the same warning, with an
        // empty name.
        if (value.isEmpty() || !QDir().mkdir(value))
            qWarning().noquote() << "AutomationApplication::checkDirectories(): failed to create directory " + value;
    }
    qDebug() << "AutomationApplication::checkDirectories(): end";
}

void AutomationApplication::setParallelSendReceive(bool parallel) { communicator()->setParallelizedTasks(parallel); }

void AutomationApplication::sendReceiveTask(const QByteArray &task)
{
    // Set before the base class starts the run, as the end of the run may be signalled before that
    // call returns and sendReceiveEnd reads the flag.
    m_task = true;
    CApplicationBase::sendReceiveTask(task);
}

// Called for negative codes from sendReceiveEnd and slotEnvelopeSent. It puts the communicator's
// last fault into the report and, for a failed TCP connection, starts the mail rules.
void AutomationApplication::reportConnectFault()
{
    const QString fault = communicator()->lastFault();
    //: Connecting to the server failed: %1
    ReportLogger::log(ReportLogger::Error, tr("CONNECTING_TO_SERVER_FAILED_%1").arg(fault));
    // The kind of fault is recognised by its wording, so other faults are reported without a mail.
    if (fault.contains(QLatin1String("failed in tcp_connect()")))
        slotConnectFailed();
}

// Ends a run in a fixed order: base class, connection fault, response files, exit code and finally
// the signal, so a listener that quits the program does so after the files have been written.
void AutomationApplication::sendReceiveEnd(int status)
{
    // A run started from a task has had its end handled by the task itself.
    if (!m_task)
        CApplicationBase::sendReceiveEnd(status);
    // Reset at once, so that the next run counts as a normal one unless sendReceiveTask sets the
    // flag again.
    m_task = false;
    if (status < 0)
        reportConnectFault();
    qDebug() << "AutomationApplication::sendReceiveEnd(): begin";
    // Done after a failed run too, since responses may be pending from before.
    dumpAutomationResponses();
    int code = 0;
    for (const QString &companyId : authorizationModel()->companies()) {
        for (ScriptExchangePlugin *plugin : exchangePluginList(companyId)->toList()) {
            // One plugin cancelled for this reason is enough to make the code 50. The break leaves
            // only the loop over one company's plugins, but as nothing sets the code back to 0,
            // the companies that follow cannot undo it.
            if (plugin->cancelled() && plugin->cancelReason() == 2) {
                code = 50;
                break;
            }
        }
    }
    qDebug() << "AutomationApplication::sendReceiveEnd(): ret=" << code;
    emit sendReceiveFinished(code);
}

// Passes a code straight on to the listeners, without the fault report and response files of
// sendReceiveEnd.
void AutomationApplication::sendReceiveFinishedInternal(int code)
{
    qDebug() << "AutomationApplication::sendReceiveFinishedInternal: code=" << code;
    emit sendReceiveFinished(code);
}

void AutomationApplication::slotConnectFailed()
{
    qDebug() << "AutomationApplication::slotConnectFailed(): mail rules " << m_ruleList.size();
    for (const CRule &rule : qAsConst(m_ruleList)) {
        // The first rule with this condition decides. The return at the end of the loop body keeps
        // later rules from being used, even when this one has no mail address.
        if (!rule.containsCondition(QStringLiteral("connectFailed"), false))
            continue;
        qDebug() << "AutomationApplication::slotConnectFailed(): rule found";
        if (rule.containsAction(QStringLiteral("mailAddress"))) {
            for (const QString &address : rule.action(QStringLiteral("mailAddress")).toStringList())
                //: Quv Zarn automation program
                sendMail(address, tr("QUV_AUTOMATION_PROGRAM"),
                         //: The Quv Zarn automation program could not connect to the server.
                         tr("QUV_AUTOMATION_PROGRAM_RETURNED_AN_ERROR_ERROR_CONNECTING_TO_SERVER"));
        }
        return;
    }
}

void AutomationApplication::sendMail(const QString &receiver, const QString &subject, const QString &contents)
{
    qDebug().noquote() << "AutomationApplication::sendMail(): receiver " + receiver;
    // The user id serves as the sender and is empty if nobody is logged in, which can happen when
    // connecting fails early.
    const CUserEx *user = CUserEx::currentUser();
    Smtp smtp;
    // Without the setting, a mail server on the same machine is used.
    smtp.setMailServer(IniSettings::instance()->value(QStringLiteral("smtpServer"), QStringLiteral("127.0.0.1")));
    const Message message(user ? user->id() : QString(), receiver, subject, contents, QStringList(), QString());
    QString error;
    // Returns only when the mail is sent or has failed, so the run waits for it. A failure is
    // logged and does not change how the run ends.
    if (!smtp.sendBlocking(message, 0, &error))
        qWarning().noquote() << QStringLiteral("AutomationApplication::sendMail(): failed to send mail %1").arg(smtp.lastError());
}

// The program has no logout step: each run ends with the process.
void AutomationApplication::logout(bool force) { Q_UNUSED(force) }

void AutomationApplication::setStatusWait(int msecs) { g_statusWait = msecs; }
int AutomationApplication::statusWait() { return g_statusWait; }
bool AutomationApplication::hasStatusSocket() const { return !m_statusSocket.isNull(); }

// Opens the channel to the parent that started this program. Without it the program works the
// same, only the reports are dropped.
bool AutomationApplication::initStatusSocket(quint16 port)
{
    qDebug() << "AutomationApplication::initStatusSocket: port=" << port;
    // An earlier channel is closed first, so there is at most one at a time.
    delete m_statusSocket.data();
    // The scheduler's run token proves to it that the reports come from the child it started.
    m_statusToken = qgetenv("QUV_TASKSTATUS_TOKEN");
    auto *socket = new HttpSocket(HttpSocket::ModeClient, HttpSocket::ConnectionTcp, this);
    // The connection stays open between reports, which are many and small, and the parent's
    // answers come back over it.
    socket->setKeepAlive(HttpSocket::KeepAliveOpen);
    // The parent listens on IPv4 loopback only; "localhost" may resolve to ::1 first, where
    // another program could be listening.
    if (!socket->connectToHostAndWait(QStringLiteral("127.0.0.1"), port, g_statusWait)) {
        qWarning() << "AutomationApplication::initStatusSocket: cannot connect to port" << port;
        // The member is set only after a successful connection, so a failed socket is never used
        // for a report.
        delete socket;
        return false;
    }
    m_statusSocket = socket;
    // The parent can give orders only in its answers to reports; this connection is how a "Stop"
    // gets to statusSocketResponse.
    connect(socket, &HttpSocket::newResponse, this, &AutomationApplication::statusSocketResponse);
    return true;
}

// The channel every report goes through. Each is a POST whose "Action" header names the kind of
// report and whose body, if there is one, is JSON.
void AutomationApplication::sendStatus(const QString &action, const QByteArray &body)
{
    if (!m_statusSocket)
        return;
    QHttpRequestHeader header(QStringLiteral("POST"), QStringLiteral("/"), 1, 1);
    header.setValue(QStringLiteral("Action"), action);
    // Without a token in the environment the header is left out instead of being sent empty.
    if (!m_statusToken.isEmpty())
        header.setValue(QStringLiteral("Task-Token"), QString::fromLatin1(m_statusToken));
    // Most reports leave in the one write of flush; only what the kernel did not take is waited for.
    const bool sent = m_statusSocket->sendRequest(header, body);
    if (sent)
        m_statusSocket->flush();
    // Closes the channel when the request was refused, or when bytes are still left after the
    // flush and do not go out within the waiting time. If the flush took everything, the wait is
    // not entered.
    if (!sent
        || (m_statusSocket->socket() && m_statusSocket->socket()->bytesToWrite() > 0
            && !m_statusSocket->waitForBytesWritten(g_statusWait))) {
        // A parent that does not read would otherwise cost the full wait on every later report,
        // and one that has gone would cost a warning each.
        qWarning() << "AutomationApplication::sendStatus: a report did not leave; the task-status channel is closed";
        HttpSocket *socket = m_statusSocket.data();
        // Cleared before the socket is let go, so a report raised from here on finds no channel
        // and returns at once.
        m_statusSocket.clear();
        socket->disconnect(this);
        // Deleted later and not here, because this code may be running inside a signal of that
        // same socket. Disconnecting it first keeps late answers from arriving.
        socket->deleteLater();
    }
}

void AutomationApplication::sendStatus(const QString &action, const QVariant &value)
{
    // Tested here as well as in the other overload, so that no JSON is built for a report nobody
    // receives.
    if (m_statusSocket)
        sendStatus(action, JSon::writeToByteArray(value));
}

void AutomationApplication::nextTask(int number, const QString &name)
{
    // Kept even without a socket, as taskStatus and taskName use it later.
    m_taskName = name;
    sendStatus(QStringLiteral("SetTask"), QVariant(QVariantMap{{QStringLiteral("i"), number}, {QStringLiteral("task"), name}}));
}

void AutomationApplication::taskStatus(int s, const QString &taskName)
{
    qDebug().noquote() << "AutomationApplication::taskStatus: " + QString::number(s) + " " + taskName;
    const QString name = taskName.isEmpty() ? m_taskName : taskName;
    // A failed task goes into the run report whether or not a parent is listening. Status 0 is
    // success and is sent to the parent only.
    if (s != 0)
        //: Error %1 while running the task %2
        ReportLogger::log(ReportLogger::Error, tr("ERROR_%1_AT_EXECUTING_TASK_%2").arg(QString::number(s), name));
    if (m_statusSocket)
        sendStatus(QStringLiteral("TaskStatus"), QVariant(QVariantMap{{QStringLiteral("status"), s}, {QStringLiteral("task"), name}}));
    else
        qWarning() << "AutomationApplication::taskStatus: no socket!!";
}

// The last step of loginFailed, and also used by login when the database is being updated.
void AutomationApplication::communicatorLoginFailed(const QString &qsErrorString)
{
    sendStatus(QStringLiteral("LoginFailed"), QVariant(QVariantMap{{QStringLiteral("error"), qsErrorString}}));
}

void AutomationApplication::communicatorConnectFailed() { sendStatus(QStringLiteral("ConnectFailed")); }
void AutomationApplication::communicatorNetworkDown() { sendStatus(QStringLiteral("NetworkDown")); }
void AutomationApplication::communicatorCallBegin() { sendStatus(QStringLiteral("CallBegin")); }
void AutomationApplication::communicatorCallFinished() { sendStatus(QStringLiteral("CallFinished")); }

void AutomationApplication::communicatorSent(int value, int total, const QString &task)
{
    sendStatus(QStringLiteral("Sent"), QVariant(progressBody(value, total, task)));
}
void AutomationApplication::communicatorReceived(int value, int total, const QString &task)
{
    sendStatus(QStringLiteral("Received"), QVariant(progressBody(value, total, task)));
}
void AutomationApplication::communicatorTaskProgress(int value, int total, const QString &task)
{
    sendStatus(QStringLiteral("Progress"), QVariant(progressBody(value, total, task)));
}
// This body and the two below are a bare JSON number, not an object with named fields as for
// "Progress".
void AutomationApplication::communicatorTaskNum(int count) { sendStatus(QStringLiteral("TaskNum"), QVariant(count)); }
void AutomationApplication::communicatorSubtaskNum(int count) { sendStatus(QStringLiteral("SubtaskNum"), QVariant(count)); }
void AutomationApplication::communicatorSubtask(int number) { sendStatus(QStringLiteral("Subtask"), QVariant(number)); }

void AutomationApplication::communicatorFault(const QString &text, const QString &task)
{
    sendStatus(QStringLiteral("SoapFault"), QVariant(QVariantMap{{QStringLiteral("fault"), text}, {QStringLiteral("task"), task}}));
}

void AutomationApplication::communicatorEndpointName(const QString &name)
{
    sendStatus(QStringLiteral("EndpointName"), QVariant(name));
}

// Serves the communicator and the application's own callStatus signal. The text goes into the run
// report first, so it is kept even if the parent does not take it.
void AutomationApplication::slotCallStatus(const QString &qsStatus, bool bError)
{
    ReportLogger::log(bError ? ReportLogger::Error : ReportLogger::Message, qsStatus);
    sendStatus(QStringLiteral("CallStatus"), QVariant(QVariantMap{{QStringLiteral("status"), qsStatus}, {QStringLiteral("error"), bError}}));
}

void AutomationApplication::statusSocketResponse(const QHttpResponseHeader &header, const QByteArray &body)
{
    Q_UNUSED(body)
    qDebug() << "AutomationApplication::statusSocketResponse: begin";
    const QString action = header.value(QStringLiteral("Action"));
    qDebug().noquote() << "AutomationApplication::statusSocketResponse: action=" + action;
    // Ordinary answers without this action need no reaction and are ignored.
    if (action == QLatin1String("Stop")) {
        // Both are needed: the flag marks the application as stopping, and the call reaches the
        // communicator, which may be in the middle of a transfer.
        setStopFlag(true);
        communicator()->stop();
    }
    qDebug() << "AutomationApplication::statusSocketResponse: end";
}

// The counterpart of sendReceiveEnd for documents that were only sent. It writes no response
// files, and the finish signal carries 0 in either case; a negative code shows in the report.
void AutomationApplication::slotEnvelopeSent(int code)
{
    if (code < 0)
        reportConnectFault();
    qDebug() << "AutomationApplication::slotEnvelopeSent(): begin";
    emit sendReceiveFinished(0);
}
