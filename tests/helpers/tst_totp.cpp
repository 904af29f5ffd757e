/*
 * Checks TOTP against published SHA-256 codes, its tolerance for clock drift, its refusal of
 * malformed or wrong codes and its Base32 conversion. Most tests pass the raw key to code and
 * validateKey, while validate takes the secret as Base32 text and so joins decoding and checking.
 * The time is an argument throughout, which makes the results independent of the real clock.
 */
#include "totp.h"

#include <QtTest>

namespace {

// The 32-byte seed of the published SHA-256 test vectors for time-based codes.
const QByteArray Seed("12345678901234567890123456789012");

} // namespace

class tst_TOTP : public QObject
{
    Q_OBJECT
private slots:
    void publishedVectors_data()
    {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QString>("code");
        QTest::newRow("59") << qint64(59) << "46119246";
        // This time and the next are only two seconds apart but fall into steps 37037036 and
        // 37037037, so their codes differ.
        QTest::newRow("1111111109") << qint64(1111111109) << "68084774";
        QTest::newRow("1111111111") << qint64(1111111111) << "67062674";
        QTest::newRow("1234567890") << qint64(1234567890) << "91819424";
        QTest::newRow("2000000000") << qint64(2000000000) << "90698825";
        // Too large for 32 bits, so the time must be carried in 64 bits throughout.
        QTest::newRow("20000000000") << qint64(20000000000) << "77737706";
    }

    void publishedVectors()
    {
        QFETCH(qint64, time);
        QFETCH(QString, code);
        const TOTP eight(30, TOTP::SHA256, 8);
        QCOMPARE(eight.code(Seed, time), code);
        // Starts at a value no valid time gives, so a step that is not filled in would show. For
        // time 59 it must be 59 / 30 = 1.
        qint64 step = -1;
        QVERIFY(eight.validateKey(Seed, code, time, &step));
        QCOMPARE(step, time / 30);
        // The six-digit code is the same number cut to its last six digits.
        const QString secret = TOTP::encodeBase32(Seed);
        // For time 59 the code 46119246 is cut to 119246. The next line shows that the same digits
        // fail under another hash.
        QVERIFY(TOTP(30, TOTP::SHA256, 6).validate(secret, code.right(6), time));
        QVERIFY(!TOTP(30, TOTP::SHA1, 6).validate(secret, code.right(6), time));
    }

    void drift_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("two periods early") << -60 << false;
        QTest::newRow("one period early") << -30 << true;
        QTest::newRow("now") << 0 << true;
        QTest::newRow("one period late") << 30 << true;
        QTest::newRow("two periods late") << 60 << false;
    }

    // The code of a time offset from the validating clock.
    void drift()
    {
        QFETCH(int, offset);
        QFETCH(bool, accepted);
        const TOTP totp;
        // An exact multiple of 30, the start of step 41152263. Codes of steps 41152262 to 41152264
        // are accepted, those two steps away are not.
        const qint64 now = 1234567890;
        const QString code = totp.code(Seed, now + offset);
        qint64 step = 0;
        QCOMPARE(totp.validateKey(Seed, code, now, &step), accepted);
        // The step reported is the one the code belongs to, not that of the validating clock.
        if (accepted)
            QCOMPARE(step, (now + offset) / 30);
    }

    void refusedCodes_data()
    {
        QTest::addColumn<QString>("code");
        const QString right = TOTP().code(Seed, 59);
        QTest::newRow("empty") << QString();
        QTest::newRow("five digits") << right.left(5);
        QTest::newRow("seven digits") << right + QLatin1Char('0');
        QTest::newRow("blank inside") << right.left(3) + QLatin1Char(' ') + right.mid(3);
        QTest::newRow("letters") << "abcdef";
        // Adds one to the right code; the modulo turns 999999 into 0, and the padding restores
        // leading zeros, so it fails by its value and not its length.
        QTest::newRow("wrong") << QString::number((right.toInt() + 1) % 1000000).rightJustified(6, QLatin1Char('0'));
    }

    void refusedCodes()
    {
        QFETCH(QString, code);
        QVERIFY(!TOTP().validateKey(Seed, code, 59));
    }

    void base32_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("ok");
        // Ten characters of five bits make 50 bits: six bytes and two bits left over.
        QTest::newRow("padded") << "MZXW6YTBOI======" << QByteArray("foobar") << true;
        QTest::newRow("no padding") << "MZXW6YTBOI" << QByteArray("foobar") << true;
        QTest::newRow("lower case and blanks") << "mzxw 6ytb oi" << QByteArray("foobar") << true;
        // The digit 1 is not in the Base32 alphabet, which has only A to Z and 2 to 7.
        QTest::newRow("not base32") << "MZXW1YTBOI" << QByteArray() << false;
        QTest::newRow("empty") << "" << QByteArray() << false;
    }

    void base32()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, key);
        QFETCH(bool, ok);
        // Starts as the opposite of what is expected, so the test fails if decodeBase32 does not
        // set the flag.
        bool decoded = !ok;
        QCOMPARE(TOTP::decodeBase32(text, &decoded), key);
        QCOMPARE(decoded, ok);
        // A secret that is no Base32 validates nothing.
        if (!ok)
            QVERIFY(!TOTP().validate(text, QStringLiteral("123456"), 59));
    }
};

QTEST_APPLESS_MAIN(tst_TOTP)
#include "tst_totp.moc"
