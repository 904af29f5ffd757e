// The automatic server certificate end to end: the mobile service program with our ACME client
// (lego underneath) orders a certificate from Debian's pebble ACME test server on loopback,
// which validates the token through the service's plain port; the test domain resolves to the
// loopback address through the /etc/hosts of the test's private mount namespace.
#include "mobileprogram.h"

#include "../envelope/certificatestore.h"
#include "certificate.h"
#include "databaseentry.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <sys/mount.h>

namespace {

// A whole settings line with its own line end, so settings() can append it last without adding
// one.
const QByteArray ProxyPassword = "proxyPassword = cHJveHk=\n";

// Standard error is merged into the returned output, so a failing tool's own message can serve as
// the test's failure text.
QByteArray run(const QString &program, const QStringList &arguments, int *code = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // openssl s_client keeps the connection open until its input ends; without this it would sit
    // there until the 60 second limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        process.kill();
    // A crashed tool reports -1, so callers that compare with 0 see a failure whatever exit code
    // was left behind.
    if (code)
        *code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAll();
}

} // namespace

// Every data row gets its own fixture, hosts mount, ports and pebble process from init(), and
// cleanup() takes them down again. The path and settings helpers read these members, so they give
// usable values only after init() has filled them.
class tst_MobileAcmePebble : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void renewals_data() { QuvTest::addEngineRows(); }
    void renewals();

private:
    // With an empty name this is the directory itself, which is how init() creates it.
    QString work(const QString &name) const { return f.dir() + QStringLiteral("/pebble/") + name; }
    QString challengeDir() const { return f.dir() + QStringLiteral("/tmp/quvacme"); }
    bool startPebble(QString *error);
    // The pebble certificate doubles as the CA bundle because it is self-signed. There is no
    // sslCertificate line here: configuring with this text leaves the service without a
    // certificate, and that makes the next start renew.
    QByteArray settings() const
    {
        return "mobileHttpPort = " + QByteArray::number(plain) + "\nmobileHttpsPort = " + QByteArray::number(secure)
            + "\nuseLetsEncryptCertificate = true\nmobileServer = https://acme.test:" + QByteArray::number(secure)
            + "\nacmeDirectoryUrl = https://127.0.0.1:" + QByteArray::number(acmePort)
            + "/dir\nacmeEmail = ops@acme.test\nacmeCaBundle = " + QFile::encodeName(work(QStringLiteral("tls.pem")))
            + "\ninitialPoolSize = 1\n" + ProxyPassword;
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = f.environment();
        // The challenge directory is looked for below this TMPDIR, so challengeDir() and this path
        // must change together. It stays the same for both starts, so the account key of the first
        // is there for the second.
        env.insert(QStringLiteral("TMPDIR"), f.dir() + QStringLiteral("/tmp"));
        return env;
    }
    // Runs of earlier starts are in the same log files.
    static bool waitForRunEnd(MobileProgram &program, int runs)
    {
        // The end lines are counted over the whole log, so the caller passes the total so far: 1
        // after the first start, 2 after the second, whose log still holds the first line.
        return ServiceFixture::waitFor(
            [&] { return program.log().count("MobileService::renewCertificateFinished: end") >= runs; }, 90000);
    }
    static QList<QVariantMap> storeRows(QuvTest::DbFixture &db)
    {
        return ServiceFixture::rows(db.checkConnection(), QStringLiteral("select id, type from quv_certificate_store order by id"));
    }
    // The chain the HTTPS port shows, checked against pebble's root for the test domain.
    QByteArray verifiedChain(int *code) const
    {
        // The connection goes to the address, while the server name and the host name check use
        // acme.test, so no name lookup is needed here. With -verify_return_error a failed check
        // ends the handshake and gives a non-zero exit code; otherwise s_client would report the
        // error and carry on.
        return run(QStringLiteral("openssl"),
                   {QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(secure),
                    QStringLiteral("-servername"), QStringLiteral("acme.test"), QStringLiteral("-verify_hostname"),
                    QStringLiteral("acme.test"), QStringLiteral("-CAfile"), work(QStringLiteral("root.pem")),
                    QStringLiteral("-verify_return_error"), QStringLiteral("-showcerts")},
                   code);
    }

    MobileFixture f;
    QProcess pebble;
    // The plain and secure ports are written both into the service's settings and into pebble's
    // configuration; the two must agree, or the validation request never reaches the service.
    int plain = 0;
    int secure = 0;
    int acmePort = 0;
    int managementPort = 0;
};

void tst_MobileAcmePebble::init()
{
    // Looked up first, so that a missing tool is named at once instead of showing up later as a
    // timeout.
    for (const char *tool : {"pebble", "lego", "openssl", "curl"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps.sh)").arg(QLatin1String(tool))));
    }
    QString error;
    if (!f.init(&error))
        QFAIL(qPrintable(error));
    // QFile::copy does not overwrite, so this relies on the program directory holding no
    // acme-client yet.
    QVERIFY(QFile::copy(QStringLiteral(QUV_ACME_CLIENT_PROGRAM), f.programDir() + QStringLiteral("/acme-client")));
    QVERIFY(QFile::setPermissions(f.programDir() + QStringLiteral("/acme-client"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QDir().mkpath(f.dir() + QStringLiteral("/tmp")));
    QVERIFY(QDir().mkpath(work(QString())));
    // The fixture has entered the private mount namespace: this hosts file is seen by pebble
    // only, and goes with the namespace.
    ShellFixture::writeFile(work(QStringLiteral("hosts")), "127.0.0.1 localhost acme.test\n::1 localhost\n");
    // The bind mount lays the file over /etc/hosts without touching the one on disk. It has to
    // come after f.init(), which enters the namespace, and before pebble starts and looks up
    // acme.test.
    QVERIFY(::mount(QFile::encodeName(work(QStringLiteral("hosts"))).constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0);
    plain = MobileFixture::freePort();
    secure = MobileFixture::freePortBesides(plain);
    // Nothing listens on the chosen ports yet, so a later draw may return one of them again;
    // drawing repeats until all four differ.
    do {
        acmePort = MobileFixture::freePort();
    } while (acmePort == plain || acmePort == secure);
    do {
        managementPort = MobileFixture::freePort();
    } while (managementPort == plain || managementPort == secure || managementPort == acmePort);
    QVERIFY2(startPebble(&error), qPrintable(error));
}

void tst_MobileAcmePebble::cleanup()
{
    // The same QProcess object starts pebble for the next data row, and QProcess refuses to start
    // while its process is still running, hence the wait after the kill.
    if (pebble.state() != QProcess::NotRunning) {
        pebble.kill();
        pebble.waitForFinished(5000);
    }
    ::umount("/etc/hosts");
    f.cleanup();
}

// Needs the ports and the work directory from init(). On false, error holds the output of the step
// that failed or a short text; on true, root.pem is ready for verifiedChain().
bool tst_MobileAcmePebble::startPebble(QString *error)
{
    // Pebble's own HTTPS certificate, which lego is told to trust.
    int code = 0;
    const QByteArray made = run(QStringLiteral("openssl"),
                                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                                 QStringLiteral("-nodes"), QStringLiteral("-keyout"), work(QStringLiteral("tls.key")),
                                 QStringLiteral("-out"), work(QStringLiteral("tls.pem")), QStringLiteral("-days"), QStringLiteral("2"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                                 QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")},
                                &code);
    if (code != 0) {
        *error = QString::fromLocal8Bit(made);
        return false;
    }
    // httpPort and tlsPort are not ports pebble listens on but those it connects to when it
    // validates a domain, so they are the service's own.
    const QByteArray config = "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + QByteArray::number(acmePort)
        + "\", \"managementListenAddress\": \"127.0.0.1:" + QByteArray::number(managementPort) + "\", \"certificate\": \""
        + QFile::encodeName(work(QStringLiteral("tls.pem"))) + "\", \"privateKey\": \""
        + QFile::encodeName(work(QStringLiteral("tls.key"))) + "\", \"httpPort\": " + QByteArray::number(plain)
        + ", \"tlsPort\": " + QByteArray::number(secure) + ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false}}\n";
    ShellFixture::writeFile(work(QStringLiteral("pebble.json")), config);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Pebble otherwise waits a random time before each validation.
    env.insert(QStringLiteral("PEBBLE_VA_NOSLEEP"), QStringLiteral("1"));
    // Pebble by default rejects a share of good nonces to exercise client retries; 0 turns that
    // off and keeps the run predictable.
    env.insert(QStringLiteral("PEBBLE_WFE_NONCEREJECT"), QStringLiteral("0"));
    pebble.setProcessEnvironment(env);
    pebble.setProcessChannelMode(QProcess::MergedChannels);
    // Written to a file, the output cannot fill a pipe that nobody reads during the test, and
    // failure messages can quote it.
    pebble.setStandardOutputFile(work(QStringLiteral("pebble.log")));
    pebble.start(QStringLiteral("pebble"), {QStringLiteral("-config"), work(QStringLiteral("pebble.json"))});
    // This only tells that the process was launched; whether it answers is found out by the
    // polling below.
    if (!pebble.waitForStarted(10000)) {
        *error = QStringLiteral("pebble does not start");
        return false;
    }
    // Its root, made anew at every start, from the management interface once that answers.
    QByteArray root;
    // The wait also ends when pebble is seen to have exited, so a rejected configuration need not
    // use up the 20 seconds. For that reason the content of root decides afterwards, not the
    // result of the wait.
    ServiceFixture::waitFor([&] {
        root = run(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("--cacert"), work(QStringLiteral("tls.pem")),
                                            QStringLiteral("https://127.0.0.1:%1/roots/0").arg(managementPort)});
        return root.contains("-----BEGIN CERTIFICATE-----") || pebble.state() == QProcess::NotRunning;
    }, 20000);
    if (!root.contains("-----BEGIN CERTIFICATE-----")) {
        *error = QStringLiteral("no root from pebble: ") + QString::fromLocal8Bit(ShellFixture::readFile(work(QStringLiteral("pebble.log"))));
        return false;
    }
    ShellFixture::writeFile(work(QStringLiteral("root.pem")), root);
    return true;
}

// Two starts of the service against one pebble: the first has no ACME account and creates one, the
// second must reuse it and still obtain a different certificate.
void tst_MobileAcmePebble::renewals()
{
    QUV_TEST_DATABASE(db);
    QUV_OPEN_CERTIFICATE_STORE(store, db);
    f.configure(db, settings());
    // Kept outside the block, because the second start compares its certificate with this one. The
    // block itself ends the first program before the second is made.
    QString firstId;
    {
        MobileProgram program(f);
        QVERIFY2(program.start(environment()), program.log().right(3000).constData());
        QVERIFY2(waitForRunEnd(program, 1), (program.log().right(4000) + ShellFixture::readFile(work(QStringLiteral("pebble.log"))).right(2000)).constData());
        const QByteArray log = program.log();
        // Pebble asked the "acme" handler for the token on the plain port.
        QVERIFY2(log.contains("MobileAcmeRequestHandler::handleRequest: sendResponse"), log.right(4000).constData());
        // The first start passes the account key file with a small -u; the second is expected to
        // pass the same file with a capital -U.
        QVERIFY(log.contains(" -u " + QFile::encodeName(challengeDir()) + "/mobile_certificate.user.key"));

        // The server certificate and pebble's intermediate, each a qualified row.
        const QList<QVariantMap> rows = storeRows(db);
        QCOMPARE(rows.size(), 2);
        for (const QVariantMap &row : rows)
            QCOMPARE(row.value(QStringLiteral("type")).toInt(), 5);
        const QByteArray ini = ShellFixture::readFile(f.home() + QStringLiteral("/quvmobileservice.ini"));
        // settings() has no such line, so finding it shows that the service stored its new
        // certificate.
        const int at = ini.indexOf("sslCertificate = ");
        QVERIFY2(at >= 0, ini.constData());
        // The prefix is 17 characters long and the id runs up to the bar. For "sslCertificate =
        // 12|" with at = 0, the bar is at 19 and 19 - 0 - 17 = 2 characters are taken: "12".
        firstId = QString::fromUtf8(ini.mid(at + 17, ini.indexOf('|', at) - at - 17));
        CCertificateEntry server;
        server.setId(firstId);
        QVERIFY(DatabaseEntry::findEntry(store, &server, QStringList{QStringLiteral("id")}));
        // The stored entry has to carry the private key along with the certificate.
        QVERIFY(server.certificate().contains("PRIVATE KEY"));

        int code = -1;
        const QByteArray shown = verifiedChain(&code);
        QVERIFY2(code == 0 && shown.contains("Verify return code: 0 (ok)"), shown.constData());
        // The server certificate and the intermediate are sent; the root comes only from the local
        // root.pem and is not counted.
        QCOMPARE(shown.count("-----BEGIN CERTIFICATE-----"), 2);
        // Every handler is on again.
        QHttpResponseHeader header;
        QVERIFY(MobileProgram::request(plain, "GET / HTTP/1.1\r\nHost: acme.test\r\n\r\n", &header));
        QCOMPARE(header.statusCode(), 200);
        // The certificate and its key must not stay behind once they are in the store, while the
        // account key has to, since the next start depends on it.
        QVERIFY(!QFileInfo::exists(challengeDir() + QStringLiteral("/mobile_certificate.key")));
        QVERIFY(!QFileInfo::exists(challengeDir() + QStringLiteral("/mobile_certificate.crt")));
        QVERIFY(QFileInfo(challengeDir() + QStringLiteral("/mobile_certificate.user.key")).size() > 0);
        // The first service must be gone before the second one starts on the same ports.
        QCOMPARE(program.terminate(), 0);
    }

    // Without a configured certificate the next start renews again, with the account it has.
    f.configure(db, settings());
    MobileProgram program(f);
    QVERIFY2(program.start(environment()), program.log().right(3000).constData());
    QVERIFY2(waitForRunEnd(program, 2), program.log().right(4000).constData());
    QVERIFY2(program.log().contains(" -U " + QFile::encodeName(challengeDir()) + "/mobile_certificate.user.key"),
             program.log().right(4000).constData());
    // Two rows from the first start plus the new server certificate make three. Pebble has kept
    // running, so its intermediate is the same one and must not be stored twice.
    QCOMPARE(storeRows(db).size(), 3);
    const QByteArray ini = ShellFixture::readFile(f.home() + QStringLiteral("/quvmobileservice.ini"));
    QVERIFY(ini.contains("sslCertificate = ") && !ini.contains("sslCertificate = " + firstId.toUtf8()));
    int code = -1;
    // root.pem from init() still applies, as pebble makes a new root only when it starts.
    const QByteArray shown = verifiedChain(&code);
    QVERIFY2(code == 0, shown.constData());
    QCOMPARE(program.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_MobileAcmePebble)
#include "tst_mobileacmepebble.moc"
