// The document services as scripts/run.sh docservices runs them: the demo program prepares the
// database with the password on its standard input, then the real automation program serves the
// demo type on a loopback port and a REST client inserts, gets, queries and deletes a document.
#include "automationfixture.h"
#include "freeports.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {
struct Answer
{
    int status = 0;
    QByteArray body;
};

Answer request(const QByteArray &verb, const QString &url, const QByteArray &credentials, const QByteArray &body = {})
{
    QNetworkAccessManager manager;
    QNetworkRequest req{QUrl(url)};
    req.setRawHeader("Authorization", "Basic " + credentials.toBase64());
    if (!body.isEmpty())
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = manager.sendCustomRequest(req, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    delete reply;
    return answer;
}

QVariantMap object(const Answer &answer) { return QJsonDocument::fromJson(answer.body).object().toVariantMap(); }

// One run of the demo program with that standard input; its exit code, -1 when it did not end.
int seed(const QString &url, const QByteArray &input)
{
    QProcess demo;
    demo.start(QStringLiteral(QUV_DEMO_PROGRAM), {url});
    if (!demo.waitForStarted(10000))
        return -1;
    demo.write(input);
    demo.closeWriteChannel();
    if (!demo.waitForFinished(60000))
        return -1;
    return demo.exitStatus() == QProcess::NormalExit ? demo.exitCode() : -1;
}
// The local addresses (hex as the kernel writes them) that listen on the TCP port.
QStringList listeningAddresses(quint16 port)
{
    QStringList out;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file{QString::fromLatin1(table)};
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl local_address rem_address st ...; 0A is LISTEN.
            if (fields.size() > 3 && fields[3] == "0A" && fields[1].endsWith(':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0')))
                out << QString::fromLatin1(fields[1].left(fields[1].indexOf(':')));
        }
    }
    return out;
}
} // namespace

class tst_DocServicesRun : public QObject
{
    Q_OBJECT
private slots:
    void restLifeCycle_data() { QuvTest::addEngineRows(); }
    void restLifeCycle();
    void demoWithoutPassword();
};

void tst_DocServicesRun::restLifeCycle()
{
    QUV_TEST_DATABASE(fixture);
    // A second run keeps the rows and writes the new password.
    QCOMPARE(seed(fixture.url(), "Pw-first1\n"), 0);
    QCOMPARE(seed(fixture.url(), "Pw-7f3a9c\n"), 0);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(AutomationTest::writeFile(dir.filePath("quvautomation.ini"),
                                      AutomationTest::settingsText(fixture.url(), "logLevel = Debug\nlogFolder = "
                                                                                      + QFile::encodeName(dir.path()) + "\n")));
    const quint16 port = QuvTest::listenOnFreePort([](quint16 p) { return QuvTest::isPortFree(p); });
    QVERIFY(port);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), dir.path());
    env.remove(QStringLiteral("QUV_LOGIN"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(QUV_AUTOMATION_PROGRAM),
                  {"-ini", dir.filePath("quvautomation.ini"), "-servescript", "-scriptsoapport", QString::number(port),
                   "-scriptsoapskipssl"});
    QVERIFY(program.waitForStarted(10000));
    const QString base = QStringLiteral("http://127.0.0.1:%1/QUV_ZARN_Invoice_DEMO").arg(port);
    QTRY_VERIFY_WITH_TIMEOUT(request("GET", base + "?wsdl", {}).status == 200 || program.state() == QProcess::NotRunning,
                             30000);
    QVERIFY2(program.state() == QProcess::Running, program.readAll().right(3000).constData());
    // Plain HTTP with Basic passwords stays on the machine.
    QCOMPARE(listeningAddresses(port), QStringList{"0100007F"});

    QCOMPARE(object(request("POST", base + "/documents", "demo:Pw-first1", R"({"Document": {"FormName": "InvoiceForm"}})"))
                 .value("Error").toString(),
             QString("Not authorized!"));
    const QVariantMap inserted = object(request(
        "POST", base + "/documents", "demo:Pw-7f3a9c",
        R"({"Document": {"FormName": "InvoiceForm", "ExternId": "RUN-1", "Data": {"Amount": 12, "Customer": "Ann"}}})"));
    QCOMPARE(inserted.value("Status").toString(), QString("OK"));
    const QString id = inserted.value("Id").toString();
    const QVariantMap got = object(request("GET", base + "/document/" + id, "demo:Pw-7f3a9c"));
    QCOMPARE(got.value("ExternId").toString(), QString("RUN-1"));
    QCOMPARE(got.value("Data").toMap(), (QVariantMap{{"Amount", 12}, {"Customer", "Ann"}}));
    QCOMPARE(got.value("Owner").toMap().value("Name").toString(), QString("Demo Company"));
    QCOMPARE(object(request("GET", base + "/documents?ExternId=RUN-1", "demo:Pw-7f3a9c")),
             (QVariantMap{{"Status", "OK"}, {"Data", QStringList{id}}}));
    QCOMPARE(object(request("DELETE", base + "/document/" + id, "demo:Pw-7f3a9c")), (QVariantMap{{"Status", "OK"}}));
    QCOMPARE(request("GET", base + "/document/" + id, "demo:Pw-7f3a9c").body, QByteArray("null"));

    program.terminate();
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished(5000);
    }
    // The password reached the program only on standard input: no log line carries it.
    QDir logs(dir.path());
    for (const QString &name : logs.entryList({"*.log"}, QDir::Files)) {
        QFile log(logs.filePath(name));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY2(!log.readAll().contains("Pw-7f3a9c"), qPrintable(name));
    }
}

void tst_DocServicesRun::demoWithoutPassword()
{
    QuvTest::DbFixture fixture(QStringLiteral("sqlite"));
    QVERIFY2(fixture.isReady(), qPrintable(fixture.error()));
    QCOMPARE(seed(fixture.url(), ""), 1);
}

QTEST_MAIN(tst_DocServicesRun)
#include "tst_docservicesrun.moc"
