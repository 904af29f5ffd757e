/*
 * Checks QUVZlib against stored streams, in round trips, and on streams that are damaged, cut
 * short or too large. Tables that cover several framings carry the framing as an int, which
 * inflateAs turns into the matching reader. A MessageLog opened before the call under test tells
 * an empty result that succeeded from one that failed. The later tests drive a QUVZlib object: an
 * init call first, then deflateDirect or inflateDirect.
 */
#include "quvzlib.h"
#include "testsupport.h"
#include "warnings.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtTest>
#include <zlib.h>

// QTest runs private slots as tests, and one whose name ends in _data fills the table of its
// namesake, so the helpers stand under plain private.
class tst_Zlib : public QObject
{
    Q_OBJECT

private:
    // Aborts the program on a missing file, so no test can pass by comparing two empty arrays.
    static QByteArray fixture(const QString &name)
    {
        QFile f(QuvTest::sourceDir() + QStringLiteral("/tests/envelope/data/") + name);
        if (!f.open(QIODevice::ReadOnly))
            qFatal("missing fixture %s", qPrintable(name));
        return f.readAll();
    }
    enum Framing { Zlib, Raw, Gzip };
    static QByteArray inflateAs(int framing, const QByteArray &data)
    {
        switch (framing) {
        case Zlib: return QUVZlib::inflate(data);
        case Raw: return QUVZlib::inflateRAW(data);
        default: return QUVZlib::inflateGzip(data);
        }
    }
    // The generator is seeded with the size, so a failing row sees the same bytes on the next run.
    // The text has 23 characters, so i % 23 never picks up its terminating zero.
    static QByteArray sample(int size, bool random)
    {
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator rng(size);
        for (int i = 0; i < size; ++i)
            data[i] = random ? char(rng.generate()) : "envelope of documents, "[i % 23];
        return data;
    }

private slots:
    void pythonStreamsInflate_data()
    {
        QTest::addColumn<int>("framing");
        QTest::addColumn<QString>("compressed");
        QTest::addColumn<QString>("plain");
        QTest::newRow("zlib") << int(Zlib) << "text.zlib" << "text.txt";
        QTest::newRow("raw") << int(Raw) << "text.raw" << "text.txt";
        QTest::newRow("gzip with file name") << int(Gzip) << "text.gz" << "text.txt";
        QTest::newRow("zlib, empty") << int(Zlib) << "empty.zlib" << "";
        QTest::newRow("raw, empty") << int(Raw) << "empty.raw" << "";
        QTest::newRow("gzip, empty") << int(Gzip) << "empty.gz" << "";
    }
    void pythonStreamsInflate()
    {
        QFETCH(int, framing);
        QFETCH(QString, compressed);
        QFETCH(QString, plain);
        // An empty name stands for an empty result; given to fixture it would name the data
        // folder, which cannot be opened as a file.
        const QByteArray expected = plain.isEmpty() ? QByteArray() : fixture(plain);
        MessageLog log;
        QCOMPARE(inflateAs(framing, fixture(compressed)), expected);
        QCOMPARE(log.warnings(), QStringList());
        // Bytes after the end of the stream are not part of it.
        QCOMPARE(inflateAs(framing, fixture(compressed) + "trailing bytes"), expected);
    }

    void deflateMatchesPythonFraming()
    {
        // Level 9 shows in the zlib header (FLEVEL 3), and the empty streams are the canonical ones.
        const QByteArray zlib = QUVZlib::deflate(fixture("text.txt"));
        // 0x78da is 30938 = 31 * 998, a multiple of 31 as the header check demands, and the top
        // two bits of 0xda give the 3.
        QCOMPARE(zlib.left(2), QByteArray("\x78\xda"));
        QCOMPARE(QUVZlib::deflate(QByteArray()), fixture("empty.zlib"));
        QCOMPARE(QUVZlib::deflateRAW(QByteArray()), fixture("empty.raw"));
        QCOMPARE(QUVZlib::inflate(QUVZlib::deflate(QByteArray())), QByteArray());
    }

    void roundTrip_data()
    {
        QTest::addColumn<bool>("raw");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("random");
        // Three sizes sit around 16384 and the last, 3145735, leaves 7 over when divided by it.
        // Two framings and two kinds of content make 20 rows.
        const int sizes[] = { 1, 16383, 16384, 16385, 3 * 1024 * 1024 + 7 };
        for (bool raw : { false, true }) {
            for (int size : sizes) {
                for (bool random : { false, true }) {
                    QTest::addRow("%s %d %s", raw ? "raw" : "zlib", size, random ? "random" : "text")
                        << raw << size << random;
                }
            }
        }
    }
    void roundTrip()
    {
        QFETCH(bool, raw);
        QFETCH(int, size);
        QFETCH(bool, random);
        const QByteArray data = sample(size, random);
        const QByteArray packed = raw ? QUVZlib::deflateRAW(data) : QUVZlib::deflate(data);
        QVERIFY(!packed.isEmpty());
        QCOMPARE(raw ? QUVZlib::inflateRAW(packed) : QUVZlib::inflate(packed), data);
    }

    void badStreams_data()
    {
        QTest::addColumn<int>("framing");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("warning");
        // A zlib stream has 8 in the low four bits of its first byte, while gzip starts with 0x1f,
        // so the header already fails.
        QTest::newRow("gzip reader, zlib stream") << int(Gzip) << fixture("text.zlib") << "QUVZlib::inflateDirect: Z_DATA_ERROR";
        QTest::newRow("raw reader, zlib stream") << int(Raw) << fixture("text.zlib") << "QUVZlib::inflateDirect: Z_DATA_ERROR";
        QTest::newRow("not compressed") << int(Zlib) << QByteArray("plain words, no stream") << "QUVZlib::inflateDirect: Z_DATA_ERROR";
        QTest::newRow("preset dictionary") << int(Zlib) << fixture("dict.zlib") << "QUVZlib::inflateDirect: Z_NEED_DICT";
        QByteArray corrupt = fixture("text.zlib");
        // The checksum is the last four bytes, and XOR with a nonzero value is sure to change its
        // third one. The compressed data stays intact, yet badStreams expects none of the decoded
        // text back.
        corrupt[corrupt.size() - 2] = char(corrupt.at(corrupt.size() - 2) ^ 0x55); // checksum
        QTest::newRow("bad checksum") << int(Zlib) << corrupt << "QUVZlib::inflateDirect: Z_DATA_ERROR";
    }
    void badStreams()
    {
        QFETCH(int, framing);
        QFETCH(QByteArray, input);
        QFETCH(QString, warning);
        MessageLog log;
        QCOMPARE(inflateAs(framing, input), QByteArray());
        QCOMPARE(log.warnings(), QStringList { warning });
    }

    void truncatedGivesPrefix_data()
    {
        QTest::addColumn<int>("framing");
        QTest::addColumn<QString>("compressed");
        QTest::newRow("zlib") << int(Zlib) << "text.zlib";
        QTest::newRow("raw") << int(Raw) << "text.raw";
        QTest::newRow("gzip") << int(Gzip) << "text.gz";
    }
    void truncatedGivesPrefix()
    {
        QFETCH(int, framing);
        QFETCH(QString, compressed);
        const QByteArray plain = fixture("text.txt");
        const QByteArray packed = fixture(compressed);
        MessageLog log;
        // Input that merely stops is not treated like a bad stream: what could be decoded comes
        // back, without a warning. The check for a non-empty part matters because an empty array
        // is a prefix of everything.
        const QByteArray part = inflateAs(framing, packed.left(packed.size() / 2));
        QVERIFY(!part.isEmpty());
        QVERIFY(part.size() < plain.size());
        QVERIFY(plain.startsWith(part));
        QCOMPARE(log.warnings(), QStringList());
    }

    void emptyInputIsQuiet()
    {
        MessageLog log;
        QCOMPARE(QUVZlib::inflate(QByteArray()), QByteArray());
        QCOMPARE(QUVZlib::inflateGzip(QByteArray()), QByteArray());
        QCOMPARE(log.warnings(), QStringList());
    }

    void streamOverSeveralCalls()
    {
        const QByteArray a = sample(40000, false);
        const QByteArray b = sample(30000, true);
        QUVZlib z;
        QVERIFY(z.initDeflate(false, QUVZlib::Level, QUVZlib::WindowBits));
        // The sync flush ends on a byte boundary but writes no end of stream, so inflating this
        // piece alone relies on cut input giving its prefix. The same object must make the second
        // piece, which continues the stream without a new header.
        const QByteArray first = z.deflateDirect(a, Z_SYNC_FLUSH, false);
        QVERIFY(!first.isEmpty());
        // After a sync flush everything given so far can be decoded.
        QCOMPARE(QUVZlib::inflate(first), a);
        const QByteArray second = z.deflateDirect(b, Z_FINISH, true);
        const QByteArray whole = first + second;
        QCOMPARE(QUVZlib::inflate(whole), a + b);

        QUVZlib in;
        QVERIFY(in.initInflate(false, QUVZlib::WindowBits));
        QByteArray out;
        // The random part hardly compresses, so this makes about thirty calls. Their cuts fall
        // anywhere in the stream, and the decoder must carry its state from one call to the next.
        for (int pos = 0; pos < whole.size(); pos += 1000)
            out += in.inflateDirect(whole.mid(pos, 1000), false);
        QCOMPARE(in.endInflate(), Z_OK);
        QCOMPARE(out, a + b);
    }

    void badStartArguments()
    {
        QUVZlib z;
        MessageLog log;
        // zlib takes levels up to 9 and windows of at least 8 bits, so both calls are refused. The
        // warnings are then checked in call order.
        QVERIFY(!z.initDeflate(false, 42, QUVZlib::WindowBits));
        QVERIFY(!z.initInflate(false, 3));
        QCOMPARE(log.warnings().size(), 2);
        QVERIFY(log.warnings().at(0).startsWith("QUVZlib::initDeflate: Failed to initialize deflate state:"));
        QVERIFY(log.warnings().at(1).startsWith("QUVZlib::initInflate: inflateInit2; FAILED: error="));
    }

    void outputCap_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("below") << qint64(100000) << 99999 << true;
        // The limit itself is still allowed; one byte more gives an empty result and one warning,
        // not the first 100000 bytes.
        QTest::newRow("exactly") << qint64(100000) << 100000 << true;
        QTest::newRow("above") << qint64(100000) << 100001 << false;
    }
    void outputCap()
    {
        QFETCH(qint64, limit);
        QFETCH(int, size);
        QFETCH(bool, accepted);
        const QByteArray packed = QUVZlib::deflate(QByteArray(size, 'x'));
        QUVZlib z;
        z.setInflateLimit(limit);
        QVERIFY(z.initInflate(false, QUVZlib::WindowBits));
        MessageLog log;
        const QByteArray out = z.inflateDirect(packed, true);
        QCOMPARE(out.size(), accepted ? size : 0);
        QCOMPARE(log.warnings().size(), accepted ? 0 : 1);
    }

    void bombStopsAtDefaultCap()
    {
        // About 260 KiB of zlib data that would unpack to 272 MiB.
        QUVZlib z;
        QVERIFY(z.initDeflate(false, 1, QUVZlib::WindowBits));
        const QByteArray zeros(16 * 1024 * 1024, '\0');
        QByteArray bomb;
        // 17 blocks of 16 MiB make 272 MiB, and the cap of 268435456 is 256 MiB, so the last block
        // goes over it. Only that block finishes the stream; before it zlib may hold output back.
        for (int i = 0; i < 17; ++i)
            bomb += z.deflateDirect(zeros, i == 16 ? Z_FINISH : Z_NO_FLUSH, i == 16);
        QVERIFY(bomb.size() < 2 * 1024 * 1024);
        MessageLog log;
        QCOMPARE(QUVZlib::inflate(bomb), QByteArray());
        QCOMPARE(log.warnings(), QStringList { "QUVZlib::inflateDirect: output limit exceeded; limit=268435456" });
    }
};

QTEST_GUILESS_MAIN(tst_Zlib)
#include "tst_zlib.moc"
