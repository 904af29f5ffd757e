// What plug-ins get of the program: the exchange classes, found in the program that loads
// them, and the service description among its resources.
#include "automationresources.h"
#include "automationwrapper.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class tst_Plugin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pluginRuns();
    void programExports_data();
    void programExports();
    void serviceDescription();
};

void tst_Plugin::pluginRuns()
{
    QTemporaryDir dir;
    QProcess host;
    host.start(QStringLiteral(QUV_TEST_PLUGIN_HOST), {QStringLiteral(QUV_TEST_PLUGIN), dir.path()});
    QVERIFY(host.waitForFinished(30000));
    QVERIFY2(host.exitCode() == 0, host.readAllStandardError().constData());
    const QString file = dir.filePath(QStringLiteral("invoice_xml_SI1_EXT-1.xml"));
    AutomationWrapper w;
    QVERIFY(w.readFromFile(file));
    QCOMPARE(w.type(), AutomationWrapper::ResponseStatus);
    QVERIFY(w.wrappedXmlDocument().contains("<externalid>EXT-1</externalid>"));
    QCOMPARE(w.attachment(0).attachment(), QByteArray("from the plug-in"));
}

void tst_Plugin::programExports_data()
{
    QTest::addColumn<QString>("symbol");
    for (const char *s : {"AutomationWrapper::writeToAutomation(QString const&, bool)",
                          "AutomationWrapper::process(QByteArray const&)", "AutomationResponse::serializeToXml() const",
                          "AutomationResponse::AutomationResponse(QByteArray const&)", "StructureParser::StructureParser",
                          "ErrorHandler::fatalError", "WrapperAttachment::setAttachment",
                          "QUVAutomationTables::findTable(QString const&)"})
        QTest::newRow(s) << QString::fromLatin1(s);
}

// The real program carries the same exports as the host.
void tst_Plugin::programExports()
{
    QFETCH(QString, symbol);
    static QByteArray table;
    if (table.isEmpty()) {
        QProcess nm;
        nm.start(QStringLiteral("nm"), {"-D", "-C", "--defined-only", QStringLiteral(QUV_AUTOMATION_PROGRAM)});
        QVERIFY(nm.waitForFinished(60000));
        table = nm.readAllStandardOutput();
    }
    QVERIFY(table.contains(symbol.toLatin1()));
}

void tst_Plugin::serviceDescription()
{
    registerAutomationResources();
    QFile wsdl(QStringLiteral(":/automationws/quvautomationws.wsdl"));
    QVERIFY(wsdl.open(QIODevice::ReadOnly));
    const QByteArray text = wsdl.readAll();
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("quvautomationws.wsdl"));
    QFile out(copy);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(text);
    out.close();
    QProcess lint;
    lint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), copy});
    QVERIFY(lint.waitForFinished(20000));
    QCOMPARE(lint.exitCode(), 0);
    const QString ns = automationServiceNamespace();
    QVERIFY(ns.endsWith(QLatin1String("/ws/quvautomationws.wsdl")));
    QVERIFY(text.contains("targetNamespace=\"" + ns.toLatin1() + "\""));
    QCOMPARE(text.count("namespace=\"" + ns.toLatin1() + "\""), 12);
    for (const char *part : {"<portType name=\"quvautomationwsPortType\">", "<binding name=\"quvautomationws\"",
                             "style=\"rpc\"", "<service name=\"quvautomationws\">", "location=\"http://localhost:9033/\"",
                             "<xsd:simpleType name=\"MessageType\">", "<xsd:complexType name=\"TimestampDocumentsRequest\">"})
        QVERIFY2(text.contains(part), part);
    for (const char *operation : {"PostMessage", "QueryDocuments", "ExportDocuments", "TimestampDocuments",
                                  "QueryTimestamp", "VerifyTimestamp"})
        QCOMPARE(text.count(QByteArray("<operation name=\"") + operation + "\">"), 2);
    for (const char *column : {"receiver_org_unit", "date_received", "response_description", "response_info"})
        QVERIFY2(text.contains(column), column);
}

QTEST_GUILESS_MAIN(tst_Plugin)
#include "tst_plugin.moc"
