// The automation program's login: certificate login of a named user over the certificate store,
// the system user, the organisational assignments and the web-service credential check.
#include "authorizationmodel.h"
#include "automationapplication.h"
#include "automationfixture.h"
#include "ccertificateentry.h"
#include "certificate.h"
#include "clientbasetables.h"
#include "csession.h"
#include "cuserex.h"
#include "databaseentry.h"
#include "dbfixture.h"
#include "emailmessagingplugin.h"
#include "json.h"
#include "logcapture.h"
#include "messengerobject.h"
#include "quvsymetriccrypt.h"
#include "reportlogger.h"
#include "testpki.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

// Runs the login of AutomationApplication against test databases and checks what it leaves behind:
// the current user, the report, the log and the message to a parent process. The database tests
// call prepare() first, which connects the application's session and writes a user, a certificate
// and a small organisation tree; the login then reads those rows. assignments() instead fills the
// authorization model by hand and needs no database. The test certificates are made once in
// initTestCase(), while init() resets the crypt key file and the report before each data row. The
// current user and the report sit behind static calls, so they can outlive a single application
// object.
class tst_Login : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void namedUserLogsIn_data() { QuvTest::addEngineRows(); }
    void namedUserLogsIn();
    void refusals_data();
    void refusals();
    void lockedForUpdatingIsReported_data() { QuvTest::addEngineRows(); }
    void lockedForUpdatingIsReported();
    void emptyUserIdIsTheSystemUser_data() { QuvTest::addEngineRows(); }
    void emptyUserIdIsTheSystemUser();
    void assignments_data();
    void assignments();
    void replacedUsersAreRead_data() { QuvTest::addEngineRows(); }
    void replacedUsersAreRead();
    void authorizeScriptMethod_data();
    void authorizeScriptMethod();

private:
    // Tables as the layer defines them, one user with one certificate per fixture.
    bool prepare(const QuvTest::DbFixture &fixture, AutomationApplication &app, const QString &userId,
                 const TestPki::Identity &id, const QByteArray &storedCert = QByteArray());

    QTemporaryDir m_dir;
    // m_ca signs the certificates of this test. m_valid is shared between the tests and must stay
    // unchanged, so refusals() works on a copy when a row needs another validity.
    TestPki::Identity m_ca;
    TestPki::Identity m_valid;
};

void tst_Login::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_ca = TestPki::makeCa(QStringLiteral("Login CA"));
    m_valid = TestPki::issue(m_ca, QStringLiteral("Login User"), 0x51);
}

void tst_Login::init()
{
    // Nothing here creates this file, so the tests run without a crypt key file and do not depend
    // on one set up on the machine. Qt Test calls init() before each data row, not just once for
    // each test function.
    QUVSymetricCrypt::setKeyFile(m_dir.filePath(QStringLiteral("absent-crypt.key")));
    ReportLogger::clear();
}

// The key file is a static setting that still names a path inside m_dir, a folder that goes away
// with the test object.
void tst_Login::cleanupTestCase() { QUVSymetricCrypt::setKeyFile(QString()); }

// Gives false at the first step that fails, so callers wrap it in QVERIFY. The connection has to
// come first, since the tables and rows are written through the session's own database. storedCert
// is left empty except for the garbled rows of refusals(), which pass a broken certificate text.
bool tst_Login::prepare(const QuvTest::DbFixture &fixture, AutomationApplication &app, const QString &userId,
                        const TestPki::Identity &id, const QByteArray &storedCert)
{
    if (!app.session()->dbConnect(QUrl(fixture.url())))
        return false;
    QSqlDatabase db = app.session()->database();
    if (!AutomationTest::createLoginTables(db, fixture.engine()))
        return false;
    // The chain stops at the first failed insert. The tree is C1, below it U1, below that W1, and
    // the user sits at W1, the one unit with permissions (invoice: 7). The user "other" gets a
    // certificate hash but no certificate of its own in the store, which the "no store row" case
    // of refusals() relies on.
    return AutomationTest::addCertificateUser(db, userId, QStringLiteral("Named"), QStringLiteral("C1"), id.certPem, storedCert)
        // A second user whose certificate must not serve the first.
        && AutomationTest::exec(db, "INSERT INTO quv_users_ex (user_id, user_name, company_id, cert_hash) VALUES (?, ?, ?, ?)",
                                {QStringLiteral("other"), QStringLiteral("Other"), QStringLiteral("C1"), QStringLiteral("nohash")})
        && AutomationTest::exec(db, "INSERT INTO quv_org_units (id, parent_id, group_id, unit_type, headquarters, permissions) "
                                    "VALUES ('C1', '', 'g-c1', 5, 0, ''), ('U1', 'C1', 'g-u1', 1, 0, ''), "
                                    "('W1', 'U1', 'g-w1', 3, 0, '{\"invoice\": [7]}')")
        && AutomationTest::exec(db, "INSERT INTO quv_org_workplaces (user_id, workplace_id) VALUES (?, 'W1')", {userId})
        && AutomationTest::exec(db, "INSERT INTO quv_document_types (id, name) VALUES ('invoice', 'Invoice'), ('order', 'Order')");
}

void tst_Login::namedUserLogsIn()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    // Both kinds of quote are in the id, so a statement or text built by plain concatenation would
    // break or find no user.
    const QString userId = QStringLiteral("o'brien\"x");
    QVERIFY(prepare(fixture, app, userId, m_valid));
    // The spies and the log capture must exist before login() is called, otherwise they miss what
    // it emits and writes.
    QSignalSpy loggedIn(&app, &CApplicationBase::loggedIn);
    QSignalSpy complete(&app, &CApplicationBase::loginComplete);
    QuvTest::LogCapture log;
    QVERIFY(app.login(userId, QStringLiteral("s3cret")));
    QVERIFY(app.isLoggedIn());
    CUserEx *user = CUserEx::currentUser();
    QVERIFY(user);
    QCOMPARE(user->id(), userId);
    QCOMPARE(user->companyId(), QString("C1"));
    QCOMPARE(user->cert().certHash(), Certificate(m_valid.certPem).certHash());
    QCOMPARE(user->cert(QStringLiteral("C1")).certHash(), Certificate(m_valid.certPem).certHash());
    // The user's own permissions do not come from the tree: "order" has no entry there, yet both
    // types give the same five numbers.
    for (const char *docType : {"invoice", "order"})
        QCOMPARE(user->permissions().docTypePermissions(docType), (QSet<int>{2, 3, 4, 6, 11}));
    QCOMPARE(user->permissionsOfUser(userId).docTypePermissions("invoice"), QSet<int>{7});
    // C1 itself is stored with empty permissions, so the 7 is collected from W1 two levels below
    // it.
    QCOMPARE(user->permissionsOfCompany("C1").docTypePermissions("invoice"), QSet<int>{7});
    QCOMPARE(user->workplaces(), QSet<QString>{"W1"});
    QCOMPARE(user->organizationUnits(), QSet<QString>{"U1"});
    QCOMPARE(user->companies(), QSet<QString>{"C1"});
    QVERIFY(qobject_cast<EmailMessagingPlugin *>(app.scriptMessagingPlugin("C1")));
    QCOMPARE(app.messengerObject()->docTypeBuffer(), (QStringList{"invoice", "order"}));
    QCOMPARE(loggedIn.size(), 1);
    QCOMPARE(complete.size(), 1);
    QVERIFY(!log.contains(QStringLiteral("s3cret")));
    QVERIFY(!ReportLogger::hasErrors());
}

void tst_Login::refusals_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("validity");   // 0 valid, 1 ends today, -1 ended yesterday
    QTest::addColumn<bool>("garbled");
    QTest::addColumn<QString>("reportKey");   // empty: the login succeeds
    QTest::addColumn<QString>("channelKey");
    struct Row { const char *name; const char *user; const char *password; int validity; bool garbled; const char *report; const char *channel; };
    // An empty report key marks the row as a successful login. "wrong password" differs from the
    // right one just in the case of its last letter. The id with the quote must end like an
    // unknown user: pasted into the SQL text, its condition would be true for every row and some
    // user would be found.
    const Row rows[] = {
        {"last day today", "named", "s3cret", 1, false, "", ""},
        {"expired yesterday", "named", "s3cret", -1, false, "ERROR_AT_LOGIN_CERTIFIKATE_IS_EXPIRED", "CERTIFICATE_IS_EXPIRED"},
        {"unknown user", "nobody", "s3cret", 0, false, "ERROR_AT_LOGIN_SYSTEM_USER_DOES_NOT_EXIST", "SYSTEM_USER_DOESNT_EXIST"},
        {"no store row", "other", "s3cret", 0, false, "ERROR_AT_LOGIN_CANNOT_FIND_CERTIFICATE", "CERTIFICATE_NOT_FOUND"},
        {"wrong password", "named", "s3creT", 0, false, "LOGIN_FAILED_PASSWORD_INCORRECT", "WRONG_PASSWORD"},
        {"empty password", "named", "", 0, false, "LOGIN_FAILED_PASSWORD_INCORRECT", "WRONG_PASSWORD"},
        {"unreadable certificate", "named", "s3cret", 0, true, "ERROR_AT_LOGIN_CANNOT_READ_CERTIFICATE", "FAILED_TO_READ_CERTIFICATE"},
        {"quote in the id is data", "x' OR '1'='1", "s3cret", 0, false, "ERROR_AT_LOGIN_SYSTEM_USER_DOES_NOT_EXIST", "SYSTEM_USER_DOESNT_EXIST"},
    };
    // Each case runs on both engines, which makes 16 rows. The engine is part of the row name to
    // keep the names distinct, as in "sqlite wrong password".
    for (const char *engine : {"sqlite", "postgresql"})
        for (const Row &r : rows)
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(engine, r.name)))
                << engine << r.user << r.password << r.validity << r.garbled << r.report << r.channel;
}

void tst_Login::refusals()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, userId);
    QFETCH(QString, password);
    QFETCH(int, validity);
    QFETCH(bool, garbled);
    QFETCH(QString, reportKey);
    QFETCH(QString, channelKey);
    // Read once, so that both ends of the validity derive from the same moment. On 10 May, the
    // "Today" certificate runs from 10 April to 10 May 23:59:59 and is accepted, while "Yesterday"
    // ended on 9 May at 12:00 and is refused.
    const QDateTime now = QDateTime::currentDateTime();
    TestPki::Identity id = m_valid;
    if (validity == 1)
        id = TestPki::issue(m_ca, "Today", 0x52, now.addDays(-30), QDateTime(now.date(), QTime(23, 59, 59)));
    else if (validity == -1)
        id = TestPki::issue(m_ca, "Yesterday", 0x53, now.addDays(-30), QDateTime(now.date().addDays(-1), QTime(12, 0)));
    AutomationApplication app;
    // The garbled text has a BEGIN line but no END line, so a store row exists and the login has
    // to fail at reading it, not at finding it.
    QVERIFY(prepare(fixture, app, QStringLiteral("named"), id, garbled ? QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n") : QByteArray()));
    // A user left by an earlier test would make the check after the login pass or fail for the
    // wrong reason.
    CUserEx::setCurrentUser(nullptr);
    // A plain listener stands for the parent: the refusal must reach it as "LoginFailed".
    QTcpServer parent;
    // The order matters: the listener needs its port before the application can connect, and the
    // connection must be accepted before login() so that there is a peer to read the refusal from.
    QVERIFY(parent.listen(QHostAddress::LocalHost));
    QVERIFY(app.initStatusSocket(parent.serverPort()));
    QVERIFY(parent.waitForNewConnection(3000));
    QTcpSocket *peer = parent.nextPendingConnection();
    QuvTest::LogCapture log;
    const bool ok = app.login(userId, password);
    QCOMPARE(ok, reportKey.isEmpty());
    QCOMPARE(CUserEx::currentUser() != nullptr, ok);
    if (!ok) {
        // The whole report is compared, so a second message would fail the test too. This works
        // because init() has emptied the report.
        QCOMPARE(ReportLogger::report(), "Error: " + reportKey + "\n");
        QVERIFY(log.contains("AutomationApplication::login(): login failed;"));
    }
    // The empty password is left out because contains() is true for an empty string in any text.
    QVERIFY(password.isEmpty() || (!log.contains(password) && !ReportLogger::report().contains(password)));
    QByteArray sent;
    // The message can arrive in several pieces and QTRY_VERIFY evaluates its expression
    // repeatedly, so each pass appends to what was read before. The collected bytes are needed
    // again for the header check below.
    if (!ok)
        QTRY_VERIFY((sent += peer->readAll()).contains(JSon::writeToByteArray(QVariantMap{{"error", channelKey}})));
    QCOMPARE(sent.contains("\r\nAction: LoginFailed\r\n"), !ok);
}

void tst_Login::lockedForUpdatingIsReported()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app, QStringLiteral("named"), m_valid));
    // The user and password below are right, so it is this row that makes the login fail. It is
    // refused for the named user and for the call without arguments alike.
    QVERIFY(AutomationTest::exec(app.session()->database(),
                                 "INSERT INTO quv_ini_settings (ini_name, key_name, value) VALUES ('quvdatabase', 'updating', '1')"));
    QVERIFY(!app.login(QStringLiteral("named"), QStringLiteral("s3cret")));
    QVERIFY(!app.login());
    QVERIFY(ReportLogger::hasErrors());
    QVERIFY(!app.isLoggedIn());
}

void tst_Login::emptyUserIdIsTheSystemUser()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app, QStringLiteral("named"), m_valid));
    // The password is not the one that the named user logs in with, and the login still succeeds.
    // authorizeScriptMethod() differs here: it refuses an empty user id.
    QVERIFY(app.login(QString(), QStringLiteral("anything")));
    QVERIFY(CUserEx::currentUser());
    QVERIFY(CUserEx::currentUser()->isSystemUser());
}

// Tree: root - C1 (company) - H (headquarters unit) - W (workplace); with a second company below
// the root, the headquarters sees the other units' groups.
void tst_Login::assignments_data()
{
    QTest::addColumn<bool>("secondCompany");
    QTest::addColumn<QSet<QString>>("supervisorGroups");
    QTest::newRow("one child of the root") << false << QSet<QString>();
    // The expected groups are those of H, W and U2, all below C1; the groups of the companies
    // themselves, g-c1 and g-c2, are not among them.
    QTest::newRow("two children of the root") << true << QSet<QString>{"g-h", "g-w", "g-u2"};
}

void tst_Login::assignments()
{
    QFETCH(bool, secondCompany);
    QFETCH(QSet<QString>, supervisorGroups);
    AutomationApplication app;
    AuthorizationModel *model = app.authorizationModel();
    model->addNode("C1", "", "g-c1", CUnitNode::Company);
    model->addNode("H", "C1", "g-h", CUnitNode::OrganizationUnit, true);
    model->addNode("U2", "C1", "g-u2", CUnitNode::OrganizationUnit);
    model->addNode("W", "H", "g-w", CUnitNode::Workplace);
    if (secondCompany)
        model->addNode("C2", "", "g-c2", CUnitNode::Company);
    model->addUser(CUserEx("u", "U"));
    model->addUser(CUserEx("bare", "Bare"));
    model->setWorkplaceIds("u", {"W"});

    CUserEx unknown("x", "X");
    // Neither "x" nor "nobody" is in the model. That counts as success with nothing assigned,
    // whereas "bare" below is in the model without a workplace and gives false.
    QVERIFY(app.readUserAssignments(&unknown, "nobody"));
    QVERIFY(unknown.workplaces().isEmpty() && unknown.companies().isEmpty());

    CUserEx bare("bare", "Bare");
    QVERIFY(!app.readUserAssignments(&bare));
    QVERIFY(bare.workplaces().isEmpty() && bare.companies().isEmpty() && bare.supervisorGroups().isEmpty());

    CUserEx user("u", "U");
    QVERIFY(app.readUserAssignments(&user));
    QCOMPARE(user.workplaces(), QSet<QString>{"W"});
    QCOMPARE(user.workplacesGroups(), QSet<QString>{"g-w"});
    QCOMPARE(user.organizationUnits(), QSet<QString>{"H"});
    QVERIFY(user.isHeadquarters());
    QCOMPARE(user.companies(), QSet<QString>{"C1"});
    QCOMPARE(user.companiesGroups(), QSet<QString>{"g-c1"});
    QCOMPARE(user.supervisorGroups(), supervisorGroups);
    // Without a user object to fill, the call gives false even though "u" is known and has a
    // workplace.
    QVERIFY(!app.readUserAssignments(nullptr, "u"));
}

void tst_Login::replacedUsersAreRead()
{
    QUV_TEST_DATABASE(fixture);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app, QStringLiteral("named"), m_valid));
    QSqlDatabase db = app.session()->database();
    // The replaced user never logs in here and has no certificate hash. These rows must be written
    // before login(), which reads the replacements along with the user's own assignments.
    QVERIFY(AutomationTest::exec(db, "INSERT INTO quv_users_ex (user_id, user_name, company_id, cert_hash) VALUES ('away', 'Away', 'C1', '')"));
    QVERIFY(AutomationTest::exec(db, "INSERT INTO quv_org_units (id, parent_id, group_id, unit_type, headquarters, permissions) "
                                     "VALUES ('W2', 'U1', 'g-w2', 3, 0, '')"));
    QVERIFY(AutomationTest::exec(db, "INSERT INTO quv_org_workplaces (user_id, workplace_id) VALUES ('away', 'W2')"));
    QVERIFY(AutomationTest::exec(db, "INSERT INTO quv_users_replacing (user_id, replaced_user_id, role) VALUES ('named', 'away', 'holiday')"));
    QVERIFY(app.login(QStringLiteral("named"), QStringLiteral("s3cret")));
    CUserEx *user = CUserEx::currentUser();
    // W1 is the user's own workplace and W2 comes from the replaced user: the login joins both
    // sets and keeps the replaced id under its role.
    QCOMPARE(user->workplaces(), (QSet<QString>{"W1", "W2"}));
    QCOMPARE(user->replacingUsers().value("holiday"), QStringList{"away"});
}

void tst_Login::authorizeScriptMethod_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("ok");
    for (const char *engine : {"sqlite", "postgresql"}) {
        QTest::newRow(qPrintable(QString(engine) + " right password")) << engine << "named" << "s3cret" << true;
        QTest::newRow(qPrintable(QString(engine) + " wrong password")) << engine << "named" << "nope" << false;
        QTest::newRow(qPrintable(QString(engine) + " empty user id")) << engine << "" << "s3cret" << false;
        QTest::newRow(qPrintable(QString(engine) + " empty password")) << engine << "named" << "" << false;
    }
}

// The caller starts from true: only proven credentials may leave it so.
void tst_Login::authorizeScriptMethod()
{
    QUV_TEST_DATABASE(fixture);
    QFETCH(QString, userId);
    QFETCH(QString, password);
    QFETCH(bool, ok);
    AutomationApplication app;
    QVERIFY(prepare(fixture, app, QStringLiteral("named"), m_valid));
    bool result = true;
    app.authorizeScriptMethod(userId, password, result);
    QCOMPARE(result, ok);
    // The user object must agree with the flag: after a refusal there is no web-service user that
    // a later call could run as.
    QCOMPARE(app.webServiceUser() != nullptr, ok);
}

QTEST_MAIN(tst_Login)
#include "tst_login.moc"
