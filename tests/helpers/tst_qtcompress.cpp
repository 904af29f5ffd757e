/*
 * Checks s_qUncompress against qCompress and against hand-built streams, and checks the one line
 * that printMemoryUsage logs. Round trips must give the input back, damaged input must give an
 * empty array, and the size of the output is limited by QuvInflateOutputLimit, whatever length the
 * input announces. compressedZeros builds the large inputs for the limit, while Capture collects
 * Qt's log messages for the memory line.
 */
#include "memoryusage.h"
#include "qtcompress.h"

#include <QRandomGenerator>
#include <QtTest>

#include <zlib.h>

namespace {

// qCompress form (announced length, zlib stream) of `size` zero bytes, made a megabyte at a time
// so the test never holds the plain data.
QByteArray compressedZeros(qint64 size, quint32 announced)
{
    // The announced length comes first, highest byte first: 10 becomes 00 00 00 0a. It is written
    // as given and need not match size.
    QByteArray out(4, '\0');
    out[0] = char(announced >> 24);
    out[1] = char(announced >> 16);
    out[2] = char(announced >> 8);
    out[3] = char(announced);
    z_stream stream {};
    deflateInit(&stream, 9);
    const QByteArray zeros(1024 * 1024, '\0');
    char chunk[65536];
    for (qint64 done = 0; done < size;) {
        const qint64 part = qMin<qint64>(zeros.size(), size - done);
        done += part;
        // zlib's next_in is not const by default, but deflate only reads from it, so the same
        // block of zeros serves every round.
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(part);
        // Only the last part finishes the stream: 3 MiB takes two rounds with Z_NO_FLUSH and a
        // third with Z_FINISH, while 1000 bytes finish in the first.
        const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled chunk means deflate may hold more output, so it is called again
        // until it leaves room.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof(chunk);
            deflate(&stream, flush);
            out.append(chunk, int(sizeof(chunk) - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

// Diverts Qt's messages into s_lines for as long as it lives, then puts the previous handler back.
// The list is static because a message handler is a plain function without an object, so only one
// Capture should exist at a time.
class Capture
{
public:
    Capture() { s_lines.clear(); m_previous = qInstallMessageHandler(&Capture::handle); }
    ~Capture() { qInstallMessageHandler(m_previous); }
    static QStringList s_lines;

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &text) { s_lines << text; }
    QtMessageHandler m_previous;
};
QStringList Capture::s_lines;

} // namespace

class tst_QtCompress : public QObject
{
    Q_OBJECT

private slots:
    void inverseOfQCompress_data();
    void inverseOfQCompress();
    void damagedInputIsEmpty_data();
    void damagedInputIsEmpty();
    void outputIsCapped_data();
    void outputIsCapped();
    void memoryUsageLine();
};

void tst_QtCompress::inverseOfQCompress_data()
{
    QTest::addColumn<QByteArray>("plain");
    QByteArray random(200000, '\0');
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    QRandomGenerator generator(29);
    for (char &c : random)
        c = char(generator.bounded(256));
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("envelope body");
    QTest::newRow("incompressible, several output chunks") << random;
    QTest::newRow("zero bytes") << QByteArray(300000, '\0');
}

void tst_QtCompress::inverseOfQCompress()
{
    QFETCH(QByteArray, plain);
    QCOMPARE(s_qUncompress(qCompress(plain)), plain);
    // Another compression level gives a different stream for the same data, and it must unpack
    // alike.
    QCOMPARE(s_qUncompress(qCompress(plain, 1)), plain);
}

void tst_QtCompress::damagedInputIsEmpty_data()
{
    QTest::addColumn<QByteArray>("input");
    const QByteArray good = qCompress(QByteArray(5000, 'a') + QByteArray("tail"));
    QByteArray flipped = good;
    // XOR with 0x55 inverts four bits, so the byte is certain to change.
    flipped[good.size() / 2] = char(flipped.at(good.size() / 2) ^ 0x55);
    // The sizes are passed explicitly because these literals begin with a zero byte, where a plain
    // C string would end.
    QTest::newRow("shorter than the length") << QByteArray("\x00\x01", 2);
    QTest::newRow("length only") << QByteArray("\x00\x00\x00\x05", 4);
    // A zlib stream ends in a four-byte checksum; cutting six bytes also takes the end of the
    // compressed data.
    QTest::newRow("cut short") << good.left(good.size() - 6);
    QTest::newRow("flipped byte") << flipped;
    QTest::newRow("not zlib") << QByteArray("\x00\x00\x00\x05hello", 9);
}

void tst_QtCompress::damagedInputIsEmpty()
{
    QFETCH(QByteArray, input);
    QVERIFY(s_qUncompress(input).isEmpty());
}

void tst_QtCompress::outputIsCapped_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<quint32>("announced");
    QTest::addColumn<bool>("accepted");
    // The announced length decides nothing in these rows: 3145728 bytes come out in full although
    // 10 were promised, and a promise of 0xffffffff does not stop 1000 bytes.
    QTest::newRow("lying small length") << qint64(3 * 1024 * 1024) << quint32(10) << true;
    QTest::newRow("huge length, small data") << qint64(1000) << quint32(0xffffffffu) << true;
    QTest::newRow("exactly the cap") << QuvInflateOutputLimit << quint32(QuvInflateOutputLimit) << true;
    // Beyond the cap the result must be empty, not cut to the cap.
    QTest::newRow("one byte beyond the cap") << QuvInflateOutputLimit + 1 << quint32(100) << false;
}

void tst_QtCompress::outputIsCapped()
{
    QFETCH(qint64, size);
    QFETCH(quint32, announced);
    QFETCH(bool, accepted);
    const QByteArray input = compressedZeros(size, announced);
    const QByteArray out = s_qUncompress(input);
    // An empty result stands for refusal, so no row may use a size of 0.
    QCOMPARE(!out.isEmpty(), accepted);
    if (accepted) {
        QCOMPARE(qint64(out.size()), size);
        QCOMPARE(out.count('\0'), out.size());
    }
}

void tst_QtCompress::memoryUsageLine()
{
    Capture capture;
    printMemoryUsage(QStringLiteral("step label 7"));
    QCOMPARE(Capture::s_lines.size(), 1);
    const QString line = Capture::s_lines.first();
    QVERIFY2(line.startsWith(QStringLiteral("step label 7")), qPrintable(line));
    // The number is looked for behind the word "resident", so the 7 in the label cannot be taken
    // for it.
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("resident (\\d+) kB")).match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QVERIFY(match.captured(1).toLongLong() > 0);
}

QTEST_GUILESS_MAIN(tst_QtCompress)
#include "tst_qtcompress.moc"
