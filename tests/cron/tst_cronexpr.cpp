/*
 * Parses six-field cron expressions with cron::make_cron and checks either the numbers a field
 * ends up holding or the message of the bad_cronexpr thrown. Accepting rows name one field and its
 * expected numbers; the test reads that field back value by value and compares lists. Rejecting
 * rows carry a fragment of the error text instead. Qt Test runs each _data slot before the slot of
 * the same name, then calls that slot once per row. No state is shared between rows.
 */
#include "cron.h"

#include <QtTest>

using cron::cron_field;

// Test table columns are stored through Qt's meta-type system, so the type is declared here, at
// global scope, before addColumn and QFETCH use it.
Q_DECLARE_METATYPE(cron_field)

class tst_CronExpr : public QObject
{
    Q_OBJECT

private slots:
    void accepts_data();
    void accepts();
    void allFieldsAtOnce();
    void rejects_data();
    void rejects();
};

// Probes 0 to 63 in ascending order, so the result is sorted and free of duplicates, and expected
// lists must be written the same way. Probing beyond a field's limits also exposes stray values: a
// day-of-month set holding 0 or 32 would fail its row.
static QList<int> values(const cron::cronexpr &cex, cron_field field)
{
    QList<int> result;
    for (int v = 0; v < 64; ++v) {
        if (cex.contains(field, v))
            result << v;
    }
    return result;
}

// Both ends are included: span(9, 17) gives nine values. The step must be positive or the loop
// would not advance, and from > to gives an empty list.
static QList<int> span(int from, int to, int step = 1)
{
    QList<int> result;
    for (int v = from; v <= to; v += step)
        result << v;
    return result;
}

// Fields are written in the order second, minute, hour, day of month, month, day of week. A row
// checks just the field it names, so a new rule needs a row for each field it affects.
void tst_CronExpr::accepts_data()
{
    QTest::addColumn<QString>("expr");
    QTest::addColumn<cron_field>("field");
    QTest::addColumn<QList<int>>("expected");

    QTest::newRow("number") << "7 * * * * *" << cron_field::second << QList<int>{7};
    QTest::newRow("leading zero") << "* 05 * * * *" << cron_field::minute << QList<int>{5};
    QTest::newRow("star second") << "* * * * * *" << cron_field::second << span(0, 59);
    QTest::newRow("star day of month") << "* * * * * *" << cron_field::day_of_month << span(1, 31);
    QTest::newRow("star month") << "* * * * * *" << cron_field::month << span(1, 12);
    // A question mark selects the field's full range, as a star does, and the hour row below shows
    // that it is not limited to the two day fields.
    QTest::newRow("question mark dom") << "0 0 0 ? * MON" << cron_field::day_of_month << span(1, 31);
    QTest::newRow("question mark dow") << "0 0 0 1 * ?" << cron_field::day_of_week << span(0, 6);
    QTest::newRow("question mark hour") << "0 0 ? * * *" << cron_field::hour << span(0, 23);
    QTest::newRow("range") << "* * 9-17 * * *" << cron_field::hour << span(9, 17);
    QTest::newRow("list") << "* 0,15,45 * * * *" << cron_field::minute << QList<int>{0, 15, 45};
    QTest::newRow("star step") << "*/15 * * * * *" << cron_field::second << QList<int>{0, 15, 30, 45};
    // A start without an end runs to the field's maximum: 5, 25, 45, and then 65 is past 59.
    QTest::newRow("start step") << "5/20 * * * * *" << cron_field::second << QList<int>{5, 25, 45};
    QTest::newRow("range step") << "* * 1-10/4 * * *" << cron_field::hour << QList<int>{1, 5, 9};
    // The step may be wider than the field: after 0 the next candidate is 60, past 59, so one
    // value remains.
    QTest::newRow("step over the span") << "*/60 * * * * *" << cron_field::second << QList<int>{0};
    // Steps count from the field's minimum, which is 1 here and not 0, hence 1, 11, 21, 31.
    QTest::newRow("dom step") << "0 0 0 */10 * *" << cron_field::day_of_month << QList<int>{1, 11, 21, 31};
    // List items are united whatever their order: 1, then 3 to 5, then 0, 20 and 40 from the star
    // step.
    QTest::newRow("mixed list") << "1,3-5,*/20 * * * * *" << cron_field::second << QList<int>{0, 1, 3, 4, 5, 20, 40};
    QTest::newRow("month names") << "0 0 0 1 JAN,jul,Dec *" << cron_field::month << QList<int>{1, 7, 12};
    QTest::newRow("month name range") << "0 0 0 1 FEB-APR *" << cron_field::month << span(2, 4);
    QTest::newRow("month name step") << "0 0 0 1 MAR/3 *" << cron_field::month << QList<int>{3, 6, 9, 12};
    QTest::newRow("weekday names") << "0 0 0 * * MON-FRI" << cron_field::day_of_week << span(1, 5);
    // Weekdays count from Sunday as 0 to Saturday as 6, and names match in either case.
    QTest::newRow("weekday name list") << "0 0 0 * * sun,SAT" << cron_field::day_of_week << QList<int>{0, 6};
    QTest::newRow("weekday numbers") << "0 0 0 * * 0,6" << cron_field::day_of_week << QList<int>{0, 6};
    QTest::newRow("tabs and doubled blanks") << " 0\t0  12 * * * " << cron_field::hour << QList<int>{12};
    QTest::newRow("overlapping items") << "* * * 1-5,3-7 * *" << cron_field::day_of_month << span(1, 7);
}

void tst_CronExpr::accepts()
{
    QFETCH(QString, expr);
    QFETCH(cron_field, field);
    QFETCH(QList<int>, expected);
    try {
        // A parse error is turned into a failure of this row that shows the parser's own message.
        const cron::cronexpr cex = cron::make_cron(expr.toUtf8());
        QCOMPARE(values(cex, field), expected);
        // The text must come back exactly as given, so the row with tabs and doubled blanks also
        // shows that it is not normalized.
        QCOMPARE(QString::fromStdString(cex.text()), expr);
    } catch (const cron::bad_cronexpr &e) {
        QFAIL(e.what());
    }
}

void tst_CronExpr::allFieldsAtOnce()
{
    const cron::cronexpr cex = cron::make_cron("30 15 10 13 JUN FRI");
    QCOMPARE(values(cex, cron_field::second), QList<int>{30});
    QCOMPARE(values(cex, cron_field::minute), QList<int>{15});
    QCOMPARE(values(cex, cron_field::hour), QList<int>{10});
    QCOMPARE(values(cex, cron_field::day_of_month), QList<int>{13});
    QCOMPARE(values(cex, cron_field::month), QList<int>{6});
    QCOMPARE(values(cex, cron_field::day_of_week), QList<int>{5});
    // Equality follows the parsed values and not the spelling: JUN FRI equals 6 5, while a single
    // differing weekday makes the expressions unequal.
    QVERIFY(cex == cron::make_cron("30 15 10 13 6 5"));
    QVERIFY(cex != cron::make_cron("30 15 10 13 6 4"));
}

// Each message is matched as a substring, so it should be just long enough to show that the
// intended check fired and not another one.
void tst_CronExpr::rejects_data()
{
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("message"); // a part of what() that tells the user what is wrong

    QTest::newRow("empty") << "" << "six fields";
    QTest::newRow("blanks only") << "   " << "six fields";
    QTest::newRow("five fields") << "0 12 * * *" << "not 5";
    QTest::newRow("seven fields") << "0 0 12 * * * 2024" << "not 7";
    QTest::newRow("second 60") << "60 * * * * *" << "second field \"60\": value 60 is out of range 0 to 59";
    QTest::newRow("minute 60") << "0 60 * * * *" << "minute field";
    QTest::newRow("hour 24") << "0 0 24 * * *" << "hour field \"24\": value 24 is out of range 0 to 23";
    QTest::newRow("day 0") << "0 0 0 0 * *" << "day-of-month field";
    QTest::newRow("day 32") << "0 0 0 32 * *" << "out of range 1 to 31";
    QTest::newRow("month 0") << "0 0 0 1 0 *" << "month field";
    QTest::newRow("month 13") << "0 0 0 1 13 *" << "out of range 1 to 12";
    // Sunday is 0 only; 7 is not taken as a second spelling of it.
    QTest::newRow("weekday 7") << "0 0 0 * * 7" << "day-of-week field \"7\": value 7 is out of range 0 to 6";
    QTest::newRow("range end out of range") << "0 0 20-25 * * *" << "value 25 is out of range";
    // Twenty nines do not fit in 64 bits, so the value must be reported as out of range and not
    // wrap to a small number.
    QTest::newRow("huge number") << "99999999999999999999 * * * * *" << "out of range";
    QTest::newRow("step 0") << "*/0 * * * * *" << "step \"0\" must be a number from 1 to 60";
    QTest::newRow("step too big") << "0 */61 * * * *" << "step \"61\"";
    QTest::newRow("step missing") << "*/ * * * * *" << "step \"\"";
    QTest::newRow("step not a number") << "5/x * * * * *" << "step \"x\"";
    // The item is split at its first slash, which leaves "5/2" as the step.
    QTest::newRow("two steps") << "*/5/2 * * * * *" << "step \"5/2\"";
    QTest::newRow("negative step") << "*/-5 * * * * *" << "step \"-5\"";
    QTest::newRow("start missing") << "/5 * * * * *" << "a value is missing";
    QTest::newRow("open range") << "1- * * * * *" << "a value is missing";
    // The dash is read as a range sign, so the complaint is about the absent start and not about a
    // negative number.
    QTest::newRow("negative value") << "-1 * * * * *" << "a value is missing";
    // Ranges do not wrap around the week: FRI is 5 and MON is 1.
    QTest::newRow("backward range") << "0 0 0 * * FRI-MON" << "range \"FRI-MON\" runs backwards";
    QTest::newRow("three part range") << "1-2-3 * * * * *" << "\"2-3\" is not a number";
    QTest::newRow("empty list item") << "1,,2 * * * * *" << "empty list item";
    QTest::newRow("trailing comma") << "1, * * * * *" << "empty list item";
    QTest::newRow("garbage") << "abc * * * * *" << "\"abc\" is not a number";
    QTest::newRow("name in wrong field") << "0 0 MON * * *" << "hour field";
    QTest::newRow("month name as weekday") << "0 0 0 * * JAN" << "neither a number nor a name";
    QTest::newRow("long weekday name") << "0 0 0 * * MONDAY" << "neither a number nor a name";
    QTest::newRow("last day") << "0 0 0 L * *" << "day-of-month field \"L\"";
    QTest::newRow("nth weekday") << "0 0 0 * * 1#2" << "\"1#2\" is not a number";
    QTest::newRow("star range") << "*-5 * * * * *" << "second field";
    QTest::newRow("sign") << "+5 * * * * *" << "second field";
}

void tst_CronExpr::rejects()
{
    QFETCH(QString, expr);
    QFETCH(QString, message);
    try {
        cron::make_cron(expr.toUtf8());
        // Reached only when make_cron returns without throwing.
        QFAIL("accepted");
    } catch (const cron::bad_cronexpr &e) {
        const QString what = QString::fromUtf8(e.what());
        QVERIFY2(what.contains(message), qPrintable(what));
    }
}

// Parsing needs no application object. The moc include below is required because the Q_OBJECT
// class is declared in a source file.
QTEST_APPLESS_MAIN(tst_CronExpr)
#include "tst_cronexpr.moc"
