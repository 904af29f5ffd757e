/*
 * Checks the table of error types and severities behind ServiceError, and the class as a value.
 * The static lookups turn numbers into texts and default severities and names back into numbers;
 * unknown input gives an empty text or 0. A rule built from a type takes its severity from the
 * same table and starts disabled with empty lists, and errorsForService returns such rules for a
 * service id.
 */
#include "serviceerror.h"

#include <QDebug>
#include <QTest>

class tst_ServiceError : public QObject
{
    Q_OBJECT

private slots:
    void types_data();
    void types();
    void namesOutsideTable();
    void severities_data();
    void severities();
    void errorsForService_data();
    void errorsForService();
    void valueSemantics();
    void debugText();
};

void tst_ServiceError::types_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("severity");

    // Plain ints, because the severity column is declared as int and the type of each value given
    // with << must match its column.
    const int I = ServiceError::Information, W = ServiceError::Warning, E = ServiceError::Error,
              C = ServiceError::Critical;
    // Type 0 is an entry of its own: its description is a single space, whereas a number outside
    // the table gives an empty one.
    QTest::newRow("0") << 0 << "" << " " << I;
    QTest::newRow("1") << 1 << "ServiceStart" << "Service start" << I;
    QTest::newRow("2") << 2 << "ServiceStop" << "Service stop" << I;
    QTest::newRow("3") << 3 << "ServiceDown" << "Service down" << C;
    QTest::newRow("4") << 4 << "ServiceStartFailed" << "Service start failed" << C;
    QTest::newRow("5") << 5 << "DatabaseConnectFailed" << "Database connect failed" << C;
    QTest::newRow("6") << 6 << "PortListenFailed" << "Port listen failed" << E;
    QTest::newRow("7") << 7 << "WriteToFileFailed" << "Write to file failed" << C;
    QTest::newRow("8") << 8 << "SchedulerTaskSucceeded" << "Scheduler task succeeded" << I;
    QTest::newRow("9") << 9 << "SchedulerTaskFailed" << "Scheduler task failed" << E;
    QTest::newRow("10") << 10 << "SchedulerTaskTerminated" << "Scheduler task terminated" << E;
    QTest::newRow("11") << 11 << "ExchangeTaskFailed" << "Exchange task failed" << E;
    QTest::newRow("12") << 12 << "ExchangePersistentServerDown" << "Exchange persistent server down" << C;
    QTest::newRow("13") << 13 << "MessengerScheduledTaskSucceeded" << "Messenger scheduled task succeeded" << I;
    QTest::newRow("14") << 14 << "MessengerScheduledTaskFailed" << "Messenger scheduled task failed" << E;
    QTest::newRow("15") << 15 << "FirewallNewConnection" << "Firewall new connection" << I;
    QTest::newRow("16") << 16 << "FirewallRejectConnection" << "Firewall reject connection" << W;
    QTest::newRow("17") << 17 << "FirewallEndConnection" << "Firewall end connection" << I;
}

void tst_ServiceError::types()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(int, severity);

    QCOMPARE(ServiceError::errorToName(type), name);
    QCOMPARE(int(ServiceError::nameToError(name)), type);
    QCOMPARE(ServiceError::errorDescription(type), description);
    QCOMPARE(int(ServiceError::defaultSeverity(type)), severity);

    // A rule built from the type alone must agree with the static lookups, for example type 6 gets
    // severity 2 (Error), and must stay off until setEnabled is called.
    const ServiceError rule(static_cast<ServiceError::ErrorType>(type));
    QCOMPARE(int(rule.error()), type);
    QCOMPARE(int(rule.severity()), severity);
    QVERIFY(!rule.enabled());
    QVERIFY(rule.users().isEmpty() && rule.accounts().isEmpty() && rule.message().isEmpty());
    QCOMPARE(rule.errorDescription(), description);
}

void tst_ServiceError::namesOutsideTable()
{
    // The match is exact: different case or a trailing space finds nothing and yields 0, so the
    // result does not tell a misspelt name from type 0.
    QCOMPARE(int(ServiceError::nameToError(QStringLiteral("servicestart"))), 0);
    QCOMPARE(int(ServiceError::nameToError(QString())), 0);
    QCOMPARE(int(ServiceError::nameToError(QStringLiteral("ServiceStart "))), 0);
    // 18 is the first number past the table, which ends at 17, and -1 lies just before it, so the
    // lookups need a check at both ends.
    for (int n : {18, -1, 1000}) {
        QVERIFY(ServiceError::errorToName(n).isEmpty());
        QVERIFY(ServiceError::errorDescription(n).isEmpty());
        QCOMPARE(int(ServiceError::defaultSeverity(n)), int(ServiceError::Information));
    }
}

void tst_ServiceError::severities_data()
{
    QTest::addColumn<int>("severity");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0 << "Information";
    QTest::newRow("1") << 1 << "Warning";
    QTest::newRow("2") << 2 << "Error";
    QTest::newRow("3") << 3 << "Critical";
}

void tst_ServiceError::severities()
{
    QFETCH(int, severity);
    QFETCH(QString, name);
    QCOMPARE(ServiceError::severityToName(severity), name);
    QCOMPARE(ServiceError::severityDescription(severity), name);
    QCOMPARE(int(ServiceError::nameToSeverity(name)), severity);
    // An unmatched name falls back to 0, which is also Information, so even criticalx from the
    // last row gives the lowest severity.
    QCOMPARE(int(ServiceError::nameToSeverity(name.toLower() + "x")), 0);
    QVERIFY(ServiceError::severityToName(4).isEmpty());
    QVERIFY(ServiceError::severityToName(-1).isEmpty());
}

void tst_ServiceError::errorsForService_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QList<int>>("types");
    // Expected for each id, in this order. The rows append their own types, so scheduler expects
    // 1, 2, 4, 5, 6, 8, 9, 10. Type 3 is in the control row alone.
    const QList<int> common{1, 2, 4, 5, 6};
    QTest::newRow("mobile") << "quvmobileservice" << common;
    QTest::newRow("scheduler") << "quvschedulerservice" << (common + QList<int>{8, 9, 10});
    QTest::newRow("exchange") << "quvexchangeservice" << (common + QList<int>{11, 12});
    QTest::newRow("messenger") << "quvmessengerservice" << (common + QList<int>{7, 13, 14});
    QTest::newRow("firewall") << "quvfirewallservice" << (common + QList<int>{15, 16, 17});
    QTest::newRow("control") << "quvcontrolservice" << (common + QList<int>{3});
    QTest::newRow("capitals") << "QUVSCHEDULERSERVICE" << common;
    QTest::newRow("unknown") << "" << common;
}

void tst_ServiceError::errorsForService()
{
    QFETCH(QString, id);
    QFETCH(QList<int>, types);
    const QList<ServiceError> rules = ServiceError::errorsForService(id);
    QList<int> got;
    for (const ServiceError &rule : rules) {
        got.append(rule.error());
        // Each rule equals one freshly built from its type, so it is handed out disabled and
        // without accounts.
        QCOMPARE(rule, ServiceError(rule.error()));
    }
    QCOMPARE(got, types);
}

void tst_ServiceError::valueSemantics()
{
    ServiceError a(ServiceError::ExchangePersistentServerDown);
    a.setUsers({QStringLiteral("u1")});
    a.setAccounts({QStringLiteral("acc1")});
    ServiceError b = a;
    QCOMPARE(a, b);
    // The copy must not share its lists with the source: changing b leaves acc1 in a.
    b.setAccounts({QStringLiteral("acc2")});
    QVERIFY(!(a == b));
    QCOMPARE(a.accounts(), QStringList{"acc1"});

    // Copying again makes the two equal, so the inequality below can come from the enabled flag
    // alone.
    b = a;
    b.setEnabled(true);
    QVERIFY(a != b);
    QVERIFY(!a.enabled());

    ServiceError c;
    QCOMPARE(int(c.error()), 0);
    QCOMPARE(int(c.severity()), 0);
    QCOMPARE(c.errorDescription(), QStringLiteral(" "));
    // An explicit severity wins over the type's default: PortListenFailed has Error by default,
    // yet c reports Warning.
    c.setError(ServiceError::PortListenFailed);
    c.setSeverity(ServiceError::Warning);
    c.setMessage(QStringLiteral("port 7000"));
    QCOMPARE(c.severityDescription(), QStringLiteral("Warning"));
    QCOMPARE(c.message(), QStringLiteral("port 7000"));
}

void tst_ServiceError::debugText()
{
    ServiceError e(ServiceError::SchedulerTaskFailed);
    e.setUsers({QStringLiteral("anna"), QStringLiteral("bor")});
    e.setAccounts({QStringLiteral("not shown")});
    e.setEnabled(true);
    e.setMessage(QStringLiteral("job \"x\" failed"));
    QString text;
    // The temporary QDebug is destroyed at the end of this statement and has written everything by
    // then, so text is complete for the comparison. The message job "x" failed has 14 characters,
    // and the accounts are left out although they are set.
    QDebug(&text) << e;
    // The message goes into the notices' bodies, which never reach the log: its size only.
    QCOMPARE(text, QStringLiteral("ServiceError(error=9,severity=2,users=(anna, bor),message size=14) "));
}

QTEST_GUILESS_MAIN(tst_ServiceError)
#include "tst_serviceerror.moc"
