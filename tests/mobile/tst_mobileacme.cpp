// The automatic server certificate of the mobile service program, with a scripted ACME client
// beside it: the client's command line and environment, the challenge served while it runs,
// the rows and the setting it leaves, the TLS listener it opens, and the ways a run fails; on
// both engines, in a private mount namespace.
#include "mobileprogram.h"

#include "../envelope/certificatestore.h"
#include "certificate.h"
#include "databaseentry.h"
#include "testpki.h"

#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// It ends in a newline because settings() puts its extra lines directly behind it.
const QByteArray ProxyPassword = "proxyPassword = cHJveHk=\n";

// Refused at once when nothing listens (a request would wait for its connection first).
bool listening(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(5000);
}

// lstat() does not follow a link, so a link reports its own mode and not its target's. The mask
// keeps the setuid, setgid and sticky bits as well, so a comparison with 0600 also demands that
// none of those is set. A missing file gives -1, which equals no mode.
int fileMode(const QString &path)
{
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

// Qt Test calls init() before and cleanup() after each data row, so every row gets its own
// directories and ports. A test writes the settings with f.configure(), tells the client what to
// do with script(), starts the program with environment(), waits for the end of the run in the
// log, and then checks the files, the rows and the ports.
class tst_MobileAcme : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { f.cleanup(); }
    void renewal_data() { QuvTest::addEngineRows(); }
    void renewal();
    void failedRun_data();
    void failedRun();
    void tlsPortTaken_data() { QuvTest::addEngineRows(); }
    void tlsPortTaken();
    void rowNotAdded_data() { QuvTest::addEngineRows(); }
    void rowNotAdded();
    void challengeDirectoryRefused_data();
    void challengeDirectoryRefused();

private:
    // The meeting point of test and client: script() puts the client's input here, and the client
    // leaves its argv, env and challenge files here for the checks.
    QString fakeDir() const { return f.dir() + QStringLiteral("/acme"); }
    QString tmpDir() const { return f.dir() + QStringLiteral("/tmp"); }
    // It lies below TMPDIR, so the program must be started with environment() for the service to
    // work here. init() makes only tmpDir(); this directory is left to the service, or to a test
    // that wants it to exist beforehand.
    QString challengeDir() const { return tmpDir() + QStringLiteral("/quvacme"); }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = f.environment();
        env.insert(QStringLiteral("QUV_FAKE_ACME_DIR"), fakeDir());
        env.insert(QStringLiteral("TMPDIR"), tmpDir());
        return env;
    }
    // The service's settings: both ports, ACME on, the public address on the test domain.
    QByteArray settings(const QByteArray &extra = QByteArray()) const
    {
        // The host in mobileServer is the domain the client is expected to get after -D. The extra
        // text comes last and is added as it is, so callers end each of its lines with a newline.
        return "mobileHttpPort = " + QByteArray::number(plain) + "\nmobileHttpsPort = " + QByteArray::number(secure)
            + "\nuseLetsEncryptCertificate = true\nmobileServer = https://acme.test:" + QByteArray::number(secure)
            + "\ninitialPoolSize = 1\n" + ProxyPassword + extra;
    }
    // What the scripted client leaves on success: the key and the certificate with its chain.
    void script(const TestPki::Identity &leaf, const TestPki::Identity &issuer, const QByteArray &mode = QByteArray())
    {
        ShellFixture::writeFile(fakeDir() + QStringLiteral("/key.pem"), leaf.keyPem);
        // The leaf goes first and its issuer second; renewal() expects the stored certificate in
        // this same order, behind the key.
        ShellFixture::writeFile(fakeDir() + QStringLiteral("/chain.pem"), leaf.certPem + issuer.certPem);
        // An empty mode is the successful run; failedRun_data() uses exit1 and crash for the
        // others.
        ShellFixture::writeFile(fakeDir() + QStringLiteral("/mode"), mode);
        ShellFixture::writeFile(fakeDir() + QStringLiteral("/port"), QByteArray::number(plain));
    }
    QList<QByteArray> commandLines() const
    {
        // Each line is one run of the client. Splitting leaves an empty element after a final
        // newline, and splitting an empty text gives a single empty element; with those removed,
        // no run at all gives an empty list.
        QList<QByteArray> lines = ShellFixture::readFile(fakeDir() + QStringLiteral("/argv")).split('\n');
        lines.removeAll(QByteArray());
        return lines;
    }
    QByteArray expectedCommandLine(const char *account) const
    {
        // The doubled backslash yields the two characters \n between arguments, not a line break,
        // so a whole command line stays on one line of the argv file. The account option is -u for
        // a new account and -U for an existing one; both are followed by the same account key
        // file.
        const QByteArray dir = QFile::encodeName(challengeDir());
        return "sign\\n-c\\n-D\\nacme.test\\n-P\\n" + dir + "\\n-k\\n" + dir + "/mobile_certificate.key\\n-o\\n" + dir
            + "/mobile_certificate.crt\\n" + account + "\\n" + dir + "/mobile_certificate.user.key";
    }
    // Runs of earlier starts are in the same log files.
    static bool waitForRunEnd(MobileProgram &program, int count = 1)
    {
        // Because of that, count is the total over all starts of a test: after one finished run,
        // waiting for the next needs 2, since 1 would be met at once by the old line.
        return ServiceFixture::waitFor(
            [&] { return program.log().count("MobileService::renewCertificateFinished: end") >= count; }, 30000);
    }
    static int status(int port, const QByteArray &path)
    {
        // A request that fails gives 0, which matches none of the expected codes, so a dead port
        // cannot pass for a 403 or 404.
        QHttpResponseHeader header;
        return MobileProgram::request(port, "GET " + path + " HTTP/1.1\r\nHost: acme.test\r\n\r\n", &header)
            ? header.statusCode() : 0;
    }
    static QList<QVariantMap> storeRows(QuvTest::DbFixture &db)
    {
        return ServiceFixture::rows(db.checkConnection(),
                                    QStringLiteral("select id, type, subject_name from quv_certificate_store order by id"));
    }
    // Connects to the TLS port with the openssl tool, with the given root as CA file, and returns
    // everything it prints, both channels merged. With -verify_return_error a chain that does not
    // verify ends in a nonzero code; -showcerts prints each certificate the server sends, so
    // callers can count them.
    QByteArray serverChain(const TestPki::Identity &root, int *code)
    {
        const QString rootFile = f.dir() + QStringLiteral("/root.pem");
        ShellFixture::writeFile(rootFile, root.certPem);
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(secure),
                       QStringLiteral("-CAfile"), rootFile, QStringLiteral("-verify_return_error"), QStringLiteral("-showcerts")});
        // s_client keeps the connection open while it can read input; the end of input lets it
        // finish after the handshake instead of running into the timeout.
        openssl.closeWriteChannel();
        openssl.waitForFinished(30000);
        *code = openssl.exitCode();
        return openssl.readAll();
    }

    MobileFixture f;
    // Chosen anew by init(); settings() and script() both use them, so the service and the client
    // agree on the plain port.
    int plain = 0;
    int secure = 0;
};

void tst_MobileAcme::init()
{
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    // The client stands beside the program under the name the service starts when acmeClientPath
    // is not set; renewal() finds this very path in the log.
    QVERIFY(QFile::copy(QStringLiteral(QUV_FAKES_BIN_DIR "/acme-client"), f.programDir() + QStringLiteral("/acme-client")));
    QVERIFY(QFile::setPermissions(f.programDir() + QStringLiteral("/acme-client"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QDir().mkpath(fakeDir()));
    QVERIFY(QDir().mkpath(tmpDir()));
    plain = MobileFixture::freePort();
    // Picked with the first port excluded, so the two listeners cannot be given the same number.
    secure = MobileFixture::freePortBesides(plain);
}

// Two runs: the first makes the account, the second uses it; each server certificate gets a row,
// the issuer they share one row.
void tst_MobileAcme::renewal()
{
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("Acme Root"));
    // The issuer is certified by the root, so a peer that knows only the root can verify the leaf
    // only if the server sends the issuer too. serverChain() relies on this.
    const TestPki::Identity issuer = TestPki::crossCertify(TestPki::makeCa(QStringLiteral("Acme Issuer")), root);
    // Both certificates are for the same name and issuer but have different ids, so the second run
    // adds a leaf row and does not collide with the first.
    const TestPki::Identity first = TestPki::issue(issuer, QStringLiteral("acme.test"), 11);
    const TestPki::Identity second = TestPki::issue(issuer, QStringLiteral("acme.test"), 12);
    const QByteArray acmeSettings = "acmeDirectoryUrl = https://127.0.0.1:1/dir\nacmeEmail = ops@acme.test\n"
                                    "acmeCaBundle = /etc/acme/bundle.pem\n";
    f.configure(db, settings(acmeSettings));
    script(first, issuer);
    {
        // The block ends the program object's life before the next start, which uses the same
        // ports and home directory.
        MobileProgram program(f);
        QVERIFY2(program.start(environment()), program.log().right(3000).constData());
        QVERIFY2(waitForRunEnd(program), program.log().right(3000).constData());
        const QByteArray log = program.log();
        QCOMPARE(commandLines(), QList<QByteArray>{expectedCommandLine("-u")});
        QVERIFY2(log.contains("AcmeClientWrapper::start: " + QFile::encodeName(f.programDir()) + "/acme-client sign -c -D acme.test -P "
                              + QFile::encodeName(challengeDir()) + " -k "),
                 log.right(3000).constData());
        QVERIFY(log.contains("AcmeClientWrapper::setDomain: acme.test"));
        QVERIFY(log.contains("AcmeClientWrapper::processFinished: exitCode=0, exitStatus0"));
        // The client writes down the environment it was given, which shows that the three settings
        // reach it as variables and not as arguments.
        QCOMPARE(ShellFixture::readFile(fakeDir() + QStringLiteral("/env")),
                 QByteArray("QUV_ACME_DIRECTORY_URL=https://127.0.0.1:1/dir\nQUV_ACME_EMAIL=ops@acme.test\n"
                            "QUV_ACME_CA_BUNDLE=/etc/acme/bundle.pem\n"));
        // The token went out on the plain port while the client ran, with every other handler off.
        QCOMPARE(ShellFixture::readFile(fakeDir() + QStringLiteral("/challenge")),
                 QByteArray("HTTP/1.1 200 \nfaketoken.thumbprint"));

        // The id is computed from the leaf's DER form. It must be the same in the store and in the
        // setting, which holds the id, a bar and the subject name.
        const QString id = Certificate(first.certDer).id();
        const QList<QVariantMap> rows = storeRows(db);
        // One row for the leaf and one for the issuer. The root is not in the client's chain file,
        // so it gets none.
        QCOMPARE(rows.size(), 2);
        for (const QVariantMap &row : rows)
            QCOMPARE(row.value(QStringLiteral("type")).toInt(), 5);
        CCertificateEntry stored;
        stored.setId(id);
        QVERIFY(DatabaseEntry::findEntry(store, &stored, QStringList{QStringLiteral("id")}));
        // Key, leaf and issuer are kept together in the leaf's entry, which is all a later start
        // needs to serve the full chain.
        QCOMPARE(stored.certificate(), first.keyPem + first.certPem + issuer.certPem);
        const QByteArray ini = ShellFixture::readFile(f.home() + QStringLiteral("/quvmobileservice.ini"));
        QVERIFY2(ini.contains("sslCertificate = " + id.toUtf8() + "|" + stored.subjectName().toUtf8() + "\n"), ini.constData());

        int code = -1;
        const QByteArray shown = serverChain(root, &code);
        QVERIFY2(code == 0 && shown.contains("Verify return code: 0 (ok)"), shown.constData());
        // The leaf and the issuer; the root comes only from the CA file on the peer's side.
        QCOMPARE(shown.count("-----BEGIN CERTIFICATE-----"), 2);
        QVERIFY(shown.contains("CN = Acme Issuer"));
        // All handlers on again, the challenge handler off; the plain port it found open stays.
        QCOMPARE(status(plain, "/"), 200);
        ShellFixture::writeFile(challengeDir() + QStringLiteral("/.well-known/acme-challenge/late"), "late");
        // The file exists, so the 404 comes from the handler being off. A 403 here would mean that
        // the other handlers were still off, as failedRun() sees it.
        QCOMPARE(status(plain, "/.well-known/acme-challenge/late"), 404);

        // Once stored, the key and the certificate are removed from the directory. The account key
        // stays, because the next run names it again with -U.
        QVERIFY(!QFileInfo::exists(challengeDir() + QStringLiteral("/mobile_certificate.key")));
        QVERIFY(!QFileInfo::exists(challengeDir() + QStringLiteral("/mobile_certificate.crt")));
        QCOMPARE(fileMode(challengeDir() + QStringLiteral("/mobile_certificate.user.key")), 0600);
        QCOMPARE(fileMode(challengeDir()), 0700);
        QCOMPARE(program.terminate(), 0);
    }

    // The stored certificate is what the next start uses.
    {
        MobileProgram program(f);
        QVERIFY2(program.start(environment()), program.log().right(3000).constData());
        // Still the single line of the first start: the client was not run again.
        QCOMPARE(commandLines().size(), 1);
        int code = -1;
        // The order matters: serverChain() sets code, and only then does the right-hand side read
        // it.
        QVERIFY(serverChain(root, &code).contains("CN = acme.test") && code == 0);
        QCOMPARE(program.terminate(), 0);
    }

    // These settings name no sslCertificate, so the service asks for a certificate again. The
    // three ACME settings are gone too, which the empty values in the env file show.
    f.configure(db, settings());
    script(second, issuer);
    MobileProgram program(f);
    QVERIFY2(program.start(environment()), program.log().right(3000).constData());
    // Two end lines in all: one from the first start, none from the second, one from this one.
    QVERIFY2(waitForRunEnd(program, 2), program.log().right(3000).constData());
    QCOMPARE(commandLines(), (QList<QByteArray>{expectedCommandLine("-u"), expectedCommandLine("-U")}));
    QCOMPARE(ShellFixture::readFile(fakeDir() + QStringLiteral("/env")),
             QByteArray("QUV_ACME_DIRECTORY_URL=\nQUV_ACME_EMAIL=\nQUV_ACME_CA_BUNDLE=\n"));
    // The two rows of the first run and the new leaf; the issuer is already there and is not added
    // twice.
    QCOMPARE(storeRows(db).size(), 3);
    const QByteArray ini = ShellFixture::readFile(f.home() + QStringLiteral("/quvmobileservice.ini"));
    QVERIFY2(ini.contains("sslCertificate = " + Certificate(second.certDer).id().toUtf8() + "|"), (ini + program.log().right(5000)).constData());
    QCOMPARE(program.terminate(), 0);
}

// A run that fails stores nothing, switches the challenge handler off and leaves the listeners as
// they were: the plain port stays open when the start opened it and closes again when the run
// opened it (the start listens on the -port option instead).
void tst_MobileAcme::failedRun_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<bool>("portOption");
    QTest::addColumn<QByteArray>("logged");
    for (const char *engine : {"sqlite", "postgresql"}) {
        // The engine is already streamed in, so each row goes on with mode, extra, portOption and
        // logged. The name gets the engine as a suffix, as in "exit 1 sqlite".
        auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow((QByteArray(name) + " " + engine).constData()) << QString::fromLatin1(engine);
        };
        // The number after exitStatus is QProcess::ExitStatus: 0 for a normal exit, 1 for a crash.
        // A client that returns 1 therefore still logs exitStatus0.
        row("exit 1") << QByteArray("exit1") << QByteArray() << false
                       << QByteArray("AcmeClientWrapper::processFinished: exitCode=1, exitStatus0");
        // A configured row that is not in the store counts as no certificate.
        row("unknown certificate") << QByteArray("exit1") << QByteArray("sslCertificate = nosuch|Old server\n") << false
                                   << QByteArray("AcmeClientWrapper::processFinished: exitCode=1, exitStatus0");
        // Only the status is matched; the exit code of a crashed process carries no meaning.
        row("crash") << QByteArray("crash") << QByteArray() << false
                      << QByteArray(", exitStatus1");
        row("crash, port opened by the run") << QByteArray("crash") << QByteArray() << true
                                              << QByteArray(", exitStatus1");
        // Error 0 is QProcess::FailedToStart. The empty mode tells failedRun() that the client
        // never runs, so it expects no command line instead of a challenge.
        row("missing program") << QByteArray() << QByteArray("acmeClientPath = /nonexistent/acme-client\n") << false
                                << QByteArray("AcmeClientWrapper::processErrorOccurred: error=0");
        row("missing program, port opened by the run")
            << QByteArray() << QByteArray("acmeClientPath = /nonexistent/acme-client\n") << true
            << QByteArray("AcmeClientWrapper::processErrorOccurred: error=0");
        // Never looked up on PATH, where a client of that name stands.
        row("relative path") << QByteArray() << QByteArray("acmeClientPath = acme-client\n") << false
                              << QByteArray("the ACME client must be given by an absolute path: acme-client");
    }
}

void tst_MobileAcme::failedRun()
{
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, extra);
    QFETCH(bool, portOption);
    QFETCH(QByteArray, logged);
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("Acme Root"));
    const TestPki::Identity leaf = TestPki::issue(root, QStringLiteral("acme.test"), 11);
    f.configure(db, settings(extra));
    script(leaf, root, mode);
    const int option = portOption ? MobileFixture::freePortBesides(secure) : 0;
    QProcessEnvironment env = environment();
    // Puts a working client first on PATH. If the service did look the relative name up, the
    // client would start and commandLines() would not be empty.
    env.insert(QStringLiteral("PATH"), QStringLiteral(QUV_FAKES_BIN_DIR ":") + env.value(QStringLiteral("PATH")));
    // Taken after configure() and before the start, so the later comparison shows that the failed
    // run did not change a byte of the settings.
    const QByteArray ini = ShellFixture::readFile(f.home() + QStringLiteral("/quvmobileservice.ini"));
    MobileProgram program(f);
    QVERIFY2(program.start(env, portOption ? QStringList{QStringLiteral("-port"), QString::number(option)} : QStringList()),
             program.log().right(3000).constData());
    QVERIFY2(waitForRunEnd(program), program.log().right(3000).constData());
    QVERIFY2(program.log().contains(logged), program.log().right(3000).constData());
    // A client that ran has fetched the challenge before it failed, so the failure comes after the
    // plain port was in use.
    if (!mode.isEmpty())
        QVERIFY(ShellFixture::readFile(fakeDir() + QStringLiteral("/challenge")).startsWith("HTTP/1.1 200 "));
    else
        QVERIFY(commandLines().isEmpty());

    QVERIFY(storeRows(db).isEmpty());
    QCOMPARE(ShellFixture::readFile(f.home() + QStringLiteral("/quvmobileservice.ini")), ini);
    QVERIFY(!listening(secure));
    if (portOption) {
        // Polled, because the port may close only after the end line is in the log. The -port
        // listener must survive this, and it answers 403 since the handlers are still off.
        QVERIFY(ServiceFixture::waitFor([&] { return !listening(plain); }));
        QCOMPARE(status(option, "/"), 403);
    } else {
        // Still open, every handler still off, the challenge handler too.
        QDir().mkpath(challengeDir() + QStringLiteral("/.well-known/acme-challenge"));
        ShellFixture::writeFile(challengeDir() + QStringLiteral("/.well-known/acme-challenge/late"), "late");
        // With the file in place, 403 and not its content shows that the challenge handler was
        // switched off again after the run.
        QCOMPARE(status(plain, "/.well-known/acme-challenge/late"), 403);
    }
    QCOMPARE(program.terminate(), 0);
}

// The certificate is stored but the TLS listener cannot open: the service says so and ends.
void tst_MobileAcme::tlsPortTaken()
{
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    // Holds the TLS port on all interfaces until the test returns, so the service cannot bind it
    // at any time during the run.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, quint16(secure)));
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("Acme Root"));
    f.configure(db, settings());
    script(TestPki::issue(root, QStringLiteral("acme.test"), 11), root);
    MobileProgram program(f);
    QVERIFY2(program.start(environment()), program.log().right(3000).constData());
    // No terminate() here: the program has to end by itself.
    QVERIFY2(program.waitForEnd(30000), program.log().right(3000).constData());
    QVERIFY(program.log().contains("MobileService::renewCertificateFinished: Multiplexer start failed!"));
    // The leaf and the root, which script() was given as the issuer. Both rows stay although the
    // listener failed, as storing comes before opening the port.
    QCOMPARE(storeRows(db).size(), 2);
}

// The new row cannot be added (its id is taken): as a failed run, and the run's key and
// certificate stay where the client left them.
void tst_MobileAcme::rowNotAdded()
{
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("Acme Root"));
    const TestPki::Identity leaf = TestPki::issue(root, QStringLiteral("acme.test"), 11);
    DatabaseEntry::setCompressBlobs(true);
    // Takes the id the service will compute for the new leaf, so adding its row must fail on the
    // duplicate.
    QVERIFY(addStoreRow(store, Certificate(leaf.certDer).id(), 1, "taken"));
    f.configure(db, settings());
    script(leaf, root);
    MobileProgram program(f);
    QVERIFY2(program.start(environment()), program.log().right(3000).constData());
    QVERIFY2(waitForRunEnd(program), program.log().right(3000).constData());
    QVERIFY(program.log().contains("MobileService::renewCertificateFinished: the certificate cannot be stored"));
    // Only the row put in above: the issuer's row is not left behind either when the leaf cannot
    // be stored.
    QCOMPARE(storeRows(db).size(), 1);
    // The key exists nowhere else at this point, unlike after a successful run, where the store
    // has it and the file is removed.
    QCOMPARE(ShellFixture::readFile(challengeDir() + QStringLiteral("/mobile_certificate.key")), leaf.keyPem);
    QCOMPARE(fileMode(challengeDir() + QStringLiteral("/mobile_certificate.key")), 0600);
    QVERIFY(QFileInfo::exists(challengeDir() + QStringLiteral("/mobile_certificate.crt")));
    QVERIFY(!ShellFixture::readFile(f.home() + QStringLiteral("/quvmobileservice.ini")).contains("sslCertificate"));
    QVERIFY(!listening(secure));
    QCOMPARE(status(plain, "/"), 403);
    QCOMPARE(program.terminate(), 0);
}

// A challenge directory that someone else made first is not used: the client does not run.
void tst_MobileAcme::challengeDirectoryRefused_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("link");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("link") << "sqlite" << true << QByteArray("is not a directory of its own");
    QTest::newRow("other owner") << "sqlite" << false << QByteArray("belongs to another user");
}

void tst_MobileAcme::challengeDirectoryRefused()
{
    QFETCH(bool, link);
    QFETCH(QByteArray, logged);
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    const QString elsewhere = f.dir() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    if (link) {
        // Anything written through the link would land in the other directory, which is why that
        // one must still be empty at the end.
        QVERIFY(QFile::link(elsewhere, challengeDir()));
    } else {
        QVERIFY(QDir().mkpath(challengeDir()));
        // Giving a directory to another user needs the privilege to do so; without it the row
        // fails here, before the program starts.
        QVERIFY(::chown(QFile::encodeName(challengeDir()).constData(), 65534, 65534) == 0);
    }
    const TestPki::Identity root = TestPki::makeCa(QStringLiteral("Acme Root"));
    f.configure(db, settings());
    script(TestPki::issue(root, QStringLiteral("acme.test"), 11), root);
    MobileProgram program(f);
    QVERIFY2(program.start(environment()), program.log().right(3000).constData());
    // A refused run also writes its end line, so the wait works although no client was started.
    QVERIFY2(waitForRunEnd(program), program.log().right(3000).constData());
    QVERIFY2(program.log().contains(logged), program.log().right(3000).constData());
    QVERIFY(commandLines().isEmpty());
    QVERIFY(QDir(elsewhere).isEmpty());
    QVERIFY(storeRows(db).isEmpty());
    QCOMPARE(program.terminate(), 0);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_MobileAcme)
#include "tst_mobileacme.moc"
