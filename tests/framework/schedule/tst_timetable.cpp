/*
 * Checks Timetable, a list of shared schedule entries, and the Schedule that holds one: choosing
 * the entry that runs next, sorting by run time, filling in ids, and writing and reading XML. Most
 * tests build their list with fromTimesList(), which makes one entry per string, valid or not, so
 * positions in the string list and in the timetable agree. Entries are held by shared pointers;
 * several comparisons are therefore about the same object and not about equal content.
 */
#include "schedule.h"

#include <QtTest>

#include <ctime>

class tst_Timetable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void findNextEntry_data();
    void findNextEntry();
    void findNextEntryEmpty();
    void findNextEntryWithoutRun_data();
    void findNextEntryWithoutRun();
    void sort();
    void fromTimesList();
    void updateTimetableIds();
    void xmlRoundTrip();
    void xmlReading();
    void scheduleCopies();
};

// Reads a local time. The format demands milliseconds, so a text without them gives an invalid
// QDateTime.
static QDateTime at(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

void tst_Timetable::initTestCase()
{
    // QtTest calls this before the other tests. The fixed zone makes local run times independent
    // of the machine, and tzset() has the C library take up the changed variable.
    qputenv("TZ", "Europe/Berlin");
    tzset();
}

void tst_Timetable::findNextEntry_data()
{
    QTest::addColumn<QStringList>("crons");
    QTest::addColumn<QString>("time");
    QTest::addColumn<int>("expected"); // index of the entry

    QTest::newRow("daily at noon asked at noon")
        << QStringList{"0 0 12 * * *"} << "2024-05-01 12:00:00.500" << 0;
    // the earliest run wins, not the first entry in the list that has one
    QTest::newRow("earliest, not first") << QStringList{"0 0 18 * * *", "0 0 6 * * *"}
                                         << "2024-05-01 05:00:00.000" << 1;
    // Asked at 05:00, the candidates are 18:00 at index 1 and 17:00 at index 3, so 3 wins. The
    // five-field and the non-cron string are invalid, and 30 February never comes.
    QTest::newRow("earliest after invalid")
        << QStringList{"0 0 12 * *", "0 0 18 * * *", "not cron", "0 0 17 * * *", "0 0 0 30 2 *"}
        << "2024-05-01 05:00:00.000" << 3;
    // Both expressions mean 06:00, as ? in the weekday field restricts nothing; with equal times
    // the first entry is kept.
    QTest::newRow("tie keeps list order") << QStringList{"0 0 6 * * *", "0 0 6 * * ?"}
                                          << "2024-05-01 05:00:00.000" << 0;
}

void tst_Timetable::findNextEntry()
{
    QFETCH(QStringList, crons);
    QFETCH(QString, time);
    QFETCH(int, expected);
    const Timetable timetable = Timetable::fromTimesList(crons);
    // Starts as the opposite of the expected value, so a flag that is never written is noticed.
    bool ok = false;
    const QSharedPointer<ScheduleEntry> entry = timetable.findNextEntry(at(time.toLatin1()), &ok);
    QVERIFY(ok);
    // Shared pointers compare by address: the result must be the very entry in the list, not a
    // copy.
    QCOMPARE(entry, timetable.at(expected));
}

void tst_Timetable::findNextEntryEmpty()
{
    bool ok = true;
    QVERIFY(Timetable().findNextEntry(QDateTime::currentDateTime(), &ok).isNull());
    QVERIFY(!ok);
    // The flag is optional, so a null pointer has to be accepted.
    QVERIFY(Timetable().findNextEntry(QDateTime::currentDateTime(), nullptr).isNull());
}

void tst_Timetable::findNextEntryWithoutRun_data()
{
    QTest::addColumn<QStringList>("crons");
    QTest::addColumn<QString>("log");

    // The stacked escapes come from QDebug, which quotes a string and escapes the quotes already
    // inside it.
    QTest::newRow("five fields") << QStringList{"0 0 12 * *"}
                                 << "Timetable::findNextEntry():  \"cron expression \\\"0 0 12 * *\\\" must have six "
                                    "fields (second minute hour day-of-month month day-of-week), not 5\"";
    // Neither 30 February nor 31 April exists. The message names the first entry, with "none" as
    // its run time.
    QTest::newRow("never again") << QStringList{"0 0 0 30 2 *", "0 0 0 31 4 *"}
                                 << "Timetable::findNextEntry(): next entry  \"0 0 0 30 2 *\" none";
}

void tst_Timetable::findNextEntryWithoutRun()
{
    QFETCH(QStringList, crons);
    QFETCH(QString, log);
    const Timetable timetable = Timetable::fromTimesList(crons);
    // Must be registered before the call; QtTest also fails the test if the message does not come.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(log));
    bool ok = true;
    // no entry can be armed: the caller is told so, and no time before 1970 looks due
    const QSharedPointer<ScheduleEntry> entry = timetable.findNextEntry(QDateTime::currentDateTime(), &ok);
    QVERIFY(!ok);
    // An entry comes back even on failure, namely the first one, so a caller must go by ok and not
    // by a null pointer.
    QCOMPARE(entry, timetable.first());
}

void tst_Timetable::sort()
{
    // Covers the three groups: three entries that run, two on days that do not exist, and two
    // invalid ones, "bad" and the one with seven fields.
    const QStringList crons{"bad", "0 0 0 30 2 *", "0 0 0 1 1 *", "0 0 0 30 2 * *", "* * * * * *",
                            "0 0 0 31 4 *", "0 0 0 1 1 ?"};
    const Timetable timetable = Timetable::fromTimesList(crons);
    const Timetable sorted = timetable.sorted();
    // running entries by run time (equal times in list order), then those that never run
    // again, then invalid ones, each group in its former order
    QCOMPARE(sorted.timesList(), (QStringList{"* * * * * *", "0 0 0 1 1 *", "0 0 0 1 1 ?", "0 0 0 30 2 *",
                                              "0 0 0 31 4 *", "bad", "0 0 0 30 2 * *"}));
    // sorted() works on a copy of the list, so the order of the original stays.
    QCOMPARE(timetable.timesList(), crons);
    QCOMPARE(sorted.at(0), timetable.at(4)); // the same entry objects

    Timetable inPlace = Timetable::fromTimesList({"0 0 18 * * *", "x", "0 0 6 * * *"});
    inPlace.sort();
    QCOMPARE(inPlace.size(), 3);
    QCOMPARE(inPlace.last()->scheduleString(), QStringLiteral("x"));
}

void tst_Timetable::fromTimesList()
{
    // Strings are not checked when entries are made: the empty one and "junk" stay in place as
    // entries.
    const Timetable timetable = Timetable::fromTimesList({"0 0 12 * * *", "", "junk"});
    QCOMPARE(timetable.timesList(), (QStringList{"0 0 12 * * *", "", "junk"}));
    QCOMPARE(timetable.at(1)->taskType(), ScheduleEntry::Undefined);
    QVERIFY(timetable.at(2)->id().isEmpty());
    Schedule schedule;
    schedule.setTimetable(Timetable::fromTimesList({}));
    QVERIFY(schedule.isEmpty());
}

void tst_Timetable::updateTimetableIds()
{
    Schedule schedule;
    schedule.setTimetable(Timetable::fromTimesList({"0 0 1 * * *", "0 0 2 * * *", "0 0 3 * * *"}));
    // Sets the id on the shared entry, so the schedule sees it through its own list.
    schedule.timetable().at(1)->setId("mine");
    schedule.updateTimetableIds();
    const Timetable timetable = schedule.timetable();
    // A generated id is the cron string, an underscore and the position. The last entry gets _2
    // although only one id was generated before it, and an id already set is kept.
    QCOMPARE(timetable.at(0)->id(), QStringLiteral("0 0 1 * * *_0"));
    QCOMPARE(timetable.at(1)->id(), QStringLiteral("mine"));
    QCOMPARE(timetable.at(2)->id(), QStringLiteral("0 0 3 * * *_2"));
    QCOMPARE(schedule.findEntry("0 0 3 * * *_2"), timetable.at(2));
    QVERIFY(schedule.containsTimetableEntry("mine"));
    QVERIFY(!schedule.containsTimetableEntry("MINE"));
    QVERIFY(schedule.findEntry("none").isNull());
}

void tst_Timetable::xmlRoundTrip()
{
    Timetable timetable = Timetable::fromTimesList({"0 0 12 * * *", "*/5 * * * * *"});
    timetable.at(0)->setParameters(Parameters() << Parameter("ini", "/etc/a.ini") << Parameter("sendreceive", ""));
    timetable.at(0)->setId("id");
    timetable.at(0)->setTaskType(ScheduleEntry::SendReceive);
    timetable.at(1)->setOnetime(true);

    QDomDocument doc;
    QDomElement root = doc.createElement("root");
    doc.appendChild(root);
    timetable.serialize(doc, root);
    QDomDocument reread;
    // Parsing the bytes again makes the test cover the written text and not just the element tree
    // in memory.
    QVERIFY(reread.setContent(doc.toByteArray()));
    const Timetable back(reread.documentElement().firstChildElement("timetable"));
    QCOMPARE(back.timesList(), timetable.timesList());
    QCOMPARE(back.at(0)->parameters().toArguments(), timetable.at(0)->parameters().toArguments());
    QVERIFY(back.at(1)->parameters().isEmpty());
    // only cron strings and parameters are kept
    QVERIFY(back.at(0)->id().isEmpty());
    QCOMPARE(back.at(0)->taskType(), ScheduleEntry::Undefined);
    QVERIFY(!back.at(1)->onetime());

    QDomDocument empty;
    QDomElement emptyRoot = empty.createElement("root");
    Timetable().serialize(empty, emptyRoot);
    // An empty timetable still writes its element.
    QCOMPARE(emptyRoot.firstChildElement().tagName(), QStringLiteral("timetable"));
}

void tst_Timetable::xmlReading()
{
    QDomDocument doc;
    // Holds the odd cases: a foreign element that is skipped despite its schedulestring, an entry
    // with two parameter lists, and an entry without attributes, which gives an empty cron string.
    QVERIFY(doc.setContent(QByteArrayLiteral(
        "<timetable><other schedulestring='x'/><entry schedulestring='0 0 1 * * *'>"
        "<automationParameters><parameter key='a'>1</parameter></automationParameters>"
        "<automationParameters><parameter key='b'/></automationParameters></entry><entry/></timetable>")));
    const Timetable timetable(doc.documentElement());
    QCOMPARE(timetable.timesList(), (QStringList{"0 0 1 * * *", ""}));
    QCOMPARE(timetable.at(0)->parameters().keys(), QStringList{"b"}); // the last list wins
    QVERIFY(timetable.at(0)->editable());
}

void tst_Timetable::scheduleCopies()
{
    Schedule schedule;
    schedule.setTimetable(Timetable::fromTimesList({"0 0 1 * * *"}));
    Schedule copy = schedule;
    // Copying a Schedule separates the lists, so the added entry shows up in the copy alone.
    copy.addTimetableEntry(QSharedPointer<ScheduleEntry>(new ScheduleEntry(QStringLiteral("0 0 2 * * *"))));
    QCOMPARE(schedule.timetable().size(), 1);
    QCOMPARE(copy.timetable().size(), 2);
    // the entries themselves are shared between the copies
    copy.timetable().first()->setId("shared");
    QCOMPARE(schedule.timetable().first()->id(), QStringLiteral("shared"));
    QString text;
    // The temporary QDebug ends with the statement, so its output is in text before the
    // comparison.
    QDebug(&text) << Schedule();
    QCOMPARE(text.trimmed(), QStringLiteral("Schedule(())"));
}

QTEST_GUILESS_MAIN(tst_Timetable)
#include "tst_timetable.moc"
