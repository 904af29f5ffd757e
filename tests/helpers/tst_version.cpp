/*
 * Checks how Version is parsed from text, printed and ordered, and how qToBase64() encodes with
 * either alphabet and with line breaks. Parsing and printing are tested as a pair: what toString()
 * gives must parse back to an equal Version, the null one included. The tables cover text without
 * a usable number as well as bytes that show the difference between the alphabets.
 */
#include "base64.h"
#include "version.h"

#include <QtTest>

class tst_Version : public QObject
{
    Q_OBJECT

private slots:
    void fromText_data()
    {
        QTest::addColumn<QString>("text");
        // A null version also reports 0 and 0, so this column is what tells it from a real 0.0.
        QTest::addColumn<bool>("null");
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::newRow("major and minor") << "2.0" << false << 2 << 0;
        QTest::newRow("more parts and words") << "2.1.5 beta" << false << 2 << 1;
        QTest::newRow("major only") << "3" << false << 3 << 0;
        // The minor part is a whole number, ten, not a decimal fraction equal to 1.1.
        QTest::newRow("leading blank") << " 1.10" << false << 1 << 10;
        QTest::newRow("empty") << "" << true << 0 << 0;
        QTest::newRow("no number") << "v2" << true << 0 << 0;
        // Twenty digits overflow an int; the result must be null rather than a wrapped or clipped
        // number.
        QTest::newRow("number too long") << "12345678901234567890" << true << 0 << 0;
    }

    void fromText()
    {
        QFETCH(QString, text);
        QFETCH(bool, null);
        QFETCH(int, major);
        QFETCH(int, minor);
        const Version version(text);
        QCOMPARE(version.isNull(), null);
        QCOMPARE(version.majorVersion(), major);
        QCOMPARE(version.minorVersion(), minor);
        QCOMPARE(Version(version.toString()), version);
    }

    void toStringRoundTrip_data()
    {
        QTest::addColumn<Version>("version");
        QTest::addColumn<QString>("text");
        QTest::newRow("client version") << Version(2, 0, "2.0") << "2.0";
        QTest::newRow("numbers only") << Version(4, 12) << "4.12";
        // Where text and numbers disagree the numbers win: the text says 1.0, but 2.1 is printed.
        QTest::newRow("text with other numbers") << Version(2, 1, "1.0") << "2.1";
        QTest::newRow("null") << Version() << "";
    }

    void toStringRoundTrip()
    {
        QFETCH(Version, version);
        QFETCH(QString, text);
        QCOMPARE(version.toString(), text);
        const Version back(version.toString());
        QCOMPARE(back, version);
        QCOMPARE(back.isNull(), version.isNull());
    }

    void ordering()
    {
        QVERIFY(Version(2, 0) < Version(2, 1));
        QVERIFY(Version(1, 9) < Version(2, 0));
        // Null sorts below every number, even 0.0.
        QVERIFY(Version() < Version(0, 0));
        // The longer text must not rank the right-hand side higher when the numbers are equal.
        QVERIFY(Version("2.0") >= Version(2, 0, "2.0 release"));
    }

    void base64_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("standard");
        QTest::addColumn<QByteArray>("lineBreak");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray() << true << QByteArray() << QByteArray();
        QTest::newRow("padding") << QByteArray("fo") << true << QByteArray() << QByteArray("Zm8=");
        QTest::newRow("binary standard") << QByteArray("\xfb\xff", 2) << true << QByteArray() << QByteArray("+/8=");
        // The same bytes as above: "+" and "/" become "-" and "_", and the padding is dropped.
        QTest::newRow("binary url form") << QByteArray("\xfb\xff", 2) << false << QByteArray() << QByteArray("-_8");
        // 60 bytes encode to 80 characters, so one break falls after 76 and four characters
        // follow, with no break at the end.
        QTest::newRow("line breaks") << QByteArray(60, 'a') << true << QByteArray("\r\n")
                                     << QByteArray(60, 'a').toBase64().insert(76, "\r\n");
    }

    void base64()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, standard);
        QFETCH(QByteArray, lineBreak);
        QFETCH(QByteArray, text);
        const QByteArray out = qToBase64(data, standard, lineBreak);
        QCOMPARE(out, text);
        // fromBase64() with its default options expects the standard alphabet, and it skips the
        // line breaks.
        if (standard)
            QCOMPARE(QByteArray::fromBase64(out), data);
    }
};

// Lets Version serve as a column type in toStringRoundTrip_data().
Q_DECLARE_METATYPE(Version)
QTEST_GUILESS_MAIN(tst_Version)
#include "tst_version.moc"
