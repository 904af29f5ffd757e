// The administration commands of the automation program on a pseudo-terminal (script from
// util-linux), in a private mount namespace whose /etc/quvzarn holds the settings home.
#include "automationfixture.h"
#include "certificate.h"
#include "databaseentry.h"
#include "inisettings.h"
#include "quvsymetriccrypt.h"
#include "systemfolders.h"
#include "testpki.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// run() passes only "site" with -home, so this path must end in that same folder name.
const char kHome[] = "/etc/quvzarn/site";

// Wraps a word in single quotes for the shell that script -c starts. A quote inside closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
QString quoted(const QString &text)
{
    QString t = text;
    t.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + t + QLatin1Char('\'');
}

// The file the commands write their results to, unlike quvautomation.ini, which prepare() writes
// as their input. Its absence shows that a command changed nothing.
QString mobileIni() { return QLatin1String(kHome) + QStringLiteral("/quvmobileservice.ini"); }

// Reads the file anew on each call, so it sees what the latest run of the program wrote.
QString iniValue(const QString &key)
{
    IniSettings ini;
    ini.readFromFile(mobileIni(), false);
    return ini.value(key);
}

// What one run() brings back for the tests to check.
struct Console
{
    // Stays -1 when the program did not start, and is -1 as well when it did not end normally.
    int exitCode = -1;
    QByteArray text;   // everything the terminal showed
};

} // namespace

// Each test starts from the empty settings home that init() makes, fills a database with
// prepare(), and lets run() type the answers to the program's prompts. The program is a separate
// process, so its effects are checked from outside: the terminal text, the log, the settings file
// and the tables.
class tst_AdminCommands : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void wrongCommand();
    void resetAndShow_data() { QuvTest::addEngineRows(); }
    void resetAndShow();
    void refusedLogins_data();
    void refusedLogins();
    void noAdministratorYet();
    void installCertificate_data() { QuvTest::addEngineRows(); }
    void installCertificate();

private:
    // An administrator "Admin" and a plain user "User", both with the password "s3cret".
    bool prepare(QuvTest::DbFixture &fixture, bool withUsers = true);
    // The program on a terminal that receives the input.
    Console run(const QStringList &arguments, const QByteArray &input);
    QByteArray log() const;

    // Replaced in init(), so each test has its own folder for the log and the certificate file.
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_AdminCommands::init()
{
    // Skipping inside init() skips the test function about to run, before any system folder is
    // touched.
    if (::geteuid() != 0)
        QSKIP("the settings home lies in a private mount namespace, which needs root");
    QString error;
    QVERIFY2(QuvTest::resetPrivateSystemFolders(&error), qPrintable(error));
    QVERIFY(QDir().mkpath(QLatin1String(kHome)));
    m_dir.reset(new QTemporaryDir);
    QUVSymetricCrypt::setKeyFile(QString());
}

// Creates the tables and the settings file in both cases; withUsers = false leaves out the users,
// so that nobody can log in. Returns false at the first step that fails.
bool tst_AdminCommands::prepare(QuvTest::DbFixture &fixture, bool withUsers)
{
    QSqlDatabase db = fixture.checkConnection();
    if (!AutomationTest::createLoginTables(db, fixture.engine())
        || !AutomationTest::writeFile(QLatin1String(kHome) + QStringLiteral("/quvautomation.ini"),
                                      AutomationTest::settingsText(fixture.url(), "logLevel = Debug\n")))
        return false;
    if (!withUsers)
        return true;
    const TestPki::Identity ca = TestPki::makeCa(QStringLiteral("Admin CA"));
    // Incremented before use, so Admin's certificate has serial 11 and User's 12.
    long serial = 10;
    for (const char *name : {"Admin", "User"}) {
        const TestPki::Identity id = TestPki::issue(ca, QString::fromLatin1(name), ++serial);
        const Certificate cert(id.certPem);
        CCertificateEntry entry;
        entry.setId(cert.id());
        entry.setType(4);
        entry.setIssuerName(cert.issuerName());
        entry.setCertificate(id.certPem);
        entry.setSubjectName(cert.subjectName());
        entry.setSerial(cert.serialNumber());
        entry.setValidTo(cert.validTo());
        entry.setCertHash(cert.certHash());
        entry.setPasswordHashHex(cert.passwordHash(QStringLiteral("s3cret")));
        // The two users differ in is_da_capo, 1 for Admin and 0 for User, which the administrator
        // check is tested with. AutomationTest::addCertificateUser does not set that column, so
        // the rows are written here. Ids are lower case ("admin"), while the tests log in with the
        // name "Admin".
        if (!DatabaseEntry::addEntry(db, &entry)
            || !AutomationTest::exec(db, "INSERT INTO quv_users_ex (user_id, user_name, cert_hash, is_da_capo) VALUES (?, ?, ?, ?)",
                                     {QString::fromLatin1(name).toLower(), QString::fromLatin1(name), cert.certHash(),
                                      qstrcmp(name, "Admin") == 0 ? 1 : 0}))
            return false;
    }
    return true;
}

// Runs the program under script, which gives it a pseudo-terminal, so prompts and colours appear
// as an administrator would see them.
Console tst_AdminCommands::run(const QStringList &arguments, const QByteArray &input)
{
    // script -c takes one command line, so the paths and the caller's arguments are quoted, while
    // the fixed words need no quoting.
    QStringList words{quoted(QStringLiteral(QUV_AUTOMATION_PROGRAM)), "-home", "site", "-log", quoted(m_dir->filePath("admin.log"))};
    for (const QString &a : arguments)
        words << quoted(a);
    QProcess process;
    // With -e script returns the program's own exit code; the typescript goes to /dev/null because
    // the same text arrives on standard output.
    process.start(QStringLiteral("script"), {"-q", "-e", "-c", words.join(QLatin1Char(' ')), "/dev/null"});
    Console result;
    if (!process.waitForStarted(10000))
        return result;
    // All answers are sent at once, without waiting for prompts; they must stand in the order in
    // which the program asks, one per line.
    process.write(input);
    process.waitForBytesWritten(5000);
    // A program still waiting for input would hang the test, so it is killed after 30 seconds; the
    // second wait lets QProcess take note of the end, and exitCode becomes -1.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // The program's standard error is the same terminal, so its messages are in this text too.
    result.text = process.readAll();
    return result;
}

// Gives an empty array when the log cannot be opened.
QByteArray tst_AdminCommands::log() const
{
    QFile file(m_dir->filePath("admin.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Commands are compared as they are written; a wrong one asks nobody to log in.
void tst_AdminCommands::wrongCommand()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(prepare(fixture));
    // "Show" differs from the valid "show" only in its capital letter. The input is empty because
    // no prompt is expected.
    const Console c = run({"-proxypassword", "Show"}, QByteArray());
    QVERIFY2(c.text.contains("Wrong Proxy Password command: Show, possible values are: show, reset."), c.text.constData());
    QVERIFY(!c.text.contains("Admin user login name: "));
    QVERIFY(!QFile::exists(mobileIni()));
}

void tst_AdminCommands::resetAndShow()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    // The colour reset sequence after the password anchors the match, so the capture is the whole
    // password and not just its leading letters and digits.
    static const QRegularExpression reset(QStringLiteral("Successfully reset password to ([0-9A-Za-z]*)\x1b\\[0m"));
    QStringList passwords;
    // Two resets, so that the passwords can be compared below and show has an older one it must
    // not return.
    for (int i = 0; i < 2; ++i) {
        const Console c = run({"-proxypassword", "reset"}, "Admin\ns3cret\n");
        QVERIFY2(c.text.contains("Admin user login name: "), c.text.constData());
        const QRegularExpressionMatch m = reset.match(QString::fromUtf8(c.text));
        QVERIFY2(m.hasMatch(), c.text.constData());
        QCOMPARE(m.captured(1).size(), 15);
        passwords << m.captured(1);
        // The file holds the enciphered password, never the clear text.
        const QString stored = iniValue(QStringLiteral("proxyPassword"));
        QVERIFY(!stored.contains(passwords.last()));
        // The stored value is Base64 around the cipher text; deciphering it here must give the
        // password shown on the terminal.
        QCOMPARE(QString::fromUtf8(QUVSymetricCrypt::decrypt(QByteArray::fromBase64(stored.toLatin1()))), passwords.last());
    }
    QVERIFY(passwords.at(0) != passwords.at(1));
    const Console c = run({"-proxypassword", "show"}, "Admin\ns3cret\n");
    QVERIFY2(c.text.contains("Password is " + passwords.last().toUtf8()), c.text.constData());
    // The settings ask for the Debug log level, and even then the new password must not reach the
    // log.
    QVERIFY(!log().contains(passwords.last().toUtf8()));
    // The console commands end without the report's closing line.
    QVERIFY(!c.text.contains("Program finished."));
    QVERIFY(!log().contains("s3cret"));
}

void tst_AdminCommands::refusedLogins_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("answer");
    // The password is right here, so the refusal comes from the missing administrator mark alone.
    QTest::newRow("not an administrator") << QByteArray("User\ns3cret\n") << QByteArray("Only administrator can do that!");
    QTest::newRow("wrong password") << QByteArray("Admin\nwrong\n") << QByteArray("Login failed! Wrong user name or password.");
    // The word ends at the space: "s3cret" is not what was typed.
    QTest::newRow("password with a space") << QByteArray("Admin\ns3c ret\n")
                                           << QByteArray("Login failed! Wrong user name or password.");
}

void tst_AdminCommands::refusedLogins()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, answer);
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(prepare(fixture));
    const Console c = run({"-proxypassword", "reset"}, input);
    QVERIFY2(c.text.contains(answer), c.text.constData());
    QVERIFY(!c.text.contains("Successfully reset"));
    // The settings file would be created by a successful reset, so its absence shows that the
    // refusal came before any write.
    QVERIFY(!QFile::exists(mobileIni()));
}

// Root may act before the installation has an administrator, since nobody could log in.
void tst_AdminCommands::noAdministratorYet()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY(prepare(fixture, false));
    // No answers are supplied: with no administrator in the tables the command has to work without
    // a login.
    const Console c = run({"-proxypassword", "reset"}, QByteArray());
    QVERIFY(!c.text.contains("Admin user login name: "));
    QVERIFY2(c.text.contains("Successfully reset password to "), c.text.constData());
}

// Three runs with the same file: a wrong file password, a successful install, and a repeat that
// must not add a second row.
void tst_AdminCommands::installCertificate()
{
    QUV_TEST_DATABASE(fixture);
    QVERIFY(prepare(fixture));
    const TestPki::Identity ca = TestPki::makeCa(QStringLiteral("Web CA"));
    const TestPki::Identity server = TestPki::issue(ca, QStringLiteral("mobile.example"), 77);
    const QString file = m_dir->filePath(QStringLiteral("server.p12"));
    QVERIFY(AutomationTest::writeFile(file, TestPki::makePkcs12(server, QStringLiteral("p12pw"))));
    // Read from the same identity as the file, to give the id and subject that the program is
    // expected to store.
    const Certificate cert(server.certPem);

    // The third line answers the prompt for the file's password, after the login name and login
    // password.
    Console c = run({"-installhttpscert", file}, "Admin\ns3cret\nwrongpw\n");
    QVERIFY2(c.text.contains("\x1b[31mFailed to load certificate!\x1b[0m"), c.text.constData());

    c = run({"-installhttpscert", file}, "Admin\ns3cret\np12pw\n");
    QVERIFY2(c.text.contains("Insert OK! Certificate id: " + cert.id().toUtf8()), c.text.constData());
    QVERIFY(c.text.contains("Successfully set certificate in " + mobileIni().toUtf8()));
    QCOMPARE(iniValue(QStringLiteral("sslCertificate")), cert.id());
    QSqlDatabase db = fixture.checkConnection();
    QSqlQuery q(db);
    QVERIFY(q.exec("SELECT type, subject_name FROM quv_certificate_store WHERE id = '" + cert.id() + "'"));
    QVERIFY(q.next());
    // Server certificates are stored as type 5, while prepare() gives the users' certificates type
    // 4; the count at the end relies on this to leave the users out.
    QCOMPARE(q.value(0).toInt(), 5);
    QVERIFY(q.exec("SELECT value FROM quv_ini_settings WHERE ini_name = 'quvmobileservice' AND key_name = 'sslCertificate'"));
    QVERIFY(q.next());
    // The table row holds id and subject joined by a bar, whereas the settings file holds the bare
    // id.
    QCOMPARE(q.value(0).toString(), cert.id() + QLatin1Char('|') + cert.subjectName());

    c = run({"-installhttpscert", file}, "Admin\ns3cret\np12pw\n");
    QVERIFY2(c.text.contains("This certificate id=\"" + cert.id().toUtf8() + "\" has already been inserted!"),
             c.text.constData());
    QVERIFY(q.exec("SELECT COUNT(*) FROM quv_certificate_store WHERE type = 5"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    QVERIFY(!log().contains("p12pw"));
}

QTEST_GUILESS_MAIN(tst_AdminCommands)
#include "tst_admincommands.moc"
