/*
 * Checks JSon::write, writeToByteArray and read against a table of values with their compact
 * texts, and against texts that must be refused. A roundTrip row is written, read back and written
 * again, so in the end it is the text that has to match, not the variant. The malformed rows go
 * through read alone, which must return an invalid variant and clear its flag.
 */
#include "json.h"

#include <QtTest>

class tst_JSon : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");

        // QVariantMap keeps its keys sorted, so "b", given first here, still comes out after "a".
        QTest::newRow("object") << QVariant(QVariantMap{{"b", 1}, {"a", "x"}}) << "{\"a\":\"x\",\"b\":1}";
        QTest::newRow("nested") << QVariant(QVariantMap{{"l", QVariantList{true, QVariant(), 1.5}},
                                                        {"m", QVariantMap{{"k", "v"}}}})
                                << "{\"l\":[true,null,1.5],\"m\":{\"k\":\"v\"}}";
        QTest::newRow("array") << QVariant(QVariantList{1, "two"}) << "[1,\"two\"]";
        QTest::newRow("bare integer") << QVariant(42) << "42";
        QTest::newRow("bare string") << QVariant("t\"x") << "\"t\\\"x\"";
        QTest::newRow("bare boolean") << QVariant(false) << "false";
        // 2^50 does not fit in 32 bits, so a value cut down to int would show here.
        QTest::newRow("large integer") << QVariant(qint64(1) << 50) << "1125899906842624";
        QTest::newRow("unicode") << QVariant(QString::fromUtf8("\xC5\xBE")) << QString::fromUtf8("\"\xC5\xBE\"");
    }

    void roundTrip()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        QCOMPARE(JSon::write(value), text);
        QCOMPARE(JSon::writeToByteArray(value), text.toUtf8());
        bool ok = false;
        const QVariant back = JSon::read(text.toUtf8(), &ok);
        QVERIFY(ok);
        QCOMPARE(JSon::write(back), text);
        // Equal text does not show which type read chose for an object, so the type is checked
        // too.
        if (value.type() == QVariant::Map)
            QCOMPARE(back.type(), QVariant::Map);
    }

    void invalidIsNull()
    {
        QCOMPARE(JSon::write(QVariant()), QStringLiteral("null"));
    }

    void malformed_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated object") << QByteArray("{\"a\":");
        // Were bare values read by wrapping the text in brackets, this would pass as the array
        // [1,2].
        QTest::newRow("two bare values") << QByteArray("1,2");
        QTest::newRow("bracket games") << QByteArray("1],[2");
        QTest::newRow("trailing garbage") << QByteArray("{\"a\":1} x");
        QTest::newRow("bare word") << QByteArray("hello");
    }

    void malformed()
    {
        QFETCH(QByteArray, text);
        // Starts as true so that read has to clear it.
        bool ok = true;
        QVERIFY(!JSon::read(text, &ok).isValid());
        QVERIFY(!ok);
    }
};

QTEST_GUILESS_MAIN(tst_JSon)
#include "tst_json.moc"
