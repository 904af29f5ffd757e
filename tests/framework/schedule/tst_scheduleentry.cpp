/*
 * Checks one timetable entry, ScheduleEntry: its defaults, the mapping between task type numbers,
 * ids and names, equality, adding parameters, cloning, and the sentences it builds from a cron
 * string. Each table-driven test is a pair of slots: the _data slot declares columns and rows, and
 * QtTest then runs the slot of the same name once per row, which fetches the columns by name.
 * Expected sentences are compared character for character, doubled and trailing blanks included.
 */
#include "scheduleentry.h"

#include <QtTest>

// Lets Parameters be stored in a QVariant, which the column of that type in description_data()
// depends on.
Q_DECLARE_METATYPE(Parameters)

class tst_ScheduleEntry : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void taskTypes_data();
    void taskTypes();
    void equality();
    void addParametersAndClone();
    void humanReadable_data();
    void humanReadable();
    void description_data();
    void description();
};

void tst_ScheduleEntry::defaults()
{
    const ScheduleEntry entry(QStringLiteral("0 0 12 * * *"));
    QCOMPARE(entry.taskType(), ScheduleEntry::Undefined);
    QVERIFY(entry.editable());
    QVERIFY(!entry.onetime());
    QVERIFY(entry.id().isEmpty());
    QVERIFY(entry.parameters().isEmpty());
    QCOMPARE(entry.scheduleString(), QStringLiteral("0 0 12 * * *"));
    // The constructor that takes a task type stands beside the one that takes a cron string; only
    // the latter leaves the type Undefined.
    QCOMPARE(ScheduleEntry(ScheduleEntry::ScriptTask).taskType(), ScheduleEntry::ScriptTask);
}

void tst_ScheduleEntry::taskTypes_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    // The number expected back from both reverse lookups. It equals value for 0 to 6 and is 0 for
    // anything outside.
    QTest::addColumn<int>("fromInt");

    // Undefined has an id but no name, so an empty name alone does not mean that the number is
    // unknown.
    QTest::newRow("undefined") << 0 << "Undefined" << "" << 0;
    QTest::newRow("send receive") << 1 << "SendReceive" << "SENDRECEIVE" << 1;
    QTest::newRow("cert check") << 2 << "CertCheck" << "CERTIFICATE_VALIDITY_CHECK" << 2;
    QTest::newRow("time rules") << 3 << "TimeRules" << "TIME_RULES" << 3;
    QTest::newRow("messenger") << 4 << "Messenger" << "MESSENGER" << 4;
    QTest::newRow("script") << 5 << "ScriptTask" << "SCRIPT" << 5;
    QTest::newRow("rule action") << 6 << "RuleAction" << "RULE_ACTION" << 6;
    // 7 and -1 lie just past either end of the known range: id and name are empty, and the way
    // back gives 0.
    QTest::newRow("7") << 7 << "" << "" << 0;
    QTest::newRow("-1") << -1 << "" << "" << 0;
}

void tst_ScheduleEntry::taskTypes()
{
    QFETCH(int, value);
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(int, fromInt);
    const auto type = static_cast<ScheduleEntry::TaskType>(value);
    QCOMPARE(ScheduleEntry::taskTypeId(type), id);
    QCOMPARE(ScheduleEntry::taskTypeName(type), name);
    QCOMPARE(int(ScheduleEntry::taskTypeFromInt(value)), fromInt);
    // In the rows 7 and -1 the id is empty, so this also checks that an empty id maps to 0.
    QCOMPARE(int(ScheduleEntry::taskTypeFromId(id)), fromInt);
    // Ids are case-sensitive: "SendReceive" gives 1, but "sendreceive" is unknown and gives 0.
    QCOMPARE(int(ScheduleEntry::taskTypeFromId(id.toLower())), 0);
}

void tst_ScheduleEntry::equality()
{
    Parameters parameters;
    parameters << Parameter("ini", "/etc/a.ini");
    ScheduleEntry a(QStringLiteral("0 0 12 * * *"), parameters);
    ScheduleEntry b(QStringLiteral("0 0 6 * * *"), parameters);
    a.setId("a");
    b.setId("b");
    b.setOnetime(true);
    b.setEditable(false);
    // The entries differ in cron string, id, one-time flag and editable flag, and still count as
    // equal: comparison looks at none of these.
    QVERIFY(a == b);
    // The rules description does take part in the comparison.
    b.setRulesDesc("rules");
    QVERIFY(a != b);
    // Same cron string as a but another parameter value, which is enough to make them unequal.
    ScheduleEntry c(QStringLiteral("0 0 12 * * *"));
    c.setParameters(Parameters() << Parameter("ini", "/etc/b.ini"));
    QVERIFY(a != c);
    // With the parameters made equal again, the task type is the one compared property left that
    // differs.
    c.setTaskType(ScheduleEntry::SendReceive);
    c.setParameters(parameters);
    QVERIFY(a != c);
}

void tst_ScheduleEntry::addParametersAndClone()
{
    ScheduleEntry entry(QStringLiteral("* * * * * *"));
    const Parameters given = Parameters() << Parameter("a", "1") << Parameter("b", "");
    entry.addParameters(Parameters());
    QVERIFY(entry.parameters().isEmpty());
    entry.addParameters(given);
    entry.addParameters(Parameters() << Parameter("c", "3"));
    // Later parameters are appended in the order given, and "b" stays although its value is empty.
    QCOMPARE(entry.parameters().keys(), (QStringList{"a", "b", "c"}));

    entry.setId("x");
    entry.setOnetime(true);
    const QSharedPointer<ScheduleEntry> copy = entry.clone();
    QCOMPARE(copy->id(), QStringLiteral("x"));
    QVERIFY(copy->onetime());
    QCOMPARE(copy->scheduleString(), entry.scheduleString());
    // Changing the copy must not reach the original, so clone() has to make an object of its own.
    copy->setId("y");
    QCOMPARE(entry.id(), QStringLiteral("x"));
}

void tst_ScheduleEntry::humanReadable_data()
{
    QTest::addColumn<QString>("cron");
    QTest::addColumn<QString>("text");

    // Only six fields separated by single blanks are accepted. A doubled blank is not collapsed,
    // so it is rejected like a wrong number of fields.
    QTest::newRow("five fields") << "0 12 * * *" << "Invalid cron expression!";
    QTest::newRow("seven fields") << "0 0 12 * * * 2024" << "Invalid cron expression!";
    QTest::newRow("doubled blank") << "0 0  12 * * *" << "Invalid cron expression!";
    // The fields are second, minute, hour, day, month and weekday. 30 and 6 are named directly,
    // 1-5 becomes Monday through Friday, and an unrestricted field leaves two blanks behind its
    // phrase.
    QTest::newRow("weekdays at 6:30")
        << "0 30 6 * * 1-5"
        << "AT minute 30 ON hour 6 ON EVERY_day  ON EVERY_month  ON EVERY day-of-week FROM Monday THROUGH Friday ";
    QTest::newRow("every 15 minutes")
        << "0 */15 * * * *"
        << "AT EVERY %N_ST minute ON EVERY_hour  ON EVERY_day  ON EVERY_month  ON EVERY_day-of-week  ";
    // What stands before the slash becomes the PAST part and is copied as written: 5/15 gives "5",
    // and 1-5/2 gives "1-5".
    QTest::newRow("step with start")
        << "0 5/15 1-5/2 * * *"
        << "AT EVERY %N_ST minute PAST_minute 5 ON EVERY %N_ST hour PAST_hour 1-5 ON EVERY_day  ON EVERY_month  ON "
           "EVERY_day-of-week  ";
    // Each list element is looked up by itself, so 13 yields "Invalid value" while January and
    // July stay.
    QTest::newRow("month list")
        << "0 0 0 1 1,7,13 *"
        << "AT minute 0 ON hour 0 ON day 1 ON month January AND July AND Invalid value ON EVERY_day-of-week  ";
    // A question mark is no substitute for * in this text, and neither month "02" with its leading
    // zero nor weekday 7 has a name.
    QTest::newRow("weekday names and 7")
        << "0 0 0 ? 02 7"
        << "AT minute 0 ON hour 0 ON INVALID_day ON month Invalid value ON day-of-week Invalid value ";
    // JAN-MAR is recognised as a range by its form, but its ends have no names to show; MON fits
    // no known form, so the whole field is invalid.
    QTest::newRow("weekday as name")
        << "0 0 0 * JAN-MAR MON"
        << "AT minute 0 ON hour 0 ON EVERY_day  ON EVERY month FROM Invalid value THROUGH Invalid value ON "
           "INVALID_day-of-week ";
    QTest::newRow("month range") << "0 0 0 * 3-5 0,6"
        << "AT minute 0 ON hour 0 ON EVERY_day  ON EVERY month FROM March THROUGH May ON day-of-week Sunday AND "
           "Saturday ";
    QTest::newRow("seconds never show") << "*/5,7 0 0 * * *"
        << "AT minute 0 ON hour 0 ON EVERY_day  ON EVERY_month  ON EVERY_day-of-week  ";
}

void tst_ScheduleEntry::humanReadable()
{
    QFETCH(QString, cron);
    QFETCH(QString, text);
    QCOMPARE(ScheduleEntry(cron).humanReadable(), text);
}

void tst_ScheduleEntry::description_data()
{
    QTest::addColumn<Parameters>("parameters");
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QString>("tail"); // what follows the sentence

    // "ini" has an empty description, so it adds nothing, not even the colon.
    QTest::newRow("no descriptions") << Parameters(Parameters() << Parameter("ini", "x")) << "" << "";
    QTest::newRow("described parameters")
        << Parameters(Parameters() << Parameter("sendreceive", "") << Parameter("ini", "x") << Parameter("log", "y")) << ""
        << ": Send and receive, Log file";
    // "notificationrules" has no description of its own; its values are gathered in brackets
    // behind "notifications".
    QTest::newRow("notifications with rule parameters")
        << Parameters(Parameters() << Parameter("notifications", "") << Parameter("notificationrules", "a")
                                    << Parameter("notificationrules", "b"))
        << "" << ": N (a, b)";
    // A rules description takes the place of the single rule values: "my rules" appears and "a"
    // does not.
    QTest::newRow("notifications with rules description")
        << Parameters(Parameters() << Parameter("log", "") << Parameter("notifications", "")
                                    << Parameter("notificationrules", "a"))
        << "my rules" << ": Log file, N (my rules)";
    QTest::newRow("notifications without rules")
        << Parameters(Parameters() << Parameter("notifications", "")) << "" << ": N";
}

void tst_ScheduleEntry::description()
{
    QFETCH(Parameters, parameters);
    QFETCH(QString, rules);
    QFETCH(QString, tail);
    ScheduleEntry entry(QStringLiteral("0 0 12 * * *"), parameters);
    entry.setRulesDesc(rules);
    QMap<QString, QString> descriptions;
    descriptions.insert("sendreceive", "Send and receive");
    descriptions.insert("log", "Log file");
    descriptions.insert("ini", "");
    descriptions.insert("notifications", "N");
    // The sentence itself is covered by humanReadable(), so only what is appended to it is pinned
    // down here.
    QCOMPARE(entry.description(descriptions), entry.humanReadable() + tail);
}

QTEST_GUILESS_MAIN(tst_ScheduleEntry)
#include "tst_scheduleentry.moc"
