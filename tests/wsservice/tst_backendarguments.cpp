// The back ends' command line and the diagnostics they are given, from the per-service settings.
#include "qhttprequestheader.h"
#include "qhttpresponseheader.h"
#include "wsservice.h"

#include <QHostInfo>
#include <QtTest>

// The two data-driven tests call static WSService functions and need no service object; only the
// reload test constructs one.
class tst_BackendArguments : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void diagnostics_data();
    void diagnostics();
    void maxServeCount_data();
    void maxServeCount();
    void reloadBeforeTheFrontEnd();
};

namespace {
// Reaches the internal command as the control channel hands it over.
class OpenWSService : public WSService
{
public:
    using WSService::WSService;
    using WSService::processInternalCommand;
};
} // namespace

// Each row gives the settings and the whole map expected from them. In these rows ssl is true
// exactly where httpsPort is not 0; the scheme of the URL has no say in it.
void tst_BackendArguments::diagnostics_data()
{
    QTest::addColumn<QString>("wsServer");
    QTest::addColumn<QString>("deleteCount");
    QTest::addColumn<QString>("binary");
    QTest::addColumn<int>("httpsPort");
    QTest::addColumn<QVariantMap>("expected");
    // Rows with an empty wsServer expect the machine's own name, which is known only at run time.
    const QString local = QHostInfo::localHostName();
    auto map = [](const QString &host, int port, bool ssl) {
        return QVariantMap{{QStringLiteral("hostName"), host}, {QStringLiteral("port"), port}, {QStringLiteral("ssl"), ssl}};
    };
    // The port in the URL wins over httpPort, and ssl stays false in spite of https because
    // httpsPort is 0.
    QTest::newRow("URL with port") << "https://ws.example.org:9443/path" << "" << "" << 0 << map("ws.example.org", 9443, false);
    // Without a port in the URL the result falls back to httpPort, 8080, not to httpsPort, 443,
    // which only turns ssl on.
    QTest::newRow("URL without port") << "http://ws.example.org/" << "" << "" << 443 << map("ws.example.org", 8080, true);
    QTest::newRow("bare host") << "ws.example.org" << "" << "" << 0 << map("ws.example.org", 8080, false);
    // A plain URL parse could take "ws.example.org" for the scheme and "81" for the path, so this
    // form needs handling of its own.
    QTest::newRow("host and port, no scheme") << "ws.example.org:81" << "" << "" << 0 << map("ws.example.org", 81, false);
    // %2E is a dot; the host is expected decoded.
    QTest::newRow("percent-encoded host") << "http://ws%2Eexample.org:82/" << "" << "" << 0 << map("ws.example.org", 82, false);
    QTest::newRow("empty") << "" << "" << "" << 0 << map(local, 8080, false);
    // A count of 0 and a "True" with a capital both count as not set, so the map has no logging
    // keys at all.
    QTest::newRow("logging 0 and True in capitals") << "" << "0" << "True" << 0 << map(local, 8080, false);
    // One logging setting is enough to bring in both keys, the other with its neutral value:
    // "true" alone gives a count of 0, "5" alone gives false for the binary data.
    QVariantMap logging = map(local, 8080, false);
    logging.insert(QStringLiteral("loggingDeleteCount"), 0);
    logging.insert(QStringLiteral("loggingBinaryData"), true);
    QTest::newRow("binary data only") << "" << "" << "true" << 0 << logging;
    logging.insert(QStringLiteral("loggingDeleteCount"), 5);
    logging.insert(QStringLiteral("loggingBinaryData"), false);
    QTest::newRow("delete count only") << "" << "5" << "" << 0 << logging;
}

void tst_BackendArguments::diagnostics()
{
    QFETCH(QString, wsServer);
    QFETCH(QString, deleteCount);
    QFETCH(QString, binary);
    QFETCH(int, httpsPort);
    QFETCH(QVariantMap, expected);
    WSService::BackendSettings settings;
    // Fixed for all rows, as this is the port the rows without one in wsServer expect.
    settings.httpPort = 8080;
    settings.httpsPort = httpsPort;
    settings.wsServer = wsServer;
    settings.loggingDeleteCount = deleteCount;
    settings.loggingBinaryData = binary;
    // The whole map is compared, so an additional key fails the row as well as a missing one.
    QCOMPARE(WSService::diagnostics(settings).toVariantMap(), expected);
    // What the back end gets: compact JSON in standard, padded Base64.
    const QStringList trailing = WSService::trailingArguments(QStringLiteral("quvwsservice"), settings);
    QCOMPARE(trailing.mid(0, 3), (QStringList{QStringLiteral("-serviceid"), QStringLiteral("quvwsservice"),
                                              QStringLiteral("-diagnosticsparameters")}));
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromBase64(trailing.at(3).toLatin1())).toVariant().toMap(), expected);
}

void tst_BackendArguments::maxServeCount_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("expected");
    // These three arguments are expected in every row; the serve count adds two more only when it
    // is a positive number, as in the row "25".
    const QStringList fixed{QStringLiteral("-ini"), QStringLiteral("/etc/x/quvautomation.ini"), QStringLiteral("-scriptsoapskipssl")};
    QTest::newRow("missing") << QString() << fixed;
    QTest::newRow("0") << "0" << fixed;
    QTest::newRow("negative") << "-3" << fixed;
    QTest::newRow("not a number") << "many" << fixed;
    QTest::newRow("25") << "25" << fixed + QStringList{QStringLiteral("-scriptsoapmaxservecount"), QStringLiteral("25")};
}

void tst_BackendArguments::maxServeCount()
{
    QFETCH(QString, value);
    QFETCH(QStringList, expected);
    WSService::BackendSettings settings;
    settings.maxServeCount = value;
    QCOMPARE(WSService::leadingArguments(QStringLiteral("/etc/x/quvautomation.ini"), settings), expected);
}

// The control channel listens before the start has made the front end; a reload then has
// nothing to replace and must still answer.
void tst_BackendArguments::reloadBeforeTheFrontEnd()
{
    // A writable array, because argv takes char pointers and a string literal is const.
    char name[] = "quvwsservice";
    char *argv[] = {name, nullptr};
    OpenWSService service(1, argv, QStringLiteral("quvwsservice"));
    QHttpRequestHeader request(QStringLiteral("POST"), QStringLiteral("/"), 1, 1);
    request.setValue(QStringLiteral("command"), QStringLiteral("ReloadWS"));
    QHttpResponseHeader response;
    QByteArray data;
    // Called directly, without a socket, so response and data can be checked as soon as it
    // returns.
    service.processInternalCommand(request, QByteArray(), response, data);
    QCOMPARE(response.statusCode(), 200);
    QVERIFY2(data.contains("ReloadWS"), data.constData());
}

QTEST_GUILESS_MAIN(tst_BackendArguments)
#include "tst_backendarguments.moc"
