/*
 * Feeds byte arrays with PKCS7 blocks to QUVDataArray and compares the blocks it hands out with
 * the expected list. blocks_data() builds the inputs, and blocks() walks each with first() and
 * next() until a null array marks the end. A block runs from its BEGIN line to its END line
 * inclusive, without the line break after it; text between blocks is skipped.
 */
#include "quvdataarray.h"

#include <QtTest>

namespace {
QByteArray block(const QByteArray &body)
{
    return "-----BEGIN PKCS7-----\n" + body + "\n-----END PKCS7-----";
}
} // namespace

class tst_DataArray : public QObject
{
    Q_OBJECT

private slots:
    void blocks_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<QByteArray>>("expected");
        const QByteArray a = block("MIIBAAAA");
        const QByteArray b = block("MIICBBBBBBBB");
        QTest::newRow("empty") << QByteArray() << QList<QByteArray>();
        QTest::newRow("no begin") << QByteArray("just text\n-----END PKCS7-----\n") << QList<QByteArray>();
        QTest::newRow("begin without end") << QByteArray("-----BEGIN PKCS7-----\nMIIB\n") << QList<QByteArray>();
        QTest::newRow("one block, line break after") << a + "\n" << QList<QByteArray> { a };
        QTest::newRow("two blocks, line break between") << a + "\n" + b + "\n" << QList<QByteArray> { a, b };
        // Block a is 50 bytes long, so 150 bytes of filler separate the two: the search for the
        // next block must go well past one block's length.
        QTest::newRow("two blocks, long text between")
            << a + "\n" + QByteArray(3 * a.size(), 'x') + "\n" + b << QList<QByteArray> { a, b };
        QTest::newRow("stray end before the block")
            << "-----END PKCS7-----\n" + a << QList<QByteArray> { a };
        QTest::newRow("second block lacks its end") << a + "\n-----BEGIN PKCS7-----\nMII" << QList<QByteArray> { a };
        QTest::newRow("other label is not a block")
            << block("x").replace("PKCS7", "CERTIFICATE") + "\n" + b << QList<QByteArray> { b };
        QTest::newRow("lowercase boundary is not a block")
            << block("x").replace("PKCS7", "pkcs7") + "\n" + a << QList<QByteArray> { a };
    }
    void blocks()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<QByteArray>, expected);
        QUVDataArray cursor(input);
        QList<QByteArray> found;
        for (QByteArray doc = cursor.first(); !doc.isNull(); doc = cursor.next())
            found << doc;
        QCOMPARE(found, expected);
        // Once past the last block it stays empty, and first() starts over.
        QVERIFY(cursor.next().isNull());
        QVERIFY(cursor.nextDoc().isNull());
        // value(0) yields an empty array when no block is expected, so the rows without one pass
        // through the same check.
        QCOMPARE(cursor.first(), expected.value(0));
    }

};

QTEST_GUILESS_MAIN(tst_DataArray)
#include "tst_dataarray.moc"
